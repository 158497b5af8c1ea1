// The link between a render and the renders nested in it through the
// environment (see render_link.h).
#include "render/render_link.h"

#include "engine_objects.h"
#include "stack_limit.h"

namespace velmo {

long open_links = 0;

namespace {

// What a nested render inherits and what it hands back, for one call of the
// environment.
struct RenderLink {
    PyObject_HEAD
    bool open;          // false once the include's call has returned
    bool exhausted;     // in and out: the nesting limit was met
    int nesting;        // in: the nested render's depth
    int loop_break;     // out: the flags the nested render left set
    int loop_continue;
    PyObject* stop_exc; // out: what stopped the nested render and stops this one
    // In and out: the sandbox and budgets the nested renders inherit, when
    // this render has limits (`limited`); `iterations_given` is what they
    // were given of the iterations.
    bool limited;
    InheritedLimits limits;
    unsigned long iterations_given;
};

void render_link_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<RenderLink*>(self)->stop_exc);
    PyObject_Free(self);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject RenderLinkType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_velmo.RenderLink",
    .tp_basicsize = sizeof(RenderLink),
    .tp_itemsize = 0,
    .tp_dealloc = render_link_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The link from a render to the renders nested in it through its environment",
};
#pragma GCC diagnostic pop

inline RenderLink* as_link(PyObject* obj) { return reinterpret_cast<RenderLink*>(obj); }

inline PyObject* or_none(PyObject* o) { return o ? o : Py_None; }

// Publishes a link for a call of the environment made by the render of
// `st`; `*token` restores the context variable afterwards. Null with the
// error set when it cannot be made.
PyObject* open_render_link(RenderState* st, StringBuilder* sb, PyObject** token) {
    RenderLink* link = PyObject_New(RenderLink, &RenderLinkType);
    if (!link) return nullptr;
    link->open = true;
    link->exhausted = st->nesting_exhausted;
    link->nesting = st->nesting + 1;
    link->loop_break = 0;
    link->loop_continue = 0;
    link->stop_exc = nullptr;
    link->limited = st->limits != nullptr;
    if (link->limited) {
        limits_pass_on(st->limits, sb, &link->limits);
        link->iterations_given = link->limits.iterations_left;
    }
    PyObject* obj = reinterpret_cast<PyObject*>(link);
    *token = PyContextVar_Set(engine_objects.current_render, obj);
    if (!*token) {
        Py_DECREF(obj);
        return nullptr;
    }
    open_links++;
    return obj;
}

// Withdraws the link after the call and takes over what the nested renders
// handed back. The call's own error, if any, stays pending.
void close_render_link(PyObject* obj, PyObject* token, RenderState* st) {
    PyObject* pending = PyErr_GetRaisedException();
    if (PyContextVar_Reset(engine_objects.current_render, token) < 0) swallow_error(st);
    Py_DECREF(token);
    PyErr_SetRaisedException(pending);
    RenderLink* link = as_link(obj);
    link->open = false;
    open_links--;
    st->loop_break = link->loop_break;
    st->loop_continue = link->loop_continue;
    if (link->exhausted) st->nesting_exhausted = true;
    if (link->limited) limits_take_back(st->limits, &link->limits, link->iterations_given);
    if (PyObject* exc = link->stop_exc) {
        link->stop_exc = nullptr;
        keep_abort(st, exc);
    }
}

// The link of the include this render runs in, or null (no error) for a
// render that no other render contains.
PyObject* enclosing_render_link() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(engine_objects.current_render, nullptr, &value) < 0) return nullptr;
    if (!value) return nullptr;
    if (Py_TYPE(value) != &RenderLinkType || !as_link(value)->open) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

void inherit_from_link(PyObject* obj, RenderState* st) {
    RenderLink* link = as_link(obj);
    st->nesting = link->nesting;
    st->nesting_exhausted = link->exhausted;
}

// The flags, the nesting limit and the interrupt, handed back to an open
// link.
void hand_back_state(PyObject* obj, const RenderState* st) {
    RenderLink* link = as_link(obj);
    if (!link->open) return;
    link->loop_break = st->loop_break;
    link->loop_continue = st->loop_continue;
    if (st->nesting_exhausted) link->exhausted = true;
    if (st->abort_exc && !st->stack_ran_out && !link->stop_exc)
        link->stop_exc = Py_NewRef(st->abort_exc);
}

}  // namespace

bool ready_render_link_type() {
    return PyType_HasFeature(&RenderLinkType, Py_TPFLAGS_READY) ||
           PyType_Ready(&RenderLinkType) == 0;
}

PyObject* call_through_link(StringBuilder* sb, PyObject* name, const RenderArgs& a) {
    PyObject* token = nullptr;
    PyRef link = PyRef::steal(open_render_link(a.state, sb, &token));
    if (!link) return nullptr;
    PyObject* result = PyObject_CallMethodObjArgs(a.env, name_of(NAME_RENDER_TEMPLATE), name,
                                                  a.context, or_none(a.filters),
                                                  or_none(a.tests), nullptr);
    close_render_link(link.get(), token, a.state);
    return result;
}

bool join_enclosing_render(RenderState* st, PyRef* link) {
    *link = PyRef::steal(enclosing_render_link());
    if (!*link) return !PyErr_Occurred();
    inherit_from_link(link->get(), st);
    if (st->nesting >= kMaxRenderNesting) {
        st->nesting_exhausted = true;
        hand_back_state(link->get(), st);
        raise_too_deep(TooDeep::kRenders);
        return false;
    }
    return true;
}

const InheritedLimits* inherited_limits(PyObject* obj) {
    RenderLink* link = as_link(obj);
    return link->limited ? &link->limits : nullptr;
}

void pass_limit_error_to_link(PyObject* obj) {
    RenderLink* link = as_link(obj);
    PyObject* exc = PyErr_GetRaisedException();
    if (is_render_limit_error(exc) && !link->stop_exc) link->stop_exc = Py_NewRef(exc);
    PyErr_SetRaisedException(exc);
}

void hand_back_to_link(PyObject* obj, const RenderState* st, const RenderLimits* limits) {
    RenderLink* link = as_link(obj);
    if (limits && link->limited) limits_hand_back(limits, &link->limits);
    hand_back_state(obj, st);
}

}  // namespace velmo
