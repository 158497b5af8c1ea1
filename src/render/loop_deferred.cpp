// Deferred loop writes: a for loop whose body only reads, and reads only
// what runs no Python code, puts off its writes into the context (the loop
// variable and the loop entry) for as long as nothing could look at the
// context. The writes are made ("synced") before any Python code runs and at
// the end, so the context is never seen otherwise than the eager loop's order
// of writes leaves it. This is a fast path: render_for (loops.cpp) hands over
// to render_deferred_items at one place, and without this file (or with
// VELMO_FAST_PATHS off) every loop writes as it goes, with the same output.
//
// Which loops may defer is decided at parse time (loop_can_defer): the body
// may hold text, output tags and if chains whose expressions are variables,
// their attributes, and the case and trim filters over them; the loop needs
// a named variable other than "loop". While rendering, only what runs no
// Python code is read in place: exact-str keys looked up in dictionaries
// whose keys are all exact str, the loop entry's four values computed from
// the position, and the case filters on exact str. Anything else syncs and
// is rendered the usual way, with everything after it.
#include <cstring>

#include "engine_objects.h"
#include "fast_paths.h"
#include "library/dispatch.h"
#include "pyref.h"
#include "render/limits.h"
#include "render/loop.h"
#include "render/render_state.h"
#include "render/walk.h"

namespace velmo {

namespace {

// The dictionaries keys_are_exact_str walks have at most this many entries.
constexpr Py_ssize_t kMaxWalkedDictSize = 64;

// True when no lookup in `d` can run Python code: every key is an exact str,
// so keys compare without calling any __eq__. Small dictionaries only (the
// check walks them). With `sandbox`, also false for a mapping the sandbox
// refuses (a namespace: told by the same walk), which the evaluator then
// refuses and reports.
template <bool kSandbox>
bool keys_are_exact_str(PyObject* d) {
    if (PyDict_GET_SIZE(d) > kMaxWalkedDictSize) return false;
    if (kSandbox && d == sandbox_builtins_dict) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || (kSandbox && sandbox_namespace_key(key))) return false;
    return true;
}

inline bool keys_are_exact_str(PyObject* d, bool sandbox) {
    return sandbox ? keys_are_exact_str<true>(d) : keys_are_exact_str<false>(d);
}

// The case and trimming filters: on an exact str they run no Python code.
bool filter_can_defer(int id) {
    return id == FILTER_UPPER || id == FILTER_LOWER || id == FILTER_TITLE || id == FILTER_TRIM ||
           id == FILTER_CAPITALIZE;
}

// An expression a deferred loop may read before it has made its writes:
// a variable, its attribute, and a few case filters over them (the deferred
// reader goes through filters by recursion, so a longer run of filters is
// evaluated the usual way).
bool expr_can_defer(const Expression* e) {
    constexpr int kMaxDeferredFilters = 8;
    for (int filters = 0; e && e->key; e = e->data.filter.target) {
        switch (e->type) {
            case EXPR_VARIABLE:
                return true;
            case EXPR_GETATTR:
                return e->data.getattr.target && e->data.getattr.target->type == EXPR_VARIABLE &&
                       e->data.getattr.target->key;
            case EXPR_FILTER:
                if (e->data.filter.args || !filter_can_defer(e->builtin_id) ||
                    ++filters > kMaxDeferredFilters)
                    return false;
                break;
            default:
                return false;
        }
    }
    return false;
}

// A list of text, output tags and if chains over such expressions. An elif
// chain (each elif the lone node of the alternate list before it) is walked
// as a loop: its length costs no stack.
bool list_can_defer(const ASTNode* n) {
    for (; n; n = n->next) {
        switch (n->type) {
            case NODE_TEXT:
                break;
            case NODE_VARIABLE:
                if (!expr_can_defer(n->expr)) return false;
                break;
            case NODE_IF:
                for (const ASTNode* arm = n;;) {
                    if (!expr_can_defer(arm->expr) || !list_can_defer(arm->child)) return false;
                    const ASTNode* alt = arm->alternate;
                    if (alt && alt->type == NODE_IF && !alt->next) {
                        arm = alt;
                        continue;
                    }
                    if (!list_can_defer(alt)) return false;
                    break;
                }
                break;
            default:
                return false;
        }
    }
    return true;
}

// One item of a loop rendered with its writes put off.
struct DeferredItem {
    LoopRun& run;
    PyObject* item;
    Py_ssize_t position;
    bool synced;
    int item_keys_exact;  // keys_are_exact_str(item), once known (-1 before)

