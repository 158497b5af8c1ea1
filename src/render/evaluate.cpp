// The expression evaluator: a walk that turns an expression tree into a
// Python object against the render's context. Nested operands are evaluated
// by recursion, chains of operators by a loop (see eval_long_chain).
//
// Every result is a new reference, or null when a filter or test failed (or
// a list could not be allocated) with that error pending. Every other
// failure is answered with None and its error goes through the failure rule.
#include <vector>

#include "engine_objects.h"
#include "library/dispatch.h"
#include "problems.h"
#include "pyref.h"
#include "render/limits.h"
#include "render/render_state.h"
#include "render/walk.h"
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

// Reporting, for a render whose environment asks for its problems: each
// takes the pending error (or the missing value) at the expression that
// met it, and leaves the error as it was for the failure rule.

// "operator '+'" for an operator expression.
[[gnu::cold]] void report_operator(ProblemSink* sink, const Expression* e, const char* code) {
    char what[48];
    PyOS_snprintf(what, sizeof what, "operator '%s'", e->data.binop.op ? e->data.binop.op : "?");
    report_pending(sink, e->offset, code, what);
}

// A variable, key or attribute that is missing, when the environment asks
// for those and the expression is not what `defined`, `default`, ... ask
// about (quiet_missing).
[[gnu::cold]] void report_missing_name(ProblemSink* sink, const Expression* e, const char* format,
                                       const char* name) {
    if (sink->report_undefined && !e->quiet_missing)
        report_problemf(sink, e->offset, "undefined", nullptr, format, name ? name : "?");
}

// A failed attribute or item lookup on `target`: a missing name or index
// is an undefined value, any other error a failed lookup.
[[gnu::cold]] void report_lookup(ProblemSink* sink, const Expression* e, PyObject* target,
                                 const char* what) {
    if (target == Py_None) return;  // that None was reported where it came from
    bool missing = PyErr_ExceptionMatches(PyExc_AttributeError) ||
                   PyErr_ExceptionMatches(PyExc_LookupError);
    if (missing && (!sink->report_undefined || e->quiet_missing)) return;
    report_pending(sink, e->offset, missing ? "undefined" : "lookup-failed", what);
}

// A filter or test that raised ("filter 'upper'").
[[gnu::cold, gnu::noinline]] void report_failed_link(ProblemSink* sink, const Expression* e) {
    bool filter = e->type == EXPR_FILTER;
    char what[96];
    PyOS_snprintf(what, sizeof what, "%s '%.60s'", filter ? "filter" : "test",
                  e->data.filter.name ? e->data.filter.name : "?");
    report_pending(sink, e->offset, filter ? "filter-failed" : "test-failed", what);
}

