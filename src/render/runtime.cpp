// State the renderer keeps outside any one render: the failure rule and its
// hand-off slot, the thread's stack limit, and the Python modules that are
// imported once.
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "cached_modules.h"
#include "pyref.h"
#include "render/render_state.h"
#include "stack_limit.h"
#include "velmo.h"

namespace velmo {

namespace {

PyObject* markupsafe_escape = nullptr;  // strong reference once imported
bool markupsafe_tried = false;

struct ModuleSlot {
    const char* name;
    PyObject* module;
};
ModuleSlot module_slots[] = {
    {"json", nullptr},
    {"random", nullptr},
    {"datetime", nullptr},
    {"urllib.parse", nullptr},
};

}  // namespace

namespace {

inline bool is_exception(PyObject* exc) {
    return PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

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
    if (is_exception(exc)) {
        Py_DECREF(exc);
        return;
    }
    // KeyboardInterrupt, SystemExit and the like stop the render.
    keep_abort(st, exc);
}

void swallow_error() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (is_exception(exc)) {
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
    PyErr_SetString(PyExc_RecursionError, "not enough stack left to render the template");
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

namespace {

// This thread's stack limit (0 until known, 1 when it cannot be found out).
constinit thread_local uintptr_t stack_limit __attribute__((tls_model("initial-exec"))) = 0;

uintptr_t find_stack_limit() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr) return 1;
    size_t reserve = size / kStackReserveShare;
    if (reserve > kStackReserve) reserve = kStackReserve;
    return reinterpret_cast<uintptr_t>(addr) + reserve;
}

}  // namespace

uintptr_t thread_stack_limit() {
    if (stack_limit == 0) stack_limit = find_stack_limit();
    return stack_limit == 1 ? 0 : stack_limit;
}

bool ensure_stack_headroom() {
    if (!stack_exhausted(thread_stack_limit())) return true;
    PyErr_SetString(PyExc_RecursionError,
                    "not enough stack left to compile or render a template (templates nested "
                    "too deeply through includes?)");
    return false;
}

PyObject* markupsafe_escape_func() {
    if (markupsafe_tried) return markupsafe_escape;
    // Not known yet. The import lets other threads run, and they may come
    // here meanwhile: each of them imports too, and the import system makes
    // the later ones wait until the first has finished. So the answer is
    // published only once it is known, and no thread ever takes "no
    // markupsafe" for an import that is still running.
    PyRef mod = PyRef::steal(PyImport_ImportModule("markupsafe"));
    PyRef escape;
    if (mod) escape = PyRef::steal(PyObject_GetAttrString(mod.get(), "escape"));
    if (!escape) {
        // Without markupsafe the native escaper serves; but an interrupt
        // during the import is the caller's, not ours to drop, and the
        // import is tried again next time.
        PyObject* exc = PyErr_GetRaisedException();
        if (exc && !is_exception(exc)) {
            PyErr_SetRaisedException(exc);
            swallow_error();
            return nullptr;
        }
        Py_XDECREF(exc);
    }
    // A thread that finished first has given the answer already.
    if (!markupsafe_tried) {
        markupsafe_escape = escape.release();
        markupsafe_tried = true;
    }
    return markupsafe_escape;
}

PyObject* cached_module(const char* name) {
    for (ModuleSlot& slot : module_slots) {
        if (std::strcmp(slot.name, name) != 0) continue;
        if (slot.module) return slot.module;
        // The import may let other threads in, which import as well (and
        // wait for this one): the first to come back keeps its reference.
        PyObject* module = PyImport_ImportModule(name);
        if (!module) return nullptr;
        if (slot.module)
            Py_DECREF(module);
        else
            slot.module = module;
        return slot.module;
    }
    PyErr_Format(PyExc_SystemError, "module %s is not one the engine imports", name);
    return nullptr;
}

}  // namespace velmo
