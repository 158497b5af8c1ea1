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

#if VELMO_STR_OUTPUT
// The characters of a text node that is not ASCII, for the str road (see
// ASTNode): decoded once, into a str the tree keeps.
[[gnu::noinline]] void decode_text(Tokenizer* t, ASTNode* node) {
    PyObject* text = PyUnicode_DecodeUTF8(node->start, static_cast<Py_ssize_t>(node->length), nullptr);
    if (!text) {
        // Bytes that are not UTF-8 render through the byte road, which
        // reports them.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) note_out_of_memory(t);
        PyErr_Clear();
        node->text_width = WIDTH_NONE;
        return;
    }
    node->text_width = static_cast<signed char>(str_width(text));
    node->text_str = tree_own(t, text);
    if (!node->text_str) node->text_width = WIDTH_NONE;
}
#endif

}  // namespace

OutputHint* tree_output_hint(ASTNode* root) {
    return root && root->arena ? &root->arena->hint : nullptr;
}

void tree_measure_output(ASTNode* root) {
    OutputHint* hint = tree_output_hint(root);
    if (!hint || hint->measured) return;
    // Until the tree has rendered, its top-level text is what is known of
    // its output: at least that long, and at least that wide.
    hint->measured = true;
    for (ASTNode* n = root; n; n = n->next) {
        if (n->type != NODE_TEXT || n->text_width == WIDTH_NONE) continue;
        hint->chars += n->text_str ? static_cast<size_t>(PyUnicode_GET_LENGTH(n->text_str)) : n->length;
        if (n->text_width > hint->width) hint->width = n->text_width;
    }
}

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
    if (type == NODE_TEXT) {
        // For the str road: ASCII text is its own bytes (the zeroed width
        // says so); other text is decoded.
        node->text_ascii = bytes_are_ascii(tok->start, tok->length);
#if VELMO_STR_OUTPUT
        if (!node->text_ascii) decode_text(t, node);
#else
        node->text_width = WIDTH_NONE;
#endif
    }
    return node;
}

void note_problem(Tokenizer* t, const char* at, const char* code, std::string message) {
    ParseProblems* problems = problems_of(t);
    if (!problems) return;
    size_t offset = at && at >= t->source ? static_cast<size_t>(at - t->source) : 0;
    problems->items.push_back(ParseProblem{offset, code, std::move(message)});
}

void note_failed_primary(Tokenizer* t, const Token& tok) {
    ParseProblems* problems = problems_of(t);
    if (!problems || problems->failed_at) return;
    problems->failed_at = tok.start;
    problems->failed_type = tok.type;
    problems->failed_length = tok.length;
}

