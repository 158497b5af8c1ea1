// The filter dispatcher: a filter name resolves once, at parse time, to a
// row of the builtin table; each use of the filter then switches on that id.
// Names without a row go to the user's `filters` dictionary, or leave the
// value unchanged.
#include <cstring>

#include "library/filters.h"

namespace velmo {

namespace {

struct FilterName {
    const char* name;
    FilterId id;
};

// 37 names for 34 rows: "d", "count" and "e" are aliases.
constexpr FilterName kFilterNames[] = {
    {"abs", FILTER_ABS},
    {"batch", FILTER_BATCH},
    {"capitalize", FILTER_CAPITALIZE},
    {"dateformat", FILTER_DATEFORMAT},
    {"datetimeformat", FILTER_DATETIMEFORMAT},
    {"center", FILTER_CENTER},
    {"default", FILTER_DEFAULT},
    {"d", FILTER_DEFAULT},
    {"first", FILTER_FIRST},
    {"float", FILTER_FLOAT},
    {"indent", FILTER_INDENT},
    {"int", FILTER_INT},
    {"join", FILTER_JOIN},
    {"last", FILTER_LAST},
    {"length", FILTER_LENGTH},
    {"count", FILTER_LENGTH},
    {"lower", FILTER_LOWER},
    {"ljust", FILTER_LJUST},
    {"random", FILTER_RANDOM},
    {"reverse", FILTER_REVERSE},
    {"round", FILTER_ROUND},
    {"rjust", FILTER_RJUST},
    {"slice", FILTER_SLICE},
    {"sort", FILTER_SORT},
    {"title", FILTER_TITLE},
    {"tojson", FILTER_TOJSON},
    {"tojsonindent", FILTER_TOJSONINDENT},
    {"trim", FILTER_TRIM},
    {"truncate", FILTER_TRUNCATE},
    {"unique", FILTER_UNIQUE},
    {"upper", FILTER_UPPER},
    {"urlencode", FILTER_URLENCODE},
    {"wordcount", FILTER_WORDCOUNT},
    {"escape", FILTER_ESCAPE},
    {"e", FILTER_ESCAPE},
    {"strftime", FILTER_STRFTIME},
    {"strptime", FILTER_STRPTIME},
};
static_assert(sizeof kFilterNames / sizeof kFilterNames[0] == 37);

// The parameter a row takes when the filter expression has no argument.
// They are immutable ints and strs, so one object per kind serves every
// call; they are made on first use and kept.
enum DefaultParam {
    PARAM_NONE = 0,  // the row takes no parameter
    PARAM_ABSENT,    // the row takes one, but its default is no object (join)
    PARAM_INT_0,
    PARAM_INT_3,
    PARAM_INT_4,
    PARAM_INT_80,
    PARAM_INT_255,
    PARAM_EMPTY_STR,
    PARAM_DATE_FORMAT,
    PARAM_DATETIME_FORMAT,
    kParamCount,
};

constexpr DefaultParam kRowParam[kFilterCount] = {
    PARAM_NONE,             // abs
    PARAM_INT_3,            // batch: line_size
    PARAM_NONE,             // capitalize
    PARAM_DATE_FORMAT,      // dateformat: format
    PARAM_DATETIME_FORMAT,  // datetimeformat: format
    PARAM_INT_80,           // center: width
    PARAM_EMPTY_STR,        // default: def_val
    PARAM_NONE,             // first
    PARAM_NONE,             // float
    PARAM_INT_4,            // indent: width
    PARAM_NONE,             // int
    PARAM_ABSENT,           // join: sep
    PARAM_NONE,             // last
    PARAM_NONE,             // length
    PARAM_NONE,             // lower
    PARAM_INT_80,           // ljust: width
    PARAM_NONE,             // random
    PARAM_NONE,             // reverse
    PARAM_INT_0,            // round: precision
    PARAM_INT_80,           // rjust: width
    PARAM_INT_3,            // slice: slices
    PARAM_NONE,             // sort
    PARAM_NONE,             // title
    PARAM_NONE,             // tojson
    PARAM_NONE,             // tojsonindent
    PARAM_NONE,             // trim
    PARAM_INT_255,          // truncate: length
    PARAM_NONE,             // unique
    PARAM_NONE,             // upper
    PARAM_NONE,             // urlencode
    PARAM_NONE,             // wordcount
    PARAM_NONE,             // escape
    PARAM_DATE_FORMAT,      // strftime: format
    PARAM_DATE_FORMAT,      // strptime: format
};

PyObject* default_objects[kParamCount];  // strong references, made on first use

PyObject* make_default(DefaultParam param) {
    switch (param) {
        case PARAM_INT_0: return PyLong_FromLong(0);
        case PARAM_INT_3: return PyLong_FromLong(3);
        case PARAM_INT_4: return PyLong_FromLong(4);
        case PARAM_INT_80: return PyLong_FromLong(80);
        case PARAM_INT_255: return PyLong_FromLong(255);
        case PARAM_EMPTY_STR: return PyUnicode_New(0, 0);
        case PARAM_DATE_FORMAT: return PyUnicode_InternFromString("%Y-%m-%d");
        case PARAM_DATETIME_FORMAT: return PyUnicode_InternFromString("%Y-%m-%d %H:%M:%S");
        default: return nullptr;
    }
}

// The shared default object (borrowed), or null with MemoryError set.
PyObject* default_param(DefaultParam param) {
    PyObject*& slot = default_objects[param];
    if (!slot) slot = make_default(param);
    return slot;
}

// Calls a builtin row with its parameter (null only for join's absent
// separator).
PyObject* call_row(FilterId id, PyObject* val, PyObject* param) {
    switch (id) {
        case FILTER_ABS: return velmo_filter_abs(val);
        case FILTER_BATCH: return velmo_filter_batch(val, param);
        case FILTER_CAPITALIZE: return velmo_filter_capitalize(val);
        case FILTER_DATEFORMAT: return velmo_filter_dateformat(val, param);
        case FILTER_DATETIMEFORMAT: return velmo_filter_datetimeformat(val, param);
        case FILTER_CENTER: return velmo_filter_center(val, param);
        case FILTER_DEFAULT: return velmo_filter_default(val, param);
        case FILTER_FIRST: return velmo_filter_first(val);
        case FILTER_FLOAT: return velmo_filter_float(val);
        case FILTER_INDENT: return velmo_filter_indent(val, param);
        case FILTER_INT: return velmo_filter_int(val);
        case FILTER_JOIN: return velmo_filter_join(val, param);
        case FILTER_LAST: return velmo_filter_last(val);
        case FILTER_LENGTH: return velmo_filter_length(val);
        case FILTER_LOWER: return velmo_filter_lower(val);
        case FILTER_LJUST: return velmo_filter_ljust(val, param);
        case FILTER_RANDOM: return velmo_filter_random(val);
        case FILTER_REVERSE: return velmo_filter_reverse(val);
        case FILTER_ROUND: return velmo_filter_round(val, param);
        case FILTER_RJUST: return velmo_filter_rjust(val, param);
        case FILTER_SLICE: return velmo_filter_slice(val, param);
        case FILTER_SORT: return velmo_filter_sort(val);
        case FILTER_TITLE: return velmo_filter_title(val);
        case FILTER_TOJSON: return velmo_filter_tojson(val);
        case FILTER_TOJSONINDENT: return velmo_filter_tojsonindent(val);
        case FILTER_TRIM: return velmo_filter_trim(val);
        case FILTER_TRUNCATE: return velmo_filter_truncate(val, param);
        case FILTER_UNIQUE: return velmo_filter_unique(val);
        case FILTER_UPPER: return velmo_filter_upper(val);
        case FILTER_URLENCODE: return velmo_filter_urlencode(val);
        case FILTER_WORDCOUNT: return velmo_filter_wordcount(val);
        case FILTER_ESCAPE: return velmo_filter_escape(val);
        case FILTER_STRFTIME: return velmo_filter_strftime(val, param);
        case FILTER_STRPTIME: return velmo_filter_strptime(val, param);
        case kFilterCount: break;
    }
    return Py_NewRef(val);  // not reached: every row is listed above
}

PyObject* apply_builtin_row(FilterId id, PyObject* val, Expression** args, int arg_count,
                            const RenderArgs& a) {
    DefaultParam param = kRowParam[id];
    if (param == PARAM_NONE) return call_row(id, val, nullptr);
    if (arg_count > 0 && args) {
        // Only the first argument is used. It is evaluated like any other
        // expression of the render; when that fails (a filter inside it
        // raised), the filter fails with the same error: a filter never runs
        // with a parameter that was not what the template asked for.
        PyRef arg = PyRef::steal(evaluate_expression(args[0], a));
        if (!arg) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "filter argument could not be evaluated");
            return nullptr;
        }
        return call_row(id, val, arg.get());
    }
    if (param == PARAM_ABSENT) return call_row(id, val, nullptr);
    PyObject* def = default_param(param);
    if (!def) return nullptr;
    return call_row(id, val, def);
}

