// Helpers shared by the statement parser and the expression parser.
#pragma once

#include <cstdint>
#include <cstring>

#include "compile/parse_state.h"
#include "compile/tree_memory.h"
#include "problems.h"
#include "velmo.h"

namespace velmo {

// Reads an output tag: the tokenizer stands on its `{{`.
ASTNode* parse_output_tag(Tokenizer* t);

ASTNode* create_node(NodeType type, const Token* tok, Tokenizer* t);

inline bool token_is(const Token& tok, TokenType type, const char* text, size_t len) {
    return tok.type == type && tok.length == len && std::memcmp(tok.start, text, len) == 0;
}
// token_is for a NUL-terminated text, without measuring it first.
inline bool token_is_word(const Token& tok, TokenType type, const char* text) {
    if (tok.type != type) return false;
    for (size_t i = 0; i < tok.length; i++)
        if (text[i] != tok.start[i]) return false;  // also stops at the text's end
    return text[tok.length] == '\0';
}
inline bool token_begins(const Token& tok, TokenType type, const char* text, size_t len) {
    return tok.type == type && tok.length >= len && std::memcmp(tok.start, text, len) == 0;
}

// Where the parse records its problems, or null when nobody asked.
// A parse that records problems says so in a flag of its thread too: the
// question, asked at every tag, is then one load of that flag for every
// other parse (see parse()).
extern constinit thread_local bool tls_recording_parse __attribute__((tls_model("initial-exec")));
inline ParseProblems* problems_of(const Tokenizer* t) {
    if (!tls_recording_parse) [[likely]]
        return nullptr;
    return t->state ? t->state->problems : nullptr;
}
// Records a problem at `at` (a byte of the source). Only called when
// problems_of(t) is not null.
void note_problem(Tokenizer* t, const char* at, const char* code, std::string message);
// Records where an expression failed: the token that no primary could
// start with (the first such token of the tag counts).
void note_failed_primary(Tokenizer* t, const Token& tok);

// Consumes tokens in expression mode until a `%}` (or `}}` for an output
// tag) or the end of the source has been consumed. `open` is the tag's
// opening delimiter, for the problems of what the skip throws away; an end
// tag (`end_tag`) may carry words after its name without a problem.
void skip_to_block_end(Tokenizer* t, const char* open, bool end_tag = false);
void skip_to_var_end(Tokenizer* t, const char* open);

}  // namespace velmo
