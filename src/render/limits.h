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
// is reported as the problem `unsafe-attribute` and counts as a failure.
// Integers beyond kSandboxMaxIntBits are refused like a budget.
//
// A budget that runs out stops the render with RenderLimitError, which the
// failure rule never swallows: the render call raises it, with the limit
// and the template position where it was met, and returns no output.
//
// Renders nested in a render (includes, and renders that a filter starts)
// count against the budgets of the render around them: each of their
// limits is the tighter of their own environment's and what is left of the
// enclosing render's, and a render nested in a sandboxed one is sandboxed.
#pragma once

#include <climits>
#include <cstddef>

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

// The limits of one render, made by render_ast on its own stack.
struct RenderLimits {
    RenderLimits* parent;  // the enclosing render's, or null
    bool sandboxed;
    // The budgets in effect (0 or the maximum: none), each the tighter of
    // the render's own and the enclosing render's; `*_setting` is the value
    // the limit was configured with (for the message), `*_inherited` that
    // it is the enclosing render's.
    size_t max_output;
    size_t output_setting;
    bool output_inherited;
    unsigned long tick_limit;  // the loop tick past which iterations run out
    unsigned long iterations_setting;
    bool iterations_inherited;
    PyTime_t deadline;
    double seconds_setting;
    bool seconds_inherited;
    unsigned long next_clock_tick;  // the loop tick of the next look at the clock
    // The output room of the builder whose include is calling the
    // environment (SIZE_MAX when no include is calling it).
    size_t nested_room;
    int tripped_kind;        // the LimitKind that stopped the render, or -1
    bool tripped_inherited;  // ... and it is an enclosing render's limit
    const char* source;      // the template's source, for positions (may be null)
    PyObject* env;           // borrowed: where refusals are reported
    const ASTNode* node;     // the node being rendered
    OutputLimit output;      // the budget of the render's own builder
};

// The exception type (a RuntimeError), made once.
PyObject* render_limit_error_type();
// True for a RenderLimitError (once the type exists).
bool is_render_limit_error(PyObject* exc);

// Reads the environment's settings for a render that starts now, inside
// the render that `parent` belongs to (null at the top). Returns 1 when the
// render runs with limits (`rec` filled in), 0 when it has none, -1 with an
// error set when a setting is not valid or an inherited budget is already
// spent. `ticks` is the thread's loop tick count.
int limits_begin(RenderLimits* rec, PyObject* env, RenderLimits* parent, const char* source,
                 unsigned long ticks);
// Ends the render of `rec`. True when what stopped it was a limit of the
// enclosing render, which must then stop too.
bool limits_end(RenderLimits* rec);

// Gives a builder of the render the budget of `rec`, less what `around`
// holds (the builder a temporary body belongs to; null for the render's
// own). `limit` must outlive the builder's use.
void limits_attach(RenderLimits* rec, StringBuilder* sb, OutputLimit* limit,
                   StringBuilder* around);
// The characters a builder may still take (SIZE_MAX without a budget).
size_t limits_room(StringBuilder* sb);

// Stops the render: a RenderLimitError for `kind` becomes its abort.
void limits_trip(RenderState* st, LimitKind kind);
// Puts the position of `node` into the render's RenderLimitError, if it
// has none yet (the innermost node that was rendering when it was raised).
void limits_locate(RenderState* st, const ASTNode* node);

// The loop check: iterations and time. False when the render must stop.
bool limits_loop_check(RenderState* st, unsigned long ticks);
// The loop tick at which limits_loop_check is next due.
unsigned long limits_next_tick(const RenderLimits* rec, unsigned long ticks);

// The sandbox's refusal of values: true for the kinds no template is given.
bool sandbox_forbidden(PyObject* v);
// An evaluation result (a new reference, or null) as the render may have it:
// a refused value is released and replaced by None (and reported); an
// integer too large for a sandboxed render stops it.
PyObject* limits_check_result(RenderState* st, const Expression* e, PyObject* result);
// An attribute name that the sandbox does not look up on `target` (reported).
bool sandbox_refuses_attribute(RenderState* st, const Expression* e, const char* name);
// False (the render stopped) when an operator's result would exceed the
// output budget: repetition and concatenation of sequences, and string
// formatting with a width or precision beyond it.
bool limits_admit_operator(RenderState* st, int op, PyObject* left, PyObject* right);
// The same for `~`, whose operands are already strings.
bool limits_admit_concat(RenderState* st, PyObject* left, PyObject* right);

// Reports a problem of the render (the diagnostics channel). Must be called
// with no error pending; leaves none.
void report_render_problem(RenderState* st, const Expression* e, const char* code,
                           PyObject* message);

inline bool sandboxed(const RenderState* st) { return st->limits && st->limits->sandboxed; }

}  // namespace velmo