namespace {

bool is_opener(TokenType type) {
    return type == TOKEN_VAR_START || type == TOKEN_BLOCK_START || type == TOKEN_COMMENT_START;
}

// How a tag begins in the source, for messages: its delimiter and its
// keyword, "'{% include'", or "'{{'" for an output tag.
std::string tag_head(const char* open) {
    if (!open) return "this tag";
    if (open[1] != '%') return "'{{'";
    const char* p = open + 2;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    const char* word = p;
    while (is_name_char(static_cast<unsigned char>(*p))) p++;
    if (p == word) return "'{%'";
    return "'{% " + std::string(word, static_cast<size_t>(p - word)) + "'";
}

// Why a rest after an expression was probably written: the syntax the
// language lacks that it begins with.
const char* rest_hint_for(const char* rest, size_t length) {
    auto begins = [&](const char* word) {
        size_t n = std::strlen(word);
        return length >= n && std::memcmp(rest, word, n) == 0 &&
               (length == n || !is_name_char(static_cast<unsigned char>(rest[n])));
    };
    if (length && rest[0] == '(')
        return "there are no function calls: the value itself is used, and '(...)' is dropped";
    if (begins("if")) return "there is no conditional expression 'a if c else b'";
    if (begins("in")) return "there is no 'in' operator";
    if (begins("is")) return "'is' must be followed by a test name";
    if (length && rest[0] == ',') return "there are no tuples or lists without brackets";
    if (begins("not")) return "there is no 'not in' or 'is not'";
    return nullptr;
}

// The skip of a tag while its problems are recorded: the same tokens are
// consumed, and what they were tells what the tag lost.
[[gnu::noinline, gnu::cold]] void skip_noting(Tokenizer* t, const char* open, TokenType closer,
                                             bool end_tag) {
    ParseProblems* p = problems_of(t);
    const char* first = nullptr;  // the first token thrown away
    const char* rest_end = nullptr;
    const char* closer_at = nullptr;
    bool crossed = false;  // the skip ran over the start of another tag
    bool eof = false;
    for (;;) {
        Token tok = next_token(t, 1);
        if (tok.type == closer) {
            closer_at = tok.start;
            break;
        }
        if (tok.type == TOKEN_EOF) {
            eof = true;
            break;
        }
        if (!first) first = tok.start;
        if (is_opener(tok.type)) crossed = true;
        rest_end = tok.start + tok.length;
    }
    const char* failed_at = p->failed_at;
    TokenType failed_type = p->failed_type;
    size_t failed_length = p->failed_length;
    const char* rest_from = p->rest_from ? p->rest_from : first;
    const char* hint = p->rest_hint;
    bool rest_explained = p->rest_explained;
    bool end_explained = p->end_explained;
    p->failed_at = nullptr;
    p->rest_from = nullptr;
    p->rest_hint = nullptr;
    p->rest_explained = false;
    p->end_explained = false;

    const char* closer_text = closer == TOKEN_VAR_END ? "'}}'" : "'%}'";
    // What went with the skip when it ran past the tag's own end.
    auto lost = [&]() -> std::string {
        if (eof) return "the rest of the template is lost";
        if (!first) return "";
        return std::string("everything up to the next ") + closer_text +
               " is lost: " + quote_source(first, static_cast<size_t>(closer_at - first));
    };
    if (failed_at) {
        std::string m;
        if (failed_type == TOKEN_EOF)
            m = "the template ends where an expression should be";
        else if (failed_type == TOKEN_BLOCK_END || failed_type == TOKEN_VAR_END)
            m = "expected an expression before " + quote_source(failed_at, failed_length);
        else if (failed_type == TOKEN_TEXT && *failed_at == '{')
            m = "'{' does not begin an expression (there are no dictionaries)";
        else
            m = quote_source(failed_at, failed_length) + " does not begin an expression";
        bool ran_on = crossed || eof || failed_type == closer;
        if (ran_on && !end_explained) {
            std::string l = lost();
            if (failed_type == closer) m += "; that " + std::string(closer_text) + " was read as part of the expression";
            if (!l.empty()) m += (failed_type == closer ? ", so " : "; ") + l;
        }
        note_problem(t, failed_at, "expression-failed", std::move(m));
        return;
    }
    if ((crossed || eof) && !end_explained) {
        std::string m = tag_head(open) + " has no closing " + closer_text;
        if (eof)
            m += ": the rest of the template was read as part of the tag and is lost";
        else
            m += " before the next tag: " + lost();
        if (hint) m += std::string(" (") + hint + ")";
        note_problem(t, open, "unterminated-tag", std::move(m));
        return;
    }
    if (!first || end_tag || rest_explained || crossed || eof) return;
    size_t n = static_cast<size_t>(rest_end - rest_from);
    if (!hint) hint = rest_hint_for(rest_from, n);
    std::string m = (closer == TOKEN_VAR_END ? std::string("the output tag") : tag_head(open)) +
                    " ignores " + quote_source(rest_from, n);
    if (closer == TOKEN_VAR_END) m += " after its expression";
    if (hint) m += std::string(": ") + hint;
    note_problem(t, rest_from, "tag-rest-ignored", std::move(m));
}

}  // namespace

namespace {

// Consumes the tokens up to the tag's `closer` (or the end of the source).
void skip_to(Tokenizer* t, const char* open, TokenType closer, bool end_tag) {
    if (problems_of(t)) [[unlikely]] {
        skip_noting(t, open, closer, end_tag);
        return;
    }
    for (;;) {
        Token tok = next_token(t, 1);
        if (tok.type == closer || tok.type == TOKEN_EOF) return;
    }
}

}  // namespace

void skip_to_block_end(Tokenizer* t, const char* open, bool end_tag) {
    skip_to(t, open, TOKEN_BLOCK_END, end_tag);
}

void skip_to_var_end(Tokenizer* t, const char* open) { skip_to(t, open, TOKEN_VAR_END, false); }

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

