// The shared header of the Velmo engine: tokens and the tokenizer, the
// syntax tree, the output buffer, and the public operations of the
// tokenizer, parser, renderer, transforms, filters and tests.
//
// The internals of each stage live in headers under src/: the parser's
// bookkeeping and the tree memory (compile/parse_state.h,
// compile/tree_memory.h), the renderer's per-thread state and the failure
// rule (render/render_state.h), the stack limit (stack_limit.h), the
// filter and test rows and their dispatch by id (library/dispatch.h), and
// every object made once (engine_objects.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The result str built in its own width, straight from the pieces of the
// output (the str road, see StringBuilder). Off, every render writes UTF-8
// bytes and decodes them into a str at the end: the general road, which the
// str road matches character for character. Off with the other fast paths.
#if !defined(VELMO_STR_OUTPUT)
#if defined(VELMO_FAST_PATHS)
#define VELMO_STR_OUTPUT VELMO_FAST_PATHS
#else
#define VELMO_STR_OUTPUT 1
#endif
#endif

namespace velmo {

// Limits. Nesting deeper than this (statement bodies inside statement
// bodies, or sub-expressions inside expressions; a run of operators on
// their left operand counts once, see is_chain_link) is refused with a
// RecursionError instead of running the C stack out. 128 levels keep the
// deepest render well inside a 256 KiB thread stack.
constexpr int kMaxNestingDepth = 128;

// ---------------------------------------------------------------- tokens

enum TokenType {
    TOKEN_TEXT = 0,
    TOKEN_VAR_START = 1,
    TOKEN_VAR_END = 2,
    TOKEN_BLOCK_START = 3,
    TOKEN_BLOCK_END = 4,
    TOKEN_COMMENT_START = 5,
    TOKEN_COMMENT_END = 6,
    TOKEN_IDENTIFIER = 7,
    TOKEN_STRING = 8,
    TOKEN_NUMBER = 9,
    TOKEN_OPERATOR = 10,
    TOKEN_EOF = 11,
};
// The kinds' numbers are fixed (each is written out above); a kind added or
// dropped must change this line too.
static_assert(TOKEN_EOF == 11, "the token kinds are numbered 0 to 11");

struct Token {
    TokenType type;
    const char* start;
    size_t length;
    int line;
    int column;
};

struct ParseState;

// The whole lexing state. Callers copy it to save a position and assign the
// copy back to return to it. `state` belongs to the parser (nesting depth,
// failure flags); the tokenizer never reads it, and copies share it.
struct Tokenizer {
    const char* source;
    const char* current;
    int line;
    int column;
    ParseState* state;
    // A one-token lookahead cache: the token that next_token would return at
    // `peek_at` in mode `peek_mode`, and the position after it. It describes
    // the position it was made at, so copies stay consistent; the parser's
    // peek-then-consume pattern reads each token once instead of twice.
    const char* peek_at;
    int peek_mode;
    Token peek_tok;
    const char* peek_end;
    int peek_line;
    int peek_column;
};

void tokenizer_init(Tokenizer* t, const char* source);
int tokenizer_is_at_end(Tokenizer* t);
// The bytes of an identifier: a letter or underscore, then also digits.
constexpr bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Scans the token at the position into the lookahead cache (out of line).
void tokenizer_fill_lookahead(Tokenizer* t, int in_expression);

// The next token, consumed. Inline: the parser peeks at most tokens before
// it takes them, so this is mostly a read of the cache.
inline Token next_token(Tokenizer* t, int in_expression) {
    if (t->peek_at != t->current || t->peek_mode != in_expression)
        tokenizer_fill_lookahead(t, in_expression);
    t->current = t->peek_end;
    t->line = t->peek_line;
    t->column = t->peek_column;
    t->peek_at = nullptr;
    return t->peek_tok;
}

// The next token, left in place.
inline Token peek_token(Tokenizer* t, int in_expression) {
    if (t->peek_at != t->current || t->peek_mode != in_expression)
        tokenizer_fill_lookahead(t, in_expression);
    return t->peek_tok;
}

// ------------------------------------------------------------ syntax tree

enum NodeType {
    NODE_ROOT = 0,
    NODE_TEXT = 1,
    NODE_VARIABLE = 2,
    NODE_IF = 3,
    NODE_FOR = 4,
    NODE_WHILE = 5,
    NODE_BLOCK = 6,
    NODE_EXTENDS = 7,
    NODE_INCLUDE = 8,
    NODE_IMPORT = 9,
    NODE_MACRO = 10,
    NODE_SET = 11,
    NODE_WITH = 12,
    NODE_FILTER_BLOCK = 13,
    NODE_CALL = 14,
    NODE_AUTOESCAPE = 15,
    NODE_RAW = 16,
    NODE_DO = 17,
    NODE_BREAK = 18,
    NODE_CONTINUE = 19,
    NODE_MARKDOWN = 20,
    NODE_LINKIFY = 21,
    NODE_EMOJI = 22,
};
static_assert(NODE_EMOJI == 22, "the node kinds are numbered 0 to 22");

enum ExpressionType {
    EXPR_LITERAL = 0,
    EXPR_VARIABLE = 1,
    EXPR_GETATTR = 2,
    EXPR_GETITEM = 3,
    EXPR_CALL = 4,
    EXPR_FILTER = 5,
    EXPR_TEST = 6,
    EXPR_BINOP = 7,
    EXPR_UNOP = 8,
    EXPR_CONDITIONAL = 9,
    EXPR_LIST = 10,
    EXPR_DICT = 11,
    EXPR_TUPLE = 12,
};
static_assert(EXPR_TUPLE == 12, "the expression kinds are numbered 0 to 12");

// Operators, resolved from the operator text once at parse time.
enum OperatorId {
    OP_NONE = 0,
    OP_EQ,
    OP_NE,
    OP_LT,
    OP_GT,
    OP_LE,
    OP_GE,
    OP_ADD,
    OP_SUB,
    OP_MUL,
    OP_DIV,
    OP_MOD,
    OP_CONCAT,
    OP_AND,
    OP_OR,
    OP_NEG,   // prefix "-"
    OP_POS,   // prefix "+"
    OP_NOT,   // prefix "not"
};

// The rich comparison (Py_EQ, ...) of a comparison operator, or -1.
inline int comparison_of(int op_id) {
    switch (op_id) {
        case OP_EQ: return Py_EQ;
        case OP_NE: return Py_NE;
        case OP_LT: return Py_LT;
        case OP_GT: return Py_GT;
        case OP_LE: return Py_LE;
        case OP_GE: return Py_GE;
        default: return -1;
    }
}

struct Expression;

struct Expression {
    ExpressionType type;
    union {
        PyObject* literal;  // strong reference; may be null
        char* identifier;
        struct {
            Expression* left;
            char* op;
            Expression* right;
        } binop;
        struct {
            Expression* target;
            char* attr;
        } getattr;
        struct {
            Expression* target;
            Expression* arg;
        } getitem;
        struct {
            Expression* func;
            Expression** args;
            int arg_count;
        } call;
        struct {
            Expression* target;
            char* name;
            Expression** args;
            int arg_count;
        } filter;
        struct {
            Expression** items;
            int count;
        } list;
    } data;
    // Decided once at parse time:
    // - `key`: the interned str of the variable, attribute, filter or test
    //   name (a strong reference), used for dictionary and attribute lookups.
    // - `op_id`: the OperatorId of a binary or unary operator.
    // - `builtin_id`: the builtin filter or test selected by the name, or -1.
    // - `depth`: how deep evaluating this tree recurses (a chain counts as
    //   one level, see is_chain_link), bounded by kMaxNestingDepth.
    // - `pooled`: the record and its strings live in its tree's arena.
    // - `quiet_missing`: the expression lies in what `default`, `defined`,
    //   `undefined` or `none` asks about, where a missing value is expected.
    // - `offset`: where the expression stands in the parsed source (the
    //   byte offset of its name, operator or first token), for the problems
    //   a render reports (modulo 2^32 in a source past 4 GiB).
    PyObject* key;
    int op_id;
    int builtin_id;
    int16_t depth;  // at most kMaxNestingDepth + 1
    bool pooled;
    bool quiet_missing;
    uint32_t offset;
};
// The record stays one cache line with its position in it.
static_assert(sizeof(Expression) <= 64);

// Chains. Most operators take their first operand from the left, and a run
// of them (`a ~ b ~ c`, `x|f|g|h`, `x.a.b`, `x is a is b`) hangs from that
// operand node after node: the left operand of a binary operator, the
// target of a filter, test, attribute or item lookup. Such a run is long,
// not deep: the evaluator and the tree's release walk it in a loop, and the
// nesting limit counts only the other operands (right operands, subscripts,
// list items, parentheses), whose evaluation recurses.
inline bool is_chain_link(const Expression* e) {
    switch (e->type) {
        case EXPR_BINOP:
        case EXPR_FILTER:
        case EXPR_TEST:
        case EXPR_GETATTR:
        case EXPR_GETITEM:
            return true;
        default:
            return false;
    }
}

// The operand a chain link is applied to (null: a missing operand).
inline Expression* chain_operand(const Expression* e) {
    switch (e->type) {
        case EXPR_BINOP: return e->data.binop.left;
        case EXPR_FILTER:
        case EXPR_TEST: return e->data.filter.target;
        case EXPR_GETATTR: return e->data.getattr.target;
        case EXPR_GETITEM: return e->data.getitem.target;
        default: return nullptr;
    }
}

struct ASTNode {
    NodeType type;
    ASTNode* next;
    ASTNode* child;
    ASTNode* alternate;
    const char* start;
    size_t length;
    char* name;
    Expression* expr;
    int trim_left;
    int trim_right;
    // Decided once at parse time: the interned str of `name` (a strong
    // reference, or null), for a filter block the builtin filter id of
    // `name` (or -1), for a text node whether its bytes are all ASCII, and
    // for a for loop whether it may defer its context writes (see
    // loop_can_defer).
    // `pooled` says that the node and its strings live in its tree's
    // arena, and the head of a parsed tree holds that arena in `arena`
    // (free_ast of the head releases it).
    PyObject* name_key;
    int builtin_id;
    bool text_ascii;
    bool defers_writes;
    bool pooled;
    // A text node's characters for the str road, decided at parse time: the
    // width they need (a TextWidth). ASCII text is its own bytes; other text
    // is decoded once into `text_str` (a strong reference the tree owns).
    // WIDTH_NONE when the bytes are not UTF-8.
    signed char text_width;
    struct TreeArena* arena;
    PyObject* text_str;
};

// Parses `source` (NUL-terminated UTF-8; it must outlive the tree). Returns
// the head of the top-level list, or null when no node was built. When
// `status` is given (compile/parse_state.h) it tells whether the parse was
// cut short (then the result is always null). When `problems` is given,
// every recovery the parser makes is recorded there.
ASTNode* parse(const char* source, ParseState* status = nullptr,
               struct ParseProblems* problems = nullptr);
void free_ast(ASTNode* node);
void free_expression(Expression* expr);
// The entry of the expression parser (exposed for the tests).
Expression* parse_expression(Tokenizer* t);

// ---------------------------------------------------------- output buffer

// The storage classes of a str, narrowest first: what its widest character
// needs. ASCII and Latin-1 both take one byte per character (in strs of two
// layouts), then two bytes, then four.
enum TextWidth {
    WIDTH_NONE = -1,  // not text (bytes that are not UTF-8)
    WIDTH_ASCII = 0,
    WIDTH_LATIN1 = 1,
    WIDTH_UCS2 = 2,
    WIDTH_UCS4 = 3,
};
constexpr int kWidthBytes[] = {1, 1, 2, 4};
constexpr unsigned char kWidthShift[] = {0, 0, 1, 2};
constexpr Py_UCS4 kWidthMaxChar[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};

// The class of an exact str (or subclass): the width it is stored in.
inline int str_width(PyObject* s) {
    if (PyUnicode_IS_ASCII(s)) return WIDTH_ASCII;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return WIDTH_LATIN1;
        case PyUnicode_2BYTE_KIND: return WIDTH_UCS2;
        default: return WIDTH_UCS4;
    }
}