    // Makes the writes the loop put off: its variable and its loop entry.
    void sync() {
        if (synced) return;
        synced = true;
        run.write_item(item, position);
    }
};

bool deferred_value_of(Expression* e, DeferredItem& d, PyRef* out);

// The value of `e` without running Python code: true with a new reference in
// `*out` (empty for None or a missing value), false when that cannot be done.
// A variable, the commonest case, is read here, in line.
inline bool deferred_value(Expression* e, DeferredItem& d, PyRef* out) {
    if (e->type != EXPR_VARIABLE) return deferred_value_of(e, d, out);
    if (e->key == d.run.node->name_key) {
        *out = PyRef::borrow(d.item);
        return true;
    }
    if (e->key == name_of(NAME_LOOP)) return false;  // the loop dictionary itself
    *out = PyRef::borrow(find_entry(d.run.a.context, e->key, d.run.a.state));
    return true;
}

// The other expressions deferred_value reads.
bool deferred_value_of(Expression* e, DeferredItem& d, PyRef* out) {
    const RenderArgs& a = d.run.a;
    PyObject* loop_key = name_of(NAME_LOOP);
    switch (e->type) {
        case EXPR_GETATTR: {
            Expression* target = e->data.getattr.target;
            if (target->key == loop_key && target->key != d.run.node->name_key) {
                // The loop entry's values, as its dictionary would give them.
                bool number = e->key == name_of(NAME_INDEX) || e->key == name_of(NAME_INDEX0);
                if (e->key == name_of(NAME_INDEX))
                    *out = PyRef::steal(PyLong_FromSsize_t(d.position + 1));
                else if (e->key == name_of(NAME_INDEX0))
                    *out = PyRef::steal(PyLong_FromSsize_t(d.position));
                else if (e->key == name_of(NAME_FIRST))
                    *out = PyRef::borrow(d.position == 0 ? Py_True : Py_False);
                else if (e->key == name_of(NAME_LAST))
                    *out = PyRef::borrow(d.position == d.run.length - 1 ? Py_True : Py_False);
                else
                    *out = PyRef();  // no other entry
                if (number && !*out) {
                    swallow_error(a.state);
                    return false;
                }
                return true;
            }
            PyRef holder;
            if (!deferred_value(target, d, &holder)) return false;
            PyObject* t = holder.get();
            // Every value read here other than a mapping is printed or
            // tested only when it is a plain str, number or bool.
            if (!t || !PyDict_CheckExact(t)) return false;
            bool sandbox = sandboxed(a.state);
            if (t == d.item) {
                // The item's keys cannot change while nothing runs: check
                // once. A mapping the sandbox refuses is refused (and
                // reported) the usual way.
                if (d.item_keys_exact < 0) d.item_keys_exact = keys_are_exact_str(t, sandbox);
                if (!d.item_keys_exact) return false;
            } else if (!keys_are_exact_str(t, sandbox)) {
                return false;
            }
            *out = PyRef::borrow(find_entry(t, e->key, a.state));
            return true;
        }
        case EXPR_FILTER: {
            if (!filter_can_defer(e->builtin_id)) return false;
            PyRef v;
            if (!deferred_value(e->data.filter.target, d, &v)) return false;
            if (!v || !PyUnicode_CheckExact(v.get())) return false;
            PyObject* r = apply_filter(e->builtin_id, e->data.filter.name, e->key, v.get(), nullptr,
                                       0, a);
            take_handed_off(a.state);
            if (!r) swallow_error(a.state);  // fails like None: nothing printed, false
            *out = PyRef::steal(r);
            return true;
        }
        default:
            return false;
    }
}

void render_deferred_list(StringBuilder* sb, ASTNode* n, DeferredItem& d, int autoescape);

// Renders `n` the usual way after making the loop's writes.
void render_synced(StringBuilder* sb, ASTNode* n, DeferredItem& d, int autoescape) {
    d.sync();
    render_node(sb, n, d.run.a, autoescape);
}

void render_deferred_if(StringBuilder* sb, ASTNode* node, DeferredItem& d, int autoescape) {
    for (;;) {
        PyRef cond;
        if (!deferred_value(node->expr, d, &cond) || (cond && !is_exact_scalar(cond.get()))) {
            // This condition (an elif of a chain whose earlier conditions were
            // false, read without effects) is decided the usual way.
            render_synced(sb, node, d, autoescape);
            return;
        }
        if (is_truthy(cond.get(), d.run.a.state)) {
            render_deferred_list(sb, node->child, d, autoescape);
            return;
        }
        ASTNode* alt = node->alternate;
        if (!alt) return;
        if (alt->type == NODE_IF && !alt->next) {
            node = alt;
            continue;
        }
        render_deferred_list(sb, alt, d, autoescape);
        return;
    }
}

void render_deferred_list(StringBuilder* sb, ASTNode* n, DeferredItem& d, int autoescape) {
    for (; n; n = n->next) {
        if (d.synced) {
            render_node(sb, n, d.run.a, autoescape);
            continue;
        }
        switch (n->type) {
            case NODE_TEXT:
                append_text_node(sb, n);
                break;
            case NODE_VARIABLE: {
                if (n->expr->type == EXPR_VARIABLE && n->expr->key == d.run.node->name_key) {
                    // The loop variable: the item, which the loop holds.
                    if (is_exact_scalar(d.item))
                        append_output(sb, d.item, autoescape);
                    else
                        render_synced(sb, n, d, autoescape);
                    break;
                }
                PyRef v;
                if (!deferred_value(n->expr, d, &v) || (v && !is_exact_scalar(v.get()))) {
                    render_synced(sb, n, d, autoescape);
                    break;
                }
                if (v) append_output(sb, v.get(), autoescape);
                break;
            }
            case NODE_IF:
                render_deferred_if(sb, n, d, autoescape);
                break;
            default:
                render_synced(sb, n, d, autoescape);
                break;
        }
    }
}

}  // namespace