// A block whose body ran to the end of the source: its end tag never came.
[[gnu::cold, gnu::noinline]] void note_unclosed(Tokenizer* t, const Token& open,
                                               const char* keyword, const char* end) {
    if (parse_failed(t) || peek_token(t, 0).type != TOKEN_EOF) return;
    // A misspelt end tag inside the body explains it: one problem, not two.
    ParseProblems* p = problems_of(t);
    size_t at = static_cast<size_t>(open.start - t->source);
    for (ParseProblems::TypoEnd& typo : p->typo_ends) {
        ParseProblem& problem = p->items[typo.index];
        if (typo.used || problem.offset <= at || std::strcmp(typo.keyword, end) != 0) continue;
        typo.used = true;
        problem.message += std::string(", so the '{% ") + keyword + "' it should end runs to the end of the template";
        return;
    }
    note_problem(t, open.start, "unclosed-block",
                 std::string("'{% ") + keyword + "' is never closed: its body runs to the end of "
                 "the template (add '{% " + end + " %}')");
}

inline void note_if_unclosed(Tokenizer* t, const Token& open, const char* keyword, const char* end) {
    if (problems_of(t)) note_unclosed(t, open, keyword, end);
}

// Reads a name: one token; an identifier's text is copied, anything else
// leaves the name null (the token is consumed either way).
[[gnu::cold, gnu::noinline]] void note_not_a_name(Tokenizer* t, const Token& tok) {
    if (tok.type == TOKEN_BLOCK_END || tok.type == TOKEN_EOF) return;  // the skip reports those
    note_problem(t, tok.start, "dropped-token",
                 quote_source(tok.start, tok.length) + " is not a name: the tag gets none");
}

void read_name(Tokenizer* t, ASTNode* node) {
    Token tok = next_token(t, 1);
    if (tok.type != TOKEN_IDENTIFIER) {
        if (problems_of(t)) note_not_a_name(t, tok);
        return;
    }
    node->name = tree_name(t, tok, &node->name_key);
}

// After a body: if the next tag's keyword begins with `end`, consume that
// tag; otherwise leave the tokenizer where it was.
void consume_end_tag(Tokenizer* t, const char* end) {
    if (peek_token(t, 0).type != TOKEN_BLOCK_START) return;
    Tokenizer saved = *t;
    Token open = next_token(t, 0);
    Token kw = next_token(t, 1);
    if (token_begins(kw, TOKEN_IDENTIFIER, end, std::strlen(end)))
        skip_to_block_end(t, open.start, true);
    else
        *t = saved;
}

// The body of a block that ends at its own end tag (`{% endblock %}`): read
// to that tag, noted when it runs to the end of the source instead, and the
// end tag consumed.
ASTNode* parse_body_to_end_tag(Tokenizer* t, const Token& open, const char* keyword,
                               const char* end) {
    ASTNode* body = parse_body(t, {end});
    note_if_unclosed(t, open, keyword, end);
    consume_end_tag(t, end);
    return body;
}

// Consumes the end tag a body stopped on (a body that ran to the end of the
// source stopped on none, and nothing is consumed).
void consume_stop_tag(Tokenizer* t) {
    if (peek_token(t, 0).type != TOKEN_BLOCK_START) return;
    Token open = next_token(t, 0);
    next_token(t, 1);  // the keyword
    skip_to_block_end(t, open.start, true);
}

ASTNode* parse_if(Tokenizer* t, const Token& open) {
    ASTNode* first = create_node(NODE_IF, &open, t);
    if (!first) return nullptr;
    first->expr = parse_expression(t);
    skip_to_block_end(t, open.start);
    first->child = parse_body(t, {"elif", "else", "endif"});
    ASTNode* last = first;
    while (!parse_failed(t)) {
        if (peek_token(t, 0).type != TOKEN_BLOCK_START) {
            note_if_unclosed(t, open, "if", "endif");
            break;
        }
        Tokenizer saved = *t;
        Token tag_open = next_token(t, 0);
        Token kw = next_token(t, 1);
        if (token_is(kw, TOKEN_IDENTIFIER, "elif", 4)) {
            ASTNode* elif = create_node(NODE_IF, &tag_open, t);
            if (!elif) break;
            elif->expr = parse_expression(t);
            skip_to_block_end(t, tag_open.start);
            elif->child = parse_body(t, {"elif", "else", "endif"});
            last->alternate = elif;
            last = elif;
        } else if (token_is(kw, TOKEN_IDENTIFIER, "else", 4)) {
            if (ParseProblems* p = problems_of(t)) p->rest_hint = "write 'elif' for another condition";
            skip_to_block_end(t, tag_open.start);
            // The else body stops only on "endif", so the next pass ends the chain.
            last->alternate = parse_body(t, {"endif"});
        } else if (token_is(kw, TOKEN_IDENTIFIER, "endif", 5)) {
            skip_to_block_end(t, tag_open.start, true);
            break;
        } else {
            *t = saved;
            break;
        }
    }
    return first;
}

