// Placeholder until the filter library lands: escape and user filters only.
#include <cstring>
#include "pyref.h"
#include "velmo.h"

namespace velmo {

// Both "escape" and "e" give 0; any other name gives -1, which sends apply_filter to the user's
// dictionary. `name` must not be null, since strcmp reads it.
int filter_id_from_name(const char* name) {
    return (std::strcmp(name, "escape") == 0 || std::strcmp(name, "e") == 0) ? 0 : -1;
}

PyObject* apply_filter(int builtin_id, const char* name, PyObject* key, PyObject* val,
                       Expression**, int, PyObject*, PyObject* filters, PyObject*, PyObject*) {
    if (!val) return nullptr;
    // Tested before the dictionary, so a user filter called "e" is not reached when the id is 0.
    if (builtin_id == 0) return velmo_filter_escape(val);
    if (filters && PyDict_Check(filters)) {
        PyObject* f = nullptr;
        int r = key ? PyDict_GetItemRef(filters, key, &f) : PyDict_GetItemStringRef(filters, name, &f);
        // A failed lookup leaves `f` null, so once the error is cleared it counts as a missing
        // entry.
        if (r < 0) PyErr_Clear();
        PyRef func = PyRef::steal(f);
        if (func && PyCallable_Check(func.get())) return PyObject_CallOneArg(func.get(), val);
    }
    // A new reference, so the caller owns the result here just as it owns a filter's.
    return Py_NewRef(val);
}

PyObject* apply_builtin_filter(const char* name, PyObject* val, Expression** args, int arg_count,
                               PyObject* context, PyObject* filters, PyObject* tests,
                               PyObject* env) {
    // With a null key, the user filter is looked up by the C string `name`.
    return apply_filter(filter_id_from_name(name), name, nullptr, val, args, arg_count, context,
                        filters, tests, env);
}

}  // namespace velmo
