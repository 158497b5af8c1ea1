// How deep a compile or a render may go: the stack a thread keeps free, the
// limit of renders nested through the environment, and the RecursionError
// of every limit. The parser and the renderer stop with a RecursionError
// before they could run the stack out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmo.h"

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

// How many renders may nest on one thread through the environment (a
// template that includes itself ends here, not in a stack overflow).
constexpr int kMaxRenderNesting = 64;

// Why a compile or a render goes no deeper.
enum class TooDeep {
    kNesting,      // tags or expressions nested deeper than kMaxNestingDepth
    kStack,        // too little stack left to start a compile or a render
    kRenderStack,  // the stack ran short during a render
    kRenders,      // renders nested deeper than kMaxRenderNesting
};
// Sets the RecursionError that says so.
void raise_too_deep(TooDeep why);

}  // namespace velmo