// A budget of characters for one builder. An append that would take the
// builder's text past `max_chars` characters is refused (nothing of it is
// written) and `exceeded` is called; the builder's block is never grown much
// beyond what the budget lets it hold. The counters cache the character count
// of the text so far: the first `counted_bytes` bytes hold `counted_chars`
// characters.
struct OutputLimit {
    size_t max_chars;
    size_t counted_bytes;
    size_t counted_chars;
    void (*exceeded)(OutputLimit* limit);
    void* owner;  // the exceeded callback's own
};

// The output of a render, on one of two roads:
// - UTF-8 bytes (`buffer`, `length`, `capacity`, `ascii`): the road of the
//   text transforms, which work on bytes, and the general road;
// - the str road (while `str` is set): the builder writes the result str
//   itself, each piece copied once from its own storage (a text node's
//   decoded characters, a str value's data) and widened as needed; the
//   byte fields are unused then. `str` (owned, seen by nobody else) has
//   room for `room` characters of width `width`, `chars` of them written;
//   `widest` is the width the written characters need (at most `width`,
//   which may start wider, from the hint of the template's last render).
// A builder on the str road that meets bytes that are not UTF-8 goes over
// to the byte road for good (sb_leave_str_road): what the render gives is
// then exactly what the byte road gives, a UnicodeDecodeError included. A
// builder with a budget (`limit`) is always on the byte road.
struct StringBuilder {
    char* buffer;
    size_t length;
    size_t capacity;
    // False once anything that may not be ASCII was appended. An all-ASCII
    // result becomes a str by one copy, without a decoding pass.
    bool ascii;
    // The builder's budget, or null (no limit, and no cost).
    OutputLimit* limit;
    PyObject* str;
    void* data;
    size_t chars;
    size_t room;
    unsigned char width;
    unsigned char widest;
    unsigned char shift;  // log2 of the bytes per character of `width`
    struct OutputHint* hint;
};

