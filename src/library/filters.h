// The builtin filter and test functions, and the small helpers they share.
//
// Every function borrows its arguments and returns a new reference, or null
// with a Python error set; a function that returns an object leaves no error
// pending. The dispatchers (filters.cpp, template_tests.cpp) reach them by id.
#pragma once

#include "engine_objects.h"
#include "library/dispatch.h"
#include "pyref.h"
#include "render/render_state.h"
#include "velmo.h"

namespace velmo {

// -------------------------------------------------------- text filters

PyObject* velmo_filter_capitalize(PyObject* val);
PyObject* velmo_filter_lower(PyObject* val);
PyObject* velmo_filter_upper(PyObject* val);
PyObject* velmo_filter_title(PyObject* val);
PyObject* velmo_filter_trim(PyObject* val);
PyObject* velmo_filter_center(PyObject* val, PyObject* width);
PyObject* velmo_filter_ljust(PyObject* val, PyObject* width);
PyObject* velmo_filter_rjust(PyObject* val, PyObject* width);
PyObject* velmo_filter_indent(PyObject* val, PyObject* width);
PyObject* velmo_filter_replace(PyObject* val, PyObject* old_str, PyObject* new_str);
PyObject* velmo_filter_truncate(PyObject* val, PyObject* length);
PyObject* velmo_filter_wordcount(PyObject* val);
PyObject* velmo_filter_urlencode(PyObject* val);
// velmo_filter_escape is declared in velmo.h (the output escaper uses it).

// ---------------------------------- collection, number and format filters

PyObject* velmo_filter_abs(PyObject* val);
PyObject* velmo_filter_int(PyObject* val);
PyObject* velmo_filter_float(PyObject* val);
PyObject* velmo_filter_round(PyObject* val, PyObject* precision);
PyObject* velmo_filter_length(PyObject* val);
PyObject* velmo_filter_first(PyObject* val);
PyObject* velmo_filter_last(PyObject* val);
PyObject* velmo_filter_join(PyObject* val, PyObject* sep);  // sep may be null
PyObject* velmo_filter_sort(PyObject* val);
PyObject* velmo_filter_unique(PyObject* val);
PyObject* velmo_filter_reverse(PyObject* val);
PyObject* velmo_filter_random(PyObject* val);
PyObject* velmo_filter_default(PyObject* val, PyObject* def_val);  // val may be null
PyObject* velmo_filter_tojson(PyObject* val);
PyObject* velmo_filter_tojsonindent(PyObject* val);
PyObject* velmo_filter_dictsort(PyObject* val);
PyObject* velmo_filter_strftime(PyObject* val, PyObject* format);
PyObject* velmo_filter_dateformat(PyObject* val, PyObject* format);
PyObject* velmo_filter_datetimeformat(PyObject* val, PyObject* format);
PyObject* velmo_filter_strptime(PyObject* val, PyObject* format);
PyObject* velmo_filter_batch(PyObject* val, PyObject* line_size);
PyObject* velmo_filter_slice(PyObject* val, PyObject* slices);

// --------------------------------------------------------------- tests
//
// Each answers a new reference to True or False and never fails. A null
// value (an operand whose evaluation failed) is answered without calling
// any Python code.

PyObject* velmo_test_boolean(PyObject* val);
PyObject* velmo_test_callable(PyObject* val);
PyObject* velmo_test_defined(PyObject* val);
PyObject* velmo_test_none(PyObject* val);
PyObject* velmo_test_number(PyObject* val);
PyObject* velmo_test_integer(PyObject* val);
PyObject* velmo_test_float(PyObject* val);
PyObject* velmo_test_string(PyObject* val);
PyObject* velmo_test_mapping(PyObject* val);
PyObject* velmo_test_iterable(PyObject* val);
PyObject* velmo_test_sequence(PyObject* val);
PyObject* velmo_test_even(PyObject* val);
PyObject* velmo_test_odd(PyObject* val);
PyObject* velmo_test_divisibleby(PyObject* val, PyObject* num);

}  // namespace velmo
