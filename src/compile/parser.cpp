// The statement-level parse loop and the handlers of the statement tags.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "compile/parser_internal.h"
#include "library/dispatch.h"
#include "render/loop.h"
#include "stack_limit.h"

namespace velmo {

namespace {

bool bytes_are_ascii(const char* s, size_t n) {
    uint64_t high = 0;
    if (n >= 8) {
        // Whole words, the last one overlapping the one before it.
        for (size_t i = 0; i + 8 < n; i += 8) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            high |= word;
        }
        uint64_t last;
        std::memcpy(&last, s + n - 8, 8);
        high |= last;
    } else {
        for (size_t i = 0; i < n; i++) high |= static_cast<unsigned char>(s[i]);
    }
    return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

ASTNode* create_node(NodeType type, const Token* tok, Tokenizer* t) {
    ASTNode* node = tree_new<ASTNode>(t);
    if (!node) {
        note_out_of_memory(t);
        return nullptr;
    }
    node->pooled = arena_of(t) != nullptr;
    node->type = type;
    node->start = tok->start;
    node->length = tok->length;
    node->builtin_id = -1;
    if (type == NODE_TEXT) node->text_ascii = bytes_are_ascii(tok->start, tok->length);
    return node;
}

void skip_to_block_end(Tokenizer* t) {
    for (;;) {
        Token tok = next_token(t, 1);
        if (tok.type == TOKEN_BLOCK_END || tok.type == TOKEN_EOF) return;
    }
}

void skip_to_var_end(Tokenizer* t) {
    for (;;) {
        Token tok = next_token(t, 1);
        if (tok.type == TOKEN_VAR_END || tok.type == TOKEN_EOF) return;
    }
}

namespace {

ASTNode* parse_internal(Tokenizer* t, const char** stop_tags, int stop_tag_count);

// A nested body, one level deeper.
ASTNode* parse_body(Tokenizer* t, std::initializer_list<const char*> stops) {
    if (!enter_level(t)) return nullptr;
    const char* tags[3];
    int n = 0;
    for (const char* s : stops) tags[n++] = s;
    ASTNode* body = parse_internal(t, tags, n);
    leave_level(t);
    return body;
}

// Reads a name: one token; an identifier's text is copied, anything else
// leaves the name null (the token is consumed either way).
void read_name(Tokenizer* t, ASTNode* node) {
    Token tok = next_token(t, 1);
    if (tok.type != TOKEN_IDENTIFIER) return;
    node->name = tree_name(t, tok, &node->name_key);
}

// After a body: if the next tag's keyword begins with `end`, consume that
// tag; otherwise leave the tokenizer where it was.
void consume_end_tag(Tokenizer* t, const char* end) {
    if (peek_token(t, 0).type != TOKEN_BLOCK_START) return;
    Tokenizer saved = *t;
    next_token(t, 0);
    Token kw = next_token(t, 1);
    if (token_begins(kw, TOKEN_IDENTIFIER, end, std::strlen(end)))
        skip_to_block_end(t);
    else
        *t = saved;
}

ASTNode* parse_if(Tokenizer* t, const Token& open) {
    ASTNode* first = create_node(NODE_IF, &open, t);
    if (!first) return nullptr;
    first->expr = parse_expression(t);
    skip_to_block_end(t);
    first->child = parse_body(t, {"elif", "else", "endif"});
    ASTNode* last = first;
    while (!parse_failed(t)) {
        if (peek_token(t, 0).type != TOKEN_BLOCK_START) break;
        Tokenizer saved = *t;
        Token tag_open = next_token(t, 0);
        Token kw = next_token(t, 1);
        if (token_is(kw, TOKEN_IDENTIFIER, "elif", 4)) {
            ASTNode* elif = create_node(NODE_IF, &tag_open, t);
            if (!elif) break;
            elif->expr = parse_expression(t);
            skip_to_block_end(t);
            elif->child = parse_body(t, {"elif", "else", "endif"});
            last->alternate = elif;
            last = elif;
        } else if (token_is(kw, TOKEN_IDENTIFIER, "else", 4)) {
            skip_to_block_end(t);
            // The else body stops only on "endif", so the next pass ends the chain.
            last->alternate = parse_body(t, {"endif"});
        } else if (token_is(kw, TOKEN_IDENTIFIER, "endif", 5)) {
            skip_to_block_end(t);
            break;
        } else {
            *t = saved;
            break;
        }
    }
    return first;
}

ASTNode* parse_for(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_FOR, &open, t);
    if (!node) return nullptr;
    read_name(t, node);
    next_token(t, 1);  // stands for `in`, whatever it is
    node->expr = parse_expression(t);
    skip_to_block_end(t);
    node->child = parse_body(t, {"else", "endfor"});
    node->defers_writes = loop_can_defer(node);
    if (!parse_failed(t) && peek_token(t, 0).type == TOKEN_BLOCK_START) {
        Tokenizer saved = *t;
        next_token(t, 0);
        Token kw = next_token(t, 1);
        if (token_begins(kw, TOKEN_IDENTIFIER, "else", 4)) {
            skip_to_block_end(t);
            node->alternate = parse_body(t, {"endfor"});
            skip_to_block_end(t);
        } else if (token_begins(kw, TOKEN_IDENTIFIER, "endfor", 6)) {
            skip_to_block_end(t);
        } else {
            *t = saved;
        }
    }
    return node;
}

// Tags without a body whose whole content is one expression.
ASTNode* parse_expression_tag(Tokenizer* t, NodeType type, const Token& open) {
    ASTNode* node = create_node(type, &open, t);
    Expression* expr = parse_expression(t);
    if (node)
        node->expr = expr;
    else
        free_expression(expr);
    skip_to_block_end(t);
    return node;
}

// `set name = expr` and the head of `with name = expr`.
void parse_assignment(Tokenizer* t, ASTNode* node) {
    read_name(t, node);
    Token eq = next_token(t, 1);
    if (token_is(eq, TOKEN_OPERATOR, "=", 1)) node->expr = parse_expression(t);
    skip_to_block_end(t);
}

ASTNode* parse_import(Tokenizer* t, const Token& open, const char* keyword, size_t keyword_len) {
    ASTNode* node = create_node(NODE_IMPORT, &open, t);
    if (!node) return nullptr;
    node->expr = parse_expression(t);
    Token kw = next_token(t, 1);
    if (token_begins(kw, TOKEN_IDENTIFIER, keyword, keyword_len)) read_name(t, node);
    skip_to_block_end(t);
    return node;
}

// Block tags whose body ends at one end tag, consumed by the tag-end skip.
enum class Head { Nothing, Expression, Name, Assignment };

ASTNode* parse_simple_block(Tokenizer* t, NodeType type, const Token& open, Head head,
                            const char* end_tag) {
    ASTNode* node = create_node(type, &open, t);
    if (!node) return nullptr;
    switch (head) {
        case Head::Nothing:
            skip_to_block_end(t);
            break;
        case Head::Expression:
            node->expr = parse_expression(t);
            skip_to_block_end(t);
            break;
        case Head::Name:
            read_name(t, node);
            if (node->name) node->builtin_id = filter_id_from_name(node->name);
            skip_to_block_end(t);
            break;
        case Head::Assignment:
            parse_assignment(t, node);
            break;
    }
    node->child = parse_body(t, {end_tag});
    skip_to_block_end(t);
    return node;
}

ASTNode* parse_block(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_BLOCK, &open, t);
    if (!node) return nullptr;
    read_name(t, node);
    skip_to_block_end(t);
    node->child = parse_body(t, {"endblock"});
    consume_end_tag(t, "endblock");
    return node;
}

ASTNode* parse_macro(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_MACRO, &open, t);
    if (!node) return nullptr;
    read_name(t, node);
    Token tok = next_token(t, 1);
    if (token_is(tok, TOKEN_OPERATOR, "(", 1)) {
        for (;;) {
            Token p = next_token(t, 1);
            if (p.type == TOKEN_EOF || token_is(p, TOKEN_OPERATOR, ")", 1)) break;
        }
    }
    skip_to_block_end(t);
    node->child = parse_body(t, {"endmacro"});
    consume_end_tag(t, "endmacro");
    return node;
}

