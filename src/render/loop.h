// The for loop's pieces shared by the loop (renderer.cpp) and its deferred
// writes (loop_deferred.cpp).
#pragma once

#include "velmo.h"

namespace velmo {

// True when the loop `loop` (a NODE_FOR whose body is parsed) may put off
// its context writes: see loop_deferred.cpp. The parser asks once and keeps
// the answer in the node (defers_writes).
bool loop_can_defer(const ASTNode* loop);

// The builtin filters a deferred loop may apply: the case and trimming
// filters, which on an exact str run no Python code.
bool filter_can_defer(int id);

}  // namespace velmo
