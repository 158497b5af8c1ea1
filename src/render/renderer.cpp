// The render driver and the node renderer: a walk of the syntax tree that
// appends UTF-8 bytes to one growing buffer.
#include <cstring>

#include "fast_paths.h"
#include "library/dispatch.h"
#include "pyref.h"
#include "render/loop.h"
#include "render/render_state.h"
#include "stack_limit.h"
#include "velmo.h"

namespace velmo {

namespace {

// How many renders may nest on one thread through the environment (a
// template that includes itself ends here, not in a stack overflow).
constexpr int kMaxRenderNesting = 64;

// Keys created once: the loop dictionary's entries and the names the
// renderer asks the environment for.
PyObject* key_loop = nullptr;
PyObject* key_index = nullptr;
PyObject* key_index0 = nullptr;
PyObject* key_first = nullptr;
PyObject* key_last = nullptr;
PyObject* key_autoescape = nullptr;
PyObject* key_render_template = nullptr;

// The render whose include is calling the environment, as seen from the
// current context (a contextvars.ContextVar holding a RenderLink).
PyObject* current_render = nullptr;
// Links open in the whole process (the interpreter lock guards it). While
// there is none, no render can be nested in another, and a render does not
// look the context variable up.
long open_links = 0;

// The link between a render and the renders nested in it through one call
// of the environment (see render_include). It carries what a nested render
// inherits and what it hands back; it holds no pointer into either render,
// so a context copied during the call and used after it (a task or thread
// started by the environment) finds a closed link, never a dangling one.
struct RenderLink {
    PyObject_HEAD
    bool open;          // false once the include's call has returned
    bool exhausted;     // in and out: the nesting limit was met
    int nesting;        // in: the nested render's depth
    int loop_break;     // out: the flags the nested render left set
    int loop_continue;
    PyObject* stop_exc; // out: what stopped the nested render and stops this one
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

bool keys_ready() {
    if (key_loop) return true;
    if (!current_render) {
        if (PyType_Ready(&RenderLinkType) < 0) return false;
        current_render = PyContextVar_New("_velmo.current_render", nullptr);
        if (!current_render) return false;
    }
    key_index = PyUnicode_InternFromString("index");
    key_index0 = PyUnicode_InternFromString("index0");
    key_first = PyUnicode_InternFromString("first");
    key_last = PyUnicode_InternFromString("last");
    key_autoescape = PyUnicode_InternFromString("autoescape");
    key_render_template = PyUnicode_InternFromString("_render_template");
    key_loop = PyUnicode_InternFromString("loop");
    return key_index && key_index0 && key_first && key_last && key_autoescape &&
           key_render_template && key_loop;
}

inline PyObject* or_none(PyObject* o) { return o ? o : Py_None; }

// Stores `value` under `key` (interned) or `name`; a failure is swallowed.
void context_store(const RenderArgs& a, PyObject* key, const char* name, PyObject* value) {
    int r = key ? PyDict_SetItem(a.context, key, value)
                : PyDict_SetItemString(a.context, name, value);
    if (r < 0) swallow_error(a.state);
}

PyObject* context_fetch(const RenderArgs& a, PyObject* key, const char* name) {
    PyObject* v = nullptr;
    int r = key ? PyDict_GetItemRef(a.context, key, &v)
                : PyDict_GetItemStringRef(a.context, name, &v);
    if (r < 0) swallow_error(a.state);
    return v;
}

void context_remove(const RenderArgs& a, PyObject* key, const char* name) {
    int r = key ? PyDict_Pop(a.context, key, nullptr) : PyDict_PopString(a.context, name, nullptr);
    if (r < 0) swallow_error(a.state);
}

// Puts the saved "loop" entry back, or removes the loop's own.
void restore_loop(const RenderArgs& a, PyRef& saved) {
    if (!PyDict_Check(a.context)) return;
    if (saved)
        context_store(a, key_loop, "loop", saved.get());
    else
        context_remove(a, key_loop, "loop");
}

PyObject* make_loop_dict(Py_ssize_t position, Py_ssize_t length) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    PyRef index = PyRef::steal(PyLong_FromSsize_t(position + 1));
    PyRef index0 = PyRef::steal(PyLong_FromSsize_t(position));
    if (!index || !index0) return nullptr;
    if (PyDict_SetItem(d.get(), key_index, index.get()) < 0 ||
        PyDict_SetItem(d.get(), key_index0, index0.get()) < 0 ||
        PyDict_SetItem(d.get(), key_first, position == 0 ? Py_True : Py_False) < 0 ||
        PyDict_SetItem(d.get(), key_last, position == length - 1 ? Py_True : Py_False) < 0)
        return nullptr;
    return d.release();
}

// The "loop" entry of a running loop. Every item gets a fresh loop
// dictionary as far as anyone can tell; but when the previous item's
// dictionary is held by nothing but the context (and this loop), nobody can
// see it change, so it is updated in place instead of being rebuilt.
class LoopEntry {
public:
    explicit LoopEntry(const RenderArgs& a) : args_(a) {}

