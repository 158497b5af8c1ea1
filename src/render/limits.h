// Rendering templates that were not written by the application: the sandbox
// and the budgets of a render.
//
// Both are asked for through the render's environment, read once when the
// render starts: `sandboxed` (a truth value), `max_output` (characters),
// `max_iterations` (loop iterations, all loops of the render together) and
// `max_seconds` (wall-clock time). An environment without them renders with
// neither, and a render without them pays for nothing but a null pointer
// test here and there.
//
// The sandbox: an attribute whose name starts with "_" is not looked up on
// anything but a dictionary (whose entries stay reachable by key), and no
// value that a lookup, a filter or an operator gives is handed to the
// template when it is a module, a frame, a code object, a traceback, a
// function's globals mapping or the builtins: it becomes None. Each refusal
// is reported as the problem `unsafe-attribute` (through the render's
// reporter, src/problems.h) and counts as a failure.
// Integers beyond kSandboxMaxIntBits are refused like a budget.
//
// A budget that runs out stops the render with RenderLimitError, which the
// failure rule never swallows: the render call raises it, with the limit
// and the template position where it was met, and returns no output.
//
// A render nested in another through the environment (an include or
// extends) counts against the budgets of the render around it: each of its
// limits is the tighter of its own environment's and what is left of the
// enclosing render's, and a render nested in a sandboxed one is sandboxed.
// What it inherits travels in the include's link (InheritedLimits), never
// as a pointer into the other render, so renders interleaved on one thread
// (greenlets, tasks) never share a budget.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "render/render_state.h"
#include "velmo.h"

namespace velmo {

// Integers of more bits than this are refused in a sandboxed render (a
// product grown in a loop would otherwise take time and memory without
// bound).
constexpr size_t kSandboxMaxIntBits = 65536;

// How many loop iterations may run between two looks at the clock in a
// render that has a time budget.
constexpr unsigned long kDeadlineCheckInterval = 256;

enum LimitKind {
    LIMIT_OUTPUT = 0,
    LIMIT_ITERATIONS,
    LIMIT_SECONDS,
    LIMIT_INT_BITS,
};

// What a render nested through the environment inherits from the render
// whose include calls the environment, and hands back to it.
struct InheritedLimits {
    bool sandboxed;
    // What the including builder has left (SIZE_MAX: no budget), and the
    // setting it comes from (for the message).
    size_t output_room;
    size_t output_setting;
    // The iterations left (ULONG_MAX: no budget); each nested render takes
    // off what it ran when it ends.
    unsigned long iterations_left;
    unsigned long iterations_setting;
    PyTime_t deadline;  // 0: none
    double seconds_setting;
};

// The limits of one render, made by render_ast on its own stack.
struct RenderLimits {
    RenderState* state;  // the render's
    bool sandboxed;
    // The budgets in effect (SIZE_MAX, ULONG_MAX or 0: none), each the
    // tighter of the render's own and the enclosing render's; `*_setting`
    // is the value the limit was configured with (for the message).
    size_t max_output;
    size_t output_setting;
    unsigned long max_iterations;
    unsigned long iterations_setting;
    PyTime_t deadline;
    double seconds_setting;
    // Loop iterations of this render so far (with those of the renders
    // nested in it once they end), the count at which limits_loop_check is
    // next due, and the count of the next look at the clock.
    unsigned long iterations;
    unsigned long next_check;
    unsigned long next_clock_check;
    const char* source;      // the template's source, for positions (may be null)
    // The dictionary the innermost running loop of the render made for its
    // "loop" entry (compared only; the loop holds it), or null. The sandbox
    // lets it through without a look: the loop filled it with its counts and
    // flags, so it is no namespace, and whatever else is ever read from it is
    // looked at like any value.
    PyObject* loop_dict;
    OutputLimit output;      // the budget of the render's own builder
};

// The exception type (a RuntimeError), made once.
PyObject* render_limit_error_type();
// True for a RenderLimitError (once the type exists).
bool is_render_limit_error(PyObject* exc);

// The attributes a render reads of its environment: `autoescape`, the
// four settings, and the reporter of problems with its `report_undefined`.
enum EnvKey { ENV_AUTOESCAPE = 0, ENV_SANDBOXED, ENV_MAX_OUTPUT, ENV_MAX_ITERATIONS, ENV_MAX_SECONDS,
              ENV_REPORT_PROBLEM, ENV_REPORT_UNDEFINED, ENV_KEY_COUNT };

// Those attributes read in one walk of the environment's instance
// dictionary, where that gives exactly what asking for each would: the
// environment looks attributes up the generic way (no __getattr__ or
// __getattribute__ of its own), its type and bases define none of the
// names, and the dictionary is small, with exact str keys only (other keys
// could compare equal to a name). `plain` false: each is asked for.
struct EnvAttributes {
    bool plain = false;
    PyObject* values[ENV_KEY_COUNT] = {};  // new references, null when absent

