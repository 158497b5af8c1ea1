// Appending to a builder on either road (see StringBuilder in velmo.h).
//
// The sb_put_* functions are the str road's own: they copy characters into
// the result str, widening it first when a piece is wider than what it
// holds. The sb_add_* and sb_append_text/utf8 functions take the road the
// builder is on.
#pragma once

#include <cstring>

#include "velmo.h"

namespace velmo {

// Makes room for `n` more characters of width `w` on the str road: grows the
// str, or moves what it holds into a wider one. False when memory ran out
// (the piece is then dropped, as the byte road drops what it cannot fit).
bool sb_make_room(StringBuilder* sb, size_t n, int w);

// Copies `n` characters of `src_bytes` bytes each into characters of
// `dst_bytes` bytes each (wider or narrower; every character must fit).
void copy_chars(void* dst, int dst_bytes, const void* src, int src_bytes, size_t n);

// True when some of the `n` characters of width `w` (two or four bytes) is a
// lone surrogate, which has no UTF-8 form.
bool has_surrogates(const void* data, size_t n, int w);

// Leaves the str road for the byte road for the rest of the builder's life:
// the text so far becomes its UTF-8 bytes.
void sb_leave_str_road(StringBuilder* sb);

inline void* sb_put_end(StringBuilder* sb) { return static_cast<char*>(sb->data) + (sb->chars << sb->shift); }

// Room for `n` more characters of width `w`, without writing them. False
// when memory ran out.
inline bool sb_reserve(StringBuilder* sb, size_t n, int w) {
    if (w > sb->width || sb->room - sb->chars < n) return sb_make_room(sb, n, w);
    return true;
}

// Appends `n` characters of width `w` stored at `src`.
inline void sb_put(StringBuilder* sb, const void* src, size_t n, int w) {
    if (!sb_reserve(sb, n, w)) return;
    if (w > sb->widest && n) sb->widest = static_cast<unsigned char>(w);
    const unsigned src_shift = kWidthShift[w];
    if (src_shift == sb->shift)
        std::memcpy(sb_put_end(sb), src, n << src_shift);
    else
        copy_chars(sb_put_end(sb), kWidthBytes[sb->width], src, kWidthBytes[w], n);
    sb->chars += n;
}

// Appends the characters of a str; false (nothing appended) when it holds a
// lone surrogate.
inline bool sb_put_str(StringBuilder* sb, PyObject* s) {
    int w = str_width(s);
    auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const void* data = PyUnicode_DATA(s);
    if (w >= WIDTH_UCS2 && has_surrogates(data, n, w)) return false;
    sb_put(sb, data, n, w);
    return true;
}

// ASCII bytes, on either road.
inline void sb_add_ascii(StringBuilder* sb, const char* text, size_t len) {
    if (sb->str)
        sb_put(sb, text, len, WIDTH_ASCII);
    else
        sb_append_ascii(sb, text, len);
}

// UTF-8 bytes (`ascii` says they are all ASCII), on either road. Bytes that
// are not strict UTF-8 take the builder off the str road.
void sb_append_utf8_slow(StringBuilder* sb, const char* text, size_t len);
inline void sb_append_utf8(StringBuilder* sb, const char* text, size_t len, bool ascii) {
    if (!sb->str)
        sb_append_maybe_ascii(sb, text, len, ascii);
    else if (ascii)
        sb_put(sb, text, len, WIDTH_ASCII);
    else
        sb_append_utf8_slow(sb, text, len);
}

// The literal text of a text node, on either road.
inline void sb_append_text(StringBuilder* sb, const ASTNode* node) {
    if (sb->str) {
        if (node->text_width == WIDTH_ASCII) {
            sb_put(sb, node->start, node->length, WIDTH_ASCII);
            return;
        }
        if (node->text_width != WIDTH_NONE) {
            PyObject* text = node->text_str;
            sb_put(sb, PyUnicode_DATA(text), static_cast<size_t>(PyUnicode_GET_LENGTH(text)),
                   node->text_width);
            return;
        }
        sb_leave_str_road(sb);  // bytes that are not UTF-8
    }
    sb_append_maybe_ascii(sb, node->start, node->length, node->text_ascii);
}

// Appends the text of `part` (a builder on the road of `sb`, or one that
// left it) and frees `part`.
void sb_append_builder(StringBuilder* sb, StringBuilder* part);

}  // namespace velmo