// What the last render of a template gave: its length and width (before
// the first, what its top-level text needs, when measured). The next render
// starts its str at that width with room for that much, so that in the
// common case nothing is reallocated or widened on the way. The tree keeps
// it (a cache: the tree is otherwise read-only after parsing).
struct OutputHint {
    size_t chars;
    int width;
    bool steady;    // the last two renders were of that same length
    bool measured;  // set from the tree's top-level text (see tree_measure_output)
};
// The hint of the tree whose head is `root`, or null.
OutputHint* tree_output_hint(ASTNode* root);
// Sets the hint of a tree that has not rendered from its top-level text:
// done for a compiled template, whose tree renders many times (a tree
// parsed for one render starts small instead of walking its top level).
void tree_measure_output(ASTNode* root);

constexpr size_t kBuilderInitialCapacity = 1024;

// A builder on the byte road.
void sb_init(StringBuilder* sb);
// A builder on the str road (the byte road when that is off), sized and
// widened from `hint` (may be null). False when it cannot be allocated.
bool sb_init_str(StringBuilder* sb, OutputHint* hint);
// A builder on the road of `parent`, for a part of its output.
bool sb_init_like(StringBuilder* sb, const StringBuilder* parent);
void sb_free(StringBuilder* sb);
// Grows the block (doubling) so that `need` bytes fit; false when it cannot.
bool sb_grow(StringBuilder* sb, size_t need);
// The slow path of an append of `len` bytes that do not fit: the budget's
// check (exact, in characters), then sb_grow. False when the text must be
// dropped.
bool sb_grow_for(StringBuilder* sb, const char* text, size_t len);
// The characters of the builder's text (UTF-8 sequences).
size_t sb_char_count(StringBuilder* sb);
// After a write in place (which is granted its room whole): false, with
// the budget's `exceeded` called, when the builder now holds more characters
// than its budget allows. Inline for the str road's common case, the
// budget not reached.
bool sb_within_budget_slow(StringBuilder* sb);
inline bool sb_within_budget(StringBuilder* sb) {
    OutputLimit* limit = sb->limit;
    if (!limit) return true;
    if (sb->str && sb->chars <= limit->max_chars) {
        // Room granted whole for the write counts only as far as the budget,
        // so that the next append past it comes to the check.
        if (sb->room > limit->max_chars) sb->room = limit->max_chars;
        return true;
    }
    return sb_within_budget_slow(sb);
}
// Characters in `len` bytes of UTF-8: the bytes that do not continue a
// sequence.
size_t utf8_char_count(const char* text, size_t len);

