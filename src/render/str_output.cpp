// The str road of the output builder: a render writes its result str
// itself.
//
// The byte road writes every piece as UTF-8 and decodes the whole buffer
// into a str at the end: a second copy of the output even when it is ASCII,
// and a decoding pass over all of it otherwise. Here the builder holds the
// result str from the start and each piece is copied into it once, from its
// own storage: a text node's characters, decoded once at parse time into
// the narrowest width that holds them, or a str value's data. The str is
// as wide as the widest piece so far; a wider piece moves what it holds
// into a wider str (at most three times a render, and in the common case
// never, since the render starts at the width and size of the template's
// last render). At the end the str is cut to its length (in place where
// the allocator can), or narrowed when a render started wider than its text
// turned out to need.
//
// Everything gives exactly the byte road's str: pieces are appended or
// dropped as there (a str with a lone surrogate appends nothing, with the
// same error swallowed), and a builder that meets bytes that are not UTF-8
// (a transform's output, a text node of a source that is not UTF-8) takes
// the byte road from there, so the render fails with the byte road's own
// UnicodeDecodeError.
#include <cstdint>
#include <cstring>

#include "pyref.h"
#include "render/str_output.h"
#include "velmo.h"

namespace velmo {

namespace {

template <typename D, typename S>
void convert(D* dst, const S* src, size_t n) {
    for (size_t i = 0; i < n; i++) dst[i] = static_cast<D>(src[i]);
}

template <typename S>
bool any_surrogate(const S* p, size_t n) {
    // No early exit: the loop vectorises, and surrogates are rare.
    unsigned hit = 0;
    for (size_t i = 0; i < n; i++) hit |= (static_cast<uint32_t>(p[i]) & 0xFFFFF800u) == 0xD800u;
    return hit != 0;
}

// What a builder that outgrows `room` characters moves to: twice as much,
// or what it needs.
size_t grown_room(size_t room, size_t need) {
    size_t twice = room > SIZE_MAX / 2 ? SIZE_MAX : room * 2;
    return twice > need ? twice : need;
}

}  // namespace

void copy_chars(void* dst, int dst_bytes, const void* src, int src_bytes, size_t n) {
    switch (dst_bytes * 8 + src_bytes) {
        case 1 * 8 + 1:
        case 2 * 8 + 2:
        case 4 * 8 + 4:
            std::memcpy(dst, src, n * static_cast<size_t>(dst_bytes));
            break;
        case 2 * 8 + 1:
            convert(static_cast<uint16_t*>(dst), static_cast<const uint8_t*>(src), n);
            break;
        case 4 * 8 + 1:
            convert(static_cast<uint32_t*>(dst), static_cast<const uint8_t*>(src), n);
            break;
        case 4 * 8 + 2:
            convert(static_cast<uint32_t*>(dst), static_cast<const uint16_t*>(src), n);
            break;
        case 1 * 8 + 2:
            convert(static_cast<uint8_t*>(dst), static_cast<const uint16_t*>(src), n);
            break;
        case 1 * 8 + 4:
            convert(static_cast<uint8_t*>(dst), static_cast<const uint32_t*>(src), n);
            break;
        case 2 * 8 + 4:
            convert(static_cast<uint16_t*>(dst), static_cast<const uint32_t*>(src), n);
            break;
        default:
            break;
    }
}

bool has_surrogates(const void* data, size_t n, int w) {
    if (w == WIDTH_UCS2) return any_surrogate(static_cast<const uint16_t*>(data), n);
    if (w == WIDTH_UCS4) return any_surrogate(static_cast<const uint32_t*>(data), n);
    return false;
}

bool sb_init_str(StringBuilder* sb, OutputHint* hint) {
#if VELMO_STR_OUTPUT
    *sb = StringBuilder{};  // the byte fields stay unused: no block
    sb->ascii = true;
    size_t room = kBuilderInitialCapacity;
    int width = WIDTH_ASCII;
    if (hint && hint->chars) {
        // The last render's size, and unless the renders keep that size a
        // little more: a render that grows a bit past the last one does not
        // reallocate either. One of the same size is not cut at the end.
        size_t slack = hint->steady ? 0 : hint->chars / 8 + 16;
        room = hint->chars < PY_SSIZE_T_MAX / 2 ? hint->chars + slack : hint->chars;
        width = hint->width;
    }
    sb->str = PyUnicode_New(static_cast<Py_ssize_t>(room), kWidthMaxChar[width]);
    if (!sb->str && room > kBuilderInitialCapacity) {
        // A large last render is no reason to fail this one: start small.
        PyErr_Clear();
        room = kBuilderInitialCapacity;
        sb->str = PyUnicode_New(static_cast<Py_ssize_t>(room), kWidthMaxChar[width]);
    }
    if (!sb->str) return false;
    sb->data = PyUnicode_DATA(sb->str);
    sb->chars = 0;
    sb->room = room;
    sb->width = static_cast<unsigned char>(width);
    sb->widest = WIDTH_ASCII;
    sb->shift = kWidthShift[width];
    sb->hint = hint;
    return true;
#else
    (void)hint;
    sb_init(sb);
    if (!sb->buffer) PyErr_NoMemory();
    return sb->buffer != nullptr;
#endif
}

bool sb_init_like(StringBuilder* sb, const StringBuilder* parent) {
    if (parent->str) return sb_init_str(sb, nullptr);
    sb_init(sb);
    if (!sb->buffer) PyErr_NoMemory();
    return sb->buffer != nullptr;
}

bool sb_make_room(StringBuilder* sb, size_t n, int w) {
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) - sb->chars) return false;
    size_t need = sb->chars + n;
    size_t room = need > sb->room ? grown_room(sb->room, need) : sb->room;
    if (room > static_cast<size_t>(PY_SSIZE_T_MAX)) room = need;
    if (w <= sb->width) {
        // In place where the allocator can: a large block is remapped.
        if (PyUnicode_Resize(&sb->str, static_cast<Py_ssize_t>(room)) < 0) {
            PyErr_Clear();  // the piece is dropped; the str is as it was
            return false;
        }
    } else {
        PyObject* wider = PyUnicode_New(static_cast<Py_ssize_t>(room), kWidthMaxChar[w]);
        if (!wider) {
            PyErr_Clear();
            return false;
        }
        copy_chars(PyUnicode_DATA(wider), kWidthBytes[w], sb->data, kWidthBytes[sb->width],
                   sb->chars);
        Py_SETREF(sb->str, wider);
        sb->width = static_cast<unsigned char>(w);
        sb->shift = kWidthShift[w];
    }
    sb->data = PyUnicode_DATA(sb->str);
    sb->room = room;
    return true;
}

