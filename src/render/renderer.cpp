// The render driver and the node renderer: a walk of the syntax tree that
// appends each piece of the output to one builder, which makes the result
// str (see StringBuilder).
#include <cstring>

#include "fast_paths.h"
#include "library/dispatch.h"
#include "problems.h"
#include "pyref.h"
#include "engine_objects.h"
#include "render/limits.h"
#include "render/loop.h"
#include "render/render_link.h"
#include "render/str_output.h"
#include "render/walk.h"
#include "render/render_state.h"
#include "stack_limit.h"
#include "velmo.h"

namespace velmo {

namespace {

PyObject* peek_variable(Expression* e, const RenderArgs& a, bool* found, PyRef* holder);

// is_truthy for the value that a node tests, reporting a truth test that
// raises (when the render reports its problems).
int node_truth(PyObject* obj, const ASTNode* node, RenderState* st) {
    ProblemSink* sink = st->problems;
    if (!sink || !obj || obj == Py_None || obj == Py_False || obj == Py_True)
        return is_truthy(obj, st);
    int r = PyObject_IsTrue(obj);
    if (r < 0) {
        report_pending(sink, node_offset(sink, node), "conversion-failed", "the truth value");
        swallow_error(st);
        return 0;
    }
    return r;
}

}  // namespace

// Variables and dictionary entries are read in place (see peek_variable), and
// compared in place with a literal; anything else is evaluated.
int condition_truth(Expression* e, const ASTNode* node, const RenderArgs& a) {
    bool found = false;
    PyRef holder;
    PyObject* peeked = peek_variable(e, a, &found, &holder);
    if (found) {
        PyRef value = PyRef::borrow(peeked);  // a __bool__ may change the context
        return node_truth(value.get(), node, a.state);
    }
    int compare = e && e->type == EXPR_BINOP ? comparison_of(e->op_id) : -1;
    Expression* right = compare >= 0 ? e->data.binop.right : nullptr;
    if (right && right->type == EXPR_LITERAL) {
        // A variable or entry compared with a literal: the operands read in
        // place, then compared as the evaluator would (left first; a missing
        // value is None; a failed comparison counts as false).
        PyRef left = PyRef::borrow(peek_variable(e->data.binop.left, a, &found, &holder));
        if (found) {
            PyObject* l = left ? left.get() : Py_None;
            PyObject* r = right->data.literal ? right->data.literal : Py_None;
            PyRef result = PyRef::steal(PyObject_RichCompare(l, r, compare));
            if (!result) {
                if (ProblemSink* sink = a.state->problems) {
                    char what[48];
                    PyOS_snprintf(what, sizeof what, "operator '%s'", e->data.binop.op);
                    report_pending(sink, e->offset, "operator-failed", what);
                }
                swallow_error(a.state);
                return 0;
            }
            return node_truth(result.get(), node, a.state);
        }
    }
    PyRef cond = PyRef::steal(evaluate_expression(e, a));
    if (!cond) swallow_error(a.state);
    return node_truth(cond.get(), node, a.state);
}

namespace {

void render_if(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // An elif chain is walked as a loop: each elif is the lone node of its
    // predecessor's alternate list, so rendering that list is rendering it.
    for (;;) {
        if (condition_truth(node->expr, node, a)) {
            render_list(sb, node->child, a, autoescape);
            return;
        }
        ASTNode* alt = node->alternate;
        if (!alt) return;
        if (alt->type == NODE_IF && !alt->next) {
            if (render_stopped(a.state)) return;
            node = alt;
            continue;
        }
        render_list(sb, alt, a, autoescape);
        return;
    }
}

void render_with(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    PyRef value = PyRef::steal(evaluate_expression(node->expr, a));
    if (!value) swallow_error(a.state);
    bool bound = PyDict_Check(a.context) && node->name && value;
    PyRef saved;
    if (bound) {
        saved = PyRef::steal(lookup_entry(a.context, node->name_key, node->name, a.state));
        context_store(a, node->name_key, node->name, value.get());
    }
    render_list(sb, node->child, a, autoescape);
    if (bound) {
        if (saved)
            context_store(a, node->name_key, node->name, saved.get());
        else
            context_remove(a, node->name_key, node->name);
    }
}

// Includes and extends nest renders through the environment: `_render_template`
// renders the named template, normally through this module again, as a render
// that belongs to this one (see render_link.h).
void render_include(StringBuilder* sb, ASTNode* node, const RenderArgs& a) {
    RenderState* st = a.state;
    PyRef name = PyRef::steal(evaluate_expression(node->expr, a));
    if (!name) {
        swallow_error(st);
        return;
    }
    ProblemSink* sink = st->problems;
    const char* what = node->type == NODE_EXTENDS ? "extends" : "include";
    if (!a.env || st->abort_exc) return;
    if (!PyUnicode_Check(name.get())) {
        if (sink)
            report_problemf(sink, node_offset(sink, node), "include-failed", nullptr,
                            "%s: the template name is %.100R, not a str: nothing is inserted",
                            what, name.get());
        return;
    }
    // Once the nesting limit was met anywhere in this render, every further
    // include fails at once: a template that includes itself twice would
    // otherwise start two renders at every level (2^64 of them).
    if (st->nesting_exhausted) {
        if (sink)
            report_problemf(sink, node_offset(sink, node), "include-failed", nullptr,
                            "%s of %R: templates nest too deep here (one that includes itself?)",
                            what, name.get());
        return;
    }
    if (Py_EnterRecursiveCall(" while rendering an included template")) {
        st->nesting_exhausted = true;
        if (sink) report_pending(sink, node_offset(sink, node), "include-failed", what);
        swallow_error(st);
        return;
    }
    PyRef result = PyRef::steal(call_through_link(sb, name.get(), a));
    Py_LeaveRecursiveCall();
    if (!result) {
        if (sink && !st->abort_exc) {
            PyObject* exc = PyErr_GetRaisedException();
            if (exc && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
                report_problem(sink, node_offset(sink, node), "include-failed",
                               PyUnicode_FromFormat("%s of %R failed: %s: %S", what, name.get(),
                                                    Py_TYPE(exc)->tp_name, exc),
                               exc);
            PyErr_SetRaisedException(exc);
        }
        swallow_error(st);
        return;
    }
    if (st->abort_exc) return;
    if (PyUnicode_Check(result.get()))
        append_str(sb, result.get());
    else if (sink)
        report_problemf(sink, node_offset(sink, node), "include-failed", nullptr,
                        "%s of %R gave %.100s, not a str: nothing is inserted", what, name.get(),
                        Py_TYPE(result.get())->tp_name);
}

// Renders a body into a builder of its own (for filter and transform
// blocks): on the byte road (`bytes`), or else on the road of `sb`, the
// builder it is for. With an output budget, the body may hold what `sb` has
// left (`tmp_limit` is the body's budget record).
bool render_to_temporary(StringBuilder* tmp, bool bytes, OutputLimit* tmp_limit,
                         StringBuilder* sb, ASTNode* body, const RenderArgs& a, int autoescape) {
    if (bytes) {
        sb_init(tmp);
        if (!tmp->buffer) return false;
    } else if (!sb_init_like(tmp, sb)) {
        PyErr_Clear();  // out of memory: the block renders nothing
        return false;
    }
    if (RenderLimits* limits = a.state->limits) limits_attach(limits, tmp, tmp_limit, sb);
    render_list(tmp, body, a, autoescape);
    return true;
}

void render_filter_block(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // The body's text is a str for the filter: on the str road it is built as one.
    StringBuilder tmp;
    OutputLimit tmp_limit;
    if (!render_to_temporary(&tmp, false, &tmp_limit, sb, node->child, a, autoescape)) return;
    if (!node->name) {
        // No filter named: the body passes through unchanged.
        sb_append_builder(sb, &tmp);
        return;
    }
    PyRef text = PyRef::steal(sb_finish(&tmp));  // null (error pending) for invalid UTF-8
    if (a.state->abort_exc) return;
    ProblemSink* sink = a.state->problems;
    if (!text && sink)
        report_pending(sink, node_offset(sink, node), "conversion-failed", "the filter block's text");
    bool had_text = static_cast<bool>(text);
    PyRef result = PyRef::steal(apply_filter(node->builtin_id, node->name, node->name_key,
                                             text.get(), nullptr, 0, a));
    text.reset();
    take_handed_off(a.state);
    if (!result) {
        if (sink && had_text && !a.state->abort_exc) {
            char what[96];
            PyOS_snprintf(what, sizeof what, "filter '%.60s'", node->name);
            report_pending(sink, node_offset(sink, node), "filter-failed", what);
        }
        swallow_error(a.state);
        return;
    }
    if (PyUnicode_Check(result.get()))
        append_str(sb, result.get());
    else if (sink)
        report_problemf(sink, node_offset(sink, node), "filter-failed", nullptr,
                        "filter '%.60s' gave %.100s, not a str: the block inserts nothing",
                        node->name, Py_TYPE(result.get())->tp_name);
}

void render_transform(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    // The transforms work on UTF-8 bytes: the body is rendered as bytes, and
    // on the str road the transformed bytes are appended as text.
    StringBuilder tmp;
    OutputLimit tmp_limit;
    if (!render_to_temporary(&tmp, true, &tmp_limit, sb, node->child, a, autoescape)) return;
    if (a.state->abort_exc) {
        // The render is stopping (an interrupt met in the body) and its text
        // is dropped: transforming what the body got to would only delay the
        // stop, by as long as the body ran.
        sb_free(&tmp);
        return;
    }
    StringBuilder bytes;
    StringBuilder* out = sb;
    if (sb->str) {
        sb_init(&bytes);
        out = &bytes;
    }
    bool was_ascii = out->ascii;
    switch (node->type) {
        case NODE_MARKDOWN: apply_markdown(tmp.buffer, tmp.length, out); break;
        case NODE_LINKIFY: apply_linkify(tmp.buffer, tmp.length, out); break;
        case NODE_EMOJI: apply_emoji(tmp.buffer, tmp.length, out); break;
        default: break;
    }
    // Markdown and linkify add only ASCII markup to the bytes they copy, so
    // an ASCII body gives ASCII text; emoji add emoji.
    if (tmp.ascii && node->type != NODE_EMOJI) out->ascii = was_ascii;
    if (out->limit) sb_within_budget(out);  // the transforms may write in place
    sb_free(&tmp);
    if (out == &bytes) {
        sb_append_utf8(sb, bytes.buffer, bytes.length, bytes.ascii);
        sb_free(&bytes);
    }
}

// The value of a variable, or of an entry of a dictionary held by a
// variable, borrowed: the common output tags and conditions, read without the
// evaluator (the same lookups as its own). `*found` is false for any other
// expression, which the caller evaluates in full; null with `*found` set is
// None (a missing value). `*holder` keeps the inner dictionary alive: a
// lookup may run Python code (a key's __eq__) that drops it from the context,
// and the value found is borrowed from it.
// Whether the render reports missing values (then the fast paths leave
// them to the evaluator, which reports them).
inline bool reports_undefined(const RenderArgs& a) {
    return a.state->problems && a.state->problems->report_undefined;
}

PyObject* peek_variable(Expression* e, const RenderArgs& a, bool* found, PyRef* holder) {
    *found = false;
    // Off, every output tag and condition (the comparisons with a literal
    // included) is evaluated in full.
    if (!kFastPaths || !e || !PyDict_Check(a.context)) return nullptr;
    Expression* var = e->type == EXPR_GETATTR ? e->data.getattr.target : e;
    if (!var || var->type != EXPR_VARIABLE || !var->key) return nullptr;
    if (e != var && !e->key) return nullptr;
    PyObject* v = find_entry(a.context, var->key, a.state);
    if (!v && (e != var || reports_undefined(a))) return nullptr;  // the evaluator decides
    // What the sandbox refuses is refused (and reported) by the evaluator.
    bool sandbox = sandboxed(a.state);
    if (v && sandbox && sandbox_forbidden(a.state->limits, v)) return nullptr;
    if (e == var) {
        *found = true;
        return v;
    }
    // An attribute of anything but a dictionary: the evaluator decides.
    if (!PyDict_Check(v)) return nullptr;
    *holder = PyRef::borrow(v);
    v = find_entry(v, e->key, a.state);
    if (!v && reports_undefined(a)) return nullptr;
    if (v && sandbox && sandbox_forbidden(v)) return nullptr;
    *found = true;
    return v;
}

// A value that gave no text: str() raised, or its text has no UTF-8 form.
// (The output helpers swallow that error themselves, without the render's
// state, so the exception is not at hand here.)
[[gnu::cold, gnu::noinline]] void report_no_text(const ASTNode* node, RenderState* st) {
    if (ProblemSink* sink = st->problems; sink && !st->abort_exc)
        report_problemf(sink, node_offset(sink, node), "conversion-failed", nullptr,
                        "the value has no text: its str() failed or gave text without a UTF-8 "
                        "form, so nothing is output");
}

void render_output(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    bool found = false;
    PyRef holder;
    PyObject* peeked = peek_variable(node->expr, a, &found, &holder);
    PyRef value;
    if (found) {
        if (!peeked) return;
        // Exact str, int, float and bool become text without running any
        // Python code, so the borrowed reference stays valid throughout.
        if (is_exact_scalar(peeked)) {
            if (!append_output(sb, peeked, autoescape)) [[unlikely]]
                report_no_text(node, a.state);
            return;
        }
        value = PyRef::borrow(peeked);
    } else {
        value = PyRef::steal(evaluate_expression(node->expr, a));
        if (!value) {
            swallow_error(a.state);
            return;
        }
    }
    bool ok = append_output(sb, value.get(), autoescape);
    take_handed_off(a.state);
    if (!ok) [[unlikely]] report_no_text(node, a.state);
}

}  // namespace

void context_store(const RenderArgs& a, PyObject* key, const char* name, PyObject* value) {
    int r = key ? PyDict_SetItem(a.context, key, value)
                : PyDict_SetItemString(a.context, name, value);
    if (r < 0) swallow_error(a.state);
}

void context_remove(const RenderArgs& a, PyObject* key, const char* name) {
    int r = key ? PyDict_Pop(a.context, key, nullptr) : PyDict_PopString(a.context, name, nullptr);
    if (r < 0) swallow_error(a.state);
}

void render_list(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    for (; node; node = node->next) render_node(sb, node, a, autoescape);
}

namespace {

// Every statement node; kept out of line so that the frequent text and
// output nodes take the short path through render_node.
[[gnu::noinline]] void render_statement(StringBuilder* sb, ASTNode* node,
                                        const RenderArgs& a, int autoescape) {
    switch (node->type) {
        case NODE_IF:
            render_if(sb, node, a, autoescape);
            break;
        case NODE_FOR:
            render_for(sb, node, a, autoescape);
            break;
        case NODE_WHILE:
            render_while(sb, node, a, autoescape);
            break;
        case NODE_BLOCK:
        case NODE_CALL:
            render_list(sb, node->child, a, autoescape);
            break;
        case NODE_EXTENDS:
        case NODE_INCLUDE:
            render_include(sb, node, a);
            break;
        case NODE_SET: {
            PyRef value = PyRef::steal(evaluate_expression(node->expr, a));
            if (!value)
                swallow_error(a.state);
            else if (PyDict_Check(a.context) && node->name)
                context_store(a, node->name_key, node->name, value.get());
            break;
        }
        case NODE_WITH:
            render_with(sb, node, a, autoescape);
            break;
        case NODE_FILTER_BLOCK:
            render_filter_block(sb, node, a, autoescape);
            break;
        case NODE_AUTOESCAPE:
            render_list(sb, node->child, a, condition_truth(node->expr, node, a));
            break;
        case NODE_DO: {
            PyRef value = PyRef::steal(evaluate_expression(node->expr, a));
            if (!value) swallow_error(a.state);
            break;
        }
        case NODE_BREAK:
            a.state->loop_break = 1;
            break;
        case NODE_CONTINUE:
            a.state->loop_continue = 1;
            break;
        case NODE_MARKDOWN:
        case NODE_LINKIFY:
        case NODE_EMOJI:
            render_transform(sb, node, a, autoescape);
            break;
        default:
            break;  // NODE_ROOT, NODE_RAW, NODE_IMPORT, NODE_MACRO: nothing
    }
}

}  // namespace

void render_node(StringBuilder* sb, ASTNode* node, const RenderArgs& a, int autoescape) {
    RenderState* st = a.state;
    if (render_stopped(st)) return;
    if (stack_exhausted(st->stack_limit)) [[unlikely]] {
        stop_for_stack(st);
        return;
    }
    if (node->type == NODE_TEXT) {
        append_text_node(sb, node);
    } else if (node->type == NODE_VARIABLE) {
        render_output(sb, node, a, autoescape);
    } else {
        render_statement(sb, node, a, autoescape);
    }
}

void render_node(StringBuilder* sb, ASTNode* node, PyObject* context, PyObject* filters,
                 PyObject* tests, PyObject* env, int autoescape) {
    if (!engine_objects_ready()) return;  // the error stays pending for the caller
    RenderState state = fresh_render_state();
    render_node(sb, node, RenderArgs{context, filters, tests, env, &state}, autoescape);
    // A void step has no other way to report an interrupt than to leave it
    // pending for its caller.
    PyObject* none = finish_outside_render(state, Py_NewRef(Py_None));
    Py_XDECREF(none);
}

namespace {

// The last class of environment found without `_report_problem`, and its
// version tag (a class gets a new one when it changes): a render whose
// environment reports nothing pays a compare, not an attribute lookup. The
// class is held by a strong reference.
PyTypeObject* silent_class = nullptr;
unsigned int silent_class_tag = 0;

// Whether the class of an environment has `_report_problem`.
[[gnu::noinline]] bool class_may_report_slow(PyTypeObject* type) {
    if (_PyType_Lookup(type, name_of(NAME_REPORT_PROBLEM))) return true;  // borrowed, not kept
    if (type->tp_version_tag != 0) {
        Py_INCREF(type);
        Py_XSETREF(silent_class, type);
        silent_class_tag = type->tp_version_tag;
    }
    return false;
}

inline bool class_may_report(PyTypeObject* type) {
    if (type == silent_class && type->tp_version_tag == silent_class_tag) return false;
    return class_may_report_slow(type);
}

// Whether an environment that the walk of its dictionary could not read
// may have `_report_problem`: its class has it, or it looks attributes up
// its own way, or its instance dictionary holds it.
[[gnu::noinline]] bool env_may_report_slow(PyObject* env) {
    PyTypeObject* type = Py_TYPE(env);
    if (type->tp_getattro != PyObject_GenericGetAttr || class_may_report(type)) return true;
    // The generic lookup, on a class without the name: the attribute is the
    // instance dictionary's entry, if any.
    PyObject** slot = _PyObject_GetDictPtr(env);
    if (!slot || !*slot) {
        bool unsure = PyErr_Occurred() != nullptr;
        PyErr_Clear();
        return unsure;  // asked for, then, if the dictionary could not be made
    }
    int has = PyDict_Contains(*slot, name_of(NAME_REPORT_PROBLEM));
    if (has < 0) PyErr_Clear();
    return has != 0;
}

inline bool env_may_report(PyObject* env, const EnvAttributes& attrs) {
    if (attrs.plain) return attrs.values[ENV_REPORT_PROBLEM] != nullptr;
    return env_may_report_slow(env);
}

// Reads the environment's `_report_problem` (kept when callable) and, with
// it, `report_undefined`. Attributes that cannot be read count as absent.
void find_reporter(PyObject* env, const EnvAttributes& attrs, ProblemSink* sink, RenderState* st) {
    PyObject* callback = nullptr;
    int found = env_attribute(env, attrs, ENV_REPORT_PROBLEM, &callback);
    if (found <= 0) {
        if (found < 0) swallow_error(st);
        return;
    }
    if (!PyCallable_Check(callback)) {
        Py_DECREF(callback);
        return;
    }
    sink->callback = callback;
    PyObject* flag = nullptr;
    if (env_attribute(env, attrs, ENV_REPORT_UNDEFINED, &flag) > 0) {
        int on = PyObject_IsTrue(flag);
        sink->report_undefined = on > 0;
        Py_DECREF(flag);
    }
    if (PyErr_Occurred()) swallow_error(st);
}

// The top-level nodes of a render. A limit met where no tag inside placed it
// is placed at the top-level tag that was rendering.
inline void render_top(StringBuilder* sb, ASTNode* root, const RenderArgs& a, int autoescape) {
    ASTNode* n = root;
    for (; n; n = n->next) {
        render_node(sb, n, a, autoescape);
        if (a.state->abort_exc) break;
    }
    if (n && a.state->limits) limits_locate(a.state, n);
}

// The top-level nodes of a render whose environment may want its problems.
[[gnu::noinline]] void render_top_reporting(StringBuilder* sb, ASTNode* root, const RenderArgs& a,
                                            int autoescape, const char* source,
                                            const EnvAttributes& attrs) {
    RenderState* st = a.state;
    // The length of the source when first needed.
    ProblemSink sink{nullptr, source, 0, false, st, nullptr};
    find_reporter(a.env, attrs, &sink, st);
    if (sink.callback) st->problems = &sink;
    render_top(sb, root, a, autoescape);
    st->problems = nullptr;
    Py_XDECREF(sink.callback);
    Py_XDECREF(sink.swallowed);
}

}  // namespace

PyObject* render_ast(ASTNode* root, PyObject* context, PyObject* filters, PyObject* tests,
                     PyObject* env, const char* source) {
    if (!engine_objects_ready()) return nullptr;
    if (!ensure_stack_headroom()) return nullptr;
    RenderState state = fresh_render_state();
    // A render started by an include of another render on this greenlet (or
    // thread, or task) belongs to that render.
    PyRef link;
    if (open_links && !join_enclosing_render(&state, &link)) return nullptr;
    // The sandbox and budgets: the environment's, and what is left of those
    // of the render this one is nested in. A render nested in one whose time
    // is up fails here, and stops that render too.
    EnvAttributes env_attrs;
    if (env && !read_env_attributes(env, &env_attrs)) return nullptr;
    RenderLimits limits;
    const InheritedLimits* inherited = link ? inherited_limits(link.get()) : nullptr;
    int limited = inherited || (env && !env_has_no_settings(env_attrs))
                      ? limits_begin(&limits, &state, env, env_attrs, inherited, source)
                      : 0;
    if (limited < 0) {
        if (link) pass_limit_error_to_link(link.get());
        return nullptr;
    }
    StringBuilder sb;
    if (!sb_init_str(&sb, tree_output_hint(root))) return nullptr;
    if (limited) {
        state.limits = &limits;
        limits_attach(&limits, &sb, &limits.output, nullptr);
    }
    RenderArgs a{context, filters, tests, env, &state};

    int autoescape = 0;
    if (env) {
        PyObject* flag = nullptr;
        int found = env_attribute(env, env_attrs, ENV_AUTOESCAPE, &flag);
        if (found > 0) {
            autoescape = PyObject_IsTrue(flag) != 0;  // a failing truth test counts as on
            Py_DECREF(flag);
        } else if (found < 0) {
            // The attribute is there but reading it failed: escape, so that a
            // broken environment never lets markup through. A missing
            // attribute means off.
            autoescape = 1;
        }
        if (PyErr_Occurred()) swallow_error(&state);
    }
    // The environment's reporter of problems, if it has one.
    if (env && env_may_report(env, env_attrs)) [[unlikely]]
        render_top_reporting(&sb, root, a, autoescape, source, env_attrs);
    else
        render_top(&sb, root, a, autoescape);
    // Text that a write in place took past the budget.
    if (sb.limit && !state.abort_exc) sb_within_budget(&sb);

    if (link) hand_back_to_link(link.get(), &state, limited ? &limits : nullptr);
    if (PyObject* interrupt = state.abort_exc) {
        sb_free(&sb);
        PyErr_SetRaisedException(interrupt);
        return nullptr;
    }
    return sb_finish(&sb);
}

}  // namespace velmo