// Appends bytes known to be ASCII; the builder stays ASCII if it was.
// Inline: appends are the renderer's most frequent operation.
inline void sb_append_ascii(StringBuilder* sb, const char* text, size_t len) {
    if (!sb->buffer || !text || len == 0 || len >= SIZE_MAX - sb->length) return;
    size_t need = sb->length + len + 1;
    if (sb->capacity < need && !sb_grow_for(sb, text, len)) return;  // the text is dropped
    std::memcpy(sb->buffer + sb->length, text, len);
    sb->length += len;
    sb->buffer[sb->length] = '\0';
}

// Appends any bytes (the builder is no longer taken to be ASCII).
inline void sb_append(StringBuilder* sb, const char* text, size_t len) {
    if (len) sb->ascii = false;
    sb_append_ascii(sb, text, len);
}

// Appends bytes that are ASCII when `ascii` says so.
inline void sb_append_maybe_ascii(StringBuilder* sb, const char* text, size_t len, bool ascii) {
    if (!ascii && len) sb->ascii = false;
    sb_append_ascii(sb, text, len);
}

// ---------------------------------------------------------------- render

// `source` is the text the tree was parsed from (for the template positions
// that errors and problems name; null when unknown).
PyObject* render_ast(ASTNode* root, PyObject* context, PyObject* filters, PyObject* tests,
                     PyObject* env, const char* source = nullptr);
