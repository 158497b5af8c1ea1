// State the renderer keeps outside any one node: the per-thread loop flags,
// the failure rule, and the Python modules that are imported once.
#include <cstring>

#include "pyref.h"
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
constinit thread_local RenderState tls_render_state{0, 0, nullptr, 0};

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

PyObject* markupsafe_escape_func() {
    if (!markupsafe_tried) {
        markupsafe_tried = true;
        PyRef mod = PyRef::steal(PyImport_ImportModule("markupsafe"));
        if (mod) markupsafe_escape = PyObject_GetAttrString(mod.get(), "escape");
        if (!markupsafe_escape) {
            // Without markupsafe the native escaper serves; but an interrupt
            // during the import is the caller's, not ours to drop.
            PyObject* exc = PyErr_GetRaisedException();
            if (exc &&
                !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
                markupsafe_tried = false;
                PyErr_SetRaisedException(exc);
                swallow_error();
            } else {
                Py_XDECREF(exc);
            }
        }
    }
    return markupsafe_escape;
}

PyObject* cached_module(const char* name) {
    for (ModuleSlot& slot : module_slots) {
        if (std::strcmp(slot.name, name) != 0) continue;
        if (!slot.module) slot.module = PyImport_ImportModule(name);
        return slot.module;
    }
    PyErr_Format(PyExc_SystemError, "module %s is not one the engine imports", name);
    return nullptr;
}

}  // namespace velmo
