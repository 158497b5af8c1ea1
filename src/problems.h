// Problems: what the engine's leniency hid, with its place.
//
// The parser never fails on what a template says: unknown tags become text,
// unclosed blocks end at the end, skipped tokens go. When asked, it records
// each such recovery as a problem (a stable kebab-case code, the byte offset
// of the construct in the source and a message). The renderer never raises
// for what a render meets: a failing filter renders nothing, a missing
// include inserts nothing. When the render's environment has a callable
// `_report_problem`, each such swallowed failure is reported to it as it
// happens, and the render goes on exactly as it would have.
//
// Offsets are kept while recording; they become a 1-based line and a
// 1-based column counted in characters only when a problem is handed out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "velmo.h"

namespace velmo {

struct RenderState;  // render/render_state.h

// ------------------------------------------------------------- positions

struct SourcePosition {
    int line;
    int column;  // in characters (UTF-8 sequences), 1-based
};

// Turns offsets into positions, walking the source forward from the last
// position asked for (a list sorted by offset is converted in one pass).
// Offsets past the end of the source are taken as its end.
class PositionFinder {
public:
    PositionFinder(const char* source, size_t length) : source_(source), length_(length) {}
    SourcePosition at(size_t offset);

private:
    const char* source_;
    size_t length_;
    size_t offset_ = 0;
    int line_ = 1;
    int column_ = 1;
};

// ---------------------------------------------------- problems of a parse

struct ParseProblem {
    size_t offset;
    const char* code;  // a static string
    std::string message;
};

// What a parse records, and the little it remembers while it reads one tag.
// A parse is given one of these only when its problems are wanted: with
// none, no recording code runs at all.
struct ParseProblems {
    std::vector<ParseProblem> items;
    // The names of filters and tests that the caller provides besides the
    // builtin ones (not unknown, and candidates for "did you mean").
    std::vector<std::string> user_filters;
    std::vector<std::string> user_tests;

    // Scratch of the tag being read, reset by its closing skip.
    const char* failed_at = nullptr;  // where its expression failed
    TokenType failed_type = TOKEN_EOF;
    size_t failed_length = 0;
    const char* rest_from = nullptr;  // the ignored rest starts here, not at the skip
    const char* rest_hint = nullptr;  // why the rest is ignored
    bool rest_explained = false;      // another problem already explains the rest
    bool end_explained = false;       // ... or a missing closer (an open string)
    bool comment_open = false;        // a `{#` was reported; its `#}` is not stray
    bool tag_as_text = false;         // a tag was reported as text; its `%}` is not stray

    // Unknown tags that look like a keyword (`endfo`): when the block that
    // keyword would end stays unclosed, the typo's problem says so.
    struct TypoEnd {
        size_t index;  // of the unknown-tag problem in `items`
        const char* keyword;
        bool used;
    };
    std::vector<TypoEnd> typo_ends;

    // The problems sorted by offset (stable: a construct's own problems
    // keep the order they were found in).
    void sort();
};

// The builtin filter and test names (for "did you mean").
extern const char* const* const kBuiltinFilterNames;
extern const char* const* const kBuiltinTestNames;

// The candidate nearest to `name` by edit distance when it is close enough
// to be a likely typo, else null.
const char* nearest_name(const char* name, size_t length, const char* const* candidates,
                         const std::vector<std::string>* more = nullptr);

// A short quoted excerpt of source text for a message: 'text', cut after
// a few dozen characters, line feeds shown as \n.
std::string quote_source(const char* text, size_t length);

// ---------------------------------------------------- problems of a render

// The reporter of one render, set up by render_ast when the environment
// has a callable `_report_problem`, and kept in that render's state
// (RenderState::problems), where every failure site finds it. A nested
// render has a state, and so a reporter, of its own: it reports to its own
// environment, with its own template's positions.
struct ProblemSink {
    PyObject* callback;     // strong reference
    const char* source;     // the template's source, for positions (may be null)
    size_t source_length;   // 0 until a problem needs it
    bool report_undefined;  // the environment's `report_undefined`
    RenderState* state;     // the render it reports for
    PyObject* swallowed;    // the exception the failure rule cleared last (strong), or null
};

// Reports one problem of the running render: calls the environment's
// `_report_problem(line, column, code, message, exception_or_None)`. Must be
// called with no Python error pending; leaves none. `message` is a new
// reference (a str) and is consumed; `exc` is borrowed. When the callback
// raises, its exception ends the render: it becomes the render's abort
// exception (kept in the render's state) and the render call raises it.
void report_problem(ProblemSink* sink, size_t offset, const char* code, PyObject* message,
                    PyObject* exc);

// The same with the message formatted like PyUnicode_FromFormat.
void report_problemf(ProblemSink* sink, size_t offset, const char* code, PyObject* exc,
                     const char* format, ...);

// Reports the pending Python error as a problem of `code` at `offset`,
// described by `what` ("filter 'upper'") and the error itself, and leaves
// the error pending for the failure rule. Errors that the failure rule
// does not swallow (KeyboardInterrupt, ...) are not reported.
void report_pending(ProblemSink* sink, size_t offset, const char* code, const char* what);

// Reports the exception that swallow_error(state) cleared last (see
// ProblemSink::swallowed), or none when it kept none.
void report_swallowed(ProblemSink* sink, size_t offset, const char* code, const char* what);

// The offset of a node of the rendered tree (its tag) in the sink's source.
inline size_t node_offset(const ProblemSink* sink, const ASTNode* node) {
    if (!sink->source || node->start < sink->source) return 0;
    return static_cast<size_t>(node->start - sink->source);
}

}  // namespace velmo
