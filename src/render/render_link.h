// The link between a render and the renders nested in it through the
// environment. An include or extends calls the environment's
// `_render_template`, which normally renders the named template through this
// module again: that nested render belongs to the one that called (it shares
// the break and continue flags, counts against the nesting limit, spends the
// same sandbox budgets, and its interrupt stops the enclosing render too).
// For the duration of the call the enclosing render publishes a link in a
// context variable, and a render that starts finds it there: it inherits its
// depth and budgets from the link, and hands back through it what it leaves
// set when it ends.
//
// A context variable, not a thread-local: each greenlet (each task) has its
// own context, so renders that interleave on one thread never see each
// other's links, and never share state. The link holds no pointer into
// either render: a context copied during the call and used after it (a task
// or thread the environment started) finds a closed link, never a dangling
// one.
#pragma once

#include "pyref.h"
#include "render/limits.h"
#include "render/render_state.h"
#include "velmo.h"

namespace velmo {

// Links open in the whole process (the interpreter lock guards it). While
// there is none, no render can be nested in another, and a render does not
// look the context variable up.
extern long open_links;

// Readies the link's type; made once, with the engine's other objects
// (make_engine_objects). False with the error set.
bool ready_render_link_type();

// The include's call of the environment: `_render_template(name, context,
// filters, tests)`, made with a link published for the renders it nests in
// this one, and what they handed back taken over into `a.state` afterwards.
// A new reference, or null with the error set.
PyObject* call_through_link(StringBuilder* sb, PyObject* name, const RenderArgs& a);

// At the start of a render while some link is open: the link of the include
// this render runs in, put in `*link` (left empty for a render that no other
// render contains), with the depth it inherits copied into `st`. False with
// the error set when the render cannot start: the context variable could not
// be read, or renders nest too deep (the enclosing render learns that too).
bool join_enclosing_render(RenderState* st, PyRef* link);

// The sandbox and budgets the enclosing render passes on through `link`, or
// null when it has none.
const InheritedLimits* inherited_limits(PyObject* link);

// A render that could not take up its budgets (the pending error): when it
// is the limit error of a budget used up (the enclosing render's time is up),
// it stops the enclosing render too. The error stays pending.
void pass_limit_error_to_link(PyObject* link);

// At the end of a nested render: its leftover flags act on the enclosing
// render, as if it had set them itself; what it spent of the budgets
// (`limits`, null when it had none) is spent there too; a met nesting limit
// and an interrupt (or whatever a signal handler raised) stop that render as
// well. A render stopped only because the stack ran out is a failed include
// there.
void hand_back_to_link(PyObject* link, const RenderState* st, const RenderLimits* limits);

}  // namespace velmo
