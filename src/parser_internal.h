// Helpers shared by the statement parser and the expression parser.
#pragma once

#include <cstring>

#include "velmo.h"

namespace velmo {

// The tree's memory: many small blocks made and released with the
// interpreter lock held (parse and release both run under it), so they come
// from the interpreter's small-object allocator, which is several times
// faster than the C heap for them.
inline void* tree_calloc(size_t n, size_t size) { return PyMem_Calloc(n, size); }
inline void* tree_malloc(size_t size) { return PyMem_Malloc(size); }
inline void* tree_realloc(void* p, size_t size) { return PyMem_Realloc(p, size); }
inline void tree_free(void* p) { PyMem_Free(p); }

// A new NUL-terminated copy of the first `n` bytes of `s`; null when memory
// is exhausted (the parse then fails with MemoryError).
char* strndup_compat(const char* s, size_t n);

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

// An interned str of a name, or null (with no error pending) when it cannot
// be made; lookups then build the key from the C name.
PyObject* intern_name(const char* name);

// Reads an output tag: the tokenizer stands on its `{{`.
ASTNode* parse_output_tag(Tokenizer* t);

ASTNode* create_node(NodeType type, const Token* tok, Tokenizer* t);

inline bool token_is(const Token& tok, TokenType type, const char* text, size_t len) {
    return tok.type == type && tok.length == len && std::memcmp(tok.start, text, len) == 0;
}
inline bool token_begins(const Token& tok, TokenType type, const char* text, size_t len) {
    return tok.type == type && tok.length >= len && std::memcmp(tok.start, text, len) == 0;
}

// Consumes tokens in expression mode until a `%}` (or `}}` for an output
// tag) or the end of the source has been consumed.
void skip_to_block_end(Tokenizer* t);
void skip_to_var_end(Tokenizer* t);

}  // namespace velmo
