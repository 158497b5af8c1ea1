// The builtin filters and tests as rows, and the dispatchers that reach them
// by id. A name resolves to its row once, at parse time (filter_id_from_name,
// test_id_from_name); each use then switches on the id. Names without a row
// go to the user's `filters` or `tests` dictionary.
#pragma once

#include "render/render_state.h"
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
    X(LOWER, "lower", text_case_test(val, NAME_ISLOWER))                                           \
    X(UPPER, "upper", text_case_test(val, NAME_ISUPPER))                                           \
    X(EQ, "eq", answer(val != nullptr))                                                            \
    X(EQUALTO, "equalto", answer(val != nullptr))                                                  \
    X(NE, "ne", answer(val != nullptr))

enum TestId {
#define VELMO_TEST_ID(id, ...) TEST_##id,
    VELMO_TEST_ROWS(VELMO_TEST_ID)
#undef VELMO_TEST_ID
    kTestCount,
};

// The builtin filter selected by `name` (exact, case-sensitive), or -1.
int filter_id_from_name(const char* name);
// Applies the filter `name`, whose builtin id was resolved by
// filter_id_from_name; `key` is the interned str of the name for the user
// filter lookup (null: built from `name`). `val` is borrowed and may be null
// (its evaluation failed, with the error pending).
PyObject* apply_filter(int builtin_id, const char* name, PyObject* key, PyObject* val,
                       Expression** args, int arg_count, const RenderArgs& a);

// The builtin test selected by `name` (exact, case-sensitive), or -1.
int test_id_from_name(const char* name);
// Applies the test `name`, whose builtin id was resolved by
// test_id_from_name; `key` as for apply_filter. `val` is borrowed and may be
// null (its evaluation failed, with the error pending).
PyObject* apply_test(int builtin_id, const char* name, PyObject* key, PyObject* val,
                     PyObject* tests);

}  // namespace velmo