// The body of a raw block runs to the first tag whose keyword begins with
// "endraw"; without one the block is dropped (null).
ASTNode* parse_raw(Tokenizer* t) {
    skip_to_block_end(t);
    const char* body = t->current;
    while (!tokenizer_is_at_end(t)) {
        Token tok = next_token(t, 0);
        if (tok.type != TOKEN_BLOCK_START) continue;
        Tokenizer saved = *t;
        Token kw = next_token(t, 1);
        if (token_begins(kw, TOKEN_IDENTIFIER, "endraw", 6)) {
            Token text{TOKEN_TEXT, body, static_cast<size_t>(tok.start - body), 0, 0};
            ASTNode* node = create_node(NODE_TEXT, &text, t);
            skip_to_block_end(t);
            return node;
        }
        *t = saved;
    }
    return nullptr;
}

ASTNode* parse_loop_control(Tokenizer* t, NodeType type, const Token& open) {
    ASTNode* node = create_node(type, &open, t);
    skip_to_block_end(t);
    return node;
}

ASTNode* parse_set(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_SET, &open, t);
    if (node)
        parse_assignment(t, node);
    else
        skip_to_block_end(t);
    return node;
}

// The statement tags, one row each: X(ID, keyword, handler), the handler an
// expression over the tokenizer `t` (standing after the keyword) and the
// tag's opening token `open`. Anything else is an unrecognised tag and
// reads as text.
#define VELMO_TAG_ROWS(X)                                                                          \
    X(IF, "if", parse_if(t, open))                                                                 \
    X(FOR, "for", parse_for(t, open))                                                              \
    X(BLOCK, "block", parse_block(t, open))                                                        \
    X(EXTENDS, "extends", parse_expression_tag(t, NODE_EXTENDS, open))                             \
    X(SET, "set", parse_set(t, open))                                                              \
    X(WITH, "with", parse_simple_block(t, NODE_WITH, open, Head::Assignment, "endwith"))           \
    X(INCLUDE, "include", parse_expression_tag(t, NODE_INCLUDE, open))                             \
    X(AUTOESCAPE, "autoescape",                                                                    \
      parse_simple_block(t, NODE_AUTOESCAPE, open, Head::Expression, "endautoescape"))             \
    X(WHILE, "while", parse_simple_block(t, NODE_WHILE, open, Head::Expression, "endwhile"))       \
    X(MACRO, "macro", parse_macro(t, open))                                                        \
    X(IMPORT, "import", parse_import(t, open, "as", 2))                                            \
    X(FROM, "from", parse_import(t, open, "import", 6))                                            \
    X(CALL, "call", parse_simple_block(t, NODE_CALL, open, Head::Expression, "endcall"))           \
    X(FILTER, "filter", parse_simple_block(t, NODE_FILTER_BLOCK, open, Head::Name, "endfilter"))   \
    X(DO, "do", parse_expression_tag(t, NODE_DO, open))                                            \
    X(BREAK, "break", parse_loop_control(t, NODE_BREAK, open))                                     \
    X(CONTINUE, "continue", parse_loop_control(t, NODE_CONTINUE, open))                            \
    X(MARKDOWN, "markdown",                                                                        \
      parse_simple_block(t, NODE_MARKDOWN, open, Head::Nothing, "endmarkdown"))                    \
    X(LINKIFY, "linkify", parse_simple_block(t, NODE_LINKIFY, open, Head::Nothing, "endlinkify"))  \
    X(EMOJI, "emoji", parse_simple_block(t, NODE_EMOJI, open, Head::Nothing, "endemoji"))          \
    X(RAW, "raw", parse_raw(t))

