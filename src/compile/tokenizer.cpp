// Cuts template source into tokens. Tokens are views into the source; the
// tokenizer never allocates or copies.
#include <cstddef>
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

// A scanning position, held in locals while a token is scanned.
struct Cursor {
    const char* p;
    int line;
    int column;
};

inline void skip_whitespace(Cursor& c) {
    for (;;) {
        char ch = *c.p;
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            c.p++;
            c.column++;
        } else if (ch == '\n') {
            c.p++;
            c.line++;
            c.column = 1;
        } else {
            return;
        }
    }
}

// Moves over one byte (none at the end of the source).
inline void advance(Cursor& c) {
    char ch = *c.p;
    if (ch == '\0') return;
    c.p++;
    if (ch == '\n') {
        c.line++;
        c.column = 1;
    } else {
        c.column++;
    }
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes that continue an identifier, as a table: one load per byte.
struct IdentTable {
    bool continues[256] = {};
    constexpr IdentTable() {
        for (int c = 0; c < 256; c++)
            continues[c] = is_name_char(static_cast<unsigned char>(c));
    }
};
constexpr IdentTable kIdent;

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
inline void move_within_line(Cursor& c, size_t n) {
    c.p += n;
    c.column += static_cast<int>(n);
}

// Moves to `end`, counting the line feeds passed over, as `advance` would.
inline void move_to(Cursor& c, const char* end) {
    const char* p = c.p;
    const char* last_nl = nullptr;
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        last_nl = static_cast<const char*>(nl);
        c.line++;
        p = last_nl + 1;
    }
    if (last_nl)
        c.column = static_cast<int>(end - last_nl);
    else
        c.column += static_cast<int>(end - c.p);
    c.p = end;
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

inline Token make_token(TokenType type, const char* start, const Cursor& c, int line, int column) {
    return Token{type, start, static_cast<size_t>(c.p - start), line, column};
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

int tokenizer_is_at_end(Tokenizer* t) { return *t->current == '\0'; }

namespace {

// Scans the token at `c` and moves `c` past it.
__attribute__((always_inline)) inline Token scan_token(Cursor& c, int in_expression) {
    if (in_expression) skip_whitespace(c);
    const char* start = c.p;
    int line = c.line;
    int column = c.column;

    char ch = *c.p;
    if (ch == '\0') return Token{TOKEN_EOF, start, 0, line, column};

    if (ch == '{') {
        char n = c.p[1];
        TokenType type = n == '{'   ? TOKEN_VAR_START
                         : n == '%' ? TOKEN_BLOCK_START
                         : n == '#' ? TOKEN_COMMENT_START
                                    : TOKEN_EOF;
        if (type != TOKEN_EOF) {
            move_within_line(c, 2);
            return make_token(type, start, c, line, column);
        }
    } else if ((ch == '}' || ch == '%' || ch == '#') && c.p[1] == '}') {
        TokenType type = ch == '}' ? TOKEN_VAR_END : ch == '%' ? TOKEN_BLOCK_END : TOKEN_COMMENT_END;
        move_within_line(c, 2);
        return make_token(type, start, c, line, column);
    }

    if (in_expression) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (is_name_start(u)) {
            const char* p = c.p + 1;
            while (kIdent.continues[static_cast<unsigned char>(*p)]) p++;
            move_within_line(c, static_cast<size_t>(p - c.p));
            return make_token(TOKEN_IDENTIFIER, start, c, line, column);
        }
        if (is_digit(u)) {
            const char* p = c.p + 1;
            while (is_digit(static_cast<unsigned char>(*p))) p++;
            if (*p == '.' && is_digit(static_cast<unsigned char>(p[1]))) {
                p += 2;
                while (is_digit(static_cast<unsigned char>(*p))) p++;
            }
            move_within_line(c, static_cast<size_t>(p - c.p));
            return make_token(TOKEN_NUMBER, start, c, line, column);
        }
        if (ch == '"' || ch == '\'') {
            char quote = ch;
            advance(c);
            while (*c.p != quote && *c.p != '\0') {
                if (*c.p == '\\') advance(c);
                advance(c);
            }
            advance(c);  // the closing quote, when there is one
            return make_token(TOKEN_STRING, start, c, line, column);
        }
        if (size_t n = operator_length(c.p)) {
            move_within_line(c, n);
            return make_token(TOKEN_OPERATOR, start, c, line, column);
        }
    }

    // Literal text up to the next delimiter or the end. At least one byte is
    // taken: the byte here starts no delimiter (checked above).
    const char* end = c.p + 1;
    for (;;) {
        end = next_delimiter_candidate(end);
        if (*end == '\0' || at_delimiter(end)) break;
        end++;
    }
    move_to(c, end);
    return make_token(TOKEN_TEXT, start, c, line, column);
}

}  // namespace

void tokenizer_fill_lookahead(Tokenizer* t, int in_expression) {
    // Scans from a copy of the position; the token and the position after
    // it go to the cache, for the next_token that takes it.
    Cursor c{t->current, t->line, t->column};
    Token tok = scan_token(c, in_expression);
#if defined(__SSE2__)
    // Stored as two 16-byte halves: the readers copy the token that way, and
    // a copy that overlaps several narrower stores would wait for them all.
    static_assert(sizeof(Token) == 32 && offsetof(Token, start) == 8 &&
                  offsetof(Token, length) == 16 && offsetof(Token, line) == 24 &&
                  offsetof(Token, column) == 28);
    __m128i head = _mm_set_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(tok.start)),
                                  static_cast<long long>(static_cast<uint32_t>(tok.type)));
    __m128i tail = _mm_set_epi64x(
        static_cast<long long>((static_cast<uint64_t>(static_cast<uint32_t>(tok.column)) << 32) |
                               static_cast<uint32_t>(tok.line)),
        static_cast<long long>(tok.length));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&t->peek_tok), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&t->peek_tok) + 1, tail);
#else
    t->peek_tok = tok;
#endif
    t->peek_at = t->current;
    t->peek_mode = in_expression;
    t->peek_end = c.p;
    t->peek_line = c.line;
    t->peek_column = c.column;
}

}  // namespace velmo
