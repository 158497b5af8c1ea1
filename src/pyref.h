// Owning handles for Python references. Every new reference the engine gets
// is held by a PyRef unless it is handed on in the very next statement, so a
// reference is released exactly once on every path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace velmo {

class PyRef {
public:
    PyRef() noexcept : p_(nullptr) {}
    // Takes over a new reference (which may be null).
    static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
    // Takes a new reference to a borrowed object (which may be null).
    static PyRef borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller; the handle becomes empty.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = p_;
        p_ = p;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* p) noexcept : p_(p) {}
    PyObject* p_;
};

// A new list of the references in `items` (taken over; the vector is left
// holding empty handles), or null with MemoryError. The list is made once
// every item exists and filled before any Python code can run: code that
// finds lists on the heap (gc.get_objects()) never sees one with an empty
// slot.
inline PyObject* list_of(std::vector<PyRef>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); i++)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

}  // namespace velmo
