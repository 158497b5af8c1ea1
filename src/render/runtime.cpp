// State the renderer keeps outside any one node: the per-thread loop flags,
// the failure rule, and the Python modules that are imported once.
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

// One per thread: renders on different threads never see each other's
// break/continue flags; nested renders on one thread share them.
constinit thread_local RenderState tls_render_state{0, 0, nullptr, 0, 0};

void swallow_error() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        Py_DECREF(exc);
        return;
    }
    // KeyboardInterrupt, SystemExit and the like stop the render. The first
    // one wins; later ones (raised while unwinding) are dropped.
    RenderState* st = &tls_render_state;
    if (st->abort_exc)
        Py_DECREF(exc);
    else
        st->abort_exc = exc;
}

namespace {

// The lowest usable address of this thread's stack (0 until known, 1 when
// it cannot be found out).
thread_local uintptr_t stack_low = 0;

uintptr_t find_stack_low() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr) return 1;
    return reinterpret_cast<uintptr_t>(addr);
}

}  // namespace

uintptr_t thread_stack_limit() {
    // Cached in the thread's render state (initial-exec, so reading it costs
    // no call); computed once per thread.
    RenderState* st = render_state();
    if (st->stack_limit) return st->stack_limit == 1 ? 0 : st->stack_limit;
    if (stack_low == 0) stack_low = find_stack_low();
    st->stack_limit = stack_low > 1 ? stack_low + kStackReserve : 1;
    return st->stack_limit == 1 ? 0 : st->stack_limit;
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
        if (exc && !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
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
