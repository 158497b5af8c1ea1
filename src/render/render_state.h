// The state of one render, the record of its arguments that the walk
// passes down, and the failure rule.
#pragma once

#include "stack_limit.h"
#include "velmo.h"

namespace velmo {

// How many loop iterations run between two checks for pending signals, so
// that Ctrl-C stops a template that loops for a long time.
constexpr long kSignalCheckInterval = 4096;

// The state of one render, kept with the render (render_ast makes it and
// passes it down the walk). `abort_exc` holds an exception that is not an
// instance of Exception (KeyboardInterrupt, SystemExit, ...), or whatever a
// signal handler raised at the engine's own signal check, met during the
// render: it is never swallowed, the render stops and the call raises it.
// A render nested through the environment (an include or extends whose
// `_render_template` renders through this module again) starts from the
// state of the render that contains it, found through the include's link
// (see render/render_link.h), and hands its leftover flags back through it.
struct RenderState {
    int loop_break;
    int loop_continue;
    PyObject* abort_exc;
    int nesting;            // renders that enclose this one through the environment
    bool nesting_exhausted; // the nesting limit was met: includes fail at once
    bool stack_ran_out;     // abort_exc is the RecursionError of a too short stack
    uintptr_t stack_limit;  // thread_stack_limit()
    // The reporter of this render's problems (src/problems.h), or null when
    // its environment asks for none. Each render has its own: a nested one
    // reports to its own environment, with its own template's positions.
    struct ProblemSink* problems;
    // The sandbox and budgets of the render (render/limits.h), or null when
    // it has none.
    struct RenderLimits* limits;
};

// What every step of a render's walk receives: the four render arguments,
// borrowed from the caller for the whole render, and the render's state.
struct RenderArgs {
    PyObject* context;
    PyObject* filters;
    PyObject* tests;
    PyObject* env;
    RenderState* state;
};

// The failure rule in one place: the pending Python error is cleared when it
// is an instance of Exception. Anything else stops the render: it is taken
// out of the error indicator and kept in `st` until the render returns, and
// render_node renders nothing more. Always returns with no error pending.
void swallow_error(RenderState* st);

// The same rule for the leaf functions that do not know the render they
// serve (the builtin filters and tests, the output helpers, is_truthy):
// an exception that is not an Exception is handed to the thread's hand-off
// slot. A leaf swallows only as its last act before returning, and the
// render that called it takes the slot at once (take_handed_off), before
// any Python code can run and switch to another render on this thread.
void swallow_error();
extern constinit thread_local PyObject* handed_off_exc __attribute__((tls_model("initial-exec")));
void take_handed_off_slow(RenderState* st);
inline void take_handed_off(RenderState* st) {
    if (handed_off_exc) [[unlikely]] take_handed_off_slow(st);
}
// True while a leaf has handed off an interrupt not yet taken.
inline bool interrupt_handed_off() { return handed_off_exc != nullptr; }

// Keeps `exc` (a reference taken over) as the render's reason to stop; the
// first one wins.
void keep_abort(RenderState* st, PyObject* exc);
// Stops the render with a RecursionError: too deep for this thread's stack.
[[gnu::cold]] void stop_for_stack(RenderState* st);

// The state of a render that starts here (no enclosing render), for the
// functions that run one step outside any render's walk.
inline RenderState fresh_render_state() {
    return RenderState{0, 0, nullptr, 0, false, false, thread_stack_limit(), nullptr, nullptr};
}
// Ends such a step: its interrupt, if one came, is raised (`result`, a new
// reference or null, is dropped then); otherwise `result` is returned.
PyObject* finish_outside_render(RenderState& st, PyObject* result);

// True while the render must stop: a break or continue travels up, or the
// render is aborting.
inline bool render_stopped(const RenderState* st) {
    return st->loop_break || st->loop_continue || st->abort_exc;
}

// The walk and the evaluator inside a render; the functions of velmo.h are
// the same with a render state of their own (outside any render's walk).
void render_node(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape);
void render_list(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape);
PyObject* evaluate_expression(Expression* expr, const RenderArgs& a);
int is_truthy(PyObject* obj, RenderState* st);

}  // namespace velmo
