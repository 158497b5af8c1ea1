// Cuts template source into tokens. Tokens are views into the source; the
// tokenizer never allocates or copies.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velmo.h"

namespace velmo {

namespace {

struct OpEntry {
    const char* text;
    size_t length;
};

// Searched in this order: the two-byte operators first, so "<=" wins over
// "<" and "==" over "=".
constexpr OpEntry ops[] = {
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
        if (c == ' ' || c == '\t' || c == '\r') {
            t->current++;
            t->column++;
        } else if (c == '\n') {
            t->current++;
            t->line++;
            t->column = 1;
        } else {
            return;
        }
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

// The length of the operator at `p` (0 for none), as the first entry of
// `ops` that matches: the two-byte operators before their one-byte prefixes.
constexpr size_t operator_length(const char* p) {
    switch (p[0]) {
        case '=': case '!': case '<': case '>':
            if (p[1] == '=') return 2;
            return p[0] == '!' ? 0 : 1;
        case '+': case '-': case '*': case '/': case '%': case '.': case '|':
        case '(': case ')': case '[': case ']': case ',': case ':': case '~':
            return 1;
        default:
            return 0;
    }
}

// The switch above must agree with the table, entry by entry.
constexpr bool operators_agree() {
    for (const OpEntry& op : ops)
        if (operator_length(op.text) != op.length) return false;
    return true;
}
static_assert(operators_agree());

// Moves over `n` bytes that hold no line feed.
inline void move_within_line(Tokenizer* t, size_t n) {
    t->current += n;
    t->column += static_cast<int>(n);
}

// Moves to `end`, counting the line feeds passed over, as `advance` would.
inline void move_to(Tokenizer* t, const char* end) {
    const char* p = t->current;
    const char* last_nl = nullptr;
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        last_nl = static_cast<const char*>(nl);
        t->line++;
        p = last_nl + 1;
    }
    if (last_nl)
        t->column = static_cast<int>(end - last_nl);
    else
        t->column += static_cast<int>(end - t->current);
    t->current = end;
}

// The first byte at or after `p` that may begin a delimiter or end the
// source: '{', '}', '%', '#' or NUL.
__attribute__((no_sanitize("address"))) inline const char* next_delimiter_candidate(
    const char* p) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, but never past the NUL: aligned loads do not
    // cross into a page that the source does not reach.
    const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'),
                  pct = _mm_set1_epi8('%'), hash = _mm_set1_epi8('#'), nul = _mm_setzero_si128();
    uintptr_t misalign = reinterpret_cast<uintptr_t>(p) & 15;
    const char* block = p - misalign;
    unsigned skip = 0xFFFFu << misalign;
    for (;;) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)),
                                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, pct),
                                                             _mm_cmpeq_epi8(v, hash)),
                                                _mm_cmpeq_epi8(v, nul)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) & skip;
        if (mask) return block + __builtin_ctz(mask);
        block += 16;
        skip = 0xFFFFu;
    }
#else
    for (;; p++) {
        char c = *p;
        if (c == '{' || c == '}' || c == '%' || c == '#' || c == '\0') return p;
    }
#endif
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
    t->peek_at = nullptr;
    t->peek_mode = -1;
    t->peek_tok = Token{TOKEN_EOF, source, 0, 1, 1};
    t->peek_end = nullptr;
    t->peek_line = 0;
    t->peek_column = 0;
}

int tokenizer_is_at_end(Tokenizer* t) { return is_at_end(t); }

namespace {

Token scan_token(Tokenizer* t, int in_expression) {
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
            const char* p = t->current + 1;
            while (is_alpha(static_cast<unsigned char>(*p)) || is_digit(static_cast<unsigned char>(*p)))
                p++;
            move_within_line(t, static_cast<size_t>(p - t->current));
            return make_token(TOKEN_IDENTIFIER, start, t, line, column);
        }
        if (is_digit(u)) {
            const char* p = t->current + 1;
            while (is_digit(static_cast<unsigned char>(*p))) p++;
            if (*p == '.' && is_digit(static_cast<unsigned char>(p[1]))) {
                p += 2;
                while (is_digit(static_cast<unsigned char>(*p))) p++;
            }
            move_within_line(t, static_cast<size_t>(p - t->current));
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
        if (size_t n = operator_length(t->current)) {
            move_within_line(t, n);
            return make_token(TOKEN_OPERATOR, start, t, line, column);
        }
    }

    // Literal text up to the next delimiter or the end. At least one byte is
    // taken: the byte here starts no delimiter (checked above).
    const char* end = t->current + 1;
    for (;;) {
        end = next_delimiter_candidate(end);
        if (*end == '\0' || at_delimiter(end)) break;
        end++;
    }
    move_to(t, end);
    return make_token(TOKEN_TEXT, start, t, line, column);
}

}  // namespace

void tokenizer_fill_lookahead(Tokenizer* t, int in_expression) {
    // Scans in place and steps back: the position is all that scanning moves.
    const char* at = t->current;
    int line = t->line;
    int column = t->column;
    t->peek_tok = scan_token(t, in_expression);
    t->peek_end = t->current;
    t->peek_line = t->line;
    t->peek_column = t->column;
    t->current = at;
    t->line = line;
    t->column = column;
    t->peek_at = at;
    t->peek_mode = in_expression;
}

}  // namespace velmo
