// The steps of the tree walk, each written once and shared by the walk
// (renderer.cpp), the loops (loops.cpp), their deferred writes
// (loop_deferred.cpp) and the evaluator: looking a name up, storing one,
// appending a text node, appending an output value (escaped or not) and
// taking a condition's truth.
#pragma once

#include "pyref.h"
#include "render/render_state.h"
#include "render/str_output.h"
#include "velmo.h"

namespace velmo {

// The entry `key` (an interned str) of the dictionary `dict`, borrowed:
// valid until Python code runs. Null when there is none; a lookup that fails
// counts as no entry, its error through the failure rule.
inline PyObject* find_entry(PyObject* dict, PyObject* key, RenderState* st) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred()) swallow_error(st);
    return value;
}

// The same as a new reference, for a key or (without one) the C name `name`.
inline PyObject* lookup_entry(PyObject* dict, PyObject* key, const char* name, RenderState* st) {
    if (key) {
        // Taken over before any other code can run.
        return Py_XNewRef(find_entry(dict, key, st));
    } else {
        PyObject* value = nullptr;
        if (name && PyDict_GetItemStringRef(dict, name, &value) > 0) return value;
    }
    if (PyErr_Occurred()) swallow_error(st);
    return nullptr;
}

// Stores `value` in the context under `key` (or `name`), and removes that
// entry; a failure is swallowed.
void context_store(const RenderArgs& a, PyObject* key, const char* name, PyObject* value);
void context_remove(const RenderArgs& a, PyObject* key, const char* name);

// A text node's text (on either road of the builder, see sb_append_text).
inline void append_text_node(StringBuilder* sb, const ASTNode* node) { sb_append_text(sb, node); }

// An output tag's value: nothing for None, else its text, escaped for HTML
// when `autoescape` is on. False when the value gave no text (its error
// swallowed). For a value that is not an exact scalar, Python code may have
// run: the caller then takes what it handed off (take_handed_off).
inline bool append_output(StringBuilder* sb, PyObject* value, int autoescape) {
    if (value == Py_None) return true;
    return autoescape ? append_value_escaped(sb, value) : append_value(sb, value);
}

// Exact str, int, float, bool and None: their text is made without running
// any Python code (and so is their truth).
inline bool is_exact_scalar(PyObject* v) {
    PyTypeObject* type = Py_TYPE(v);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
           type == &PyFloat_Type || v == Py_None;
}

// The truth of the condition `e` of `node` (if, elif, while, autoescape): 0
// for a failed evaluation, None or false, and for a failing truth test.
int condition_truth(Expression* e, const ASTNode* node, const RenderArgs& a);

}  // namespace velmo
