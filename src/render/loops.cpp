// The for and while loops: items, the loop entry, the body's passes, and the
// signal checks that let a long loop be stopped.
#include "engine_objects.h"
#include "fast_paths.h"
#include "problems.h"
#include "render/limits.h"
#include "pyref.h"
#include "render/loop.h"
#include "render/render_state.h"
#include "render/walk.h"
#include "velmo.h"

namespace velmo {

namespace {

PyObject* make_loop_dict(Py_ssize_t position, Py_ssize_t length) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    PyRef index = PyRef::steal(PyLong_FromSsize_t(position + 1));
    PyRef index0 = PyRef::steal(PyLong_FromSsize_t(position));
    if (!index || !index0) return nullptr;
    if (PyDict_SetItem(d.get(), name_of(NAME_INDEX), index.get()) < 0 ||
        PyDict_SetItem(d.get(), name_of(NAME_INDEX0), index0.get()) < 0 ||
        PyDict_SetItem(d.get(), name_of(NAME_FIRST), position == 0 ? Py_True : Py_False) < 0 ||
        PyDict_SetItem(d.get(), name_of(NAME_LAST), position == length - 1 ? Py_True : Py_False) <
            0)
        return nullptr;
    return d.release();
}

int set_if_changed(PyObject* d, PyObject* key, PyObject* value) {
    PyObject* current = PyDict_GetItemWithError(d, key);  // borrowed, compared only
    if (current == value) return 0;
    if (!current && PyErr_Occurred()) return -1;
    return PyDict_SetItem(d, key, value);
}

// Puts the saved "loop" entry back, or removes the loop's own.
void restore_loop(const RenderArgs& a, PyRef& saved) {
    if (!PyDict_Check(a.context)) return;
    if (saved)
        context_store(a, name_of(NAME_LOOP), "loop", saved.get());
    else
        context_remove(a, name_of(NAME_LOOP), "loop");
}

// Renders a loop body node by node. Returns false when a break (or an
// interrupt) ends the loop; a continue ends only this pass.
bool render_loop_body(StringBuilder* sb, ASTNode* body, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    for (ASTNode* n = body; n; n = n->next) {
        if (n->type == NODE_TEXT) {
            // No flag can be set here: they are checked after every node.
            append_text_node(sb, n);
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

inline bool signals_ok(RenderState* st) { return !signal_check_due() || check_signals(st); }

}  // namespace

void LoopEntry::store(Py_ssize_t position, Py_ssize_t length) {
    if (reusable()) {
        PyRef index = PyRef::steal(PyLong_FromSsize_t(position + 1));
        PyRef index0 = PyRef::steal(PyLong_FromSsize_t(position));
        PyObject* d = dict_.get();
        // "first" and "last" keep their value from one item to the next
        // but twice: comparing costs less than storing.
        if (index && index0 && PyDict_SetItem(d, name_of(NAME_INDEX), index.get()) == 0 &&
            PyDict_SetItem(d, name_of(NAME_INDEX0), index0.get()) == 0 &&
            set_if_changed(d, name_of(NAME_FIRST), position == 0 ? Py_True : Py_False) == 0 &&
            set_if_changed(d, name_of(NAME_LAST), position == length - 1 ? Py_True : Py_False) ==
                0) {
            // Still exactly the four entries: no key of someone else's
            // (one replacing a deleted entry) carried over.
            if (PyDict_GET_SIZE(d) == 4) {
                if (limits_) limits_->loop_dict = d;
                return;
            }
        } else {
            swallow_error(args_.state);
        }
    }
    dict_ = PyRef::steal(make_loop_dict(position, length));
    if (limits_) limits_->loop_dict = dict_.get();
    if (!dict_) {
        swallow_error(args_.state);
        return;
    }
    context_store(args_, name_of(NAME_LOOP), "loop", dict_.get());
}

// True when the context still holds our dictionary and nothing else does.
bool LoopEntry::reusable() const {
    if (!kFastPaths) return false;  // a fresh dictionary for every item
    PyObject* d = dict_.get();
    if (!d || Py_REFCNT(d) != 2 || PyDict_GET_SIZE(d) != 4) return false;
    PyObject* current = PyDict_GetItemWithError(args_.context, name_of(NAME_LOOP));  // compared
    if (!current && PyErr_Occurred()) {
        swallow_error(args_.state);
        return false;
    }
    return current == d;
}

void LoopRun::write_item(PyObject* item, Py_ssize_t at) {
    if (node->name) context_store(a, node->name_key, node->name, item);
    entry.store(at, length);
}

constinit thread_local unsigned long loop_ticks __attribute__((tls_model("initial-exec"))) = 0;

// Whatever a signal handler raises here (KeyboardInterrupt, or an Exception
// such as a timeout of the application's own) ends the render and is raised
// by it. It is not a failure of template code, so the failure rule does not
// apply. Runs Python code (signal handlers, other threads).
bool check_signals(RenderState* st) {
    offer_interpreter_lock(st);
    if (PyErr_CheckSignals() < 0) keep_abort(st, PyErr_GetRaisedException());
    return !st->abort_exc;
}

bool loop_step_limited(RenderState* st, bool signal_due) {
    if (!limits_count_iteration(st)) return false;  // the iteration budget is spent
    return !signal_due || check_signals(st);
}

void render_for(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    PyRef iterable = PyRef::steal(evaluate_expression(node->expr, a));
    if (!iterable) {
        swallow_error(st);
        render_list(sb, node->alternate, a, autoescape);
        return;
    }
    Py_ssize_t length = -1;
    PyRef saved;
    bool is_dict = PyDict_Check(a.context);
    {
        LoopRun run(node, a, length);
        run.items.set_node(node);
        if (!run.items.open(iterable.get())) {
            // A loop over None (a missing value, reported as undefined when
            // asked for) is how lenient templates say "maybe nothing".
            if (ProblemSink* sink = st->problems; sink && iterable.get() != Py_None)
                report_pending(sink, node_offset(sink, node), "not-iterable", "the loop's value");
            swallow_error(st);
            iterable.reset();
            render_list(sb, node->alternate, a, autoescape);
            return;
        }
        run.length = PyObject_Size(iterable.get());
        if (run.length < 0) {
            swallow_error(st);
            run.length = -1;
        }
        if (is_dict) saved = PyRef::steal(lookup_entry(a.context, name_of(NAME_LOOP), "loop", st));

        // The one hand-over to the fast path: a loop whose body only reads
        // what runs no Python code renders its first items with its writes
        // put off (loop_deferred.cpp), and leaves the rest to the loop below.
        bool finished = node->defers_writes && render_deferred_items(sb, run, autoescape);
        while (!finished && !st->abort_exc) {
            PyRef item = PyRef::steal(run.items.next(st));
            if (!item) break;
            if (is_dict) run.write_item(item.get(), run.position);
            if (!render_loop_body(sb, node->child, a, autoescape)) {
                restore_loop(a, saved);  // a break: the else list is not rendered
                return;
            }
            run.position++;
            run.completed = true;
            if (!loop_step_ok(st)) break;
        }
        // A limit met in the loop, where no tag inside it told its place.
        if (st->abort_exc && st->limits) limits_locate(st, node);
        if (run.completed || st->abort_exc) {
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
        if (!condition_truth(node->expr, node, a) || st->abort_exc) return;
        if (!render_loop_body(sb, node->child, a, autoescape)) return;
        if (!signals_ok(st)) return;
        if (st->limits && !limits_count_iteration(st)) {
            limits_locate(st, node);
            return;
        }
    }
}

}  // namespace velmo
