// Placeholder until the test library lands.
#include "velmo.h"

namespace velmo {

int test_id_from_name(const char*) { return -1; }

PyObject* apply_test(int, const char*, PyObject*, PyObject* val, PyObject*) {
    // A null `val` gives null with no error set here; any other value gives a new reference to
    // False, whatever the test.
    if (!val) return nullptr;
    return Py_NewRef(Py_False);
}

PyObject* apply_builtin_test(const char* name, PyObject* val, PyObject* tests) {
    return apply_test(test_id_from_name(name), name, nullptr, val, tests);
}

}  // namespace velmo
