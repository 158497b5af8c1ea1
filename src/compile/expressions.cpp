// The expression parser over tokens read in expression mode: the binary and
// filter levels by precedence climbing, then prefix operators, postfix
// lookups and primaries; and the output tag that holds one expression.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "compile/parser_internal.h"
#include "fast_paths.h"
#include "library/dispatch.h"
#include "library/filters.h"
#include "pyref.h"

namespace velmo {

namespace {

Expression* parse_comparison(Tokenizer* t);
Expression* parse_additive(Tokenizer* t);
Expression* parse_multiplicative(Tokenizer* t);
Expression* parse_filter_expr(Tokenizer* t);
Expression* parse_filter(Tokenizer* t, Expression* target);
Expression* parse_unary(Tokenizer* t);
Expression* parse_atom_postfix(Tokenizer* t);
Expression* parse_postfix(Tokenizer* t, Expression* result);
Expression* parse_primary(Tokenizer* t);
void note_if_unterminated(Tokenizer* t, const Token& tok);
void note_unclosed_bracket(Tokenizer* t, const Token& close, char expected);

inline int depth_of(const Expression* e) { return e ? e->depth : 0; }

// A new record for an expression that stands at `at` in the source.
Expression* new_expression(Tokenizer* t, ExpressionType type, const char* at) {
    Expression* e = tree_new<Expression>(t);
    if (!e) {
        note_out_of_memory(t);
        return nullptr;
    }
    e->pooled = arena_of(t) != nullptr;
    e->type = type;
    e->builtin_id = -1;
    e->depth = 1;
    e->offset = static_cast<uint32_t>(at - t->source);  // sources past 4 GiB: modulo
    return e;
}

// Sets the depth of a new inner node whose operands all nest (a list, a
// prefix operator); a tree deeper than the limit fails the parse.
void set_depth(Tokenizer* t, Expression* e, int child_depth) {
    e->depth = static_cast<int16_t>(child_depth + 1);
    if (e->depth > kMaxNestingDepth && t->state) t->state->too_deep = true;
}

// The same for a chain link on `operand`, whose other operand (a right
// operand, a subscript; null for none) nests one level down. The link
// continues its operand's chain at the same level, so a long chain is as
// deep as its deepest other operand.
void set_link_depth(Tokenizer* t, Expression* e, const Expression* operand,
                    const Expression* other) {
    int chain = depth_of(operand);
    if (!operand || !is_chain_link(operand)) chain += 1;  // the chain's far end
    int nested = depth_of(other) + 1;
    e->depth = chain > nested ? chain : nested;
    if (e->depth > kMaxNestingDepth && t->state) t->state->too_deep = true;
}

OperatorId binary_operator_id(const char* op) {
    static const struct {
        const char* text;
        OperatorId id;
    } table[] = {
        {"==", OP_EQ},  {"!=", OP_NE},  {"<", OP_LT},      {">", OP_GT},   {"<=", OP_LE},
        {">=", OP_GE},  {"+", OP_ADD},  {"-", OP_SUB},     {"*", OP_MUL},  {"/", OP_DIV},
        {"%", OP_MOD},  {"~", OP_CONCAT}, {"and", OP_AND}, {"or", OP_OR},
    };
    for (const auto& row : table)
        if (std::strcmp(row.text, op) == 0) return row.id;
    return OP_NONE;
}

OperatorId unary_operator_id(const char* op) {
    if (std::strcmp(op, "-") == 0) return OP_NEG;
    if (std::strcmp(op, "+") == 0) return OP_POS;
    if (std::strcmp(op, "not") == 0) return OP_NOT;
    return OP_NONE;
}

// The constant that the name `tok` stands for (True, False, none), or null.
PyObject* name_constant(const Token& tok) {
    if (token_is(tok, TOKEN_IDENTIFIER, "True", 4)) return Py_True;
    if (token_is(tok, TOKEN_IDENTIFIER, "False", 5)) return Py_False;
    if (token_is(tok, TOKEN_IDENTIFIER, "none", 4)) return Py_None;
    return nullptr;
}

// The variable named by `tok`, whose name hashes to `hash`.
Expression* make_variable(Tokenizer* t, const Token& tok, uint64_t hash) {
    Expression* e = new_expression(t, EXPR_VARIABLE, tok.start);
    if (e) e->data.identifier = tree_name_hashed(t, tok, hash, &e->key);
    return e;
}

// The lookup of attribute `attr` (its name hashing to `hash`) on `target`;
// null (with `target` released) when memory is exhausted.
Expression* make_getattr(Tokenizer* t, Expression* target, const Token& attr, uint64_t hash) {
    Expression* e = new_expression(t, EXPR_GETATTR, attr.start);
    if (!e) {
        free_expression(target);
        return nullptr;
    }
    e->data.getattr.target = target;
    e->data.getattr.attr = tree_name_hashed(t, attr, hash, &e->key);
    set_link_depth(t, e, target, nullptr);
    return e;
}

Expression* make_binop(Tokenizer* t, Expression* left, const Token& op_tok, Expression* right) {
    Expression* e = new_expression(t, EXPR_BINOP, op_tok.start);
    if (!e) {
        free_expression(left);
        free_expression(right);
        return nullptr;
    }
    e->data.binop.left = left;
    e->data.binop.right = right;
    e->data.binop.op = tree_copy_token(t, op_tok);
    e->op_id = e->data.binop.op ? binary_operator_id(e->data.binop.op) : OP_NONE;
    set_link_depth(t, e, left, right);
    return e;
}

// The levels of the operators that may follow an operand, loosest first.
// Each level is left-associative, and its right operand is an expression of
// the levels above it:
//   and or  <  == != < > <= >= and `is name`  <  + - ~  <  * / %  <  `| name`
enum Level {
    kNoOperator = 0,
    kLogical = 1,
    kComparison = 2,
    kAdditive = 3,
    kMultiplicative = 4,
    kFilter = 5,
};

Level operator_level(const Token& tok) {
    if (tok.type == TOKEN_OPERATOR) {
        if (tok.length == 1) {
            switch (tok.start[0]) {
                case '|': return kFilter;
                case '*': case '/': case '%': return kMultiplicative;
                case '+': case '-': case '~': return kAdditive;
                case '<': case '>': return kComparison;
                default: return kNoOperator;
            }
        }
        if (tok.length == 2 && tok.start[1] == '=' &&
            (tok.start[0] == '=' || tok.start[0] == '!' || tok.start[0] == '<' || tok.start[0] == '>'))
            return kComparison;
        return kNoOperator;
    }
    if (token_is(tok, TOKEN_IDENTIFIER, "and", 3) || token_is(tok, TOKEN_IDENTIFIER, "or", 2))
        return kLogical;
    if (token_is(tok, TOKEN_IDENTIFIER, "is", 2)) return kComparison;
    return kNoOperator;
}

// A filter or test name that is neither builtin nor one the caller provides.
[[gnu::cold]] void note_unknown_name(Tokenizer* t, ExpressionType type, const Token& name) {
    ParseProblems* p = problems_of(t);
    bool filter = type == EXPR_FILTER;
    const std::vector<std::string>& provided = filter ? p->user_filters : p->user_tests;
    for (const std::string& u : provided)
        if (u.size() == name.length && std::memcmp(u.data(), name.start, name.length) == 0) return;
    std::string word(name.start, name.length);
    std::string m = std::string("no ") + (filter ? "filter" : "test") + " named '" + word + "'";
    if (!filter && word == "not") {
        p->rest_explained = true;  // the name after it is dropped with the rest
        m += ": 'is not' is no negation, the test 'not' is asked for and answers False; write "
             "'not (x is none)' or 'x is defined'";
    } else {
        const char* near = nearest_name(name.start, name.length,
                                        filter ? kBuiltinFilterNames : kBuiltinTestNames, &provided);
        if (near) m += std::string(" (did you mean '") + near + "'?)";
        m += filter ? ": the value passes through unchanged" : ": the test answers False";
    }
    note_problem(t, name.start, filter ? "unknown-filter" : "unknown-test", std::move(m));
}

// Marks what `default`, `defined`, `undefined` and `none` ask about: a
// render does not report the missing values met there. Chains are walked
// in a loop; a part marked before (a default over a default) is not walked
// again.
void mark_quiet_missing(Expression* e) {
    while (e && !e->quiet_missing) {
        e->quiet_missing = true;
        switch (e->type) {
            case EXPR_GETATTR: e = e->data.getattr.target; break;
            case EXPR_FILTER:
            case EXPR_TEST:
                for (int i = 0; i < e->data.filter.arg_count; i++)
                    mark_quiet_missing(e->data.filter.args[i]);
                e = e->data.filter.target;
                break;
            case EXPR_GETITEM:
                mark_quiet_missing(e->data.getitem.arg);
                e = e->data.getitem.target;
                break;
            case EXPR_BINOP:
                mark_quiet_missing(e->data.binop.right);
                e = e->data.binop.left;
                break;
            case EXPR_UNOP: e = e->data.binop.left; break;
            case EXPR_LIST:
                for (int i = 0; i < e->data.list.count; i++) mark_quiet_missing(e->data.list.items[i]);
                return;
            default: return;
        }
    }
}

inline bool asks_about_missing(ExpressionType type, int id) {
    if (type == EXPR_FILTER) return id == FILTER_DEFAULT;
    return id == TEST_DEFINED || id == TEST_UNDEFINED || id == TEST_NONE;
}

Expression* make_named(Tokenizer* t, ExpressionType type, Expression* target, const Token& name) {
    Expression* e = new_expression(t, type, name.start);
    if (!e) {
        free_expression(target);
        return nullptr;
    }
    e->data.filter.target = target;
    e->data.filter.name = tree_name(t, name, &e->key);
    if (e->data.filter.name) {
        e->builtin_id = type == EXPR_FILTER ? filter_id_from_name(e->data.filter.name)
                                            : test_id_from_name(e->data.filter.name);
        if (e->builtin_id < 0 && problems_of(t)) note_unknown_name(t, type, name);
        if (e->builtin_id >= 0 && asks_about_missing(type, e->builtin_id)) mark_quiet_missing(target);
    }
    set_link_depth(t, e, target, nullptr);
    return e;
}

// Filters take no arguments: a parenthesised list after a filter's name
// ends the expression, and the tag's skip drops it.
[[gnu::cold]] void note_filter_arguments(Tokenizer* t, const Expression* filter, const Token& paren) {
    ParseProblems* p = problems_of(t);
    const char* name = filter->data.filter.name ? filter->data.filter.name : "";
    note_problem(t, paren.start, "filter-arguments-ignored",
                 std::string("filters take no arguments: '") + name +
                     "' runs with its default, and the arguments and everything after them in "
                     "the tag are dropped");
    p->rest_explained = true;
}

// A token the expression parser consumed and threw away.
[[gnu::cold]] void note_dropped(Tokenizer* t, const Token& tok, const char* why) {
    if (tok.type == TOKEN_EOF) return;
    note_problem(t, tok.start, "dropped-token", quote_source(tok.start, tok.length) + " " + why);
}

// An operand followed by operators of level `lowest` and above, as the
// grammar of one recursive function per level reads it. An operator once
// applied caps the levels that may follow it at its own: a level's loop
// never returns to a tighter level (after `x is defined`, a `+` is not taken).
Expression* parse_operators(Tokenizer* t, int lowest) {
    Expression* left = parse_unary(t);
    if (!left) return nullptr;
    int highest = kFilter;
    while (!parse_failed(t)) {
        Token tok = peek_token(t, 1);
        Level level = operator_level(tok);
        if (level == kNoOperator || level < lowest || level > highest) break;
        highest = level;
        if (level == kFilter) {
            Tokenizer saved = *t;
            next_token(t, 1);
            Token name = peek_token(t, 1);
            if (name.type != TOKEN_IDENTIFIER) {
                *t = saved;  // the bar stays for the tag's skip
                break;
            }
            left = parse_filter(t, left);
            if (!left) return nullptr;
            if (problems_of(t)) {
                Token after = peek_token(t, 1);
                if (token_is(after, TOKEN_OPERATOR, "(", 1)) note_filter_arguments(t, left, after);
            }
            continue;
        }
        next_token(t, 1);
        if (tok.type == TOKEN_IDENTIFIER && level == kComparison) {  // `is name`
            Token name = next_token(t, 1);
            if (name.type == TOKEN_IDENTIFIER) {
                left = make_named(t, EXPR_TEST, left, name);
                if (!left) return nullptr;
            } else if (problems_of(t)) {
                note_dropped(t, name, "is not a test name: 'is' needs one, and this token is dropped");
            }
            continue;
        }
        Expression* right;
        switch (level) {  // the next tighter level
            case kLogical: right = parse_comparison(t); break;
            case kComparison: right = parse_additive(t); break;
            case kAdditive: right = parse_multiplicative(t); break;
            default: right = parse_filter_expr(t); break;
        }
        left = make_binop(t, left, tok, right);
        if (!left) return nullptr;
    }
    return left;
}

// The levels of the grammar, loosest first: each reads an operand and the
// operators of its own level and the tighter ones.
Expression* parse_logical(Tokenizer* t) {
    if (parse_failed(t)) return nullptr;
    if (!enter_level(t)) return nullptr;
    Expression* e = parse_operators(t, kLogical);
    leave_level(t);
    return e;
}
Expression* parse_comparison(Tokenizer* t) { return parse_operators(t, kComparison); }
Expression* parse_additive(Tokenizer* t) { return parse_operators(t, kAdditive); }
Expression* parse_multiplicative(Tokenizer* t) { return parse_operators(t, kMultiplicative); }
Expression* parse_filter_expr(Tokenizer* t) { return parse_operators(t, kFilter); }

// Reads the filter name (the bar is consumed) and makes the filter of `target`.
Expression* parse_filter(Tokenizer* t, Expression* target) {
    Token name = next_token(t, 1);
    return make_named(t, EXPR_FILTER, target, name);
}

// The commonest operand, a name and its attributes written `a.b.c`, read
// straight from the source into the tree that the token-by-token reading
// builds for it: a variable and its attribute lookups. False, with the
// tokenizer where it was, when no name starts here (after blanks within the
// line) or the name is one that the grammar reads as a keyword here. The
// chain ends before anything else, `a . b` and `a.0` included, which the
// postfix loop then reads as usual.
bool read_name_chain(Tokenizer* t, Expression** out) {
    if (!kFastPaths) return false;  // the token-by-token reading builds the same tree
    constexpr int kMaxNames = 8;
    struct Name {
        const char* start;
        size_t length;
        int column;
        uint64_t hash;
    } names[kMaxNames];
    int count = 0;
    const char* p = t->current;
    int column = t->column;
    while (*p == ' ' || *p == '\t' || *p == '\r') {
        p++;
        column++;
    }
    if (!is_name_start(static_cast<unsigned char>(*p))) return false;
    for (;;) {
        const char* start = p;
        uint64_t hash = kNameHashSeed;
        do {
            hash = name_hash_step(hash, static_cast<unsigned char>(*p));
            p++;
        } while (is_name_char(static_cast<unsigned char>(*p)));
        names[count++] = Name{start, static_cast<size_t>(p - start), column, hash};
        column += static_cast<int>(p - start);
        if (count == kMaxNames || *p != '.' || !is_name_start(static_cast<unsigned char>(p[1])))
            break;
        p++;
        column++;
    }
    Token first{TOKEN_IDENTIFIER, names[0].start, names[0].length, t->line, names[0].column};
    if (token_is(first, TOKEN_IDENTIFIER, "not", 3) || name_constant(first)) return false;

    Expression* e = make_variable(t, first, names[0].hash);
    for (int i = 1; i < count && e; i++) {
        Token attr{TOKEN_IDENTIFIER, names[i].start, names[i].length, t->line, names[i].column};
        e = make_getattr(t, e, attr, names[i].hash);
    }
    t->current = p;
    t->column = column;
    *out = e;
    return true;
}

Expression* parse_unary(Tokenizer* t) {
    Expression* chain = nullptr;
    if (read_name_chain(t, &chain)) return chain ? parse_postfix(t, chain) : nullptr;
    Token tok = peek_token(t, 1);
    bool prefix = (tok.type == TOKEN_OPERATOR && tok.length == 1 &&
                   (tok.start[0] == '+' || tok.start[0] == '-')) ||
                  token_is(tok, TOKEN_IDENTIFIER, "not", 3);
    if (!prefix) return parse_atom_postfix(t);
    next_token(t, 1);
    if (!enter_level(t)) return nullptr;
    Expression* operand = parse_unary(t);
    leave_level(t);
    Expression* e = new_expression(t, EXPR_UNOP, tok.start);
    if (!e) {
        free_expression(operand);
        return nullptr;
    }
    e->data.binop.left = operand;
    e->data.binop.op = tree_copy_token(t, tok);
    e->op_id = e->data.binop.op ? unary_operator_id(e->data.binop.op) : OP_NONE;
    set_depth(t, e, depth_of(operand));
    return e;
}

Expression* parse_atom_postfix(Tokenizer* t) {
    Expression* result = parse_primary(t);
    return result ? parse_postfix(t, result) : nullptr;
}

// The attribute and item lookups that follow an operand.
Expression* parse_postfix(Tokenizer* t, Expression* result) {
    while (!parse_failed(t)) {
        Token tok = peek_token(t, 1);
        if (tok.type != TOKEN_OPERATOR || tok.length != 1) break;
        if (tok.start[0] == '.') {
            next_token(t, 1);
            Token attr = next_token(t, 1);
            if (attr.type != TOKEN_IDENTIFIER) {  // `a.0` is just `a`
                if (problems_of(t))
                    note_dropped(t, attr, "is not an attribute name: the '.' and it are dropped "
                                          "(write 'x[0]' for an item)");
                continue;
            }
            result = make_getattr(t, result, attr, name_hash(attr.start, attr.length));
            if (!result) return nullptr;
        } else if (tok.start[0] == '[') {
            next_token(t, 1);
            Expression* arg = parse_expression(t);
            Token close = next_token(t, 1);  // the closing bracket, whatever it is
            if (problems_of(t) && !token_is(close, TOKEN_OPERATOR, "]", 1)) note_unclosed_bracket(t, close, ']');
            Expression* e = new_expression(t, EXPR_GETITEM, tok.start);
            if (!e) {
                free_expression(result);
                free_expression(arg);
                return nullptr;
            }
            e->data.getitem.target = result;
            e->data.getitem.arg = arg;
            set_link_depth(t, e, result, arg);
            result = e;
        } else {
            break;
        }
    }
    return result;
}

// A string token that runs to the end of the source without its quote.
[[gnu::cold]] void note_if_unterminated(Tokenizer* t, const Token& tok) {
    char quote = tok.start[0];
    size_t i = 1;
    while (i < tok.length && tok.start[i] != quote) i += tok.start[i] == '\\' ? 2 : 1;
    if (i < tok.length) return;  // the closing quote is there
    note_problem(t, tok.start, "unterminated-string",
                 std::string("the string opened here has no closing ") + quote +
                     ": it runs to the end of the template, which is lost");
    problems_of(t)->end_explained = true;
}

// A bracket or parenthesis closed by another token, which the parser took
// for the closer all the same.
[[gnu::cold]] void note_unclosed_bracket(Tokenizer* t, const Token& close, char expected) {
    if (close.type == TOKEN_EOF) return;  // the tag's skip reports the end
    std::string why = std::string("was taken for the closing '") + expected + "'";
    if (expected == ']' && token_is(close, TOKEN_OPERATOR, ":", 1)) why += " (there are no slices)";
    if (expected == ')' && token_is(close, TOKEN_OPERATOR, ",", 1)) why += " (there are no tuples)";
    note_dropped(t, close, why.c_str());
    problems_of(t)->rest_explained = true;
}

// The value of a string token: the bytes between the quotes, escapes kept
// as written. Only an unterminated string at the very end of the source can
// be cut inside a UTF-8 sequence; the incomplete character is dropped then.
PyObject* string_literal(const Token& tok) {
    Py_ssize_t len = tok.length >= 2 ? static_cast<Py_ssize_t>(tok.length) - 2 : 0;
    const char* s = tok.start + 1;
    PyObject* str = PyUnicode_DecodeUTF8(s, len, "ignore");
    if (!str) PyErr_Clear();
    return str;
}

// A number token: digits give an int of any size, a fraction a float. A
// numeral the interpreter refuses (one longer than its digit limit for int
// conversion) gives a literal without an object, which evaluates to None.
PyObject* number_literal(const Token& tok) {
    // Numerals of up to this many digits fit a long long (18 digits).
    constexpr size_t kExactDigits = std::numeric_limits<long long>::digits10;
    if (tok.length <= kExactDigits && !std::memchr(tok.start, '.', tok.length)) {
        // The int without a text round trip.
        long long value = 0;
        for (size_t i = 0; i < tok.length; i++) value = value * 10 + (tok.start[i] - '0');
        return PyLong_FromLongLong(value);
    }
    char* text = strndup_compat(tok.start, tok.length);
    if (!text) return nullptr;
    PyObject* value;
    if (std::memchr(text, '.', tok.length)) {
        double d = PyOS_string_to_double(text, nullptr, nullptr);
        value = (d == -1.0 && PyErr_Occurred()) ? nullptr : PyFloat_FromDouble(d);
    } else {
        value = PyLong_FromString(text, nullptr, 10);
    }
    PyMem_Free(text);
    if (!value) PyErr_Clear();
    return value;
}

Expression* parse_list(Tokenizer* t, const Token& open) {
    Expression* e = new_expression(t, EXPR_LIST, open.start);
    if (!e) return nullptr;
    int max_depth = 0;
    while (!parse_failed(t)) {
        Token tok = peek_token(t, 1);
        if (token_is(tok, TOKEN_OPERATOR, "]", 1)) {
            next_token(t, 1);
            break;
        }
        if (tok.type == TOKEN_EOF) break;
        Expression* item = parse_expression(t);
        int count = e->data.list.count;
        if ((count & (count - 1)) == 0) {
            // Full (the capacity is the largest power of two <= count, or 0):
            // doubling keeps long lists linear to build.
            size_t capacity = count ? static_cast<size_t>(count) * 2 : 4;
            Expression** grown = static_cast<Expression**>(
                tree_grow(t, e->data.list.items, sizeof(Expression*) * static_cast<size_t>(count),
                          sizeof(Expression*) * capacity));
            if (!grown) {
                free_expression(item);
                note_out_of_memory(t);
                break;
            }
            e->data.list.items = grown;
        }
        e->data.list.items[e->data.list.count++] = item;
        if (depth_of(item) > max_depth) max_depth = depth_of(item);
        if (token_is(peek_token(t, 1), TOKEN_OPERATOR, ",", 1)) next_token(t, 1);
    }
    set_depth(t, e, max_depth);
    return e;
}

Expression* parse_primary(Tokenizer* t) {
    Token tok = next_token(t, 1);
    switch (tok.type) {
        case TOKEN_IDENTIFIER: {
            if (PyObject* constant = name_constant(tok)) {
                Expression* e = new_expression(t, EXPR_LITERAL, tok.start);
                if (e) e->data.literal = tree_own(t, Py_NewRef(constant));
                return e;
            }
            return make_variable(t, tok, name_hash(tok.start, tok.length));
        }
        case TOKEN_STRING: {
            if (problems_of(t)) note_if_unterminated(t, tok);
            Expression* e = new_expression(t, EXPR_LITERAL, tok.start);
            if (e) e->data.literal = tree_own(t, string_literal(tok));
            return e;
        }
        case TOKEN_NUMBER: {
            Expression* e = new_expression(t, EXPR_LITERAL, tok.start);
            if (e) e->data.literal = tree_own(t, number_literal(tok));
            return e;
        }
        case TOKEN_OPERATOR:
            if (tok.length == 1 && tok.start[0] == '(') {
                Expression* inner = parse_expression(t);
                Token close = next_token(t, 1);  // the closing parenthesis, whatever it is
                if (problems_of(t) && inner && !token_is(close, TOKEN_OPERATOR, ")", 1))
                    note_unclosed_bracket(t, close, ')');
                return inner;
            }
            // A list nests through parse_expression for each item, which
            // counts the level; counting it here too would halve the depth
            // that lists may reach.
            if (tok.length == 1 && tok.start[0] == '[') return parse_list(t, tok);
            if (problems_of(t)) note_failed_primary(t, tok);
            return nullptr;
        default:
            if (problems_of(t)) note_failed_primary(t, tok);
            return nullptr;
    }
}

}  // namespace

Expression* parse_expression(Tokenizer* t) { return parse_logical(t); }

ASTNode* parse_output_tag(Tokenizer* t) {
    Token open = next_token(t, 0);
    ASTNode* node = create_node(NODE_VARIABLE, &open, t);
    Expression* expr = parse_expression(t);
    if (node)
        node->expr = expr;
    else
        free_expression(expr);
    skip_to_var_end(t, open.start);
    return node;
}

void free_expression(Expression* expr) {
    // A chain is released along its length in a loop (its nested operands
    // by recursion, bounded by the nesting limit). A pooled record's memory
    // and references go with its tree's arena.
    while (expr && !expr->pooled) {
        Expression* next = nullptr;
        switch (expr->type) {
            case EXPR_LITERAL:
                Py_XDECREF(expr->data.literal);
                break;
            case EXPR_VARIABLE:
                tree_free(expr->data.identifier);
                break;
            case EXPR_GETATTR:
                next = expr->data.getattr.target;
                tree_free(expr->data.getattr.attr);
                break;
            case EXPR_GETITEM:
                next = expr->data.getitem.target;
                free_expression(expr->data.getitem.arg);
                break;
            case EXPR_FILTER:
            case EXPR_TEST:
                next = expr->data.filter.target;
                tree_free(expr->data.filter.name);
                if (expr->data.filter.args) {
                    for (int i = 0; i < expr->data.filter.arg_count; i++)
                        free_expression(expr->data.filter.args[i]);
                    tree_free(expr->data.filter.args);
                }
                break;
            case EXPR_BINOP:
                next = expr->data.binop.left;
                free_expression(expr->data.binop.right);
                tree_free(expr->data.binop.op);
                break;
            case EXPR_UNOP:
                free_expression(expr->data.binop.left);
                free_expression(expr->data.binop.right);
                tree_free(expr->data.binop.op);
                break;
            case EXPR_LIST:
                for (int i = 0; i < expr->data.list.count; i++)
                    free_expression(expr->data.list.items[i]);
                tree_free(expr->data.list.items);
                break;
            default:
                break;
        }
        Py_XDECREF(expr->key);
        tree_free(expr);
        expr = next;
    }
}

}  // namespace velmo