    void store(Py_ssize_t position, Py_ssize_t length) {
        if (reusable()) {
            PyRef index = PyRef::steal(PyLong_FromSsize_t(position + 1));
            PyRef index0 = PyRef::steal(PyLong_FromSsize_t(position));
            PyObject* d = dict_.get();
            // "first" and "last" keep their value from one item to the next
            // but twice: comparing costs less than storing.
            if (index && index0 && PyDict_SetItem(d, key_index, index.get()) == 0 &&
                PyDict_SetItem(d, key_index0, index0.get()) == 0 &&
                set_if_changed(d, key_first, position == 0 ? Py_True : Py_False) == 0 &&
                set_if_changed(d, key_last, position == length - 1 ? Py_True : Py_False) == 0) {
                // Still exactly the four entries: no key of someone else's
                // (one replacing a deleted entry) carried over.
                if (PyDict_GET_SIZE(d) == 4) return;
            } else {
                swallow_error(args_.state);
            }
        }
        dict_ = PyRef::steal(make_loop_dict(position, length));
        if (!dict_) {
            swallow_error(args_.state);
            return;
        }
        context_store(args_, key_loop, "loop", dict_.get());
    }

private:
    static int set_if_changed(PyObject* d, PyObject* key, PyObject* value) {
        PyObject* current = PyDict_GetItemWithError(d, key);  // borrowed, compared only
        if (current == value) return 0;
        if (!current && PyErr_Occurred()) return -1;
        return PyDict_SetItem(d, key, value);
    }

    // True when the context still holds our dictionary and nothing else does.
    bool reusable() const {
        if (!kFastPaths) return false;  // a fresh dictionary for every item
        PyObject* d = dict_.get();
        if (!d || Py_REFCNT(d) != 2 || PyDict_GET_SIZE(d) != 4) return false;
        PyObject* current = PyDict_GetItemWithError(args_.context, key_loop);  // compared only
        if (!current && PyErr_Occurred()) {
            swallow_error(args_.state);
            return false;
        }
        return current == d;
    }

    const RenderArgs& args_;
    PyRef dict_;
};

// Items of a loop: exact lists and tuples by index (checking the length on
// every step, as their iterators do), anything else through its iterator.
class ItemSource {
public:
    // False when the iterable cannot be iterated (error pending).
    bool open(PyObject* iterable) {
        if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
            seq_ = iterable;
            return true;
        }
        iterator_ = PyRef::steal(PyObject_GetIter(iterable));
        return static_cast<bool>(iterator_);
    }
    // Exact lists and tuples: their items are held by the sequence, and
    // taking them runs no Python code.
    bool is_sequence() const { return seq_ != nullptr; }

