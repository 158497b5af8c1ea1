// The table of objects the engine makes once (see engine_objects.h).
#include "engine_objects.h"
#include "pyref.h"
#include "render/render_link.h"
#include "render/render_state.h"

namespace velmo {

constinit EngineObjects engine_objects{};

namespace {

constexpr const char* kModuleNames[kModuleCount] = {
#define VELMO_MODULE_NAME(id, name) name,
    VELMO_MODULE_ROWS(VELMO_MODULE_NAME)
#undef VELMO_MODULE_NAME
};

inline bool is_exception(PyObject* exc) {
    return PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

constexpr const char* kNameTexts[kNameCount] = {
#define VELMO_NAME_TEXT(id, text) text,
    VELMO_NAME_ROWS(VELMO_NAME_TEXT)
#undef VELMO_NAME_TEXT
};

PyObject* make_constant(ConstantId id) {
    switch (id) {
#define VELMO_CONSTANT_MAKE(row, make) \
    case CONST_##row: return make;
        VELMO_CONSTANT_ROWS(VELMO_CONSTANT_MAKE)
#undef VELMO_CONSTANT_MAKE
        case kConstantCount: break;
    }
    return nullptr;  // not reached: every row is listed above
}

}  // namespace

bool make_engine_objects() {
    if (engine_objects.made) return true;
    for (int i = 0; i < kNameCount; i++) {
        PyObject*& slot = engine_objects.names[i];
        if (!slot) slot = PyUnicode_InternFromString(kNameTexts[i]);
        if (!slot) return false;
    }
    for (int i = 0; i < kConstantCount; i++) {
        PyObject*& slot = engine_objects.constants[i];
        if (!slot) slot = make_constant(static_cast<ConstantId>(i));
        if (!slot) return false;
    }
    if (!engine_objects.current_render)
        engine_objects.current_render = PyContextVar_New("_velmo.current_render", nullptr);
    if (!engine_objects.current_render) return false;
    // The type of the links that the context variable holds.
    if (!ready_render_link_type()) return false;
    engine_objects.made = true;
    return true;
}

PyObject* markupsafe_escape_func() {
    if (engine_objects.markupsafe_tried) return engine_objects.markupsafe_escape;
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
    if (!engine_objects.markupsafe_tried) {
        engine_objects.markupsafe_escape = escape.release();
        engine_objects.markupsafe_tried = true;
    }
    return engine_objects.markupsafe_escape;
}

PyObject* cached_module(ModuleId id) {
    PyObject*& slot = engine_objects.modules[id];
    if (slot) return slot;
    // The import may let other threads in, which import as well (and wait
    // for this one): the first to come back keeps its reference.
    PyObject* module = PyImport_ImportModule(kModuleNames[id]);
    if (!module) return nullptr;
    if (slot)
        Py_DECREF(module);
    else
        slot = module;
    return slot;
}

}  // namespace velmo
