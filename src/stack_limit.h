// How much C stack a thread has left. The parser and the renderer stop with a
// RecursionError before they could run the stack out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo {

// The stack a thread keeps free: the renderer and the parser stop with a
// RecursionError rather than go deeper than this from the end of the
// thread's stack. It covers what can run between two checks (an expression
// at the nesting limit, a Python call at its leaf), so templates nested
// through includes, or rendered on threads with small stacks, never
// overflow the C stack.
constexpr size_t kStackReserve = 64 * 1024;

// The address below which this thread's stack is too short (see
// kStackReserve); 0 when it cannot be told.
uintptr_t thread_stack_limit();
inline bool stack_exhausted(uintptr_t limit) {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit;
}
// False (with a RecursionError set) when the stack is already too short.
bool ensure_stack_headroom();

}  // namespace velmo