PyObject* apply_user_filter(const char* name, PyObject* key, PyObject* val, PyObject* filters,
                            RenderState* st) {
    if (!filters || !PyDict_Check(filters)) return Py_NewRef(val);
    PyObject* entry = nullptr;
    int found = key ? PyDict_GetItemRef(filters, key, &entry)
                    : (name ? PyDict_GetItemStringRef(filters, name, &entry) : 0);
    if (found < 0) {
        // A key whose comparison raised: counts as no entry.
        swallow_error(st);
        return Py_NewRef(val);
    }
    PyRef func = PyRef::steal(entry);
    if (!func || !PyCallable_Check(func.get())) return Py_NewRef(val);
    // A user filter gets the value alone: no template arguments, context or
    // environment.
    return PyObject_CallOneArg(func.get(), val);
}

}  // namespace

int filter_id_from_name(const char* name) {
    if (!name) return -1;
    for (const FilterName& row : kFilterNames)
        if (std::strcmp(row.name, name) == 0) return row.id;
    return -1;
}

PyObject* apply_filter(int builtin_id, const char* name, PyObject* key, PyObject* val,
                       Expression** args, int arg_count, const RenderArgs& a) {
    bool builtin = builtin_id >= 0 && builtin_id < kFilterCount;
    if (!val) {
        // The target failed. Only `default` recovers: the failure counts as
        // None. Every other filter passes the failure on untouched.
        if (builtin_id != FILTER_DEFAULT) return nullptr;
        swallow_error(a.state);
        val = Py_None;
    }
    if (builtin)
        return apply_builtin_row(static_cast<FilterId>(builtin_id), val, args, arg_count, a);
    return apply_user_filter(name, key, val, a.filters, a.state);
}

PyObject* apply_builtin_filter(const char* name, PyObject* val, Expression** args, int arg_count,
                               PyObject* context, PyObject* filters, PyObject* tests,
                               PyObject* env) {
    RenderState state = fresh_render_state();
    PyObject* result = apply_filter(filter_id_from_name(name), name, nullptr, val, args, arg_count,
                                    RenderArgs{context, filters, tests, env, &state});
    return finish_outside_render(state, result);
}

}  // namespace velmo
