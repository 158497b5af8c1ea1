// The test dispatcher and the builtin tests (`value is name`). A test name
// resolves once, at parse time, to a builtin id; names without one go to
// the user's `tests` dictionary.
#include <cstring>

#include "library/filters.h"

namespace velmo {

namespace {

#define VELMO_TEST_NAME(row, name, call) name,
constexpr const char* kTestNames[kTestCount] = {VELMO_TEST_ROWS(VELMO_TEST_NAME)};
#undef VELMO_TEST_NAME

inline PyObject* answer(bool yes) { return Py_NewRef(yes ? Py_True : Py_False); }

// The lowest bit of an int of any size; false (no error) for anything else.
bool int_is_odd(PyObject* val) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(val, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) {
            swallow_error();
            return false;
        }
        return (v & 1) != 0;
    }
    // Too big for a machine word: the lowest byte of its two's complement
    // form has the same parity (negative numbers included).
    unsigned char low = 0;
    if (PyLong_AsNativeBytes(val, &low, 1, Py_ASNATIVEBYTES_LITTLE_ENDIAN) < 0) {
        swallow_error();
        return false;
    }
    return (low & 1) != 0;
}

// str(val).islower() / .isupper(); a value whose text cannot be made, or a
// method that raises, answers False.
PyObject* text_case_test(PyObject* val, NameId method) {
    if (!val) return answer(false);
    PyRef text = PyRef::steal(PyObject_Str(val));
    if (!text) {
        swallow_error();
        return answer(false);
    }
    PyRef result = PyRef::steal(call_method0(text.get(), method));
    if (!result) {
        swallow_error();
        return answer(false);
    }
    if (PyBool_Check(result.get())) return result.release();
    // A str subclass's own method may answer with something else: its truth.
    int truth = PyObject_IsTrue(result.get());
    if (truth < 0) {
        swallow_error();
        return answer(false);
    }
    return answer(truth != 0);
}

PyObject* builtin_test(TestId id, PyObject* val) {
    switch (id) {
#define VELMO_TEST_CALL(row, name, call) \
    case TEST_##row: return call;
        VELMO_TEST_ROWS(VELMO_TEST_CALL)
#undef VELMO_TEST_CALL
        case kTestCount: break;
    }
    return answer(false);  // not reached: every test is listed above
}

// The callable registered under `name` in a `tests` dictionary, or an
// empty handle when there is none.
PyRef find_user_test(const char* name, PyObject* key, PyObject* tests) {
    if (!tests || !PyDict_Check(tests)) return PyRef();
    PyObject* entry = nullptr;
    int found = key ? PyDict_GetItemRef(tests, key, &entry)
                    : (name ? PyDict_GetItemStringRef(tests, name, &entry) : 0);
    if (found < 0) {
        swallow_error();  // a key whose comparison raised: no such test
        return PyRef();
    }
    PyRef func = PyRef::steal(entry);
    if (!func || !PyCallable_Check(func.get())) return PyRef();
    return func;
}

PyObject* apply_user_test(const char* name, PyObject* key, PyObject* val, PyObject* tests) {
    PyRef func = find_user_test(name, key, tests);
    if (!func) return answer(false);
    // The test's answer is the value of the expression as it is, not a bool.
    return PyObject_CallOneArg(func.get(), val);
}

}  // namespace

// --------------------------------------------------------- builtin tests

PyObject* velmo_test_boolean(PyObject* val) { return answer(val && PyBool_Check(val)); }
PyObject* velmo_test_callable(PyObject* val) { return answer(val && PyCallable_Check(val)); }
PyObject* velmo_test_defined(PyObject* val) { return answer(val && val != Py_None); }
PyObject* velmo_test_none(PyObject* val) { return answer(val == Py_None); }
PyObject* velmo_test_number(PyObject* val) {
    // bool is an int; complex is not a number here.
    return answer(val && (PyLong_Check(val) || PyFloat_Check(val)));
}
PyObject* velmo_test_integer(PyObject* val) { return answer(val && PyLong_Check(val)); }
PyObject* velmo_test_float(PyObject* val) { return answer(val && PyFloat_Check(val)); }
PyObject* velmo_test_string(PyObject* val) { return answer(val && PyUnicode_Check(val)); }
PyObject* velmo_test_mapping(PyObject* val) { return answer(val && PyDict_Check(val)); }

PyObject* velmo_test_iterable(PyObject* val) {
    if (!val) return answer(false);
    PyRef it = PyRef::steal(PyObject_GetIter(val));
    if (!it) swallow_error();
    return answer(static_cast<bool>(it));
}

PyObject* velmo_test_sequence(PyObject* val) { return answer(val && PySequence_Check(val)); }

PyObject* velmo_test_even(PyObject* val) {
    return answer(val && PyLong_Check(val) && !int_is_odd(val));
}
PyObject* velmo_test_odd(PyObject* val) {
    return answer(val && PyLong_Check(val) && int_is_odd(val));
}

PyObject* velmo_test_divisibleby(PyObject* val, PyObject* num) {
    if (!val || !num || !PyLong_Check(val) || !PyLong_Check(num)) return answer(false);
    // int's own remainder, so an int subclass's __mod__ is not consulted.
    PyRef rem = PyRef::steal(PyLong_Type.tp_as_number->nb_remainder(val, num));
    if (!rem) {
        swallow_error();  // ZeroDivisionError: nothing divides by zero
        return answer(false);
    }
    int overflow = 0;
    long r = PyLong_AsLongAndOverflow(rem.get(), &overflow);
    if (r == -1 && PyErr_Occurred()) {
        swallow_error();
        return answer(false);
    }
    return answer(!overflow && r == 0);
}

// ------------------------------------------------------------ dispatcher

int test_id_from_name(const char* name) {
    if (!name) return -1;
    for (int id = 0; id < kTestCount; id++)
        if (std::strcmp(kTestNames[id], name) == 0) return id;
    return -1;
}

PyObject* apply_test(int builtin_id, const char* name, PyObject* key, PyObject* val,
                     PyObject* tests) {
    if (builtin_id >= 0 && builtin_id < kTestCount) {
        // A builtin answers even for a failed operand (defined is False,
        // undefined True), so that operand's error is spent here.
        if (!val) swallow_error();
        return builtin_test(static_cast<TestId>(builtin_id), val);
    }
    if (!val) {
        // A failed operand is not handed to user code: a user test of that
        // name fails the way a filter of a failed value does, with the
        // operand's error still pending. Without one the answer is False,
        // as for any name that no test answers to.
        PyObject* pending = PyErr_GetRaisedException();
        bool user_test = static_cast<bool>(find_user_test(name, key, tests));
        PyErr_SetRaisedException(pending);
        if (user_test) return nullptr;
        swallow_error();
        return answer(false);
    }
    return apply_user_test(name, key, val, tests);
}

PyObject* apply_builtin_test(const char* name, PyObject* val, PyObject* tests) {
    return apply_test(test_id_from_name(name), name, nullptr, val, tests);
}

}  // namespace velmo
