// The thread's stack limit, and the RecursionError of every limit.
#include <pthread.h>

#include <cstdint>

#include "stack_limit.h"

namespace velmo {

namespace {

// This thread's stack limit (0 until known, 1 when it cannot be found out).
constinit thread_local uintptr_t stack_limit __attribute__((tls_model("initial-exec"))) = 0;

uintptr_t find_stack_limit() {
    pthread_attr_t attr;
    // Failure gives 1, not 0: the caller caches the result, and a cached 0 means not yet asked, so
    // the query would repeat on each call.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr) return 1;
    // The smaller of a quarter of the stack and 64 KiB: an 8 MiB stack reserves 64 KiB, a 128 KiB
    // one 32 KiB.
    size_t reserve = size / kStackReserveShare;
    if (reserve > kStackReserve) reserve = kStackReserve;
    // `addr` is the lowest address of the stack, which grows down towards it, so the limit lies
    // `reserve` bytes above.
    return reinterpret_cast<uintptr_t>(addr) + reserve;
}

}  // namespace

uintptr_t thread_stack_limit() {
    if (stack_limit == 0) stack_limit = find_stack_limit();
    // The cached 1 goes out as 0; no frame address is below 0, so `stack_exhausted` is then false.
    return stack_limit == 1 ? 0 : stack_limit;
}

bool ensure_stack_headroom() {
    if (!stack_exhausted(thread_stack_limit())) return true;
    raise_too_deep(TooDeep::kStack);
    return false;
}

// Only sets the Python error and returns; the caller must unwind itself, as
// `ensure_stack_headroom` signals with false.
void raise_too_deep(TooDeep why) {
    switch (why) {
        case TooDeep::kNesting:
            PyErr_Format(PyExc_RecursionError,
                         "template nesting too deep (more than %d levels, or more than the "
                         "thread's stack allows)",
                         kMaxNestingDepth);
            return;
        case TooDeep::kStack:
            PyErr_SetString(PyExc_RecursionError,
                            "not enough stack left to compile or render a template (templates "
                            "nested too deeply through includes?)");
            return;
        case TooDeep::kRenderStack:
            PyErr_SetString(PyExc_RecursionError, "not enough stack left to render the template");
            return;
        case TooDeep::kRenders:
            PyErr_Format(PyExc_RecursionError,
                         "templates nested more than %d deep (a template that includes itself?)",
                         kMaxRenderNesting);
            return;
    }
}

}  // namespace velmo