// The token a for loop takes for `in`, whatever it is.
void note_for_in(Tokenizer* t, const Token& in) {
    if (token_is(in, TOKEN_IDENTIFIER, "in", 2)) return;
    ParseProblems* p = problems_of(t);
    if (token_is(in, TOKEN_OPERATOR, ",", 1)) {
        // `for k, v in pairs`: the loop runs over `v`, and the skip drops
        // the rest; report it all as one ignored rest from the comma.
        p->rest_from = in.start;
        p->rest_hint =
            "a for loop takes one variable, and the word after it is taken for 'in' (here the "
            "comma), so it loops over the next name; index the items instead";
        return;
    }
    note_problem(t, in.start, "dropped-token",
                 quote_source(in.start, in.length) + " was taken for 'in' and dropped");
}

ASTNode* parse_for(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_FOR, &open, t);
    if (!node) return nullptr;
    read_name(t, node);
    Token in = next_token(t, 1);  // stands for `in`, whatever it is
    if (problems_of(t)) note_for_in(t, in);
    node->expr = parse_expression(t);
    skip_to_block_end(t, open.start);
    node->child = parse_body(t, {"else", "endfor"});
    node->defers_writes = loop_can_defer(node);
    if (!parse_failed(t) && peek_token(t, 0).type == TOKEN_BLOCK_START) {
        Tokenizer saved = *t;
        Token tag_open = next_token(t, 0);
        Token kw = next_token(t, 1);
        if (token_begins(kw, TOKEN_IDENTIFIER, "else", 4)) {
            skip_to_block_end(t, tag_open.start);
            node->alternate = parse_body(t, {"endfor"});
            note_if_unclosed(t, open, "for", "endfor");
            consume_stop_tag(t);
        } else if (token_begins(kw, TOKEN_IDENTIFIER, "endfor", 6)) {
            skip_to_block_end(t, tag_open.start, true);
        } else {
            *t = saved;
        }
    } else {
        note_if_unclosed(t, open, "for", "endfor");
    }
    return node;
}

// The statements the language parses but gives another meaning than the
// usual one: reported where they stand, since they render without error.
void note_meaning(Tokenizer* t, NodeType type, const Token& open) {
    switch (type) {
        case NODE_EXTENDS:
            note_problem(t, open.start, "extends-is-include",
                         "'extends' inserts the parent template's text here, like 'include'; "
                         "blocks render where they stand and do not replace the parent's blocks");
            break;
        case NODE_MACRO:
            note_problem(t, open.start, "macro-ignored",
                         "a macro is never rendered and cannot be called: its body and "
                         "parameters are dropped");
            break;
        case NODE_CALL:
            note_problem(t, open.start, "call-renders-body",
                         "'call' calls nothing: its expression is ignored and its body renders "
                         "in place");
            break;
        case NODE_IMPORT:
            note_problem(t, open.start, "import-ignored",
                         "'import' and 'from' do nothing: no template is loaded and no name is "
                         "defined");
            break;
        default:
            break;
    }
}

// Tags without a body whose whole content is one expression.
ASTNode* parse_expression_tag(Tokenizer* t, NodeType type, const Token& open) {
    ASTNode* node = create_node(type, &open, t);
    if (problems_of(t)) note_meaning(t, type, open);
    Expression* expr = parse_expression(t);
    if (node)
        node->expr = expr;
    else
        free_expression(expr);
    skip_to_block_end(t, open.start);
    return node;
}