PyObject* sb_finish(StringBuilder* sb) {
    if (!sb->str) {
        PyObject* result = sb_to_str(sb);
        sb_free(sb);
        return result;
    }
    PyObject* result;
    if (sb->chars == 0) {
        result = PyUnicode_New(0, 0);
    } else if (sb->widest < sb->width) {
        // Started wider than the text needs: a str of the text's own width.
        result = PyUnicode_New(static_cast<Py_ssize_t>(sb->chars), kWidthMaxChar[sb->widest]);
        if (result)
            copy_chars(PyUnicode_DATA(result), kWidthBytes[sb->widest], sb->data,
                       kWidthBytes[sb->width], sb->chars);
    } else {
        result = sb->str;
        sb->str = nullptr;
        if (sb->chars != sb->room && PyUnicode_Resize(&result, static_cast<Py_ssize_t>(sb->chars)) < 0)
            Py_CLEAR(result);
    }
    if (result && sb->hint) {
        sb->hint->steady = sb->hint->chars == sb->chars;
        sb->hint->chars = sb->chars;
        sb->hint->width = sb->widest;
    }
    sb_free(sb);
    return result;
}

void sb_leave_str_road(StringBuilder* sb) {
    sb->hint = nullptr;  // what follows says nothing about the str road
    PyRef text = PyRef::steal(sb_finish(sb));
    sb_init(sb);
    if (!text) {
        PyErr_Clear();  // out of memory: the text so far is dropped
        return;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!utf8) {
        PyErr_Clear();
        return;
    }
    sb_append_maybe_ascii(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(text.get()));
}

void sb_append_utf8_slow(StringBuilder* sb, const char* text, size_t len) {
    if (len == 0) return;
#if defined(__SSE2__)
    Utf8Measure shape = utf8_measure(text, len);
    if (shape.width != WIDTH_NONE) {
        if (!sb_reserve(sb, shape.chars, shape.width)) return;
        if (utf8_decode(text, len, sb_put_end(sb), kWidthBytes[sb->width], shape.chars)) {
            sb->chars += shape.chars;
            if (shape.width > sb->widest) sb->widest = static_cast<unsigned char>(shape.width);
            return;
        }
    }
#else
    if (PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(len), nullptr))) {
        sb_put_str(sb, s.get());  // decoded text has no lone surrogates
        return;
    }
    PyErr_Clear();
#endif
    // Not UTF-8: from here on the bytes as they are.
    sb_leave_str_road(sb);
    sb_append(sb, text, len);
}

void sb_append_builder(StringBuilder* sb, StringBuilder* part) {
    if (!part->str) {
        sb_append_utf8(sb, part->buffer, part->length, part->ascii);
        sb_free(part);
        return;
    }
    PyRef text = PyRef::steal(sb_finish(part));
    if (!text) {
        PyErr_Clear();  // out of memory: dropped, as a byte append would be
        return;
    }
    if (sb->str)
        sb_put_str(sb, text.get());  // built from pieces that have a UTF-8 form
    else
        append_str(sb, text.get());
}

}  // namespace velmo
