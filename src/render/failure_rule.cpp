// The failure rule: what a failed Python call does to the render (nothing,
// for an Exception; an interrupt or anything else stops it), the thread's
// hand-off slot of the leaf functions, and the end of a step made outside
// any render.
#include "problems.h"
#include "render/limits.h"
#include "render/render_state.h"
#include "stack_limit.h"
#include "velmo.h"

namespace velmo {

namespace {

inline bool is_exception(PyObject* exc) {
    return PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

// What the failure rule clears: an Exception, except a RenderLimitError (a
// render that ran out of a budget stops, wherever its error comes from: a
// nested render raises it through the environment).
inline bool swallowable(PyObject* exc) { return is_exception(exc) && !is_render_limit_error(exc); }

}  // namespace

// Later reasons (raised while unwinding) are dropped.
void keep_abort(RenderState* st, PyObject* exc) {
    if (st->abort_exc)
        Py_DECREF(exc);
    else
        st->abort_exc = exc;
}

constinit thread_local PyObject* handed_off_exc = nullptr;

void swallow_error(RenderState* st) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (swallowable(exc)) {
        // A render that reports its problems keeps the last exception it
        // swallowed, for the site that reports the failure.
        if (ProblemSink* sink = st->problems)
            Py_XSETREF(sink->swallowed, exc);
        else
            Py_DECREF(exc);
        return;
    }
    // KeyboardInterrupt, SystemExit and the like stop the render.
    keep_abort(st, exc);
}

void swallow_error() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (swallowable(exc)) {
        Py_DECREF(exc);
        return;
    }
    if (handed_off_exc)
        Py_DECREF(exc);
    else
        handed_off_exc = exc;
}

void take_handed_off_slow(RenderState* st) {
    PyObject* exc = handed_off_exc;
    handed_off_exc = nullptr;
    keep_abort(st, exc);
}

void stop_for_stack(RenderState* st) {
    // A template nested too deep for this thread's stack stops the render, as
    // an interrupt would; the renders that enclose it treat it as a failed
    // include, and include nothing more.
    st->nesting_exhausted = true;
    if (st->abort_exc) return;
    raise_too_deep(TooDeep::kRenderStack);
    st->abort_exc = PyErr_GetRaisedException();
    st->stack_ran_out = true;
}

PyObject* finish_outside_render(RenderState& st, PyObject* result) {
    take_handed_off(&st);
    if (!st.abort_exc) return result;
    Py_XDECREF(result);
    PyErr_SetRaisedException(st.abort_exc);
    st.abort_exc = nullptr;
    return nullptr;
}

}  // namespace velmo
