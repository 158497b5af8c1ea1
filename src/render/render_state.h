// The renderer's per-thread state and the failure rule.
#pragma once

#include "velmo.h"

namespace velmo {

// How many loop iterations run between two checks for pending signals, so
// that Ctrl-C stops a template that loops for a long time.
constexpr long kSignalCheckInterval = 4096;

// The per-thread state of the renderer. Nested renders on one thread share
// it. `abort_exc` holds an exception that is not an instance of Exception
// (KeyboardInterrupt, SystemExit, ...) met during the render: it is never
// swallowed, the render stops and the call raises it.
struct RenderState {
    int loop_break;
    int loop_continue;
    PyObject* abort_exc;
    int nesting;  // renders nested through the environment on this thread
    uintptr_t stack_limit;  // thread_stack_limit(), once known
};

// The thread's render state. Initial-exec TLS: one load from the thread
// pointer instead of a call to __tls_get_addr on every node.
extern constinit thread_local RenderState tls_render_state __attribute__((tls_model("initial-exec")));
inline RenderState* render_state() { return &tls_render_state; }

// The failure rule in one place: the pending Python error is cleared when it
// is an instance of Exception. Anything else stops the render: it is taken
// out of the error indicator and kept until the render returns, and
// render_node renders nothing more. Always returns with no error pending.
void swallow_error();

// True while the render must stop: a break or continue travels up, or the
// render is aborting.
inline bool render_stopped(const RenderState* st) {
    return st->loop_break || st->loop_continue || st->abort_exc;
}

}  // namespace velmo