void render_node(StringBuilder* sb, ASTNode* node, PyObject* context, PyObject* filters,
                 PyObject* tests, PyObject* env, int autoescape);
PyObject* evaluate_expression(Expression* expr, PyObject* context, PyObject* filters,
                              PyObject* tests, PyObject* env);
int is_truthy(PyObject* obj);

// A str of exactly the builder's bytes (NULs kept). Strict UTF-8: invalid
// bytes give null with a UnicodeDecodeError.
PyObject* sb_to_str(const StringBuilder* sb);
// The builder's text as a str, on either road (the byte road as sb_to_str);
// the builder is freed. Null with an error set when it cannot be made.
PyObject* sb_finish(StringBuilder* sb);

// A str of the given UTF-8 bytes, allocated once at its final size and
// width. Strict UTF-8, as PyUnicode_DecodeUTF8 (whose error it raises).
PyObject* utf8_to_str(const char* data, size_t len);

#if defined(__SSE2__)
// What UTF-8 bytes decode to, judged from the bytes alone: the number of
// characters and the width they need (both exact for strict UTF-8), or
// WIDTH_NONE for a byte that no UTF-8 holds.
struct Utf8Measure {
    size_t chars;
    int width;
};
Utf8Measure utf8_measure(const char* data, size_t len);
// Decodes strict UTF-8 into exactly `chars` characters of `out_bytes` bytes
// each (every one must fit). False for anything else.
bool utf8_decode(const char* data, size_t len, void* out, int out_bytes, size_t chars);
#endif

// Appends the text of a str: its characters (on the byte road, their exact
// UTF-8 bytes). Returns false (with the error cleared through the failure
// rule) when it has no UTF-8 form, as for lone surrogates, on either road;
// nothing is appended then.
bool append_str(StringBuilder* sb, PyObject* str);

// Appends the text of a value unescaped: exact str, int and bool natively,
// anything else through str(). False (error swallowed) when it has no text.
bool append_value(StringBuilder* sb, PyObject* value);

// HTML escaping of UTF-8 bytes, on the byte road, with the entities &amp;
// &lt; &gt; &#34; &#39;. `ascii` tells that `text` is all ASCII (so is its
// escape). The str road escapes a str's characters in their own width.
void append_escaped(StringBuilder* sb, const char* text, size_t len, bool ascii);
// Appends `value` escaped for HTML exactly as markupsafe.escape would give
// it: native for exact str/int/float/bool, __html__ for markup objects,
// markupsafe.escape (or the native escaper over str()) for the rest.
// Returns false when the value could not be turned into text (error swallowed).
bool append_value_escaped(StringBuilder* sb, PyObject* value);

// -------------------------------------------------------------- transforms

// Pure byte functions: they read `length` bytes of `input` (NUL bytes
// included) and append the transformed text to `out`.
void apply_markdown(const char* input, size_t length, StringBuilder* out);
void apply_linkify(const char* input, size_t length, StringBuilder* out);
void apply_emoji(const char* input, size_t length, StringBuilder* out);

struct EmojiEntry {
    const char* name;
    const char* unicode;
};
extern const EmojiEntry emoji_map[];  // 877 rows and a terminating {null, null}
constexpr int kEmojiCount = 877;
// The row whose name (colons included) is exactly these bytes, or null.
const EmojiEntry* emoji_lookup(const char* name, size_t length);

// ----------------------------------------------------------------- filters

PyObject* apply_builtin_filter(const char* name, PyObject* val, Expression** args,
                               int arg_count, PyObject* context, PyObject* filters,
                               PyObject* tests, PyObject* env);
// The engine's `escape` filter: markupsafe.escape when it imports, else the
// native escaper (honouring __html__), returning a `_velmo.Markup`.
PyObject* velmo_filter_escape(PyObject* val);

// `_velmo.Markup`: a str subclass whose __html__ gives the text itself, the
// result of the escape filter without markupsafe. Autoescaping outputs it
// as it is, so escaped text is never escaped twice. Readied and added to the
// module at its initialisation.
extern PyTypeObject VelmoMarkupType;

// ------------------------------------------------------------------- tests

PyObject* apply_builtin_test(const char* name, PyObject* val, PyObject* tests);

}  // namespace velmo