enum TagId {
#define VELMO_TAG_ID(row, keyword, handler) TAG_##row,
    VELMO_TAG_ROWS(VELMO_TAG_ID)
#undef VELMO_TAG_ID
    kTagCount,
};

#define VELMO_TAG_KEYWORD(row, keyword, handler) keyword,
constexpr const char* kTagKeywords[kTagCount] = {VELMO_TAG_ROWS(VELMO_TAG_KEYWORD)};
#undef VELMO_TAG_KEYWORD

// Runs the handler of a recognised keyword. `handled` is false when the
// keyword is not a statement tag.
ASTNode* parse_statement(Tokenizer* t, const Token& open, const Token& kw, bool* handled) {
    int tag = 0;
    while (tag < kTagCount && !token_is_word(kw, TOKEN_IDENTIFIER, kTagKeywords[tag])) tag++;
    *handled = tag < kTagCount;
    switch (static_cast<TagId>(tag)) {
#define VELMO_TAG_CALL(row, keyword, handler) \
    case TAG_##row: return handler;
        VELMO_TAG_ROWS(VELMO_TAG_CALL)
#undef VELMO_TAG_CALL
        case kTagCount: break;
    }
    return nullptr;
}

ASTNode* parse_internal(Tokenizer* t, const char** stop_tags, int stop_tag_count) {
    ASTNode* head = nullptr;
    ASTNode* last = nullptr;
    auto append = [&](ASTNode* node) {
        if (!node) return;
        if (!head)
            head = node;
        else
            last->next = node;
        last = node;
        while (last->next) last = last->next;
    };
    while (!parse_failed(t)) {
        Token tok = peek_token(t, 0);
        switch (tok.type) {
            case TOKEN_EOF:
                next_token(t, 0);
                return head;
            case TOKEN_TEXT:
                next_token(t, 0);
                append(create_node(NODE_TEXT, &tok, t));
                break;
            case TOKEN_VAR_START:
                append(parse_output_tag(t));
                break;
            case TOKEN_BLOCK_START: {
                Tokenizer saved = *t;
                Token open = next_token(t, 0);
                Token kw = next_token(t, 1);
                if (kw.type != TOKEN_IDENTIFIER) {
                    // Not a tag: only the `{%` goes; the rest reads as text.
                    *t = saved;
                    next_token(t, 0);
                    break;
                }
                bool stop = false;
                for (int i = 0; i < stop_tag_count; i++) {
                    if (token_is_word(kw, TOKEN_IDENTIFIER, stop_tags[i])) {
                        stop = true;
                        break;
                    }
                }
                if (stop) {
                    *t = saved;
                    return head;
                }
                bool handled = false;
                ASTNode* node = parse_statement(t, open, kw, &handled);
                if (!handled) {
                    *t = saved;
                    next_token(t, 0);
                    break;
                }
                append(node);
                break;
            }
            default:
                next_token(t, 0);  // stray closers and comment delimiters are dropped
                break;
        }
    }
    return head;
}

}  // namespace

