// The expression evaluator: a recursive walk that turns an expression tree
// into a Python object against the render's context.
//
// Every result is a new reference, or null when a filter or test failed (or
// a list could not be allocated) with that error pending. Every other
// failure is answered with None and its error goes through the failure rule.
#include "pyref.h"
#include "velmo.h"

namespace velmo {

namespace {

inline PyObject* none() { return Py_NewRef(Py_None); }

// Evaluates a sub-expression whose failure only makes the parent None: a
// null result has its error handled at once, so the next evaluation starts
// with no error pending.
inline PyRef eval_operand(Expression* e, const RenderArgs& a) {
    PyObject* v = evaluate_expression(e, a);
    if (!v) swallow_error(a.state);
    return PyRef::steal(v);
}

// Dictionary lookup by the interned key, or by the C name when there is no
// key. A new reference or null (absent); never leaves an error pending.
PyObject* dict_lookup(PyObject* dict, PyObject* key, const char* name, RenderState* st) {
    PyObject* value = nullptr;
    if (key) {
        if (PyDict_GetItemRef(dict, key, &value) < 0) {
            swallow_error(st);
            return nullptr;
        }
        return value;
    }
    if (!name) return nullptr;
    if (PyDict_GetItemStringRef(dict, name, &value) < 0) {
        swallow_error(st);
        return nullptr;
    }
    return value;
}

// The truth of an operand of and/or/not: a failing truth test counts as true.
inline bool operand_truth(PyObject* v, RenderState* st) {
    if (v == Py_True) return true;
    if (v == Py_False || v == Py_None) return false;
    int r = PyObject_IsTrue(v);
    if (r < 0) {
        swallow_error(st);
        return true;
    }
    return r != 0;
}

PyObject* or_none(PyObject* result, RenderState* st) {
    if (!result) {
        swallow_error(st);
        return none();
    }
    return result;
}

PyObject* concat(PyObject* left, PyObject* right, RenderState* st) {
    PyRef ls = PyRef::steal(PyObject_Str(left));
    if (!ls) return or_none(nullptr, st);
    PyRef rs = PyRef::steal(PyObject_Str(right));
    if (!rs) return or_none(nullptr, st);
    return or_none(PyUnicode_Concat(ls.get(), rs.get()), st);
}

PyObject* eval_binop(Expression* expr, const RenderArgs& a) {
    // Both operands are always evaluated, left first: no short-circuit.
    PyRef left = eval_operand(expr->data.binop.left, a);
    PyRef right = eval_operand(expr->data.binop.right, a);
    RenderState* st = a.state;
    int op = expr->op_id;
    if (op == OP_AND || op == OP_OR) {
        if (!left) return none();
        bool truth = operand_truth(left.get(), st);
        bool take_left = (op == OP_AND) ? !truth : truth;
        if (take_left) return left.release();
        return right ? right.release() : none();
    }
    if (!left || !right) return none();
    PyObject* l = left.get();
    PyObject* r = right.get();
    if (int compare = comparison_of(op); compare >= 0)
        return or_none(PyObject_RichCompare(l, r, compare), st);
    switch (op) {
        case OP_ADD: return or_none(PyNumber_Add(l, r), st);
        case OP_SUB: return or_none(PyNumber_Subtract(l, r), st);
        case OP_MUL: return or_none(PyNumber_Multiply(l, r), st);
        case OP_DIV: return or_none(PyNumber_TrueDivide(l, r), st);
        case OP_MOD: return or_none(PyNumber_Remainder(l, r), st);
        case OP_CONCAT: return concat(l, r, st);
        default: return none();
    }
}

PyObject* eval_unop(Expression* expr, const RenderArgs& a) {
    PyRef operand = eval_operand(expr->data.binop.left, a);
    if (!operand) return none();
    switch (expr->op_id) {
        case OP_NEG: return or_none(PyNumber_Negative(operand.get()), a.state);
        case OP_POS: return or_none(PyNumber_Positive(operand.get()), a.state);
        case OP_NOT: return Py_NewRef(operand_truth(operand.get(), a.state) ? Py_False : Py_True);
        default: return none();
    }
}

PyObject* eval_getattr(Expression* expr, const RenderArgs& a) {
    PyRef target = eval_operand(expr->data.getattr.target, a);
    if (!target) return none();
    const char* attr = expr->data.getattr.attr;
    if (PyDict_Check(target.get())) {
        // A dictionary is searched by key only: `d.items` is the entry "items".
        PyObject* v = dict_lookup(target.get(), expr->key, attr, a.state);
        return v ? v : none();
    }
    if (!attr) return none();
    PyObject* v = expr->key ? PyObject_GetAttr(target.get(), expr->key)
                            : PyObject_GetAttrString(target.get(), attr);
    return or_none(v, a.state);
}

PyObject* eval_getitem(Expression* expr, const RenderArgs& a) {
    PyRef target = eval_operand(expr->data.getitem.target, a);
    PyRef key = eval_operand(expr->data.getitem.arg, a);
    if (!target || !key) return none();
    return or_none(PyObject_GetItem(target.get(), key.get()), a.state);
}

PyObject* eval_list(Expression* expr, const RenderArgs& a) {
    int count = expr->data.list.count;
    PyObject* list = PyList_New(count);
    if (!list) return nullptr;
    for (int i = 0; i < count; i++) {
        PyRef item = eval_operand(expr->data.list.items[i], a);
        PyList_SET_ITEM(list, i, item ? item.release() : none());
    }
    return list;
}

}  // namespace

PyObject* evaluate_expression(Expression* expr, const RenderArgs& a) {
    if (!expr) return none();
    RenderState* st = a.state;
    // A render that is stopping for an interrupt runs no more Python code.
    if (st->abort_exc) return none();
    if (stack_exhausted(st->stack_limit)) [[unlikely]] {
        stop_for_stack(st);
        return none();
    }
    switch (expr->type) {
        case EXPR_LITERAL:
            return expr->data.literal ? Py_NewRef(expr->data.literal) : none();
        case EXPR_VARIABLE: {
            if (!PyDict_Check(a.context)) return none();
            PyObject* v = dict_lookup(a.context, expr->key, expr->data.identifier, st);
            return v ? v : none();
        }
        case EXPR_GETATTR:
            return eval_getattr(expr, a);
        case EXPR_GETITEM:
            return eval_getitem(expr, a);
        case EXPR_FILTER: {
            // A failed target stays null: the dispatcher decides (only
            // `default` recovers from it).
            PyObject* value = evaluate_expression(expr->data.filter.target, a);
            PyObject* result = apply_filter(expr->builtin_id, expr->data.filter.name, expr->key,
                                            value, expr->data.filter.args,
                                            expr->data.filter.arg_count, a);
            Py_XDECREF(value);
            take_handed_off(st);
            return result;
        }
        case EXPR_TEST: {
            PyObject* value = evaluate_expression(expr->data.filter.target, a);
            PyObject* result =
                apply_test(expr->builtin_id, expr->data.filter.name, expr->key, value, a.tests);
            if (!value && result) swallow_error(st);  // answered for the missing value
            Py_XDECREF(value);
            take_handed_off(st);
            return result;
        }
        case EXPR_BINOP:
            return eval_binop(expr, a);
        case EXPR_UNOP:
            return eval_unop(expr, a);
        case EXPR_LIST:
            return eval_list(expr, a);
        default:
            return none();  // calls, conditionals, dicts and tuples are never built
    }
}

PyObject* evaluate_expression(Expression* expr, PyObject* context, PyObject* filters,
                              PyObject* tests, PyObject* env) {
    RenderState state = fresh_render_state();
    PyObject* result = evaluate_expression(expr, RenderArgs{context, filters, tests, env, &state});
    return finish_outside_render(state, result);
}

namespace {

// The truth of a value, or -1 with the error of a failing truth test.
inline int truth_or_error(PyObject* obj) {
    if (!obj || obj == Py_None || obj == Py_False) return 0;
    if (obj == Py_True) return 1;
    return PyObject_IsTrue(obj);
}

}  // namespace

int is_truthy(PyObject* obj, RenderState* st) {
    int r = truth_or_error(obj);
    if (r >= 0) return r;
    swallow_error(st);
    return 0;
}

int is_truthy(PyObject* obj) {
    int r = truth_or_error(obj);
    if (r >= 0) return r;
    swallow_error();
    return 0;
}

}  // namespace velmo