// `set name = expr` and the head of `with name = expr`.
void parse_assignment(Tokenizer* t, ASTNode* node, const Token& open) {
    read_name(t, node);
    Token eq = next_token(t, 1);
    if (token_is(eq, TOKEN_OPERATOR, "=", 1)) {
        node->expr = parse_expression(t);
    } else if (ParseProblems* p = problems_of(t)) {
        if (eq.type == TOKEN_BLOCK_END || eq.type == TOKEN_EOF) {
            p->rest_hint = "the tag has no '= value', so its own '%}' was read while looking for '='";
        } else {
            p->rest_from = eq.start;
            p->rest_hint = "only one plain name can be assigned, followed by '='; nothing is assigned";
        }
    }
    skip_to_block_end(t, open.start);
}

ASTNode* parse_import(Tokenizer* t, const Token& open, const char* keyword, size_t keyword_len) {
    ASTNode* node = create_node(NODE_IMPORT, &open, t);
    if (!node) return nullptr;
    if (problems_of(t)) note_meaning(t, NODE_IMPORT, open);
    node->expr = parse_expression(t);
    Token kw = next_token(t, 1);
    if (token_begins(kw, TOKEN_IDENTIFIER, keyword, keyword_len)) {
        read_name(t, node);
        // Whatever follows the one name (`, b` of `import a, b`) goes with
        // the skip; the tag is reported as a whole already.
        if (ParseProblems* p = problems_of(t)) p->rest_explained = true;
    } else if (ParseProblems* p = problems_of(t)) {
        if (kw.type == TOKEN_BLOCK_END || kw.type == TOKEN_EOF)
            p->rest_hint = "its own '%}' was read while looking for the next word";
        else
            p->rest_explained = true;
    }
    skip_to_block_end(t, open.start);
    return node;
}

// Block tags whose body ends at one end tag, consumed by the tag-end skip.
enum class Head { Nothing, Expression, Name, Assignment };

void note_unknown_filter_block(Tokenizer* t, const ASTNode* node);

ASTNode* parse_simple_block(Tokenizer* t, NodeType type, const Token& open, Head head,
                            const char* keyword, const char* end_tag) {
    ASTNode* node = create_node(type, &open, t);
    if (!node) return nullptr;
    if (problems_of(t)) note_meaning(t, type, open);
    switch (head) {
        case Head::Nothing:
            skip_to_block_end(t, open.start);
            break;
        case Head::Expression:
            node->expr = parse_expression(t);
            skip_to_block_end(t, open.start);
            break;
        case Head::Name:
            read_name(t, node);
            if (node->name) node->builtin_id = filter_id_from_name(node->name);
            if (problems_of(t)) note_unknown_filter_block(t, node);
            skip_to_block_end(t, open.start);
            break;
        case Head::Assignment:
            parse_assignment(t, node, open);
            break;
    }
    node->child = parse_body(t, {end_tag});
    note_if_unclosed(t, open, keyword, end_tag);
    // The body stopped on its end tag or at the end of the source; the
    // tag-end skip consumes the one, and finds nothing after the other.
    if (problems_of(t))
        consume_stop_tag(t);
    else
        skip_to_block_end(t, open.start);
    return node;
}

ASTNode* parse_block(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_BLOCK, &open, t);
    if (!node) return nullptr;
    read_name(t, node);
    skip_to_block_end(t, open.start);
    node->child = parse_body_to_end_tag(t, open, "block", "endblock");
    return node;
}

ASTNode* parse_macro(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_MACRO, &open, t);
    if (!node) return nullptr;
    if (problems_of(t)) note_meaning(t, NODE_MACRO, open);
    read_name(t, node);
    Token tok = next_token(t, 1);
    if (token_is(tok, TOKEN_OPERATOR, "(", 1)) {
        for (;;) {
            Token p = next_token(t, 1);
            if (p.type == TOKEN_EOF || token_is(p, TOKEN_OPERATOR, ")", 1)) break;
        }
    } else if (ParseProblems* p = problems_of(t)) {
        if (tok.type == TOKEN_BLOCK_END || tok.type == TOKEN_EOF)
            p->rest_hint = "without a parameter list, its own '%}' was read as the list";
    }
    skip_to_block_end(t, open.start);
    node->child = parse_body_to_end_tag(t, open, "macro", "endmacro");
    return node;
}

