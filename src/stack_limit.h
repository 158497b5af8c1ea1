// How much C stack a thread has left. The parser and the renderer stop with a
// RecursionError before they could run the stack out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo {

// The stack a thread keeps free: the renderer and the parser stop with a
// RecursionError rather than go deeper than this from the end of the
// thread's stack. It covers what can run between two checks (one level of
// the evaluator or the walk, a Python call at its leaf), so templates nested
// through includes never overflow the C stack. A quarter of the thread's
// stack, up to this much: a thread with a small stack (threading.stack_size)
// keeps most of it for rendering, and deep templates still stop in time,
// because every level checks.
constexpr size_t kStackReserve = 64 * 1024;
constexpr size_t kStackReserveShare = 4;  // at most stack size / this

// The address below which this thread's stack is too short (see
// kStackReserve); 0 when it cannot be told.
uintptr_t thread_stack_limit();
inline bool stack_exhausted(uintptr_t limit) {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit;
}
// False (with a RecursionError set) when the stack is already too short.
bool ensure_stack_headroom();

}  // namespace velmo
