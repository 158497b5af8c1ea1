// The expression evaluator: a walk that turns an expression tree into a
// Python object against the render's context. Nested operands are evaluated
// by recursion, chains of operators by a loop (see eval_chain).
//
// Every result is a new reference, or null when a filter or test failed (or
// a list could not be allocated) with that error pending. Every other
// failure is answered with None and its error goes through the failure rule.
#include <vector>

#include "library/dispatch.h"
#include "pyref.h"
#include "render/render_state.h"
#include "velmo.h"

namespace velmo {

namespace {

inline PyObject* none() { return Py_NewRef(Py_None); }

// Evaluates a sub-expression whose failure only makes the parent None: a
// null result has its error handled at once, so the next evaluation starts
// with no error pending.
inline PyRef eval_operand(Expression* e, PyObject* context, PyObject* filters, PyObject* tests,
                          PyObject* env) {
    PyObject* v = evaluate_expression(e, context, filters, tests, env);
    if (!v) swallow_error();
    return PyRef::steal(v);
}

// Dictionary lookup by the interned key, or by the C name when there is no
// key. A new reference or null (absent); never leaves an error pending.
PyObject* dict_lookup(PyObject* dict, PyObject* key, const char* name) {
    PyObject* value = nullptr;
    if (key) {
        if (PyDict_GetItemRef(dict, key, &value) < 0) {
            swallow_error();
            return nullptr;
        }
        return value;
    }
    if (!name) return nullptr;
    if (PyDict_GetItemStringRef(dict, name, &value) < 0) {
        swallow_error();
        return nullptr;
    }
    return value;
}

// The truth of an operand of and/or/not: a failing truth test counts as true.
inline bool operand_truth(PyObject* v) {
    if (v == Py_True) return true;
    if (v == Py_False || v == Py_None) return false;
    int r = PyObject_IsTrue(v);
    if (r < 0) {
        swallow_error();
        return true;
    }
    return r != 0;
}

PyObject* or_none(PyObject* result) {
    if (!result) {
        swallow_error();
        return none();
    }
    return result;
}

PyObject* concat(PyObject* left, PyObject* right) {
    PyRef ls = PyRef::steal(PyObject_Str(left));
    if (!ls) return or_none(nullptr);
    PyRef rs = PyRef::steal(PyObject_Str(right));
    if (!rs) return or_none(nullptr);
    return or_none(PyUnicode_Concat(ls.get(), rs.get()));
}

// The operators of a binary expression whose left operand is already
// evaluated (`left` may be null: its failure was handled).
PyObject* finish_binop(Expression* expr, PyRef left, PyObject* context, PyObject* filters,
                       PyObject* tests, PyObject* env) {
    // Both operands are always evaluated, left first: no short-circuit.
    PyRef right = eval_operand(expr->data.binop.right, context, filters, tests, env);
    int op = expr->op_id;
    if (op == OP_AND || op == OP_OR) {
        if (!left) return none();
        bool truth = operand_truth(left.get());
        bool take_left = (op == OP_AND) ? !truth : truth;
        if (take_left) return left.release();
        return right ? right.release() : none();
    }
    if (!left || !right) return none();
    PyObject* l = left.get();
    PyObject* r = right.get();
    if (int compare = comparison_of(op); compare >= 0) return or_none(PyObject_RichCompare(l, r, compare));
    switch (op) {
        case OP_ADD: return or_none(PyNumber_Add(l, r));
        case OP_SUB: return or_none(PyNumber_Subtract(l, r));
        case OP_MUL: return or_none(PyNumber_Multiply(l, r));
        case OP_DIV: return or_none(PyNumber_TrueDivide(l, r));
        case OP_MOD: return or_none(PyNumber_Remainder(l, r));
        case OP_CONCAT: return concat(l, r);
        default: return none();
    }
}

PyObject* eval_unop(Expression* expr, PyObject* context, PyObject* filters, PyObject* tests,
                    PyObject* env) {
    PyRef operand = eval_operand(expr->data.binop.left, context, filters, tests, env);
    if (!operand) return none();
    switch (expr->op_id) {
        case OP_NEG: return or_none(PyNumber_Negative(operand.get()));
        case OP_POS: return or_none(PyNumber_Positive(operand.get()));
        case OP_NOT: return Py_NewRef(operand_truth(operand.get()) ? Py_False : Py_True);
        default: return none();
    }
}

PyObject* finish_getattr(Expression* expr, PyRef target) {
    if (!target) return none();
    const char* attr = expr->data.getattr.attr;
    if (PyDict_Check(target.get())) {
        // A dictionary is searched by key only: `d.items` is the entry "items".
        PyObject* v = dict_lookup(target.get(), expr->key, attr);
        return v ? v : none();
    }
    if (!attr) return none();
    PyObject* v = expr->key ? PyObject_GetAttr(target.get(), expr->key)
                            : PyObject_GetAttrString(target.get(), attr);
    return or_none(v);
}

PyObject* finish_getitem(Expression* expr, PyRef target, PyObject* context, PyObject* filters,
                         PyObject* tests, PyObject* env) {
    PyRef key = eval_operand(expr->data.getitem.arg, context, filters, tests, env);
    if (!target || !key) return none();
    return or_none(PyObject_GetItem(target.get(), key.get()));
}

PyObject* eval_list(Expression* expr, PyObject* context, PyObject* filters, PyObject* tests,
                    PyObject* env) {
    // Evaluating an item runs Python code, which may find any list of the
    // process (gc.get_objects()): the list is made only once every item
    // exists, so no code ever sees it with an empty slot.
    int count = expr->data.list.count;
    std::vector<PyRef> items;
    items.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        PyRef item = eval_operand(expr->data.list.items[i], context, filters, tests, env);
        items.push_back(item ? std::move(item) : PyRef::borrow(Py_None));
    }
    return list_of(items);
}

// A chain (see is_chain_link) is evaluated along its length in a loop, from
// its far end back up, so a long one costs no stack; only the other
// operands (right operands, subscripts, filter arguments) are evaluated by
// recursion, and their nesting is what the parser bounds.

// Applies one link of kind K to the value of its operand: `value` is a new
// reference, or null when the operand failed (its error pending); the
// result is as evaluate_expression gives it.
template <ExpressionType K>
[[gnu::always_inline]] inline PyObject* apply_link_of(Expression* e, PyObject* value,
                                                     PyObject* context, PyObject* filters,
                                                     PyObject* tests, PyObject* env) {
    if constexpr (K == EXPR_FILTER) {
        // A failed target stays null: the dispatcher decides (only
        // `default` recovers from it).
        PyObject* result = apply_filter(e->builtin_id, e->data.filter.name, e->key, value,
                                        e->data.filter.args, e->data.filter.arg_count, context,
                                        filters, tests, env);
        Py_XDECREF(value);
        return result;
    } else if constexpr (K == EXPR_TEST) {
        PyObject* result = apply_test(e->builtin_id, e->data.filter.name, e->key, value, tests);
        if (!value && result) swallow_error();  // answered for the missing value
        Py_XDECREF(value);
        return result;
    } else {
        // The other links make None of a failed operand.
        if (!value) swallow_error();
        PyRef operand = PyRef::steal(value);
        if constexpr (K == EXPR_GETATTR)
            return finish_getattr(e, std::move(operand));
        else if constexpr (K == EXPR_GETITEM)
            return finish_getitem(e, std::move(operand), context, filters, tests, env);
        else
            return finish_binop(e, std::move(operand), context, filters, tests, env);
    }
}

PyObject* apply_link(Expression* e, PyObject* value, PyObject* context, PyObject* filters,
                     PyObject* tests, PyObject* env) {
    switch (e->type) {
        case EXPR_FILTER:
            return apply_link_of<EXPR_FILTER>(e, value, context, filters, tests, env);
        case EXPR_TEST: return apply_link_of<EXPR_TEST>(e, value, context, filters, tests, env);
        case EXPR_GETATTR:
            return apply_link_of<EXPR_GETATTR>(e, value, context, filters, tests, env);
        case EXPR_GETITEM:
            return apply_link_of<EXPR_GETITEM>(e, value, context, filters, tests, env);
        default: return apply_link_of<EXPR_BINOP>(e, value, context, filters, tests, env);
    }
}

// A chain of two links or more, kept out of line: its list of links stays
// off the frame of the common case.
[[gnu::noinline]] PyObject* eval_long_chain(Expression* top, PyObject* context,
                                            PyObject* filters, PyObject* tests, PyObject* env) {
    // The links from the top down; short chains need no block.
    constexpr size_t kInline = 16;
    Expression* inline_links[kInline];
    std::vector<Expression*> more;
    size_t count = 0;
    Expression* e = top;
    for (; e && is_chain_link(e); e = chain_operand(e), count++) {
        if (count < kInline) {
            inline_links[count] = e;
            continue;
        }
        if (count == kInline) more.assign(inline_links, inline_links + kInline);
        more.push_back(e);
    }
    Expression** links = count <= kInline ? inline_links : more.data();
    PyObject* value = evaluate_expression(e, context, filters, tests, env);
    for (size_t i = count; i-- > 0;) {
        if (render_state()->abort_exc) {
            // Stopping for an interrupt: no more Python code runs.
            if (!value) swallow_error();
            Py_XDECREF(value);
            return none();
        }
        value = apply_link(links[i], value, context, filters, tests, env);
    }
    return value;
}

// A link of kind K at the top of its chain.
template <ExpressionType K>
[[gnu::always_inline]] inline PyObject* eval_link(Expression* top, PyObject* context,
                                                 PyObject* filters, PyObject* tests,
                                                 PyObject* env) {
    Expression* operand = chain_operand(top);
    if (operand && is_chain_link(operand)) [[unlikely]]
        return eval_long_chain(top, context, filters, tests, env);
    // One link, the common case (`x|f`, `a.b`, `a + b`).
    return apply_link_of<K>(top, evaluate_expression(operand, context, filters, tests, env),
                            context, filters, tests, env);
}

}  // namespace

