// The linkify transform: every bare "http://" or "https://" address becomes
// an anchor whose href and text are the address. There is no word-boundary
// test and no look at the surroundings; an address runs to the first white
// space, ")", "<" or "]".
//
// The address is copied unchanged into the anchor's text, but inside the
// double-quoted href a '"' would end the attribute and let the rest of the
// address become markup, so there each '"' is written as &quot;.
#include <cstring>

#include "velmo.h"

namespace velmo {

namespace {

// The bytes that end an address: ASCII white space, ")", "<" and "]".
constexpr bool ends_link(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == ')' || c == '<' || c == ']';
}

// The length of the scheme at `p` ("http://" or "https://"), or 0.
inline size_t scheme_length(const char* p, const char* end) {
    size_t avail = static_cast<size_t>(end - p);
    if (avail >= 7 && std::memcmp(p, "http://", 7) == 0) return 7;
    if (avail >= 8 && std::memcmp(p, "https://", 8) == 0) return 8;
    return 0;
}

void append_attribute(StringBuilder* out, const char* p, const char* end) {
    while (p < end) {
        const char* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
        if (!quote) {
            sb_append(out, p, end - p);
            return;
        }
        sb_append(out, p, quote - p);
        sb_append(out, "&quot;", 6);
        p = quote + 1;
    }
}

}  // namespace

void apply_linkify(const char* input, size_t length, StringBuilder* out) {
    if (!input) return;  // the body could not be rendered: nothing to add
    const char* p = input;
    const char* const end = input + length;
    const char* run = p;

    while (p < end) {
        const char* h = static_cast<const char*>(std::memchr(p, 'h', end - p));
        if (!h) break;
        size_t scheme = scheme_length(h, end);
        if (!scheme) {
            p = h + 1;
            continue;
        }
        const char* stop = h + scheme;
        while (stop < end && !ends_link(static_cast<unsigned char>(*stop))) ++stop;

        sb_append(out, run, h - run);
        sb_append(out, "<a href=\"", 9);
        append_attribute(out, h, stop);
        sb_append(out, "\">", 2);
        sb_append(out, h, stop - h);
        sb_append(out, "</a>", 4);
        // The byte that ended the link is not part of it; the next turn
        // copies it.
        p = stop;
        run = p;
    }
    sb_append(out, run, end - run);
}

}  // namespace velmo