bool loop_can_defer(const ASTNode* loop) {
    if (!kFastPaths) return false;  // every loop writes as it goes
    if (!loop->name || !loop->name_key || std::strcmp(loop->name, "loop") == 0) return false;
    return list_can_defer(loop->child);
}

bool render_deferred_items(StringBuilder* sb, LoopRun& run, int autoescape) {
    const RenderArgs& a = run.a;
    RenderState* st = a.state;
    // Not while the render reports its problems: the deferred reads see no
    // failures to report.
    if (!PyDict_Check(a.context) || !run.items.is_sequence() || st->problems ||
        !keys_are_exact_str<false>(a.context))
        return false;
    PyRef pending;  // the item whose writes the context lacks
    bool handed_back = false;
    while (!handed_back && !st->abort_exc) {
        PyRef item = PyRef::steal(run.items.next(st));
        if (!item) break;
        DeferredItem d{run, item.get(), run.position, false, -1};
        render_deferred_list(sb, run.node->child, d, autoescape);
        if (d.synced) {
            // Python code ran: from here on the loop writes as it goes.
            handed_back = true;
            pending.reset();
        } else {
            pending = PyRef::borrow(item.get());
        }
        run.position++;
        run.completed = true;
        bool due = signal_check_due();
        bool limit_met = st->limits && !limits_count_iteration(st);
        if (due || limit_met) [[unlikely]] {
            if (pending) {
                run.write_item(pending.get(), run.position - 1);
                pending.reset();
            }
            if (limit_met || !check_signals(st)) break;
        }
    }
    if (handed_back && !st->abort_exc) return false;
    // The loop variable keeps the last item, as if written all along.
    if (pending) context_store(a, run.node->name_key, run.node->name, pending.get());
    return true;
}

}  // namespace velmo
