// The filter dispatcher: a filter name resolves once, at parse time, to a
// row of the builtin table; each use of the filter then switches on that id.
// Names without a row go to the user's `filters` dictionary, or leave the
// value unchanged.
#include <cstring>

#include "library/filters.h"

namespace velmo {

namespace {

// The parameter a row takes when the filter expression has no argument:
// none, an absent one (join's separator), or one of the engine's constants
// (engine_objects.h), immutable ints and strs that serve every call.
enum DefaultParam : int {
    PARAM_NONE = -2,    // the row takes no parameter
    PARAM_ABSENT = -1,  // the row takes one, but its default is no object
#define VELMO_PARAM_ID(id, make) PARAM_##id = CONST_##id,
    VELMO_CONSTANT_ROWS(VELMO_PARAM_ID)
#undef VELMO_PARAM_ID
};

// Each row's names and default parameter, indexed by FilterId.
struct FilterRow {
    const char* name;
    const char* alias;  // or nullptr
    DefaultParam param;
};
#define VELMO_FILTER_ROW(row, name, alias, dflt, call) {name, alias, PARAM_##dflt},
constexpr FilterRow kFilterRows[kFilterCount] = {VELMO_FILTER_ROWS(VELMO_FILTER_ROW)};
#undef VELMO_FILTER_ROW

// Calls a builtin row with its parameter (null only for join's absent
// separator).
PyObject* call_row(FilterId id, PyObject* val, PyObject* param) {
    switch (id) {
#define VELMO_FILTER_CALL(row, name, alias, dflt, call) \
    case FILTER_##row: return call;
        VELMO_FILTER_ROWS(VELMO_FILTER_CALL)
#undef VELMO_FILTER_CALL
        case kFilterCount: break;
    }
    return Py_NewRef(val);  // not reached: every row is listed above
}

PyObject* apply_builtin_row(FilterId id, PyObject* val, Expression** args, int arg_count,
                            const RenderArgs& a) {
    DefaultParam param = kFilterRows[id].param;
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
    PyObject* def = constant(static_cast<ConstantId>(param));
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
    for (int id = 0; id < kFilterCount; id++) {
        const FilterRow& row = kFilterRows[id];
        if (std::strcmp(row.name, name) == 0 || (row.alias && std::strcmp(row.alias, name) == 0))
            return id;
    }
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