PyObject* evaluate_expression(Expression* expr, PyObject* context, PyObject* filters,
                              PyObject* tests, PyObject* env) {
    if (!expr) return none();
    // A render that is stopping for an interrupt runs no more Python code.
    if (render_state()->abort_exc) return none();
    switch (expr->type) {
        case EXPR_LITERAL:
            return expr->data.literal ? Py_NewRef(expr->data.literal) : none();
        case EXPR_VARIABLE: {
            if (!PyDict_Check(context)) return none();
            PyObject* v = dict_lookup(context, expr->key, expr->data.identifier);
            return v ? v : none();
        }
        case EXPR_GETATTR: return eval_link<EXPR_GETATTR>(expr, context, filters, tests, env);
        case EXPR_GETITEM: return eval_link<EXPR_GETITEM>(expr, context, filters, tests, env);
        case EXPR_FILTER: return eval_link<EXPR_FILTER>(expr, context, filters, tests, env);
        case EXPR_TEST: return eval_link<EXPR_TEST>(expr, context, filters, tests, env);
        case EXPR_BINOP: return eval_link<EXPR_BINOP>(expr, context, filters, tests, env);
        case EXPR_UNOP:
            return eval_unop(expr, context, filters, tests, env);
        case EXPR_LIST:
            return eval_list(expr, context, filters, tests, env);
        default:
            return none();  // calls, conditionals, dicts and tuples are never built
    }
}

int is_truthy(PyObject* obj) {
    if (!obj || obj == Py_None || obj == Py_False) return 0;
    if (obj == Py_True) return 1;
    int r = PyObject_IsTrue(obj);
    if (r < 0) {
        swallow_error();
        return 0;
    }
    return r;
}

}  // namespace velmo
