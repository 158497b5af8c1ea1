// The builtin filter and test functions, and the small helpers they share.
//
// Every function borrows its arguments and returns a new reference, or null
// with a Python error set; a function that returns an object leaves no error
// pending. The dispatchers (filters.cpp, template_tests.cpp) reach them by id.
#pragma once

#include "pyref.h"
#include "velmo.h"

namespace velmo {

// The builtin filters, one row each, in the order their names are compared:
//   X(ID, name, alias, parameter, call)
// `name` (and `alias`, or nullptr) select the row FILTER_<ID>; `parameter`
// is the DefaultParam (filters.cpp) the row takes when the filter
// expression has no argument (NONE: the row takes none, ABSENT: it takes
// one whose default is no object); `call` runs the row on `val` and
// `param`. The id enum, the name lookup, the defaults and the dispatch
// switch are all expanded from this one list.
#define VELMO_FILTER_ROWS(X)                                                                       \
    X(ABS, "abs", nullptr, NONE, velmo_filter_abs(val))                                            \
    X(BATCH, "batch", nullptr, INT_3, velmo_filter_batch(val, param))                              \
    X(CAPITALIZE, "capitalize", nullptr, NONE, velmo_filter_capitalize(val))                       \
    X(DATEFORMAT, "dateformat", nullptr, DATE_FORMAT, velmo_filter_dateformat(val, param))         \
    X(DATETIMEFORMAT, "datetimeformat", nullptr, DATETIME_FORMAT,                                  \
      velmo_filter_datetimeformat(val, param))                                                     \
    X(CENTER, "center", nullptr, INT_80, velmo_filter_center(val, param))                          \
    X(DEFAULT, "default", "d", EMPTY_STR, velmo_filter_default(val, param))                        \
    X(FIRST, "first", nullptr, NONE, velmo_filter_first(val))                                      \
    X(FLOAT, "float", nullptr, NONE, velmo_filter_float(val))                                      \
    X(INDENT, "indent", nullptr, INT_4, velmo_filter_indent(val, param))                           \
    X(INT, "int", nullptr, NONE, velmo_filter_int(val))                                            \
    X(JOIN, "join", nullptr, ABSENT, velmo_filter_join(val, param))                                \
    X(LAST, "last", nullptr, NONE, velmo_filter_last(val))                                         \
    X(LENGTH, "length", "count", NONE, velmo_filter_length(val))                                   \
    X(LOWER, "lower", nullptr, NONE, velmo_filter_lower(val))                                      \
    X(LJUST, "ljust", nullptr, INT_80, velmo_filter_ljust(val, param))                             \
    X(RANDOM, "random", nullptr, NONE, velmo_filter_random(val))                                   \
    X(REVERSE, "reverse", nullptr, NONE, velmo_filter_reverse(val))                                \
    X(ROUND, "round", nullptr, INT_0, velmo_filter_round(val, param))                              \
    X(RJUST, "rjust", nullptr, INT_80, velmo_filter_rjust(val, param))                             \
    X(SLICE, "slice", nullptr, INT_3, velmo_filter_slice(val, param))                              \
    X(SORT, "sort", nullptr, NONE, velmo_filter_sort(val))                                         \
    X(TITLE, "title", nullptr, NONE, velmo_filter_title(val))                                      \
    X(TOJSON, "tojson", nullptr, NONE, velmo_filter_tojson(val))                                   \
    X(TOJSONINDENT, "tojsonindent", nullptr, NONE, velmo_filter_tojsonindent(val))                 \
    X(TRIM, "trim", nullptr, NONE, velmo_filter_trim(val))                                         \
    X(TRUNCATE, "truncate", nullptr, INT_255, velmo_filter_truncate(val, param))                   \
    X(UNIQUE, "unique", nullptr, NONE, velmo_filter_unique(val))                                   \
    X(UPPER, "upper", nullptr, NONE, velmo_filter_upper(val))                                      \
    X(URLENCODE, "urlencode", nullptr, NONE, velmo_filter_urlencode(val))                          \
    X(WORDCOUNT, "wordcount", nullptr, NONE, velmo_filter_wordcount(val))                          \
    X(ESCAPE, "escape", "e", NONE, velmo_filter_escape(val))                                       \
    X(STRFTIME, "strftime", nullptr, DATE_FORMAT, velmo_filter_strftime(val, param))               \
    X(STRPTIME, "strptime", nullptr, DATE_FORMAT, velmo_filter_strptime(val, param))

// filter_id_from_name gives one of these (or -1).
enum FilterId {
#define VELMO_FILTER_ID(id, ...) FILTER_##id,
    VELMO_FILTER_ROWS(VELMO_FILTER_ID)
#undef VELMO_FILTER_ID
    kFilterCount,
};

// The builtin tests, one row each, in the order their names are compared:
//   X(ID, name, call)
// `call` answers for `val` (which may be null: its operand failed). The id
// enum, the names and the dispatch switch are expanded from this list.
// eq, equalto and ne take no second operand, so they hold for every value;
// a failed operand is no value.
#define VELMO_TEST_ROWS(X)                                                                         \
    X(BOOLEAN, "boolean", velmo_test_boolean(val))                                                 \
    X(CALLABLE, "callable", velmo_test_callable(val))                                              \
    X(DEFINED, "defined", velmo_test_defined(val))                                                 \
    X(UNDEFINED, "undefined", answer(!val || val == Py_None))                                      \
    X(NONE, "none", velmo_test_none(val))                                                          \
    X(NUMBER, "number", velmo_test_number(val))                                                    \
    X(INTEGER, "integer", velmo_test_integer(val))                                                 \
    X(FLOAT, "float", velmo_test_float(val))                                                       \
    X(STRING, "string", velmo_test_string(val))                                                    \
    X(MAPPING, "mapping", velmo_test_mapping(val))                                                 \
    X(ITERABLE, "iterable", velmo_test_iterable(val))                                              \
    X(SEQUENCE, "sequence", velmo_test_sequence(val))                                              \
    X(EVEN, "even", velmo_test_even(val))                                                          \
    X(ODD, "odd", velmo_test_odd(val))                                                             \
    X(LOWER, "lower", text_case_test(val, kIslower))                                               \
    X(UPPER, "upper", text_case_test(val, kIsupper))                                               \
    X(EQ, "eq", answer(val != nullptr))                                                            \
    X(EQUALTO, "equalto", answer(val != nullptr))                                                  \
    X(NE, "ne", answer(val != nullptr))

enum TestId {
#define VELMO_TEST_ID(id, ...) TEST_##id,
    VELMO_TEST_ROWS(VELMO_TEST_ID)
#undef VELMO_TEST_ID
    kTestCount,
};

// A str made once and kept for the life of the process: method and keyword
// names. get() is null (with MemoryError set) only if it cannot be made.
class InternedName {
public:
    constexpr explicit InternedName(const char* text) : text_(text), obj_(nullptr) {}
    PyObject* get() {
        if (!obj_) obj_ = PyUnicode_InternFromString(text_);
        return obj_;
    }

private:
    const char* text_;
    PyObject* obj_;
};

// obj.name() and obj.name(arg), looked up on the value itself.
inline PyObject* call_method0(PyObject* obj, InternedName& name) {
    PyObject* n = name.get();
    return n ? PyObject_CallMethodNoArgs(obj, n) : nullptr;
}
inline PyObject* call_method1(PyObject* obj, InternedName& name, PyObject* arg) {
    PyObject* n = name.get();
    return n ? PyObject_CallMethodOneArg(obj, n, arg) : nullptr;
}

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

// The case and trimming filters: on an exact str they run no Python code
// (the loop renderer relies on it, see render_for).
inline bool filter_is_plain(int id) {
    return id == FILTER_UPPER || id == FILTER_LOWER || id == FILTER_TITLE || id == FILTER_TRIM ||
           id == FILTER_CAPITALIZE;
}

}  // namespace velmo
