// The reporting channel of a render: every failure that the failure rule
// swallows, handed to the environment's `_report_problem` with its place.
#include <cstdarg>
#include <cstring>

#include "problems.h"
#include "render/render_state.h"
#include "pyref.h"

namespace velmo {

namespace {

// Ends the render with the exception the reporter raised (the strict mode
// of a host raises at the first problem). The first reason to stop wins.
void abort_with_pending(ProblemSink* sink) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc) keep_abort(sink->state, exc);
}

bool swallowed_by_failure_rule(PyObject* exc) {
    return PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

}  // namespace

void report_problem(ProblemSink* sink, size_t offset, const char* code, PyObject* message,
                    PyObject* exc) {
    PyRef text = PyRef::steal(message);
    if (!sink || !sink->callback || sink->state->abort_exc) return;
    if (!text) {
        // The message could not be made: a value's repr or str raised. An
        // interrupt stops the render; anything else leaves a message that
        // says so.
        PyObject* failure = PyErr_GetRaisedException();
        if (failure && !swallowed_by_failure_rule(failure)) {
            keep_abort(sink->state, failure);
            return;
        }
        text = PyRef::steal(PyUnicode_FromFormat(
            "(the message could not be made: the text of a value raised %s)",
            failure ? Py_TYPE(failure)->tp_name : "an error"));
        Py_XDECREF(failure);
        if (!text) {
            abort_with_pending(sink);
            return;
        }
    }
    SourcePosition pos{0, 0};
    if (sink->source) {
        if (!sink->source_length) sink->source_length = std::strlen(sink->source);
        pos = PositionFinder(sink->source, sink->source_length).at(offset);
    }
    PyRef result = PyRef::steal(PyObject_CallFunction(sink->callback, "iisOO", pos.line, pos.column,
                                                      code, text.get(), exc ? exc : Py_None));
    if (!result) abort_with_pending(sink);
}

void report_problemf(ProblemSink* sink, size_t offset, const char* code, PyObject* exc,
                     const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    report_problem(sink, offset, code, message, exc);
}

namespace {

// "what: TypeError: message" for an exception.
PyObject* describe(const char* what, PyObject* exc) {
    PyRef text = PyRef::steal(PyObject_Str(exc));
    if (!text) {
        PyErr_Clear();
        return PyUnicode_FromFormat("%s: %s", what, Py_TYPE(exc)->tp_name);
    }
    if (PyUnicode_GET_LENGTH(text.get()) == 0)
        return PyUnicode_FromFormat("%s: %s", what, Py_TYPE(exc)->tp_name);
    return PyUnicode_FromFormat("%s: %s: %U", what, Py_TYPE(exc)->tp_name, text.get());
}


}  // namespace

void report_pending(ProblemSink* sink, size_t offset, const char* code, const char* what) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (swallowed_by_failure_rule(exc)) report_problem(sink, offset, code, describe(what, exc), exc);
    PyErr_SetRaisedException(exc);
}

void report_swallowed(ProblemSink* sink, size_t offset, const char* code, const char* what) {
    PyObject* exc = sink->swallowed;
    sink->swallowed = nullptr;
    if (!exc) {
        report_problem(sink, offset, code, PyUnicode_FromString(what), nullptr);
        return;
    }
    report_problem(sink, offset, code, describe(what, exc), exc);
    Py_DECREF(exc);
}

}  // namespace velmo
