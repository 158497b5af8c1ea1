// Helpers shared by the statement parser and the expression parser.
#pragma once

#include <cstdint>
#include <cstring>

#include "compile/parse_state.h"
#include "compile/tree_memory.h"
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

// Consumes tokens in expression mode until a `%}` (or `}}` for an output
// tag) or the end of the source has been consumed.
void skip_to_block_end(Tokenizer* t);
void skip_to_var_end(Tokenizer* t);

}  // namespace velmo