    EnvAttributes() = default;
    EnvAttributes(const EnvAttributes&) = delete;
    EnvAttributes& operator=(const EnvAttributes&) = delete;
    ~EnvAttributes() {
        for (PyObject* v : values) Py_XDECREF(v);
    }
};
// Runs no Python code. False with an error set only when the names could
// not be made.
bool read_env_attributes(PyObject* env, EnvAttributes* out);
// True when the walk found none of the four settings.
inline bool env_has_no_settings(const EnvAttributes& attrs) {
    return attrs.plain && !attrs.values[ENV_SANDBOXED] && !attrs.values[ENV_MAX_OUTPUT] &&
           !attrs.values[ENV_MAX_ITERATIONS] && !attrs.values[ENV_MAX_SECONDS];
}
// One attribute, as PyObject_GetOptionalAttr gives it.
int env_attribute(PyObject* env, const EnvAttributes& attrs, EnvKey key, PyObject** out);

// Reads the environment's settings for a render that starts now, nested
// in a render whose limits are `outer` (null for none). Returns 1 when the
// render runs with limits (`rec` filled in), 0 when it has none, -1 with an
// error set when a setting is not valid or an inherited budget is already
// spent (a RenderLimitError then).
int limits_begin(RenderLimits* rec, RenderState* st, PyObject* env, const EnvAttributes& attrs,
                 const InheritedLimits* outer, const char* source);
// What a render nested in the include whose output goes to `sb` inherits.
void limits_pass_on(const RenderLimits* rec, StringBuilder* sb, InheritedLimits* out);
// At the end of a nested render: the iterations it ran are taken off what
// the renders of the same include may still run.
void limits_hand_back(const RenderLimits* rec, InheritedLimits* link);
// When the include's call returns: the iterations its renders ran count as
// this render's (`given` is what limits_pass_on gave them).
void limits_take_back(RenderLimits* rec, const InheritedLimits* link, unsigned long given);

// The characters a builder may still take (SIZE_MAX without a budget).
size_t limits_room(StringBuilder* sb);
// The OutputLimit's `exceeded`: stops the render with the output limit.
void limits_exceeded_output(OutputLimit* limit);

// Gives a builder of the render the budget of `rec`, less what `around`
// holds (the builder a temporary body belongs to; null for the render's
// own). `limit` must outlive the builder's use.
inline void limits_attach(RenderLimits* rec, StringBuilder* sb, OutputLimit* limit,
                          StringBuilder* around) {
    if (rec->max_output == SIZE_MAX) return;
    limit->max_chars = around ? limits_room(around) : rec->max_output;
    limit->counted_bytes = 0;
    limit->counted_chars = 0;
    limit->exceeded = limits_exceeded_output;
    limit->owner = rec->state;
    sb->limit = limit;
    // A budget smaller than the fresh block: the builder takes its block to
    // be only as large as the budget (it is a heap block; nothing reads its
    // size but the growth), so that the first append past the budget comes
    // to the check.
    if (sb->str) {
        // The same on the str road, whose str is cut to its length at the end.
        if (sb->chars == 0 && sb->room > limit->max_chars) sb->room = limit->max_chars;
    } else if (sb->length == 0 && sb->capacity > limit->max_chars + 1 && limit->max_chars < SIZE_MAX) {
        sb->capacity = limit->max_chars + 1;
    }
}

// Stops the render: a RenderLimitError for `kind` becomes its abort. Its
// position is that of the expression `at`, when given.
void limits_trip(RenderState* st, LimitKind kind, const Expression* at = nullptr);
// Puts the position of `node` into the render's RenderLimitError, if it
// has none yet: a limit met where no expression tells the place (the
// output growing, a loop's count) is placed at the first tag that notices
// the render stopping (one of a loop's body, the loop, or a top-level one).
void limits_locate(RenderState* st, const ASTNode* node);

// The loop check, when the count of iterations reached `next_check`:
// iterations and time. False when the render must stop.
bool limits_loop_check(RenderState* st);
// Counts one loop iteration of a render with limits; false when it must
// stop.
inline bool limits_count_iteration(RenderState* st) {
    RenderLimits* rec = st->limits;
    return ++rec->iterations < rec->next_check || limits_loop_check(st);
}

// Dictionaries the sandbox found not to be namespaces and watches for
// changes (limits.cpp): two places in each of kCleanSets sets, picked by the
// dictionary's address. Borrowed pointers, compared only here.
constexpr int kCleanSets = 32;
extern PyObject* sandbox_clean_dicts[kCleanSets][2];
inline size_t clean_set_of(const PyObject* dict) {
    // Heap blocks are 16-byte aligned: the bits above those, mixed.
    uint64_t p = reinterpret_cast<uintptr_t>(dict) >> 4;
    return static_cast<size_t>((p * 0x9E3779B97F4A7C15ull) >> 59);
}
static_assert(kCleanSets == 32, "clean_set_of gives five bits");

// The marks of a namespace, for a walk over a dictionary's keys that tells
// what is_namespace would: the builtins module's dictionary, and the key
// "__builtins__" of a function's globals. Made before a render with limits
// starts.
extern PyObject* sandbox_builtins_dict;
extern PyObject* sandbox_builtins_key;
inline bool sandbox_namespace_key(PyObject* exact_str) {
    return exact_str == sandbox_builtins_key ||
           (PyUnicode_GET_LENGTH(exact_str) == 12 && PyUnicode_IS_ASCII(exact_str) &&
            std::memcmp(PyUnicode_1BYTE_DATA(exact_str), "__builtins__", 12) == 0);
}

// The sandbox's refusal of values: true for the kinds no template is given.
bool sandbox_forbidden_slow(PyObject* v);
inline bool sandbox_forbidden(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyDict_Type) {
        PyObject* const* set = sandbox_clean_dicts[clean_set_of(v)];
        if (set[0] == v || set[1] == v) return false;
        return sandbox_forbidden_slow(v);
    }
    // Strs, ints (bools), lists, tuples and bytes, subclasses included: no
    // type is both one of those and a module, a frame, a code object, a
    // traceback or a dictionary (their layouts conflict).
    if (PyType_HasFeature(t, Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS |
                                 Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS |
                                 Py_TPFLAGS_UNICODE_SUBCLASS) ||
        t == &PyFloat_Type || v == Py_None)
        return false;
    return sandbox_forbidden_slow(v);
}
// The same for a value of the render whose limits are `rec`, whose own loop
// dictionary passes (see RenderLimits::loop_dict).
inline bool sandbox_forbidden(const RenderLimits* rec, PyObject* v) {
    if (Py_IS_TYPE(v, &PyDict_Type) && v == rec->loop_dict) return false;
    return sandbox_forbidden(v);
}
// An evaluation result (a new reference, or null) as the render may have it:
// a refused value is released and replaced by None (and reported); an
// integer too large for a sandboxed render stops it.
PyObject* limits_check_result(RenderState* st, const Expression* e, PyObject* result);
// An attribute name that the sandbox does not look up on `target` (reported).
bool sandbox_refuses_attribute(RenderState* st, const Expression* e, const char* name);
// False (the render stopped) when an operator's result would exceed the
// output budget: repetition and concatenation of sequences, and string
// formatting with a width or precision beyond it.
bool limits_admit_operator_slow(RenderState* st, const Expression* e, int op, PyObject* left,
                                PyObject* right);
inline bool limits_admit_operator(RenderState* st, const Expression* e, int op, PyObject* left,
                                  PyObject* right) {
    // Without an output budget, or between two numbers, nothing is refused.
    auto number = [](PyObject* o) { return PyLong_Check(o) || PyFloat_CheckExact(o); };
    if (st->limits->max_output == SIZE_MAX || (number(left) && number(right))) return true;
    return limits_admit_operator_slow(st, e, op, left, right);
}
// The same for `~`, whose operands are already strings.
bool limits_admit_concat(RenderState* st, const Expression* e, PyObject* left, PyObject* right);

// Reports a problem of the render at the expression `e` through the render's
// reporter (src/problems.h), when it has one; `message` is consumed. Must be
// called with no error pending; leaves none.
void report_render_problem(RenderState* st, const Expression* e, const char* code,
                           PyObject* message);

inline bool sandboxed(const RenderState* st) { return st->limits && st->limits->sandboxed; }

}  // namespace velmo
