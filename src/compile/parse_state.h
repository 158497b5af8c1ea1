// The parser's bookkeeping: how deep the parse is, whether it was cut short,
// and where its tree goes. One record per parse, reached from the tokenizer.
#pragma once

#include <cstdint>

#include "stack_limit.h"
#include "velmo.h"

namespace velmo {

// Why a parse gave no tree, besides a source that simply has no node.
struct ParseState {
    int depth;               // current nesting depth (statement bodies + expressions)
    uintptr_t stack_limit;   // see thread_stack_limit
    bool too_deep;           // a construct nested deeper than kMaxNestingDepth
    bool out_of_memory;      // an allocation failed
    struct TreeArena* arena; // where the parse puts the tree, or null for the heap
    // Where the parse records its recoveries (src/problems.h), or null: then
    // nothing is recorded and no recording code runs.
    struct ParseProblems* problems;
};

// The parse has been cut short (too deep, or out of memory): every level
// stops as soon as it sees this.
inline bool parse_failed(const Tokenizer* t) {
    return t->state && (t->state->too_deep || t->state->out_of_memory);
}
inline void note_out_of_memory(Tokenizer* t) {
    if (t->state) t->state->out_of_memory = true;
}

// Enters one level of nesting; false (and the parse marked too deep) when
// the limit is passed. Every successful enter is paired with leave_level.
inline bool enter_level(Tokenizer* t) {
    if (!t->state) return true;
    if (t->state->depth >= kMaxNestingDepth || stack_exhausted(t->state->stack_limit)) {
        t->state->too_deep = true;
        return false;
    }
    t->state->depth++;
    return true;
}
inline void leave_level(Tokenizer* t) {
    if (t->state) t->state->depth--;
}

}  // namespace velmo
