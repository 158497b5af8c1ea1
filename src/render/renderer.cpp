// The render driver and the node renderer: a walk of the syntax tree that
// appends each piece of the output to one builder, which makes the result
// str (see StringBuilder).
#include <cstring>

#include "library/filters.h"
#include "problems.h"
#include "pyref.h"
#include "render/limits.h"
#include "render/str_output.h"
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
PyObject* key_render_template = nullptr;
PyObject* key_report_problem = nullptr;
PyObject* key_report_undefined = nullptr;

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
    key_render_template = PyUnicode_InternFromString("_render_template");
    key_report_problem = PyUnicode_InternFromString("_report_problem");
    key_report_undefined = PyUnicode_InternFromString("report_undefined");
    key_loop = PyUnicode_InternFromString("loop");
    return key_index && key_index0 && key_first && key_last && key_render_template &&
           key_report_problem && key_report_undefined && key_loop;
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

    // The loop node, for the problem of an iterator that fails.
    void set_node(const ASTNode* node) { node_ = node; }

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
        if (!item && PyErr_Occurred()) {
            if (ProblemSink* sink = st->problems)
                report_pending(sink, node_offset(sink, node_), "iteration-failed",
                               "the loop's iterator");
            swallow_error(st);
        }
        return item;
    }

private:
    const ASTNode* node_ = nullptr;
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
            sb_append_text(sb, n);
            continue;
        }
        render_node(sb, n, a, autoescape);
        if (st->abort_exc) {
            if (st->limits) limits_locate(st, n);
            return false;
        }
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

// is_truthy for the value that a node tests, reporting a truth test that
// raises (when the render reports its problems).
int node_truth(PyObject* obj, const ASTNode* node, RenderState* st) {
    ProblemSink* sink = st->problems;
    if (!sink || !obj || obj == Py_None || obj == Py_False || obj == Py_True)
        return is_truthy(obj, st);
    int r = PyObject_IsTrue(obj);
    if (r < 0) {
        report_pending(sink, node_offset(sink, node), "conversion-failed", "the truth value");
        swallow_error(st);
        return 0;
    }
    return r;
}

// The truth of a condition. Plain variables and dictionary entries are read
// in place (see peek_simple); anything else is evaluated.
int condition_truth(Expression* e, const ASTNode* node, const RenderArgs& a) {
    bool simple = false;
    PyRef holder;
    PyObject* peeked = peek_simple(e, a, &simple, &holder);
    if (simple) {
        if (!peeked) return 0;
        PyRef value = PyRef::borrow(peeked);  // a __bool__ may change the context
        return node_truth(value.get(), node, a.state);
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
                if (ProblemSink* sink = a.state->problems) {
                    char what[48];
                    PyOS_snprintf(what, sizeof what, "operator '%s'", e->data.binop.op);
                    report_pending(sink, e->offset, "operator-failed", what);
                }
                swallow_error(a.state);
                return 0;
            }
            return node_truth(result.get(), node, a.state);
        }
    }
    PyObject* cond = evaluate_expression(e, a);
    if (!cond) swallow_error(a.state);
    int truth = node_truth(cond, node, a.state);
    Py_XDECREF(cond);
    return truth;
}