ASTNode* parse(const char* source, ParseState* status) {
    TreeArena* arena = arena_new(std::strlen(source));
    ParseState state{0, thread_stack_limit(), false, false, arena};
    Tokenizer t;
    tokenizer_init(&t, source);
    t.state = &state;
    ASTNode* root = parse_internal(&t, nullptr, 0);
    state.arena = nullptr;
    if (status) *status = state;
    if (state.too_deep || state.out_of_memory || !root) {
        free_ast(root);
        arena_free(arena);
        return nullptr;
    }
    root->arena = arena;
    return root;
}

namespace {

// Releases a list of heap nodes and what they hold. Pooled nodes are left
// alone: their memory and references go with their tree's arena.
void release_nodes(ASTNode* node) {
    if (node && node->pooled) return;  // all of it goes with the arena
    // Bodies recurse (their depth is bounded by the nesting limit); an elif
    // chain, which hangs from `alternate` node after node at one level, is
    // walked as a loop, so its length costs no stack.
    while (node) {
        ASTNode* next = node->next;
        ASTNode* alternate = node->alternate;
        release_nodes(node->child);
        free_expression(node->expr);
        Py_XDECREF(node->name_key);
        tree_free(node->name);
        tree_free(node);
        if (alternate) {
            if (!next) {
                node = alternate;
                continue;
            }
            release_nodes(alternate);
        }
        node = next;
    }
}

}  // namespace

void free_ast(ASTNode* node) {
    if (node && node->arena)
        arena_free(node->arena);  // the whole tree at once
    else
        release_nodes(node);
}

}  // namespace velmo