    // The next item (new reference), or null when exhausted; a failing
    // iterator ends the items too, with its error handled here.
    PyObject* next(RenderState* st) {
        if (seq_) {
            if (PyList_CheckExact(seq_)) {
                if (index_ >= PyList_GET_SIZE(seq_)) return nullptr;
                return Py_NewRef(PyList_GET_ITEM(seq_, index_++));
            }
            if (index_ >= PyTuple_GET_SIZE(seq_)) return nullptr;
            return Py_NewRef(PyTuple_GET_ITEM(seq_, index_++));
        }
        PyObject* item = PyIter_Next(iterator_.get());
        if (!item && PyErr_Occurred()) swallow_error(st);
        return item;
    }

private:
    PyObject* seq_ = nullptr;  // borrowed: the loop holds the iterable
    Py_ssize_t index_ = 0;
    PyRef iterator_;
};

// Renders a loop body node by node. Returns false when a break (or an
// interrupt) ends the loop; a continue ends only this pass.
bool render_loop_body(StringBuilder* sb, ASTNode* body, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    for (ASTNode* n = body; n; n = n->next) {
        if (n->type == NODE_TEXT) {
            // No flag can be set here: they are checked after every node.
            sb_append_maybe_ascii(sb, n->start, n->length, n->text_ascii);
            continue;
        }
        render_node(sb, n, a, autoescape);
        if (st->abort_exc) return false;
        if (st->loop_break) {
            st->loop_break = 0;
            return false;
        }
        if (st->loop_continue) break;
    }
    st->loop_continue = 0;
    return true;
}

// Loop iterations on this thread, all loops together: short loops nested
// inside each other (100 x 100 x 100 x 100 items) check for signals as often
// as one long loop does, though none of them alone reaches the interval.
constinit thread_local unsigned long loop_ticks __attribute__((tls_model("initial-exec"))) = 0;

// When this thread last let go of the interpreter lock in a long loop.
constinit thread_local PyTime_t last_lock_offer = 0;

// A loop whose body calls no Python code would hold the interpreter lock to
// its end: other threads would starve, and one that means to signal this
// thread could never run. So a long loop lets go of the lock now and then.
// Letting go hands the lock over only once a waiting thread has asked for it,
// which it does after one switch interval (sys.getswitchinterval(), 5 ms
// unless changed); letting go more often than that would wake it too early
// every time, so offers are spaced at least two intervals apart.
void offer_interpreter_lock(RenderState* st) {
    constexpr PyTime_t kMinSpacing = 10'000'000;  // ns: twice the default interval
    PyTime_t now = 0;
    if (PyTime_MonotonicRaw(&now) < 0) return;
    PyTime_t elapsed = now - last_lock_offer;
    if (elapsed < kMinSpacing) return;
    if (PyObject* get = PySys_GetObject("getswitchinterval")) {
        PyRef seconds = PyRef::steal(PyObject_CallNoArgs(get));
        double interval = seconds ? PyFloat_AsDouble(seconds.get()) : 0.0;
        if (PyErr_Occurred()) swallow_error(st);
        if (elapsed < static_cast<PyTime_t>(2e9 * interval)) return;
    }
    last_lock_offer = now;
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

// Counts one loop iteration; true when the signal check is due.
inline bool signal_check_due() {
    return ++loop_ticks % static_cast<unsigned long>(kSignalCheckInterval) == 0;
}

// Lets Ctrl-C stop a long loop, and a timer stop a long render: whatever a
// signal handler raises here (KeyboardInterrupt, or an Exception such as a
// timeout of the application's own) ends the render and is raised by it.
// It is not a failure of template code, so the failure rule does not apply.
// Runs Python code (signal handlers, other threads).
bool check_signals(RenderState* st) {
    offer_interpreter_lock(st);
    if (PyErr_CheckSignals() < 0) keep_abort(st, PyErr_GetRaisedException());
    return !st->abort_exc;
}

inline bool signals_ok(RenderState* st) { return !signal_check_due() || check_signals(st); }

PyObject* peek_simple(Expression* e, const RenderArgs& a, bool* simple, PyRef* holder);

// The truth of a condition. Plain variables and dictionary entries are read
// in place (see peek_simple); anything else is evaluated.
int condition_truth(Expression* e, const RenderArgs& a) {
    bool simple = false;
    PyRef holder;
    PyObject* peeked = peek_simple(e, a, &simple, &holder);
    if (simple) {
        if (!peeked) return 0;
        PyRef value = PyRef::borrow(peeked);  // a __bool__ may change the context
        return is_truthy(value.get(), a.state);
    }
    int compare = e && e->type == EXPR_BINOP ? comparison_of(e->op_id) : -1;
    Expression* right = compare >= 0 ? e->data.binop.right : nullptr;
    if (right && right->type == EXPR_LITERAL) {
        // A variable or entry compared with a literal: the operands read in
        // place, then compared as the evaluator would (left first; a missing
        // value is None; a failed comparison counts as false).
        PyObject* left = peek_simple(e->data.binop.left, a, &simple, &holder);
        if (simple) {
            PyRef l = PyRef::borrow(left ? left : Py_None);
            PyObject* r = right->data.literal ? right->data.literal : Py_None;
            PyRef result = PyRef::steal(PyObject_RichCompare(l.get(), r, compare));
            if (!result) {
                swallow_error(a.state);
                return 0;
            }
            return is_truthy(result.get(), a.state);
        }
    }
    PyObject* cond = evaluate_expression(e, a);
    if (!cond) swallow_error(a.state);
    int truth = is_truthy(cond, a.state);
    Py_XDECREF(cond);
    return truth;
}

void render_if(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // An elif chain is walked as a loop: each elif is the lone node of its
    // predecessor's alternate list, so rendering that list is rendering it.
    for (;;) {
        if (condition_truth(node->expr, a)) {
            render_list(sb, node->child, a, autoescape);
            return;
        }
        ASTNode* alt = node->alternate;
        if (!alt) return;
        if (alt->type == NODE_IF && !alt->next) {
            if (render_stopped(a.state)) return;
            node = alt;
            continue;
        }
        render_list(sb, alt, a, autoescape);
        return;
    }
}

// True when no lookup in `d` can run Python code: every key is an exact
// str, so keys compare without calling any __eq__. Small dictionaries only
// (at most kMaxWalkedDictSize entries); the check walks them.
constexpr Py_ssize_t kMaxWalkedDictSize = 64;
bool keys_are_plain_str(PyObject* d) {
    if (PyDict_GET_SIZE(d) > kMaxWalkedDictSize) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// The writes a loop makes for each item: the loop variable, then the loop
// entry for its position.
void write_loop_item(const RenderArgs& a, ASTNode* node, LoopEntry& loop, PyObject* item,
                     Py_ssize_t position, Py_ssize_t length) {
    if (node->name) context_store(a, node->name_key, node->name, item);
    loop.store(position, length);
}

// A loop item rendered while the loop's writes into the context are put
// off (see render_for). Evaluation here reads only what runs no Python
// code: lookups of exact-str keys in dictionaries whose keys are all exact
// str, the loop entry's four values computed from the position, and the
// case filters on exact str. Anything else makes the writes first ("sync")
// and is rendered the usual way, with everything after it.
struct DeferredItem {
    PyObject* item;
    PyObject* item_key;
    Py_ssize_t position;
    Py_ssize_t length;
    const RenderArgs& args;
    ASTNode* loop_node;
    LoopEntry* loop;
    bool synced;
    int item_keys_plain;  // keys_are_plain_str(item), once known (-1 before)

    // Makes the writes the loop put off: its variable and its loop entry.
    void sync() {
        if (synced) return;
        synced = true;
        write_loop_item(args, loop_node, *loop, item, position, length);
    }
};

// The value of `e` without running Python code: true with a new reference in
// `*out` (empty for None or a missing value), false when that cannot be done.
bool deferred_value(Expression* e, DeferredItem& d, PyRef* out) {
    switch (e->type) {
        case EXPR_VARIABLE: {
            if (e->key == d.item_key) {
                *out = PyRef::borrow(d.item);
                return true;
            }
            if (e->key == key_loop) return false;  // the loop dictionary itself
            PyObject* v = PyDict_GetItemWithError(d.args.context, e->key);
            if (!v && PyErr_Occurred()) return false;
            *out = PyRef::borrow(v);
            return true;
        }
        case EXPR_GETATTR: {
            Expression* target = e->data.getattr.target;
            if (target->key == key_loop && target->key != d.item_key) {
                // The loop entry's values, as its dictionary would give them.
                if (e->key == key_index)
                    *out = PyRef::steal(PyLong_FromSsize_t(d.position + 1));
                else if (e->key == key_index0)
                    *out = PyRef::steal(PyLong_FromSsize_t(d.position));
                else if (e->key == key_first)
                    *out = PyRef::borrow(d.position == 0 ? Py_True : Py_False);
                else if (e->key == key_last)
                    *out = PyRef::borrow(d.position == d.length - 1 ? Py_True : Py_False);
                else
                    *out = PyRef();  // no other entry
                if ((e->key == key_index || e->key == key_index0) && !*out) {
                    swallow_error(d.args.state);
                    return false;
                }
                return true;
            }
            PyRef holder;
            if (!deferred_value(target, d, &holder)) return false;
            PyObject* t = holder.get();
            if (!t || !PyDict_CheckExact(t)) return false;
            if (t == d.item) {
                // The item's keys cannot change while nothing runs: check once.
                if (d.item_keys_plain < 0) d.item_keys_plain = keys_are_plain_str(t);
                if (!d.item_keys_plain) return false;
            } else if (!keys_are_plain_str(t)) {
                return false;
            }
            PyObject* v = PyDict_GetItemWithError(t, e->key);
            if (!v && PyErr_Occurred()) return false;
            *out = PyRef::borrow(v);
            return true;
        }
        case EXPR_FILTER: {
            if (!filter_can_defer(e->builtin_id)) return false;
            PyRef v;
            if (!deferred_value(e->data.filter.target, d, &v)) return false;
            if (!v || !PyUnicode_CheckExact(v.get())) return false;
            PyObject* r = apply_filter(e->builtin_id, e->data.filter.name, e->key, v.get(), nullptr,
                                       0, d.args);
            take_handed_off(d.args.state);
            if (!r) swallow_error(d.args.state);  // fails like None: nothing printed, false
            *out = PyRef::steal(r);
            return true;
        }
        default:
            return false;
    }
}

inline bool is_plain_value(PyObject* v) {
    PyTypeObject* type = Py_TYPE(v);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
           type == &PyFloat_Type || v == Py_None;
}

void render_deferred_list(StringBuilder* sb, ASTNode* n, DeferredItem& d, int autoescape);

// Renders `n` the usual way after making the loop's writes.
void render_synced(StringBuilder* sb, ASTNode* n, DeferredItem& d, int autoescape) {
    d.sync();
    render_node(sb, n, d.args, autoescape);
}

void render_deferred_if(StringBuilder* sb, ASTNode* node, DeferredItem& d, int autoescape) {
    for (;;) {
        PyRef cond;
        if (!deferred_value(node->expr, d, &cond) || (cond && !is_plain_value(cond.get()))) {
            // This condition (an elif of a chain whose earlier conditions were
            // false, read without effects) is decided the usual way.
            render_synced(sb, node, d, autoescape);
            return;
        }
        if (is_truthy(cond.get(), d.args.state)) {
            render_deferred_list(sb, node->child, d, autoescape);
            return;
        }
        ASTNode* alt = node->alternate;
        if (!alt) return;
        if (alt->type == NODE_IF && !alt->next) {
            node = alt;
            continue;
        }
        render_deferred_list(sb, alt, d, autoescape);
        return;
    }
}

void render_deferred_list(StringBuilder* sb, ASTNode* n, DeferredItem& d, int autoescape) {
    for (; n; n = n->next) {
        if (d.synced) {
            render_node(sb, n, d.args, autoescape);
            continue;
        }
        switch (n->type) {
            case NODE_TEXT:
                sb_append_maybe_ascii(sb, n->start, n->length, n->text_ascii);
                break;
            case NODE_VARIABLE: {
                Expression* e = n->expr;
                if (e->type == EXPR_VARIABLE && e->key != key_loop) {
                    // The common case, read without taking a reference: no
                    // Python code runs while it is printed.
                    PyObject* v = e->key == d.item_key
                                      ? d.item
                                      : PyDict_GetItemWithError(d.args.context, e->key);
                    if (!v && PyErr_Occurred()) {
                        render_synced(sb, n, d, autoescape);
                    } else if (v && v != Py_None) {
                        if (!is_plain_value(v))
                            render_synced(sb, n, d, autoescape);
                        else if (autoescape)
                            append_value_escaped(sb, v);
                        else
                            append_value(sb, v);
                    }
                    break;
                }
                PyRef v;
                if (!deferred_value(e, d, &v) || (v && !is_plain_value(v.get()))) {
                    render_synced(sb, n, d, autoescape);
                    break;
                }
                if (!v || v.get() == Py_None) break;
                if (autoescape)
                    append_value_escaped(sb, v.get());
                else
                    append_value(sb, v.get());
                break;
            }
            case NODE_IF:
                render_deferred_if(sb, n, d, autoescape);
                break;
            default:
                render_synced(sb, n, d, autoescape);
                break;
        }
    }
}

void render_for(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    PyRef iterable = PyRef::steal(evaluate_expression(node->expr, a));
    if (!iterable) {
        swallow_error(st);
        render_list(sb, node->alternate, a, autoescape);
        return;
    }
    ItemSource items;
    if (!items.open(iterable.get())) {
        swallow_error(st);
        iterable.reset();
        render_list(sb, node->alternate, a, autoescape);
        return;
    }
    Py_ssize_t length = PyObject_Size(iterable.get());
    if (length < 0) {
        swallow_error(st);
        length = -1;
    }
    bool is_dict = PyDict_Check(a.context);
    PyRef saved;
    if (is_dict) saved = PyRef::steal(context_fetch(a, key_loop, "loop"));

    {
        LoopEntry loop(a);
        Py_ssize_t position = 0;
        bool completed = false;
        // A body of text, output tags and if chains over plain expressions
        // (see loop_deferred.cpp) lets the loop put off its writes into the
        // context (the loop variable, the loop dictionary) for as long as no
        // Python code runs that could look at the context; the writes are
        // made (synced) before any such code and at the end, so the context
        // is never seen otherwise than the plain order of writes leaves it.
        bool deferred = node->defers_writes && is_dict && items.is_sequence() &&
                        keys_are_plain_str(a.context);
        PyRef pending;  // deferred: the item whose writes the context lacks
        for (;;) {
            if (st->abort_exc) break;
            PyRef item = PyRef::steal(items.next(st));
            if (!item) break;
            if (deferred) {
                DeferredItem d{item.get(), node->name_key, position, length, a, node, &loop,
                               false,      -1};
                render_deferred_list(sb, node->child, d, autoescape);
                if (d.synced) {
                    // Python code ran: from here on the loop writes as it goes.
                    deferred = false;
                    pending.reset();
                } else {
                    pending = PyRef::borrow(item.get());
                }
            } else {
                if (is_dict) write_loop_item(a, node, loop, item.get(), position, length);
                if (!render_loop_body(sb, node->child, a, autoescape)) {
                    restore_loop(a, saved);  // a break: the else list is not rendered
                    return;
                }
            }
            position++;
            completed = true;
            if (signal_check_due()) {
                if (pending) {
                    write_loop_item(a, node, loop, pending.get(), position - 1, length);
                    pending.reset();
                }
                if (!check_signals(st)) break;
            }
        }
        // The loop variable keeps the last item, as if written all along.
        if (pending) context_store(a, node->name_key, node->name, pending.get());
        if (completed || st->abort_exc) {
            restore_loop(a, saved);
            return;
        }
    }
    saved.reset();
    iterable.reset();
    render_list(sb, node->alternate, a, autoescape);
}

void render_while(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    for (;;) {
        PyObject* cond = evaluate_expression(node->expr, a);
        if (!cond) swallow_error(st);
        int truth = is_truthy(cond, st);
        Py_XDECREF(cond);
        if (!truth || st->abort_exc) return;
        if (!render_loop_body(sb, node->child, a, autoescape)) return;
        if (!signals_ok(st)) return;
    }
}

void render_with(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    PyRef value = PyRef::steal(evaluate_expression(node->expr, a));
    if (!value) swallow_error(a.state);
    bool bound = PyDict_Check(a.context) && node->name && value;
    PyRef saved;
    if (bound) {
        saved = PyRef::steal(context_fetch(a, node->name_key, node->name));
        context_store(a, node->name_key, node->name, value.get());
    }
    render_list(sb, node->child, a, autoescape);
    if (bound) {
        if (saved)
            context_store(a, node->name_key, node->name, saved.get());
        else
            context_remove(a, node->name_key, node->name);
    }
}

// Publishes a link for a call of the environment made by the render of
// `st`; `*token` restores the context variable afterwards. Null with the
// error set when it cannot be made.
PyObject* open_render_link(RenderState* st, PyObject** token) {
    RenderLink* link = PyObject_New(RenderLink, &RenderLinkType);
    if (!link) return nullptr;
    link->open = true;
    link->exhausted = st->nesting_exhausted;
    link->nesting = st->nesting + 1;
    link->loop_break = 0;
    link->loop_continue = 0;
    link->stop_exc = nullptr;
    PyObject* obj = reinterpret_cast<PyObject*>(link);
    *token = PyContextVar_Set(current_render, obj);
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
    if (PyContextVar_Reset(current_render, token) < 0) swallow_error(st);
    Py_DECREF(token);
    PyErr_SetRaisedException(pending);
    RenderLink* link = reinterpret_cast<RenderLink*>(obj);
    link->open = false;
    open_links--;
    st->loop_break = link->loop_break;
    st->loop_continue = link->loop_continue;
    if (link->exhausted) st->nesting_exhausted = true;
    if (PyObject* exc = link->stop_exc) {
        link->stop_exc = nullptr;
        keep_abort(st, exc);
    }
}

// Includes and extends nest renders through the environment: `_render_template`
// renders the named template, normally through this module again. The nested
// render belongs to this one (it shares the break and continue flags, counts
// against the nesting limit, and its interrupt stops this render too), and it
// finds this render through a link published in a context variable for the
// duration of the call. A context variable, not a thread-local: each greenlet
// (each task) has its own context, so renders that interleave on one thread
// never see each other's links.
void render_include(StringBuilder* sb, ASTNode* node, const RenderArgs& a) {
    RenderState* st = a.state;
    PyRef name = PyRef::steal(evaluate_expression(node->expr, a));
    if (!name) {
        swallow_error(st);
        return;
    }
    if (!a.env || !PyUnicode_Check(name.get()) || st->abort_exc) return;
    // Once the nesting limit was met anywhere in this render, every further
    // include fails at once: a template that includes itself twice would
    // otherwise start two renders at every level (2^64 of them).
    if (st->nesting_exhausted) return;
    if (Py_EnterRecursiveCall(" while rendering an included template")) {
        st->nesting_exhausted = true;
        swallow_error(st);
        return;
    }
    PyObject* token = nullptr;
    PyRef link = PyRef::steal(open_render_link(st, &token));
    PyRef result;
    if (link) {
        result = PyRef::steal(PyObject_CallMethodObjArgs(a.env, key_render_template, name.get(),
                                                         a.context, or_none(a.filters),
                                                         or_none(a.tests), nullptr));
        close_render_link(link.get(), token, st);
    }
    Py_LeaveRecursiveCall();
    if (!result) {
        swallow_error(st);
        return;
    }
    if (st->abort_exc) return;
    if (PyUnicode_Check(result.get())) append_str(sb, result.get());
}

// Renders a body into a builder of its own (for filter and transform blocks).
bool render_to_temporary(StringBuilder* tmp, ASTNode* body, const RenderArgs& a, int autoescape) {
    sb_init(tmp);
    if (!tmp->buffer) return false;
    render_list(tmp, body, a, autoescape);
    return true;
}

void render_filter_block(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    StringBuilder tmp;
    if (!render_to_temporary(&tmp, node->child, a, autoescape)) return;
    if (!node->name) {
        // No filter named: the body passes through unchanged.
        sb_append_maybe_ascii(sb, tmp.buffer, tmp.length, tmp.ascii);
        sb_free(&tmp);
        return;
    }
    PyObject* text = sb_to_str(&tmp);  // null (error pending) for invalid UTF-8
    sb_free(&tmp);
    if (a.state->abort_exc) {
        Py_XDECREF(text);
        return;
    }
    PyRef result = PyRef::steal(apply_filter(node->builtin_id, node->name, node->name_key, text,
                                             nullptr, 0, a));
    Py_XDECREF(text);
    take_handed_off(a.state);
    if (!result) {
        swallow_error(a.state);
        return;
    }
    if (PyUnicode_Check(result.get())) append_str(sb, result.get());
}

void render_transform(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    StringBuilder tmp;
    if (!render_to_temporary(&tmp, node->child, a, autoescape)) return;
    if (a.state->abort_exc) {
        // The render is stopping (an interrupt met in the body) and its text
        // is dropped: transforming what the body got to would only delay the
        // stop, by as long as the body ran.
        sb_free(&tmp);
        return;
    }
    bool was_ascii = sb->ascii;
    switch (node->type) {
        case NODE_MARKDOWN: apply_markdown(tmp.buffer, tmp.length, sb); break;
        case NODE_LINKIFY: apply_linkify(tmp.buffer, tmp.length, sb); break;
        case NODE_EMOJI: apply_emoji(tmp.buffer, tmp.length, sb); break;
        default: break;
    }
    // Markdown and linkify add only ASCII markup to the bytes they copy, so
    // an ASCII body gives ASCII text; emoji add emoji.
    if (tmp.ascii && node->type != NODE_EMOJI) sb->ascii = was_ascii;
    sb_free(&tmp);
}

// The value of a variable, or of an entry of a dictionary held by a
// variable, as a borrowed reference: the common output tags, read without
// building anything. `*simple` is false for any other expression (the
// caller evaluates it in full). Null with `*simple` set means None.
// `*holder` keeps the inner dictionary alive: a lookup may run Python code
// (a key's __eq__) that drops it from the context, and the value found is
// borrowed from it.
PyObject* peek_simple(Expression* e, const RenderArgs& a, bool* simple, PyRef* holder) {
    *simple = false;
    // Off, every output tag and condition (the comparisons with a literal
    // included) is evaluated in full.
    if (!kFastPaths || !e || !PyDict_Check(a.context)) return nullptr;
    Expression* var = e->type == EXPR_GETATTR ? e->data.getattr.target : e;
    if (!var || var->type != EXPR_VARIABLE || !var->key) return nullptr;
    if (e != var && !e->key) return nullptr;
    PyObject* v = PyDict_GetItemWithError(a.context, var->key);
    if (!v) {
        // A failed lookup reads as a missing variable, as on the full path;
        // its error is handled here, so no call below starts with one set.
        if (PyErr_Occurred()) swallow_error(a.state);
        if (e != var) return nullptr;  // an attribute of None: the full path decides
        *simple = true;
        return nullptr;
    }
    if (e != var) {
        if (!PyDict_Check(v)) return nullptr;
        *holder = PyRef::borrow(v);
        v = PyDict_GetItemWithError(v, e->key);
        if (!v && PyErr_Occurred()) swallow_error(a.state);  // a missing entry
    }
    *simple = true;
    return v;
}

void render_output(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    bool simple = false;
    PyRef holder;
    PyObject* peeked = peek_simple(node->expr, a, &simple, &holder);
    if (simple) {
        if (!peeked || peeked == Py_None) return;
        // Exact str, int, float and bool become text without running any
        // Python code, so the borrowed reference stays valid throughout
        // (and no interrupt can come of it).
        if (is_plain_value(peeked)) {
            if (autoescape)
                append_value_escaped(sb, peeked);
            else
                append_value(sb, peeked);
            return;
        }
        PyRef value = PyRef::borrow(peeked);
        if (autoescape)
            append_value_escaped(sb, value.get());
        else
            append_value(sb, value.get());
        take_handed_off(a.state);
        return;
    }
    PyObject* value = evaluate_expression(node->expr, a);
    if (!value) {
        swallow_error(a.state);
        return;
    }
    if (value != Py_None) {
        if (autoescape)
            append_value_escaped(sb, value);
        else
            append_value(sb, value);
        take_handed_off(a.state);
    }
    Py_DECREF(value);
}

}  // namespace

void render_list(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    for (; node; node = node->next) render_node(sb, node, a, autoescape);
}

namespace {

// Every statement node; kept out of line so that the frequent text and
// output nodes take the short path through render_node.
[[gnu::noinline]] void render_statement(StringBuilder* sb, ASTNode* node,
                                        const RenderArgs& a, int autoescape) {
    switch (node->type) {
        case NODE_IF:
            render_if(sb, node, a, autoescape);
            break;
        case NODE_FOR:
            render_for(sb, node, a, autoescape);
            break;
        case NODE_WHILE:
            render_while(sb, node, a, autoescape);
            break;
        case NODE_BLOCK:
        case NODE_CALL:
            render_list(sb, node->child, a, autoescape);
            break;
        case NODE_EXTENDS:
        case NODE_INCLUDE:
            render_include(sb, node, a);
            break;
        case NODE_SET: {
            PyRef value = PyRef::steal(evaluate_expression(node->expr, a));
            if (!value)
                swallow_error(a.state);
            else if (PyDict_Check(a.context) && node->name)
                context_store(a, node->name_key, node->name, value.get());
            break;
        }
        case NODE_WITH:
            render_with(sb, node, a, autoescape);
            break;
        case NODE_FILTER_BLOCK:
            render_filter_block(sb, node, a, autoescape);
            break;
        case NODE_AUTOESCAPE: {
            PyObject* value = evaluate_expression(node->expr, a);
            if (!value) swallow_error(a.state);
            int on = is_truthy(value, a.state);
            Py_XDECREF(value);
            render_list(sb, node->child, a, on);
            break;
        }
        case NODE_DO: {
            PyObject* value = evaluate_expression(node->expr, a);
            if (!value)
                swallow_error(a.state);
            else
                Py_DECREF(value);
            break;
        }
        case NODE_BREAK:
            a.state->loop_break = 1;
            break;
        case NODE_CONTINUE:
            a.state->loop_continue = 1;
            break;
        case NODE_MARKDOWN:
        case NODE_LINKIFY:
        case NODE_EMOJI:
            render_transform(sb, node, a, autoescape);
            break;
        default:
            break;  // NODE_ROOT, NODE_RAW, NODE_IMPORT, NODE_MACRO: nothing
    }
}

}  // namespace

void render_node(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    if (render_stopped(st)) return;
    if (stack_exhausted(st->stack_limit)) [[unlikely]] {
        stop_for_stack(st);
        return;
    }
    if (node->type == NODE_TEXT) {
        sb_append_maybe_ascii(sb, node->start, node->length, node->text_ascii);
    } else if (node->type == NODE_VARIABLE) {
        render_output(sb, node, a, autoescape);
    } else {
        render_statement(sb, node, a, autoescape);
    }
}

namespace {

// The link of the include this render runs in, or null (no error) for a
// render that no other render contains.
PyObject* enclosing_render_link() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(current_render, nullptr, &value) < 0) return nullptr;
    if (!value) return nullptr;
    if (Py_TYPE(value) != &RenderLinkType || !reinterpret_cast<RenderLink*>(value)->open) {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

void inherit_from_link(PyObject* obj, RenderState* st) {
    RenderLink* link = reinterpret_cast<RenderLink*>(obj);
    st->nesting = link->nesting;
    st->nesting_exhausted = link->exhausted;
}

// At the end of a nested render: its leftover flags act on the enclosing
// render, as if it had set them itself; a met nesting limit and an
// interrupt (or whatever a signal handler raised) stop that render too. A
// render stopped only because the stack ran out is a failed include there.
void hand_back_to_link(PyObject* obj, const RenderState* st) {
    RenderLink* link = reinterpret_cast<RenderLink*>(obj);
    if (!link->open) return;
    link->loop_break = st->loop_break;
    link->loop_continue = st->loop_continue;
    if (st->nesting_exhausted) link->exhausted = true;
    if (st->abort_exc && !st->stack_ran_out && !link->stop_exc)
        link->stop_exc = Py_NewRef(st->abort_exc);
}

}  // namespace

void render_node(StringBuilder* sb, ASTNode* node, PyObject* context, PyObject* filters,
                 PyObject* tests, PyObject* env, int autoescape) {
    RenderState state = fresh_render_state();
    render_node(sb, node, RenderArgs{context, filters, tests, env, &state}, autoescape);
    // A void step has no other way to report an interrupt than to leave it
    // pending for its caller.
    PyObject* none = finish_outside_render(state, Py_NewRef(Py_None));
    Py_XDECREF(none);
}

PyObject* render_ast(ASTNode* root, PyObject* context, PyObject* filters, PyObject* tests,
                     PyObject* env) {
    if (!keys_ready()) return nullptr;
    if (!ensure_stack_headroom()) return nullptr;
    RenderState state = fresh_render_state();
    // A render started by an include of another render on this greenlet (or
    // thread, or task) belongs to that render.
    PyRef link;
    if (open_links) {
        link = PyRef::steal(enclosing_render_link());
        if (!link && PyErr_Occurred()) return nullptr;
    }
    if (link) {
        inherit_from_link(link.get(), &state);
        if (state.nesting >= kMaxRenderNesting) {
            state.nesting_exhausted = true;
            hand_back_to_link(link.get(), &state);
            PyErr_Format(PyExc_RecursionError,
                         "templates nested more than %d deep (a template that includes itself?)",
                         kMaxRenderNesting);
            return nullptr;
        }
    }
    StringBuilder sb;
    sb_init(&sb);
    if (!sb.buffer) return PyErr_NoMemory();
    RenderArgs a{context, filters, tests, env, &state};

    int autoescape = 0;
    if (env) {
        PyObject* flag = nullptr;
        int found = PyObject_GetOptionalAttr(env, key_autoescape, &flag);
        if (found > 0) {
            autoescape = PyObject_IsTrue(flag) != 0;  // a failing truth test counts as on
            Py_DECREF(flag);
        } else if (found < 0) {
            // The attribute is there but reading it failed: escape, so that a
            // broken environment never lets markup through. A missing
            // attribute means off.
            autoescape = 1;
        }
        if (PyErr_Occurred()) swallow_error(&state);
    }
    for (ASTNode* n = root; n && !state.abort_exc; n = n->next)
        render_node(&sb, n, a, autoescape);

    if (link) hand_back_to_link(link.get(), &state);
    if (PyObject* interrupt = state.abort_exc) {
        sb_free(&sb);
        PyErr_SetRaisedException(interrupt);
        return nullptr;
    }
    PyObject* result = sb_to_str(&sb);
    sb_free(&sb);
    return result;
}

}  // namespace velmo