// The truth of an operand of and/or/not: a failing truth test counts as true.
inline bool operand_truth(PyObject* v, RenderState* st, const Expression* e) {
    if (v == Py_True) return true;
    if (v == Py_False || v == Py_None) return false;
    int r = PyObject_IsTrue(v);
    if (r < 0) {
        if (ProblemSink* sink = st->problems) report_operator(sink, e, "conversion-failed");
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

// The result of an operator: a failure is reported, then gives None.
inline PyObject* op_result(PyObject* result, RenderState* st, const Expression* e) {
    if (!result) {
        if (ProblemSink* sink = st->problems) report_operator(sink, e, "operator-failed");
        swallow_error(st);
        return none();
    }
    return result;
}

PyObject* concat(PyObject* left, PyObject* right, RenderState* st, const Expression* e) {
    PyRef ls = PyRef::steal(PyObject_Str(left));
    if (!ls) return op_result(nullptr, st, e);
    PyRef rs = PyRef::steal(PyObject_Str(right));
    if (!rs) return op_result(nullptr, st, e);
    if (st->limits && !limits_admit_concat(st, e, ls.get(), rs.get())) return none();
    return op_result(PyUnicode_Concat(ls.get(), rs.get()), st, e);
}

// The operators of a binary expression whose left operand is already
// evaluated (`left` may be null: its failure was handled).
PyObject* finish_binop(Expression* expr, PyRef left, const RenderArgs& a) {
    // Both operands are always evaluated, left first: no short-circuit.
    PyRef right = eval_operand(expr->data.binop.right, a);
    RenderState* st = a.state;
    int op = expr->op_id;
    if (op == OP_AND || op == OP_OR) {
        if (!left) return none();
        bool truth = operand_truth(left.get(), st, expr);
        bool take_left = (op == OP_AND) ? !truth : truth;
        if (take_left) return left.release();
        return right ? right.release() : none();
    }
    if (!left || !right) return none();
    PyObject* l = left.get();
    PyObject* r = right.get();
    if (st->limits && (op == OP_MUL || op == OP_ADD || op == OP_MOD)) {
        // Repetition, concatenation and formatting that would make more than
        // the output budget are refused before anything is made.
        if (!limits_admit_operator(st, expr, op, l, r)) return none();
    }
    if (int compare = comparison_of(op); compare >= 0)
        return op_result(PyObject_RichCompare(l, r, compare), st, expr);
    switch (op) {
        case OP_ADD: return op_result(PyNumber_Add(l, r), st, expr);
        case OP_SUB: return op_result(PyNumber_Subtract(l, r), st, expr);
        case OP_MUL: return op_result(PyNumber_Multiply(l, r), st, expr);
        case OP_DIV: return op_result(PyNumber_TrueDivide(l, r), st, expr);
        case OP_MOD: return op_result(PyNumber_Remainder(l, r), st, expr);
        case OP_CONCAT: return concat(l, r, st, expr);
        default: return none();
    }
}

PyObject* eval_unop(Expression* expr, const RenderArgs& a) {
    PyRef operand = eval_operand(expr->data.binop.left, a);
    if (!operand) return none();
    switch (expr->op_id) {
        case OP_NEG: return op_result(PyNumber_Negative(operand.get()), a.state, expr);
        case OP_POS: return op_result(PyNumber_Positive(operand.get()), a.state, expr);
        case OP_NOT:
            return Py_NewRef(operand_truth(operand.get(), a.state, expr) ? Py_False : Py_True);
        default: return none();
    }
}

PyObject* finish_getattr(Expression* expr, PyRef target, RenderState* st) {
    if (!target) return none();
    const char* attr = expr->data.getattr.attr;
    if (PyDict_Check(target.get())) {
        // A dictionary is searched by key only: `d.items` is the entry "items".
        PyObject* v = lookup_entry(target.get(), expr->key, attr, st);
        if (!v) {
            if (ProblemSink* sink = st->problems)
                report_missing_name(sink, expr, "the dict has no key '%s'", attr);
            return none();
        }
        return v;
    }
    if (!attr) return none();
    if (sandboxed(st) && sandbox_refuses_attribute(st, expr, attr)) return none();
    PyObject* v = expr->key ? PyObject_GetAttr(target.get(), expr->key)
                            : PyObject_GetAttrString(target.get(), attr);
    if (!v) {
        if (ProblemSink* sink = st->problems) {
            char what[96];
            PyOS_snprintf(what, sizeof what, "attribute '%.60s'", attr);
            report_lookup(sink, expr, target.get(), what);
        }
    }
    return or_none(v, st);
}

PyObject* finish_getitem(Expression* expr, PyRef target, const RenderArgs& a) {
    PyRef key = eval_operand(expr->data.getitem.arg, a);
    if (!target || !key) return none();
    PyObject* v = PyObject_GetItem(target.get(), key.get());
    if (!v) {
        if (ProblemSink* sink = a.state->problems) report_lookup(sink, expr, target.get(), "item");
    }
    return or_none(v, a.state);
}

PyObject* eval_list(Expression* expr, const RenderArgs& a) {
    // Evaluating an item runs Python code, which may find any list of the
    // process (gc.get_objects()): the list is made only once every item
    // exists, so no code ever sees it with an empty slot.
    int count = expr->data.list.count;
    std::vector<PyRef> items;
    items.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        PyRef item = eval_operand(expr->data.list.items[i], a);
        items.push_back(item ? std::move(item) : PyRef::borrow(Py_None));
    }
    return list_of(items);
}

// A chain (see is_chain_link) is evaluated along its length in a loop, from
// its far end back up, so a long one costs no stack; only the other
// operands (right operands, subscripts, filter arguments) are evaluated by
// recursion, and their nesting is what the parser bounds.

// A value the template is about to be given: in a render with limits, the
// sandbox looks at it first (render/limits.h).
// The common kinds of values are let through here without a call.
inline PyObject* checked(RenderState* st, Expression* expr, PyObject* result) {
    RenderLimits* limits = st->limits;
    if (!limits) [[likely]]
        return result;
    if (!result || !limits->sandboxed) return result;
    if (PyLong_Check(result)) {
        // A large one may be refused for its size.
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(result))) return result;
    } else if (!sandbox_forbidden(limits, result)) {
        return result;
    }
    return limits_check_result(st, expr, result);
}