// The body of a raw block runs to the first tag whose keyword begins with
// "endraw"; without one the block is dropped (null).
ASTNode* parse_raw(Tokenizer* t, const Token& open) {
    skip_to_block_end(t, open.start);
    const char* body = t->current;
    while (!tokenizer_is_at_end(t)) {
        Token tok = next_token(t, 0);
        if (tok.type != TOKEN_BLOCK_START) continue;
        Tokenizer saved = *t;
        Token kw = next_token(t, 1);
        if (token_begins(kw, TOKEN_IDENTIFIER, "endraw", 6)) {
            Token text{TOKEN_TEXT, body, static_cast<size_t>(tok.start - body), 0, 0};
            ASTNode* node = create_node(NODE_TEXT, &text, t);
            skip_to_block_end(t, tok.start, true);
            return node;
        }
        *t = saved;
    }
    if (problems_of(t))
        note_problem(t, open.start, "raw-body-dropped",
                     "'{% raw' is never closed: without '{% endraw %}' its whole body is dropped");
    return nullptr;
}

ASTNode* parse_loop_control(Tokenizer* t, NodeType type, const Token& open) {
    ASTNode* node = create_node(type, &open, t);
    skip_to_block_end(t, open.start);
    return node;
}

ASTNode* parse_set(Tokenizer* t, const Token& open) {
    ASTNode* node = create_node(NODE_SET, &open, t);
    if (node)
        parse_assignment(t, node, open);
    else
        skip_to_block_end(t, open.start);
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
    X(WITH, "with", parse_simple_block(t, NODE_WITH, open, Head::Assignment, "with", "endwith"))   \
    X(INCLUDE, "include", parse_expression_tag(t, NODE_INCLUDE, open))                             \
    X(AUTOESCAPE, "autoescape",                                                                    \
      parse_simple_block(t, NODE_AUTOESCAPE, open, Head::Expression, "autoescape",                 \
                         "endautoescape"))                                                         \
    X(WHILE, "while",                                                                              \
      parse_simple_block(t, NODE_WHILE, open, Head::Expression, "while", "endwhile"))              \
    X(MACRO, "macro", parse_macro(t, open))                                                        \
    X(IMPORT, "import", parse_import(t, open, "as", 2))                                            \
    X(FROM, "from", parse_import(t, open, "import", 6))                                            \
    X(CALL, "call", parse_simple_block(t, NODE_CALL, open, Head::Expression, "call", "endcall"))   \
    X(FILTER, "filter",                                                                            \
      parse_simple_block(t, NODE_FILTER_BLOCK, open, Head::Name, "filter", "endfilter"))           \
    X(DO, "do", parse_expression_tag(t, NODE_DO, open))                                            \
    X(BREAK, "break", parse_loop_control(t, NODE_BREAK, open))                                     \
    X(CONTINUE, "continue", parse_loop_control(t, NODE_CONTINUE, open))                            \
    X(MARKDOWN, "markdown",                                                                        \
      parse_simple_block(t, NODE_MARKDOWN, open, Head::Nothing, "markdown", "endmarkdown"))        \
    X(LINKIFY, "linkify",                                                                          \
      parse_simple_block(t, NODE_LINKIFY, open, Head::Nothing, "linkify", "endlinkify"))           \
    X(EMOJI, "emoji", parse_simple_block(t, NODE_EMOJI, open, Head::Nothing, "emoji", "endemoji")) \
    X(RAW, "raw", parse_raw(t, open))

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

// The words that only end or continue a block: outside the block they
// belong to they are stray, not unknown.
#define VELMO_END_KEYWORDS(X)                                                                      \
    X("elif") X("else") X("endif") X("endfor") X("endblock") X("endwith") X("endautoescape")      \
    X("endwhile") X("endmacro") X("endcall") X("endfilter") X("endmarkdown") X("endlinkify")      \
    X("endemoji") X("endraw")
#define VELMO_WORD(word) word,
const char* const kEndKeywords[] = {VELMO_END_KEYWORDS(VELMO_WORD) nullptr};
// Every keyword a tag may begin with, for "did you mean": the statement
// tags, then the words that end or continue a block.
const char* const kAllKeywords[] = {
#define VELMO_TAG_KEYWORD(row, keyword, handler) keyword,
    VELMO_TAG_ROWS(VELMO_TAG_KEYWORD)
#undef VELMO_TAG_KEYWORD
    VELMO_END_KEYWORDS(VELMO_WORD) nullptr,
};
#undef VELMO_WORD

// A tag whose keyword is not a statement and not a stop tag here: it
// renders as text.
[[gnu::cold]] void note_unrecognised_tag(Tokenizer* t, const Token& open, const Token& kw) {
    std::string word(kw.start, kw.length);
    for (const char* const* e = kEndKeywords; *e; e++) {
        if (word != *e) continue;
        std::string opener = word == "elif"   ? std::string("'if'")
                             : word == "else" ? std::string("'if' or 'for'")
                                              : "'" + word.substr(3) + "'";
        note_problem(t, open.start, "stray-end-tag",
                     "'{% " + word + " %}' has no open " + opener +
                         " to belong to here: it renders as text");
        return;
    }
    std::string m = "unknown tag '" + word + "'";
    const char* near = nearest_name(kw.start, kw.length, kAllKeywords);
    if (near) m += std::string(" (did you mean '") + near + "'?)";
    m += ": the tag renders as text";
    note_problem(t, open.start, "unknown-tag", std::move(m));
    if (near) problems_of(t)->typo_ends.push_back({problems_of(t)->items.size() - 1, near, false});
}

// A filter block's filter that is neither builtin nor provided.
void note_unknown_filter_block(Tokenizer* t, const ASTNode* node) {
    if (!node->name || node->builtin_id >= 0) return;
    ParseProblems* p = problems_of(t);
    std::string name(node->name);
    for (const std::string& u : p->user_filters)
        if (u == name) return;
    std::string m = "no filter named '" + name + "'";
    if (const char* near = nearest_name(name.data(), name.size(), kBuiltinFilterNames, &p->user_filters))
        m += std::string(" (did you mean '") + near + "'?)";
    m += ": the block's text passes through unchanged";
    note_problem(t, node->start, "unknown-filter", std::move(m));
}

// Delimiters that open or close nothing, dropped by the parse loop.
[[gnu::cold]] void note_dropped_delimiter(Tokenizer* t, const Token& tok) {
    ParseProblems* p = problems_of(t);
    if (tok.type == TOKEN_COMMENT_START) {
        p->comment_open = true;
        note_problem(t, tok.start, "comment-renders",
                     "'{#' does not start a comment: the delimiters are dropped and what stands "
                     "between them renders");
        return;
    }
    if (tok.type == TOKEN_COMMENT_END && p->comment_open) {
        p->comment_open = false;  // reported with its '{#'
        return;
    }
    if (tok.type == TOKEN_BLOCK_END && p->tag_as_text) {
        p->tag_as_text = false;  // the end of a tag that was reported as text
        return;
    }
    note_problem(t, tok.start, "stray-delimiter",
                 quote_source(tok.start, tok.length) + " closes no tag and is dropped");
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
                    if (problems_of(t)) {
                        note_problem(t, open.start, "tag-without-name",
                                     "'{%' is not followed by a tag name: the '{%' is dropped "
                                     "and the rest renders as text");
                        problems_of(t)->tag_as_text = true;
                    }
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
                    if (problems_of(t)) {
                        note_unrecognised_tag(t, open, kw);
                        problems_of(t)->tag_as_text = true;
                    }
                    *t = saved;
                    next_token(t, 0);
                    break;
                }
                append(node);
                break;
            }
            default:
                // Stray closers and comment delimiters are dropped.
                if (problems_of(t)) note_dropped_delimiter(t, tok);
                next_token(t, 0);
                break;
        }
    }
    return head;
}

}  // namespace

constinit thread_local bool tls_recording_parse __attribute__((tls_model("initial-exec"))) = false;

ASTNode* parse(const char* source, ParseState* status, ParseProblems* problems) {
    TreeArena* arena = arena_new(std::strlen(source));
    ParseState state{0, thread_stack_limit(), false, false, arena, problems};
    // Set for this parse alone (a parse runs no Python code that could start
    // another one on this thread, but the flag is put back all the same).
    bool outer_recording = tls_recording_parse;
    tls_recording_parse = problems != nullptr;
    Tokenizer t;
    tokenizer_init(&t, source);
    t.state = &state;
    ASTNode* root = parse_internal(&t, nullptr, 0);
    tls_recording_parse = outer_recording;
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
        Py_XDECREF(node->text_str);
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
