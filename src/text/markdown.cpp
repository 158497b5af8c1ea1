// The markdown transform: fenced code blocks, headings, bold and italic
// spans, in one forward pass with a single line-start flag. Everything else,
// line feeds included, is copied byte for byte; nothing is escaped, because
// the only text that needs escaping ({{ ... }} output) was escaped while the
// block's body was rendered.
//
// Unchanged bytes are not appended one at a time: `run` marks the start of
// the text not yet written, and it goes out in one append whenever a tag has
// to be written (or the input ends).
#include <cstring>

#include "velmo.h"

namespace velmo {

namespace {

constexpr char kFence[] = "```";
constexpr char kBold[] = "**";

constexpr size_t kMaxHeadingLevel = 6;

inline void append_lit(StringBuilder* out, const char* text) {
    sb_append(out, text, std::strlen(text));
}

// The first occurrence of `needle` in [from, end), or null.
inline const char* find(const char* from, const char* end, const char* needle, size_t n) {
    if (end - from < static_cast<ptrdiff_t>(n)) return nullptr;
    return static_cast<const char*>(memmem(from, end - from, needle, n));
}

inline const char* find_byte(const char* from, const char* end, char c) {
    if (from >= end) return nullptr;
    return static_cast<const char*>(std::memchr(from, c, end - from));
}

}  // namespace

void apply_markdown(const char* input, size_t length, StringBuilder* out) {
    if (!input) return;  // the body could not be rendered: nothing to add
    const char* p = input;
    const char* const end = input + length;
    const char* run = p;
    bool line_start = true;

    auto flush = [&](const char* upto) {
        sb_append(out, run, upto - run);
        run = upto;
    };
    // Writes the text between the `width`-byte markers at `p` and `close`
    // inside `open_tag`/`close_tag`, and moves past the closing marker.
    auto emit_span = [&](size_t width, const char* close, const char* open_tag,
                         const char* close_tag) {
        flush(p);
        append_lit(out, open_tag);
        sb_append(out, p + width, close - (p + width));
        append_lit(out, close_tag);
        p = close + width;
        run = p;
    };

    while (p < end) {
        const char c = *p;
        if (line_start) {
            if (c == '`' && end - p >= 3 && p[1] == '`' && p[2] == '`') {
                flush(p);
                append_lit(out, "<pre><code>");
                // The rest of the opening line (a language name) is dropped.
                const char* nl = find_byte(p + 3, end, '\n');
                const char* code = nl ? nl + 1 : end;
                // The closing fence may stand anywhere, even inside a line.
                const char* close = find(code, end, kFence, 3);
                if (!close) {
                    // An unclosed fence runs to the end: the output stays inside
                    // the open code element.
                    sb_append(out, code, end - code);
                    return;
                }
                sb_append(out, code, close - code);
                append_lit(out, "</code></pre>");
                p = close + 3;
                if (p < end && *p == '\n') ++p;
                run = p;
                continue;  // still at a line start, whatever follows
            }
            if (c == '#') {
                size_t level = 1;
                while (level < kMaxHeadingLevel && p + level < end && p[level] == '#') ++level;
                // Seven or more '#' leave a '#' where the space should be.
                if (p + level < end && p[level] == ' ') {
                    flush(p);
                    const char* text = p + level + 1;  // exactly one space skipped
                    const char* nl = find_byte(text, end, '\n');
                    const char* text_end = nl ? nl : end;
                    const char digit = static_cast<char>('0' + level);
                    const char open[] = {'<', 'h', digit, '>'};
                    const char close[] = {'<', '/', 'h', digit, '>'};
                    sb_append(out, open, sizeof open);
                    sb_append(out, text, text_end - text);
                    sb_append(out, close, sizeof close);
                    p = nl ? nl + 1 : end;  // the line feed is consumed
                    run = p;
                    continue;
                }
                // Not a heading: the '#' is an ordinary byte (below).
            }
        }

        if (c == '*') {
            line_start = false;
            if (p + 1 < end && p[1] == '*') {
                const char* close = find(p + 2, end, kBold, 2);
                if (!close) {
                    p += 2;  // copied as text with the run
                    continue;
                }
                emit_span(2, close, "<strong>", "</strong>");
                continue;
            }
            // The closing asterisk may be the first of a later "**".
            const char* close = find_byte(p + 1, end, '*');
            if (!close) {
                ++p;
                continue;
            }
            emit_span(1, close, "<em>", "</em>");
            continue;
        }

        if (c == '\n') {
            ++p;
            line_start = true;
            continue;
        }

        // An ordinary byte. Until the next '*' or line feed nothing can start
        // a construct, so skip straight to it.
        line_start = false;
        ++p;
        while (p < end && *p != '*' && *p != '\n') ++p;
    }
    flush(end);
}

}  // namespace velmo
