// The expression evaluator: a recursive walk that turns an expression tree
// into a Python object against the render's context.
//
// Every result is a new reference, or null when a filter or test failed (or
// a list could not be allocated) with that error pending. Every other
// failure is answered with None and its error goes through the failure rule.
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

PyObject* eval_binop(Expression* expr, PyObject* context, PyObject* filters, PyObject* tests,
                     PyObject* env) {
    // Both operands are always evaluated, left first: no short-circuit.
    PyRef left = eval_operand(expr->data.binop.left, context, filters, tests, env);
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

PyObject* eval_getattr(Expression* expr, PyObject* context, PyObject* filters, PyObject* tests,
                       PyObject* env) {
    PyRef target = eval_operand(expr->data.getattr.target, context, filters, tests, env);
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

PyObject* eval_getitem(Expression* expr, PyObject* context, PyObject* filters, PyObject* tests,
                       PyObject* env) {
    PyRef target = eval_operand(expr->data.getitem.target, context, filters, tests, env);
    PyRef key = eval_operand(expr->data.getitem.arg, context, filters, tests, env);
    if (!target || !key) return none();
    return or_none(PyObject_GetItem(target.get(), key.get()));
}

PyObject* eval_list(Expression* expr, PyObject* context, PyObject* filters, PyObject* tests,
                    PyObject* env) {
    int count = expr->data.list.count;
    PyObject* list = PyList_New(count);
    if (!list) return nullptr;
    for (int i = 0; i < count; i++) {
        PyRef item = eval_operand(expr->data.list.items[i], context, filters, tests, env);
        PyList_SET_ITEM(list, i, item ? item.release() : none());
    }
    return list;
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
        case EXPR_GETATTR:
            return eval_getattr(expr, context, filters, tests, env);
        case EXPR_GETITEM:
            return eval_getitem(expr, context, filters, tests, env);
        case EXPR_FILTER: {
            // A failed target stays null: the dispatcher decides (only
            // `default` recovers from it).
            PyObject* value =
                evaluate_expression(expr->data.filter.target, context, filters, tests, env);
            PyObject* result = apply_filter(expr->builtin_id, expr->data.filter.name, expr->key,
                                            value, expr->data.filter.args,
                                            expr->data.filter.arg_count, context, filters, tests,
                                            env);
            Py_XDECREF(value);
            return result;
        }
        case EXPR_TEST: {
            PyObject* value =
                evaluate_expression(expr->data.filter.target, context, filters, tests, env);
            PyObject* result =
                apply_test(expr->builtin_id, expr->data.filter.name, expr->key, value, tests);
            if (!value && result) swallow_error();  // answered for the missing value
            Py_XDECREF(value);
            return result;
        }
        case EXPR_BINOP:
            return eval_binop(expr, context, filters, tests, env);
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
