// The for and while loops (loops.cpp), and the pieces of a running for loop
// that its deferred writes (loop_deferred.cpp) share with it.
#pragma once

#include "problems.h"
#include "pyref.h"
#include "render/limits.h"
#include "render/render_state.h"
#include "velmo.h"

namespace velmo {

void render_for(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape);
void render_while(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape);

// The "loop" entry of a running loop. Every item gets a fresh loop
// dictionary as far as anyone can tell; but when the previous item's
// dictionary is held by nothing but the context (and this loop), nobody can
// see it change, so it is updated in place instead of being rebuilt.
//
// In a render with limits, the dictionary is also the render's own loop
// dictionary (RenderLimits::loop_dict) while the loop runs, and the one of
// the loop around it again once it ends.
class LoopEntry {
public:
    explicit LoopEntry(const RenderArgs& a)
        : args_(a), limits_(a.state->limits), outer_dict_(limits_ ? limits_->loop_dict : nullptr) {}
    ~LoopEntry() {
        if (limits_) limits_->loop_dict = outer_dict_;
    }
    LoopEntry(const LoopEntry&) = delete;
    LoopEntry& operator=(const LoopEntry&) = delete;
    // Stores the entry for the item at `position` of `length` (-1: unknown).
    void store(Py_ssize_t position, Py_ssize_t length);

private:
    bool reusable() const;

    const RenderArgs& args_;
    PyRef dict_;
    RenderLimits* limits_;  // the render's, or null
    PyObject* outer_dict_;  // the enclosing loop's, compared only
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

// A running for loop: its node, its items, its loop entry and where it is.
struct LoopRun {
    LoopRun(ASTNode* loop_node, const RenderArgs& args, Py_ssize_t item_count)
        : node(loop_node), a(args), entry(args), length(item_count) {}

    // The writes the loop makes for the item at `at`: the loop variable,
    // then the loop entry.
    void write_item(PyObject* item, Py_ssize_t at);

    ASTNode* node;
    const RenderArgs& a;
    ItemSource items;
    LoopEntry entry;
    Py_ssize_t length;         // of the iterable, or -1 when it has none
    Py_ssize_t position = 0;   // of the next item
    bool completed = false;    // at least one pass of the body ran
};

// Loop iterations on this thread, all loops together: short loops nested
// inside each other (100 x 100 x 100 x 100 items) check for signals as often
// as one long loop does, though none of them alone reaches the interval.
extern constinit thread_local unsigned long loop_ticks __attribute__((tls_model("initial-exec")));

// Counts one loop iteration; true when the signal check is due.
inline bool signal_check_due() {
    return ++loop_ticks % static_cast<unsigned long>(kSignalCheckInterval) == 0;
}
// Lets Ctrl-C stop a long loop (and other threads run): false when the
// render must stop.
bool check_signals(RenderState* st);

// The same in a render with limits, which also counts the iteration against
// the render's budget.
bool loop_step_limited(RenderState* st, bool signal_due);

// After each pass of a for loop: counts it, and checks for signals when due
// (and the iteration budget of a render with limits). False when the loop
// must stop.
inline bool loop_step_ok(RenderState* st) {
    bool due = signal_check_due();
    if (st->limits) [[unlikely]]
        return loop_step_limited(st, due);
    return !due || check_signals(st);
}

// ------------------------------------------------ deferred loop writes

// True when the loop `loop` (a NODE_FOR whose body is parsed) may put off
// its context writes: see loop_deferred.cpp. The parser asks once and keeps
// the answer in the node (defers_writes).
bool loop_can_defer(const ASTNode* loop);

// Renders the loop's first items with their writes put off, for as long as
// no Python code runs (loop_deferred.cpp). True when that rendered the whole
// loop (its items ended, or the render stops); false when it handed the
// rest of the items back to the eager loop, every write made.
bool render_deferred_items(StringBuilder* sb, LoopRun& run, int autoescape);

}  // namespace velmo