// Applies one link of kind K to the value of its operand: `value` is a new
// reference, or null when the operand failed (its error pending); the
// result is as evaluate_expression gives it.
template <ExpressionType K>
[[gnu::always_inline]] inline PyObject* apply_link_of(Expression* e, PyObject* value,
                                                     const RenderArgs& a) {
    if constexpr (K == EXPR_FILTER) {
        // A failed target stays null: the dispatcher decides (only
        // `default` recovers from it).
        PyObject* result = apply_filter(e->builtin_id, e->data.filter.name, e->key, value,
                                        e->data.filter.args, e->data.filter.arg_count, a);
        bool failed = !result && value;
        Py_XDECREF(value);
        take_handed_off(a.state);
        if (failed && a.state->problems) [[unlikely]] report_failed_link(a.state->problems, e);
        return checked(a.state, e, result);
    } else if constexpr (K == EXPR_TEST) {
        PyObject* result =
            apply_test(e->builtin_id, e->data.filter.name, e->key, value, a.tests);
        if (!value && result) swallow_error(a.state);  // answered for the missing value
        bool failed = !result && value;
        Py_XDECREF(value);
        take_handed_off(a.state);
        if (failed && a.state->problems) [[unlikely]] report_failed_link(a.state->problems, e);
        return result;
    } else {
        // The other links make None of a failed operand.
        if (!value) swallow_error(a.state);
        PyRef operand = PyRef::steal(value);
        if constexpr (K == EXPR_GETATTR)
            return checked(a.state, e, finish_getattr(e, std::move(operand), a.state));
        else if constexpr (K == EXPR_GETITEM)
            return checked(a.state, e, finish_getitem(e, std::move(operand), a));
        else
            return checked(a.state, e, finish_binop(e, std::move(operand), a));
    }
}

PyObject* apply_link(Expression* e, PyObject* value, const RenderArgs& a) {
    switch (e->type) {
        case EXPR_FILTER: return apply_link_of<EXPR_FILTER>(e, value, a);
        case EXPR_TEST: return apply_link_of<EXPR_TEST>(e, value, a);
        case EXPR_GETATTR: return apply_link_of<EXPR_GETATTR>(e, value, a);
        case EXPR_GETITEM: return apply_link_of<EXPR_GETITEM>(e, value, a);
        default: return apply_link_of<EXPR_BINOP>(e, value, a);
    }
}

// A chain of two links or more, kept out of line: its list of links stays
// off the frame of the common case.
[[gnu::noinline]] PyObject* eval_long_chain(Expression* top, const RenderArgs& a) {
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
    PyObject* value = evaluate_expression(e, a);
    for (size_t i = count; i-- > 0;) {
        if (a.state->abort_exc) {
            // Stopping for an interrupt: no more Python code runs.
            if (!value) swallow_error(a.state);
            Py_XDECREF(value);
            return none();
        }
        value = apply_link(links[i], value, a);
    }
    return value;
}

// A link of kind K at the top of its chain.
template <ExpressionType K>
[[gnu::always_inline]] inline PyObject* eval_link(Expression* top, const RenderArgs& a) {
    Expression* operand = chain_operand(top);
    if (operand && is_chain_link(operand)) [[unlikely]]
        return eval_long_chain(top, a);
    // One link, the common case (`x|f`, `a.b`, `a + b`).
    return apply_link_of<K>(top, evaluate_expression(operand, a), a);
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
            PyObject* v = lookup_entry(a.context, expr->key, expr->data.identifier, st);
            if (!v) {
                if (ProblemSink* sink = st->problems)
                    report_missing_name(sink, expr, "'%s' is undefined", expr->data.identifier);
                return none();
            }
            return checked(st, expr, v);
        }
        case EXPR_GETATTR: return eval_link<EXPR_GETATTR>(expr, a);
        case EXPR_GETITEM: return eval_link<EXPR_GETITEM>(expr, a);
        case EXPR_FILTER: return eval_link<EXPR_FILTER>(expr, a);
        case EXPR_TEST: return eval_link<EXPR_TEST>(expr, a);
        case EXPR_BINOP: return eval_link<EXPR_BINOP>(expr, a);
        case EXPR_UNOP:
            return checked(st, expr, eval_unop(expr, a));
        case EXPR_LIST:
            return eval_list(expr, a);
        default:
            return none();  // calls, conditionals, dicts and tuples are never built
    }
}

PyObject* evaluate_expression(Expression* expr, PyObject* context, PyObject* filters,
                              PyObject* tests, PyObject* env) {
    if (!engine_objects_ready()) return nullptr;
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