void render_if(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // An elif chain is walked as a loop: each elif is the lone node of its
    // predecessor's alternate list, so rendering that list is rendering it.
    for (;;) {
        if (condition_truth(node->expr, node, a)) {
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
// str, so keys compare without calling any __eq__. Small dictionaries only;
// the check walks them.
bool keys_are_plain_str(PyObject* d) {
    if (PyDict_GET_SIZE(d) > 64) return false;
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
    bool sandboxed;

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
            // Every value read here other than a mapping is printed or
            // tested only when it is a plain str, number or bool.
            if (!t || !PyDict_CheckExact(t)) return false;
            if (t == d.item) {
                // The item's keys cannot change while nothing runs: check
                // once. A mapping the sandbox refuses is refused (and
                // reported) the usual way.
                if (d.item_keys_plain < 0)
                    d.item_keys_plain =
                        keys_are_plain_str(t) && !(d.sandboxed && sandbox_forbidden(t));
                if (!d.item_keys_plain) return false;
            } else if ((d.sandboxed && sandbox_forbidden(t)) || !keys_are_plain_str(t)) {
                return false;
            }
            PyObject* v = PyDict_GetItemWithError(t, e->key);
            if (!v && PyErr_Occurred()) return false;
            *out = PyRef::borrow(v);
            return true;
        }
        case EXPR_FILTER: {
            if (!filter_is_plain(e->builtin_id)) return false;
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
                sb_append_text(sb, n);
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
    items.set_node(node);
    if (!items.open(iterable.get())) {
        // A loop over None (a missing value, reported as undefined when
        // asked for) is how lenient templates say "maybe nothing".
        if (ProblemSink* sink = st->problems; sink && iterable.get() != Py_None)
            report_pending(sink, node_offset(sink, node), "not-iterable", "the loop's value");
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
        // (see list_is_plain) lets the loop put off its writes into the
        // context (the loop variable, the loop dictionary) for as long as no
        // Python code runs that could look at the context; the writes are
        // made (synced) before any such code and at the end, so the context
        // is never seen otherwise than the plain order of writes leaves it.
        // (Not while the render reports its problems: the deferred reads
        // see no failures to report.)
        bool deferred = node->simple_body && is_dict && items.is_sequence() && !st->problems &&
                        keys_are_plain_str(a.context);
        PyRef pending;  // deferred: the item whose writes the context lacks
        bool sandbox = sandboxed(st);
        for (;;) {
            if (st->abort_exc) break;
            PyRef item = PyRef::steal(items.next(st));
            if (!item) break;
            if (deferred) {
                DeferredItem d{item.get(), node->name_key, position, length, a, node, &loop,
                               false,      -1,     sandbox};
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
            bool due = signal_check_due();
            bool limit_met = st->limits && !limits_count_iteration(st);
            if (due || limit_met) [[unlikely]] {
                if (pending) {
                    write_loop_item(a, node, loop, pending.get(), position - 1, length);
                    pending.reset();
                }
                if (limit_met || !check_signals(st)) break;
            }
        }
        // The loop variable keeps the last item, as if written all along.
        if (pending) context_store(a, node->name_key, node->name, pending.get());
        // A limit met in the loop, where no tag inside it told its place.
        if (st->abort_exc && st->limits) limits_locate(st, node);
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
        int truth = node_truth(cond, node, st);
        Py_XDECREF(cond);
        if (!truth || st->abort_exc) return;
        if (!render_loop_body(sb, node->child, a, autoescape)) return;
        if (!signals_ok(st)) return;
        if (st->limits && !limits_count_iteration(st)) {
            limits_locate(st, node);
            return;
        }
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
    if (link->limited) limits_take_back(st->limits, &link->limits, link->iterations_given);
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
    ProblemSink* sink = st->problems;
    const char* what = node->type == NODE_EXTENDS ? "extends" : "include";
    if (!a.env || st->abort_exc) return;
    if (!PyUnicode_Check(name.get())) {
        if (sink)
            report_problemf(sink, node_offset(sink, node), "include-failed", nullptr,
                            "%s: the template name is %.100R, not a str: nothing is inserted",
                            what, name.get());
        return;
    }
    // Once the nesting limit was met anywhere in this render, every further
    // include fails at once: a template that includes itself twice would
    // otherwise start two renders at every level (2^64 of them).
    if (st->nesting_exhausted) {
        if (sink)
            report_problemf(sink, node_offset(sink, node), "include-failed", nullptr,
                            "%s of %R: templates nest too deep here (one that includes itself?)",
                            what, name.get());
        return;
    }
    if (Py_EnterRecursiveCall(" while rendering an included template")) {
        st->nesting_exhausted = true;
        if (sink) report_pending(sink, node_offset(sink, node), "include-failed", what);
        swallow_error(st);
        return;
    }
    PyObject* token = nullptr;
    PyRef link = PyRef::steal(open_render_link(st, sb, &token));
    PyRef result;
    if (link) {
        result = PyRef::steal(PyObject_CallMethodObjArgs(a.env, key_render_template, name.get(),
                                                         a.context, or_none(a.filters),
                                                         or_none(a.tests), nullptr));
        close_render_link(link.get(), token, st);
    }
    Py_LeaveRecursiveCall();
    if (!result) {
        if (sink && !st->abort_exc) {
            PyObject* exc = PyErr_GetRaisedException();
            if (exc && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
                report_problem(sink, node_offset(sink, node), "include-failed",
                               PyUnicode_FromFormat("%s of %R failed: %s: %S", what, name.get(),
                                                    Py_TYPE(exc)->tp_name, exc),
                               exc);
            PyErr_SetRaisedException(exc);
        }
        swallow_error(st);
        return;
    }
    if (st->abort_exc) return;
    if (PyUnicode_Check(result.get()))
        append_str(sb, result.get());
    else if (sink)
        report_problemf(sink, node_offset(sink, node), "include-failed", nullptr,
                        "%s of %R gave %.100s, not a str: nothing is inserted", what, name.get(),
                        Py_TYPE(result.get())->tp_name);
}

// Renders a body into a builder of its own (for filter and transform
// blocks): on the byte road (`bytes`), or else on the road of `sb`, the
// builder it is for. With an output budget, the body may hold what `sb` has
// left (`tmp_limit` is the body's budget record).
bool render_to_temporary(StringBuilder* tmp, bool bytes, OutputLimit* tmp_limit, StringBuilder* sb,
                         ASTNode* body, const RenderArgs& a, int autoescape) {
    if (bytes) {
        sb_init(tmp);
        if (!tmp->buffer) return false;
    } else if (!sb_init_like(tmp, sb)) {
        PyErr_Clear();  // out of memory: the block renders nothing
        return false;
    }
    if (RenderLimits* limits = a.state->limits) limits_attach(limits, tmp, tmp_limit, sb);
    render_list(tmp, body, a, autoescape);
    return true;
}

void render_filter_block(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // The body's text is a str for the filter: on the str road it is built as one.
    StringBuilder tmp;
    OutputLimit tmp_limit;
    if (!render_to_temporary(&tmp, false, &tmp_limit, sb, node->child, a, autoescape)) return;
    if (!node->name) {
        // No filter named: the body passes through unchanged.
        sb_append_builder(sb, &tmp);
        return;
    }
    PyObject* text = sb_finish(&tmp);  // null (error pending) for invalid UTF-8
    if (a.state->abort_exc) {
        Py_XDECREF(text);
        return;
    }
    ProblemSink* sink = a.state->problems;
    if (!text && sink)
        report_pending(sink, node_offset(sink, node), "conversion-failed", "the filter block's text");
    PyRef result = PyRef::steal(apply_filter(node->builtin_id, node->name, node->name_key, text,
                                             nullptr, 0, a));
    bool had_text = text != nullptr;
    Py_XDECREF(text);
    take_handed_off(a.state);
    if (!result) {
        if (sink && had_text && !a.state->abort_exc) {
            char what[96];
            PyOS_snprintf(what, sizeof what, "filter '%.60s'", node->name);
            report_pending(sink, node_offset(sink, node), "filter-failed", what);
        }
        swallow_error(a.state);
        return;
    }
    if (PyUnicode_Check(result.get()))
        append_str(sb, result.get());
    else if (sink)
        report_problemf(sink, node_offset(sink, node), "filter-failed", nullptr,
                        "filter '%.60s' gave %.100s, not a str: the block inserts nothing",
                        node->name, Py_TYPE(result.get())->tp_name);
}

void render_transform(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // The transforms work on UTF-8 bytes: the body is rendered as bytes, and
    // on the str road the transformed bytes are appended as text.
    StringBuilder tmp;
    OutputLimit tmp_limit;
    if (!render_to_temporary(&tmp, true, &tmp_limit, sb, node->child, a, autoescape)) return;
    if (a.state->abort_exc) {
        // The render is stopping (an interrupt met in the body) and its text
        // is dropped: transforming what the body got to would only delay the
        // stop, by as long as the body ran.
        sb_free(&tmp);
        return;
    }
    StringBuilder bytes;
    StringBuilder* out = sb;
    if (sb->str) {
        sb_init(&bytes);
        out = &bytes;
    }
    bool was_ascii = out->ascii;
    switch (node->type) {
        case NODE_MARKDOWN: apply_markdown(tmp.buffer, tmp.length, out); break;
        case NODE_LINKIFY: apply_linkify(tmp.buffer, tmp.length, out); break;
        case NODE_EMOJI: apply_emoji(tmp.buffer, tmp.length, out); break;
        default: break;
    }
    // Markdown and linkify add only ASCII markup to the bytes they copy, so
    // an ASCII body gives ASCII text; emoji add emoji.
    if (tmp.ascii && node->type != NODE_EMOJI) out->ascii = was_ascii;
    if (out->limit) sb_within_budget(out);  // the transforms may write in place
    sb_free(&tmp);
    if (out == &bytes) {
        sb_append_utf8(sb, bytes.buffer, bytes.length, bytes.ascii);
        sb_free(&bytes);
    }
}

// The value of a variable, or of an entry of a dictionary held by a
// variable, as a borrowed reference: the common output tags, read without
// building anything. `*simple` is false for any other expression (the
// caller evaluates it in full). Null with `*simple` set means None.
// `*holder` keeps the inner dictionary alive: a lookup may run Python code
// (a key's __eq__) that drops it from the context, and the value found is
// borrowed from it.
// Whether the render reports missing values (then the fast paths leave
// them to the evaluator, which reports them).
inline bool reports_undefined(const RenderArgs& a) {
    return a.state->problems && a.state->problems->report_undefined;
}

PyObject* peek_simple(Expression* e, const RenderArgs& a, bool* simple, PyRef* holder) {
    *simple = false;
    if (!e || !PyDict_Check(a.context)) return nullptr;
    Expression* var = e->type == EXPR_GETATTR ? e->data.getattr.target : e;
    if (!var || var->type != EXPR_VARIABLE || !var->key) return nullptr;
    if (e != var && !e->key) return nullptr;
    PyObject* v = PyDict_GetItemWithError(a.context, var->key);
    if (!v) {
        // A failed lookup reads as a missing variable, as on the full path;
        // its error is handled here, so no call below starts with one set.
        if (PyErr_Occurred()) swallow_error(a.state);
        if (e != var) return nullptr;  // an attribute of None: the full path decides
        if (reports_undefined(a)) return nullptr;  // the full path reports it
        *simple = true;
        return nullptr;
    }
    // What the sandbox refuses is refused (and reported) by the full path.
    bool sandbox = sandboxed(a.state);
    if (sandbox && sandbox_forbidden(v)) return nullptr;
    if (e != var) {
        if (!PyDict_Check(v)) return nullptr;
        *holder = PyRef::borrow(v);
        v = PyDict_GetItemWithError(v, e->key);
        if (!v && PyErr_Occurred()) swallow_error(a.state);  // a missing entry
        if (!v && reports_undefined(a)) return nullptr;
        if (v && sandbox && sandbox_forbidden(v)) return nullptr;
    }
    *simple = true;
    return v;
}

// A value that gave no text: str() raised, or its text has no UTF-8 form.
// (The output helpers swallow that error themselves, without the render's
// state, so the exception is not at hand here.)
[[gnu::cold, gnu::noinline]] void report_no_text(const ASTNode* node, RenderState* st) {
    if (ProblemSink* sink = st->problems; sink && !st->abort_exc)
        report_problemf(sink, node_offset(sink, node), "conversion-failed", nullptr,
                        "the value has no text: its str() failed or gave text without a UTF-8 "
                        "form, so nothing is output");
}

// Appends the text of an output tag's value, escaped when `autoescape`.
inline bool output_value(StringBuilder* sb, PyObject* value, int autoescape) {
    return autoescape ? append_value_escaped(sb, value) : append_value(sb, value);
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
            if (!output_value(sb, peeked, autoescape)) [[unlikely]] report_no_text(node, a.state);
            return;
        }
        PyRef value = PyRef::borrow(peeked);
        bool ok = output_value(sb, value.get(), autoescape);
        take_handed_off(a.state);
        if (!ok) [[unlikely]] report_no_text(node, a.state);
        return;
    }
    PyObject* value = evaluate_expression(node->expr, a);
    if (!value) {
        swallow_error(a.state);
        return;
    }
    if (value != Py_None) {
        bool ok = output_value(sb, value, autoescape);
        take_handed_off(a.state);
        if (!ok) [[unlikely]] report_no_text(node, a.state);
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
            int on = node_truth(value, node, a.state);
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
        sb_append_text(sb, node);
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

namespace {

// The last class of environment found without `_report_problem`, and its
// version tag (a class gets a new one when it changes): a render whose
// environment reports nothing pays a compare, not an attribute lookup. The
// class is held by a strong reference.
PyTypeObject* silent_class = nullptr;
unsigned int silent_class_tag = 0;

// Whether the class of an environment has `_report_problem`.
[[gnu::noinline]] bool class_may_report_slow(PyTypeObject* type) {
    if (_PyType_Lookup(type, key_report_problem)) return true;  // borrowed, not kept
    if (type->tp_version_tag != 0) {
        Py_INCREF(type);
        Py_XSETREF(silent_class, type);
        silent_class_tag = type->tp_version_tag;
    }
    return false;
}

inline bool class_may_report(PyTypeObject* type) {
    if (type == silent_class && type->tp_version_tag == silent_class_tag) return false;
    return class_may_report_slow(type);
}

// Whether an environment that the walk of its dictionary could not read
// may have `_report_problem`: its class has it, or it looks attributes up
// its own way, or its instance dictionary holds it.
[[gnu::noinline]] bool env_may_report_slow(PyObject* env) {
    PyTypeObject* type = Py_TYPE(env);
    if (type->tp_getattro != PyObject_GenericGetAttr || class_may_report(type)) return true;
    // The generic lookup, on a class without the name: the attribute is the
    // instance dictionary's entry, if any.
    PyObject** slot = _PyObject_GetDictPtr(env);
    if (!slot || !*slot) {
        bool unsure = PyErr_Occurred() != nullptr;
        PyErr_Clear();
        return unsure;  // asked for, then, if the dictionary could not be made
    }
    int has = PyDict_Contains(*slot, key_report_problem);
    if (has < 0) PyErr_Clear();
    return has != 0;
}

inline bool env_may_report(PyObject* env, const EnvAttributes& attrs) {
    if (attrs.plain) return attrs.values[ENV_REPORT_PROBLEM] != nullptr;
    return env_may_report_slow(env);
}

// Reads the environment's `_report_problem` (kept when callable) and, with
// it, `report_undefined`. Attributes that cannot be read count as absent.
void find_reporter(PyObject* env, const EnvAttributes& attrs, ProblemSink* sink, RenderState* st) {
    PyObject* callback = nullptr;
    int found = env_attribute(env, attrs, ENV_REPORT_PROBLEM, &callback);
    if (found <= 0) {
        if (found < 0) swallow_error(st);
        return;
    }
    if (!PyCallable_Check(callback)) {
        Py_DECREF(callback);
        return;
    }
    sink->callback = callback;
    PyObject* flag = nullptr;
    if (env_attribute(env, attrs, ENV_REPORT_UNDEFINED, &flag) > 0) {
        int on = PyObject_IsTrue(flag);
        sink->report_undefined = on > 0;
        Py_DECREF(flag);
    }
    if (PyErr_Occurred()) swallow_error(st);
}

// The top-level nodes of a render. A limit met where no tag inside placed it
// is placed at the top-level tag that was rendering.
inline void render_top(StringBuilder* sb, ASTNode* root, const RenderArgs& a, int autoescape) {
    ASTNode* n = root;
    for (; n; n = n->next) {
        render_node(sb, n, a, autoescape);
        if (a.state->abort_exc) break;
    }
    if (n && a.state->limits) limits_locate(a.state, n);
}

// The top-level nodes of a render whose environment may want its problems.
[[gnu::noinline]] void render_top_reporting(StringBuilder* sb, ASTNode* root, const RenderArgs& a,
                                            int autoescape, const char* source,
                                            const EnvAttributes& attrs) {
    RenderState* st = a.state;
    // The length of the source when first needed.
    ProblemSink sink{nullptr, source, 0, false, st, nullptr};
    find_reporter(a.env, attrs, &sink, st);
    if (sink.callback) st->problems = &sink;
    render_top(sb, root, a, autoescape);
    st->problems = nullptr;
    Py_XDECREF(sink.callback);
    Py_XDECREF(sink.swallowed);
}

}  // namespace

PyObject* render_ast(ASTNode* root, PyObject* context, PyObject* filters, PyObject* tests,
                     PyObject* env, const char* source) {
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
    // The sandbox and budgets: the environment's, and what is left of those
    // of the render this one is nested in. A render nested in one whose time
    // is up fails here, and stops that render too.
    EnvAttributes env_attrs;
    if (env && !read_env_attributes(env, &env_attrs)) return nullptr;
    RenderLimits limits;
    RenderLink* outer = link ? reinterpret_cast<RenderLink*>(link.get()) : nullptr;
    const InheritedLimits* inherited = outer && outer->limited ? &outer->limits : nullptr;
    int limited = inherited || (env && !env_has_no_settings(env_attrs))
                      ? limits_begin(&limits, &state, env, env_attrs, inherited, source)
                      : 0;
    if (limited < 0) {
        PyObject* exc = PyErr_GetRaisedException();
        if (outer && is_render_limit_error(exc) && !outer->stop_exc) outer->stop_exc = Py_NewRef(exc);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    StringBuilder sb;
    if (!sb_init_str(&sb, tree_output_hint(root))) return nullptr;
    if (limited) {
        state.limits = &limits;
        limits_attach(&limits, &sb, &limits.output, nullptr);
    }
    RenderArgs a{context, filters, tests, env, &state};

    int autoescape = 0;
    if (env) {
        PyObject* flag = nullptr;
        int found = env_attribute(env, env_attrs, ENV_AUTOESCAPE, &flag);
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
    // The environment's reporter of problems, if it has one.
    if (env && env_may_report(env, env_attrs)) [[unlikely]]
        render_top_reporting(&sb, root, a, autoescape, source, env_attrs);
    else
        render_top(&sb, root, a, autoescape);
    // Text that a write in place took past the budget.
    if (sb.limit && !state.abort_exc) sb_within_budget(&sb);

    if (link) {
        if (limited && outer->limited) limits_hand_back(&limits, &outer->limits);
        hand_back_to_link(link.get(), &state);
    }
    if (PyObject* interrupt = state.abort_exc) {
        sb_free(&sb);
        PyErr_SetRaisedException(interrupt);
        return nullptr;
    }
    return sb_finish(&sb);
}

}  // namespace velmo
