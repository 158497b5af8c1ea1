// Cuts template source into tokens. Tokens are views into the source; the
// tokenizer never allocates or copies.
#include <cstring>

#include "velmo.h"

namespace velmo {

namespace {

struct OpEntry {
    const char* text;
    size_t length;
};

// Searched in this order: the two-byte operators first, so "<=" wins over
// "<" and "==" over "=".
const OpEntry ops[] = {
    {"==", 2}, {"!=", 2}, {"<=", 2}, {">=", 2}, {"+", 1}, {"-", 1}, {"*", 1},
    {"/", 1},  {"%", 1},  {"<", 1},  {">", 1},  {".", 1}, {"|", 1}, {"(", 1},
    {")", 1},  {"[", 1},  {"]", 1},  {",", 1},  {":", 1}, {"=", 1}, {"~", 1},
};

inline bool is_at_end(const Tokenizer* t) { return *t->current == '\0'; }
inline char peek(const Tokenizer* t) { return *t->current; }
inline char peek_next(const Tokenizer* t) { return t->current[1]; }

inline char advance(Tokenizer* t) {
    if (is_at_end(t)) return '\0';
    char c = *t->current++;
    if (c == '\n') {
        t->line++;
        t->column = 1;
    } else {
        t->column++;
    }
    return c;
}

inline void skip_whitespace(Tokenizer* t) {
    for (;;) {
        char c = peek(t);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            advance(t);
        else
            return;
    }
}

inline bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// True where an opener or closer delimiter begins.
inline bool at_delimiter(const char* p) {
    char c = p[0];
    if (c == '{') return p[1] == '{' || p[1] == '%' || p[1] == '#';
    if (c == '}' || c == '%' || c == '#') return p[1] == '}';
    return false;
}

inline Token make_token(TokenType type, const char* start, const Tokenizer* t, int line,
                        int column) {
    return Token{type, start, static_cast<size_t>(t->current - start), line, column};
}

}  // namespace

void tokenizer_init(Tokenizer* t, const char* source) {
    t->source = source;
    t->current = source;
    t->line = 1;
    t->column = 1;
    t->state = nullptr;
}

int tokenizer_is_at_end(Tokenizer* t) { return is_at_end(t); }

Token next_token(Tokenizer* t, int in_expression) {
    if (in_expression) skip_whitespace(t);
    const char* start = t->current;
    int line = t->line;
    int column = t->column;

    char c = peek(t);
    if (c == '\0') return Token{TOKEN_EOF, start, 0, line, column};

    if (c == '{') {
        char n = peek_next(t);
        TokenType type = n == '{'   ? TOKEN_VAR_START
                         : n == '%' ? TOKEN_BLOCK_START
                         : n == '#' ? TOKEN_COMMENT_START
                                    : TOKEN_EOF;
        if (type != TOKEN_EOF) {
            advance(t);
            advance(t);
            return make_token(type, start, t, line, column);
        }
    } else if ((c == '}' || c == '%' || c == '#') && peek_next(t) == '}') {
        TokenType type = c == '}' ? TOKEN_VAR_END : c == '%' ? TOKEN_BLOCK_END : TOKEN_COMMENT_END;
        advance(t);
        advance(t);
        return make_token(type, start, t, line, column);
    }

    if (in_expression) {
        unsigned char u = static_cast<unsigned char>(c);
        if (is_alpha(u)) {
            while (is_alpha(static_cast<unsigned char>(peek(t))) ||
                   is_digit(static_cast<unsigned char>(peek(t))))
                advance(t);
            return make_token(TOKEN_IDENTIFIER, start, t, line, column);
        }
        if (is_digit(u)) {
            while (is_digit(static_cast<unsigned char>(peek(t)))) advance(t);
            if (peek(t) == '.' && is_digit(static_cast<unsigned char>(peek_next(t)))) {
                advance(t);
                while (is_digit(static_cast<unsigned char>(peek(t)))) advance(t);
            }
            return make_token(TOKEN_NUMBER, start, t, line, column);
        }
        if (c == '"' || c == '\'') {
            char quote = c;
            advance(t);
            while (peek(t) != quote && peek(t) != '\0') {
                if (peek(t) == '\\') advance(t);
                advance(t);
            }
            advance(t);  // the closing quote, when there is one
            return make_token(TOKEN_STRING, start, t, line, column);
        }
        for (const OpEntry& op : ops) {
            if (std::strncmp(t->current, op.text, op.length) == 0) {
                for (size_t i = 0; i < op.length; i++) advance(t);
                return make_token(TOKEN_OPERATOR, start, t, line, column);
            }
        }
    }

    // Literal text up to the next delimiter or the end. At least one byte is
    // taken: the byte here starts no delimiter (checked above).
    do {
        advance(t);
    } while (!is_at_end(t) && !at_delimiter(t->current));
    return make_token(TOKEN_TEXT, start, t, line, column);
}

Token peek_token(Tokenizer* t, int in_expression) {
    Tokenizer copy = *t;
    Token tok = next_token(&copy, in_expression);
    return tok;
}

}  // namespace velmo
