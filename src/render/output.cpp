// Turning values into output bytes: the text of a value, and its HTML
// escape, byte-for-byte identical to markupsafe's (& < > " ' become &amp;
// &lt; &gt; &#34; &#39;).
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "engine_objects.h"
#include "fast_paths.h"
#include "pyref.h"
#include "render/render_state.h"
#include "render/str_output.h"
#include "velmo.h"

namespace velmo {

namespace {

// 0 for bytes that are copied as they are, else the index + 1 of the entity.
struct EscapeTable {
    unsigned char index[256];
    constexpr EscapeTable() : index() {
        index[static_cast<unsigned char>('&')] = 1;
        index[static_cast<unsigned char>('<')] = 2;
        index[static_cast<unsigned char>('>')] = 3;
        index[static_cast<unsigned char>('"')] = 4;
        index[static_cast<unsigned char>('\'')] = 5;
    }
};
constexpr EscapeTable kEscapes;

struct Entity {
    const char* text;
    size_t length;
};
constexpr Entity kEntities[] = {
    {"", 0}, {"&amp;", 5}, {"&lt;", 4}, {"&gt;", 4}, {"&#34;", 5}, {"&#39;", 5},
};

// The str that a markup object's __html__ gives, or null (error set) when it
// has none or it fails. `*found` tells whether the object has the method.
PyObject* call_html(PyObject* value, bool* found) {
    *found = false;
    PyObject* name = interned(NAME_HTML);
    if (!name) return nullptr;
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttr(value, name, &method) < 0) return nullptr;
    if (!method) return nullptr;
    *found = true;
    PyRef m = PyRef::steal(method);
    PyRef result = PyRef::steal(PyObject_CallNoArgs(m.get()));
    if (!result) return nullptr;
    return PyObject_Str(result.get());
}

// The native escape of a value's text as a new str.
PyObject* escape_to_str(PyObject* text) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
    if (!utf8) return nullptr;
    StringBuilder sb;
    sb_init(&sb);
    if (!sb.buffer) return PyErr_NoMemory();
    append_escaped(&sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(text));
    PyObject* result = sb_to_str(&sb);
    sb_free(&sb);
    return result;
}

// Appends the text of a str, or of what str() gives for an object whose
// str() is not its own text. False (error swallowed) when that fails.
bool append_text_of(StringBuilder* sb, PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return append_str(sb, obj);
    PyRef text = PyRef::steal(PyObject_Str(obj));
    if (!text) {
        swallow_error();
        return false;
    }
    return append_str(sb, text.get());
}

}  // namespace

PyObject* sb_to_str(const StringBuilder* sb) {
    if (!sb->buffer || sb->length == 0) return PyUnicode_New(0, 0);
    Py_ssize_t len = static_cast<Py_ssize_t>(sb->length);
    if (kFastPaths && sb->ascii) {
        PyObject* str = PyUnicode_New(len, 127);
        if (str) std::memcpy(PyUnicode_DATA(str), sb->buffer, sb->length);
        return str;
    }
    return utf8_to_str(sb->buffer, sb->length);
}

namespace {

// A str with a lone surrogate, met on the str road: the byte road's error
// (the str has no UTF-8 form), under the failure rule.
bool refuse_surrogates(PyObject* str) {
    if (!PyUnicode_AsUTF8AndSize(str, nullptr)) swallow_error();
    return false;
}

}  // namespace

bool append_str(StringBuilder* sb, PyObject* str) {
    if (sb->str) return sb_put_str(sb, str) || refuse_surrogates(str);
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &len);
    if (!utf8) {
        swallow_error();
        return false;
    }
    sb_append_maybe_ascii(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(str));
    return true;
}

bool append_value(StringBuilder* sb, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return append_str(sb, value);
    if (type == &PyBool_Type) {
        if (value == Py_True)
            sb_add_ascii(sb, "True", 4);
        else
            sb_add_ascii(sb, "False", 5);
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            char digits[24];
            auto res = std::to_chars(digits, digits + sizeof digits, v);
            sb_add_ascii(sb, digits, static_cast<size_t>(res.ptr - digits));
            return true;
        }
        PyErr_Clear();  // too big for 64 bits: str() below
    }
    PyRef text = PyRef::steal(PyObject_Str(value));
    if (!text) {
        swallow_error();
        return false;
    }
    return append_str(sb, text.get());
}

namespace {

#if defined(__SSE2__)
// One bit per byte of `v` that needs an entity.
inline unsigned special_mask(__m128i v) {
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The offset of the first byte at or after `i` that needs an entity, or
// `len`. Sixteen bytes at a time where SSE2 is there (always on x86-64).
inline size_t next_special(const unsigned char* p, size_t i, size_t len) {
#if defined(__SSE2__)
    for (; i + 16 <= len; i += 16) {
        unsigned mask = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < len; i++)
        if (kEscapes.index[p[i]]) return i;
    return len;
}

}  // namespace

void append_escaped(StringBuilder* sb, const char* text, size_t len, bool ascii) {
    if (!sb->buffer || !text || len == 0) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Short texts (most values) are written straight into room made for the
    // worst case, every byte an entity of five; longer ones piece by piece,
    // so that no block grows past what the output needs.
    constexpr size_t kDirectLimit = 4096;
    if (len <= kDirectLimit && len < (SIZE_MAX - sb->length) / 6 &&
        (sb->capacity >= sb->length + len * 5 + 1 || sb_grow(sb, sb->length + len * 5 + 1))) {
        char* out = sb->buffer + sb->length;
        size_t i = 0;
#if defined(__SSE2__)
        // Sixteen bytes at a time: each block is stored whole, and the output
        // moves on by the bytes before its first special one. The room for
        // the worst case leaves at least 4 * 16 bytes past any such store.
        while (len - i >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            unsigned mask = special_mask(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            if (!mask) {
                i += 16;
                out += 16;
                continue;
            }
            unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
            out += run;
            i += run;
            const Entity& entity = kEntities[kEscapes.index[p[i]]];
            std::memcpy(out, entity.text, 5);  // every entity text has five bytes to read
            out += entity.length;
            i++;
        }
#endif
        for (; i < len; i++) {
            unsigned char c = p[i];
            if (unsigned index = kEscapes.index[c]) {
                const Entity& entity = kEntities[index];
                std::memcpy(out, entity.text, 5);
                out += entity.length;
            } else {
                *out++ = static_cast<char>(c);
            }
        }
        *out = '\0';
        sb->length = static_cast<size_t>(out - sb->buffer);
        if (!ascii) sb->ascii = false;
        if (sb->limit) sb_within_budget(sb);
        return;
    }
    size_t run = 0;
    for (size_t i = next_special(p, 0, len); i < len; i = next_special(p, i, len)) {
        const Entity& entity = kEntities[kEscapes.index[p[i]]];
        sb_append_maybe_ascii(sb, text + run, i - run, ascii);
        sb_append_ascii(sb, entity.text, entity.length);
        run = ++i;
    }
    sb_append_maybe_ascii(sb, text + run, len - run, ascii);
}

namespace {
// The str road's escaper, on text of any width: the characters of a str
// (1, 2 or 4 bytes each) are written in the builder's width (as wide or
// wider), with the same entities as the byte road's.

// The entities as characters of each width, eight to a row, so that one
// fixed-size copy writes any of them.
template <typename D>
struct WideEntities {
    alignas(16) D text[6][8];
    constexpr WideEntities() : text() {
        for (size_t e = 0; e < 6; e++)
            for (size_t k = 0; k < kEntities[e].length; k++) text[e][k] = static_cast<D>(kEntities[e].text[k]);
    }
};
template <typename D>
constexpr WideEntities<D> kWideEntities;

// Writes entity `index` at `out` (eight characters are written: the room
// made for an escape leaves eight past its end) and returns its end.
template <typename D>
inline D* put_entity(D* out, unsigned index) {
    std::memcpy(out, kWideEntities<D>.text[index], sizeof kWideEntities<D>.text[index]);
    return out + kEntities[index].length;
}

// The room an escape of `n` characters may take: every character an entity
// of five, and the eight characters past the end that put_entity writes.
constexpr size_t kEntitySlack = 8;

#if defined(__SSE2__)
inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

inline __m128i surrogate_lanes16(__m128i v) {
    return _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800))),
                           _mm_set1_epi16(static_cast<short>(0xD800)));
}
inline __m128i surrogate_lanes32(__m128i v) {
    return _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFF800u))),
                           _mm_set1_epi32(0xD800));
}

// `N` (16 or 8) characters at `p` as bytes, each clamped by saturation: a
// character above 127 becomes a byte that needs no entity, so the byte
// escaper's mask tells which of them need one. Lanes holding a surrogate
// (U+D800 to U+DFFF) are or-ed into `*surrogates`.
template <size_t N>
inline __m128i narrow_unit(const uint8_t* p, __m128i*) {
    if constexpr (N == 16) return load16(p);
    return load8(p);
}
template <size_t N>
inline __m128i narrow_unit(const uint16_t* p, __m128i* surrogates) {
    __m128i a = load16(p);
    __m128i b = N == 16 ? load16(p + 8) : _mm_setzero_si128();
    *surrogates = _mm_or_si128(*surrogates, _mm_or_si128(surrogate_lanes16(a), surrogate_lanes16(b)));
    return _mm_packs_epi16(a, b);
}
template <size_t N>
inline __m128i narrow_unit(const uint32_t* p, __m128i* surrogates) {
    __m128i a = load16(p);
    __m128i b = load16(p + 4);
    __m128i sur = _mm_or_si128(surrogate_lanes32(a), surrogate_lanes32(b));
    __m128i ab = _mm_packs_epi32(a, b);
    __m128i cd = _mm_setzero_si128();
    if constexpr (N == 16) {
        __m128i c = load16(p + 8);
        __m128i d = load16(p + 12);
        sur = _mm_or_si128(sur, _mm_or_si128(surrogate_lanes32(c), surrogate_lanes32(d)));
        cd = _mm_packs_epi32(c, d);
    }
    *surrogates = _mm_or_si128(*surrogates, sur);
    return _mm_packs_epi16(ab, cd);
}

// Copies `N` characters from `p` to `out`, widened to D.
template <size_t N, typename D, typename S>
inline void copy_unit(D* out, const S* p) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(D) == sizeof(S)) {
        std::memcpy(out, p, N * sizeof(S));  // whole vector moves
    } else if constexpr (sizeof(S) == 1) {
        __m128i v = N == 16 ? load16(p) : load8(p);
        __m128i lo = _mm_unpacklo_epi8(v, zero);
        __m128i hi = _mm_unpackhi_epi8(v, zero);
        if constexpr (sizeof(D) == 2) {
            store16(out, lo);
            if constexpr (N == 16) store16(out + 8, hi);
        } else {
            store16(out, _mm_unpacklo_epi16(lo, zero));
            store16(out + 4, _mm_unpackhi_epi16(lo, zero));
            if constexpr (N == 16) {
                store16(out + 8, _mm_unpacklo_epi16(hi, zero));
                store16(out + 12, _mm_unpackhi_epi16(hi, zero));
            }
        }
    } else {  // two bytes to four
        for (size_t k = 0; k < N; k += 8) {
            __m128i v = load16(p + k);
            store16(out + k, _mm_unpacklo_epi16(v, zero));
            store16(out + k + 4, _mm_unpackhi_epi16(v, zero));
        }
    }
}

// Escapes units of `N` characters from `src[*at]` on, while a unit is left:
// each unit is copied whole, and for each special character in it (found
// once, by the unit's mask) the output takes its entity and the unit's
// worth of characters after it is copied again behind that. Each copy fits
// in the room: the characters left (a unit or more) give at least as many
// characters of output.
template <size_t N, typename D, typename S>
inline void escape_units(D** out, const S* src, size_t* at, size_t n, __m128i* surrogates) {
    D* o = *out;
    size_t i = *at;
    while (n - i >= N) {
        unsigned mask = special_mask(narrow_unit<N>(src + i, surrogates)) & ((1u << N) - 1);
        copy_unit<N>(o, src + i);
        const size_t unit = i;
        if (!mask) {
            i += N;
            o += N;
            continue;
        }
        for (;;) {
            size_t special = unit + static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            o += special - i;
            o = put_entity(o, kEscapes.index[src[special]]);
            i = special + 1;
            if (n - i < N) {  // the rest of the unit goes with a smaller one
                *out = o;
                *at = i;
                return;
            }
            copy_unit<N>(o, src + i);
            if (!mask) {
                o += unit + N - i;
                i = unit + N;
                break;
            }
        }
    }
    *out = o;
    *at = i;
}
#endif

// Writes the escape of `n` characters at `src` to `out` and returns how many
// characters it wrote; `out` has room for that and kEntitySlack more, or
// (`Exact`) for just that, which is written one character at a time.
// `*surrogates` is set when some character is a lone surrogate (the output
// is then of no use).
template <bool Exact, typename D, typename S>
size_t escape_chars(D* out, const S* src, size_t n, bool* surrogates) {
    D* o = out;
    size_t i = 0;
    uint32_t sur = 0;
#if defined(__SSE2__)
    if constexpr (!Exact) {
        __m128i sur_lanes = _mm_setzero_si128();
        escape_units<16>(&o, src, &i, n, &sur_lanes);
        escape_units<8>(&o, src, &i, n, &sur_lanes);
        sur = static_cast<uint32_t>(_mm_movemask_epi8(sur_lanes));
    }
#endif
    for (; i < n; i++) {
        uint32_t c = src[i];
        if (c < 256) {
            if (unsigned index = kEscapes.index[c]) {
                if constexpr (Exact) {
                    for (size_t k = 0; k < kEntities[index].length; k++)
                        *o++ = static_cast<D>(kEntities[index].text[k]);
                } else {
                    o = put_entity(o, index);
                }
                continue;
            }
        } else if constexpr (sizeof(S) > 1) {
            sur |= (c & 0xFFFFF800u) == 0xD800u;
        }
        *o++ = static_cast<D>(c);
    }
    *surrogates = sur != 0;
    return static_cast<size_t>(o - out);
}

// The length of the escape of `n` characters at `src`.
template <typename S>
size_t escaped_length(const S* src, size_t n) {
    size_t extra = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = src[i];
        if (c < 256 && kEscapes.index[c]) extra += kEntities[kEscapes.index[c]].length - 1;
    }
    return n + extra;
}

size_t escaped_length_of(const void* src, size_t n, int src_bytes) {
    switch (src_bytes) {
        case 1: return escaped_length(static_cast<const uint8_t*>(src), n);
        case 2: return escaped_length(static_cast<const uint16_t*>(src), n);
        default: return escaped_length(static_cast<const uint32_t*>(src), n);
    }
}

template <bool Exact, typename D, typename S>
size_t escape_into(void* out, const char* in, size_t n, bool* surrogates) {
    return escape_chars<Exact>(static_cast<D*>(out), reinterpret_cast<const S*>(in), n, surrogates);
}

// escape_chars for the builder's width and the text's.
template <bool Exact>
size_t escape_to(int out_bytes, void* out, int in_bytes, const char* in, size_t n, bool* surrogates) {
    switch (out_bytes * 8 + in_bytes) {
        case 1 * 8 + 1: return escape_into<Exact, uint8_t, uint8_t>(out, in, n, surrogates);
        case 2 * 8 + 1: return escape_into<Exact, uint16_t, uint8_t>(out, in, n, surrogates);
        case 4 * 8 + 1: return escape_into<Exact, uint32_t, uint8_t>(out, in, n, surrogates);
        case 2 * 8 + 2: return escape_into<Exact, uint16_t, uint16_t>(out, in, n, surrogates);
        case 4 * 8 + 2: return escape_into<Exact, uint32_t, uint16_t>(out, in, n, surrogates);
        default: return escape_into<Exact, uint32_t, uint32_t>(out, in, n, surrogates);
    }
}

// The escape of the characters of a str, on the str road. False (nothing
// appended, the error swallowed) for a str with a lone surrogate.
bool put_escaped_str(StringBuilder* sb, PyObject* s) {
    int w = str_width(s);
    auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    const auto* src = static_cast<const char*>(PyUnicode_DATA(s));
    const int src_bytes = kWidthBytes[w];
    const size_t start = sb->chars;
    const int widest = sb->widest;
    // Long texts in parts, so that no part asks for much more room than its
    // escape takes.
    constexpr size_t kPart = 4096;
    // On a budget, a str of several parts that has no UTF-8 form is refused
    // before a part of it could take the builder past the budget.
    if (sb->limit && n > kPart && w >= WIDTH_UCS2 && has_surrogates(src, n, w)) return refuse_surrogates(s);
    for (size_t done = 0; done < n;) {
        size_t part = n - done < kPart ? n - done : kPart;
        const char* in = src + done * static_cast<size_t>(src_bytes);
        // Room for the worst case, every character an entity of five, where
        // there is that much; else for exactly the escape. A str made the
        // size of the output (see OutputHint) may hold the last escape but
        // not the slack: then it is written exactly, one character at a time.
        size_t room = part * 5 + kEntitySlack;
        bool exact = false;
        if (w > sb->width || sb->room - sb->chars < room) {
            size_t length = escaped_length_of(in, part, src_bytes);
            exact = w <= sb->width && sb->room - sb->chars >= length &&
                    sb->room - sb->chars < length + kEntitySlack;
            room = exact ? length : length + kEntitySlack;
        }
        if (!sb_reserve(sb, room, w, true)) return true;  // dropped, as on the byte road
        void* out = sb_put_end(sb);
        const int out_bytes = kWidthBytes[sb->width];
        bool surrogates = false;
        size_t written = exact ? escape_to<true>(out_bytes, out, src_bytes, in, part, &surrogates)
                               : escape_to<false>(out_bytes, out, src_bytes, in, part, &surrogates);
        if (surrogates) {
            // No UTF-8 form: nothing of this str stays (its width is not
            // counted, so a str widened for it narrows again at the end).
            sb->chars = start;
            sb->widest = static_cast<unsigned char>(widest);
            return refuse_surrogates(s);
        }
        sb->chars += written;
        if (w > sb->widest) sb->widest = static_cast<unsigned char>(w);
        done += part;
    }
    if (sb->limit) sb_within_budget(sb);
    return true;
}
}  // namespace

bool append_value_escaped(StringBuilder* sb, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        if (sb->str) return put_escaped_str(sb, value);
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &len);
        if (!utf8) {
            swallow_error();
            return false;
        }
        append_escaped(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(value));
        return true;
    }
    if (type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type) {
        // Their text is digits, signs, dots and letters: nothing to escape.
        return append_value(sb, value);
    }
    if (type == &VelmoMarkupType) return append_str(sb, value);  // escaped already
    if (PyObject* escape = markupsafe_escape_func()) {
        PyRef escaped = PyRef::steal(PyObject_CallOneArg(escape, value));
        if (!escaped) {
            swallow_error();
            return false;
        }
        // markupsafe gives a Markup (a str subclass whose str() is its text).
        if (PyUnicode_Check(escaped.get()) && Py_TYPE(escaped.get())->tp_str == PyUnicode_Type.tp_str)
            return append_str(sb, escaped.get());
        return append_text_of(sb, escaped.get());
    }
    if (interrupt_handed_off()) return false;  // the import was interrupted
    bool found = false;
    PyRef html = PyRef::steal(call_html(value, &found));
    if (found || PyErr_Occurred()) {
        if (!html) {
            swallow_error();
            return false;
        }
        return append_str(sb, html.get());
    }
    PyRef text = PyRef::steal(PyObject_Str(value));
    if (!text) {
        swallow_error();
        return false;
    }
    if (sb->str) return put_escaped_str(sb, text.get());
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!utf8) {
        swallow_error();
        return false;
    }
    append_escaped(sb, utf8, static_cast<size_t>(len), PyUnicode_IS_ASCII(text.get()));
    return true;
}

namespace {

// Text marked as markup: a `_velmo.Markup` of the str `text` (a new
// reference, released here; null passes through).
PyObject* as_markup(PyObject* text) {
    if (!text) return nullptr;
    PyRef owned = PyRef::steal(text);
    // Readied by the module's initialisation; the engine's functions may
    // also run without the module (an embedding that links them).
    if (!PyType_HasFeature(&VelmoMarkupType, Py_TPFLAGS_READY) &&
        PyType_Ready(&VelmoMarkupType) < 0)
        return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&VelmoMarkupType), text);
}

PyObject* markup_html(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* markup_repr(PyObject* self) {
    // As markupsafe writes its own: Markup('text').
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    PyRef text = PyRef::steal(PyUnicode_Type.tp_repr(self));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), text.get());
}

PyMethodDef markup_methods[] = {
    {"__html__", markup_html, METH_NOARGS, "The text itself: it is already HTML."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* velmo_filter_escape(PyObject* val) {
    if (PyObject* escape = markupsafe_escape_func()) return PyObject_CallOneArg(escape, val);
    if (interrupt_handed_off()) {
        // The import of markupsafe was interrupted: fail, the render is stopping.
        PyErr_SetString(PyExc_RuntimeError, "render interrupted");
        return nullptr;
    }
    if (Py_IS_TYPE(val, &VelmoMarkupType)) return Py_NewRef(val);  // escaped already
    // Markup (anything with __html__) is taken as it is, the rest escaped;
    // either way the result is marked, so that autoescaping leaves it alone.
    bool found = false;
    PyObject* html = call_html(val, &found);
    if (found || PyErr_Occurred()) return as_markup(html);
    PyRef text = PyRef::steal(PyObject_Str(val));
    if (!text) return nullptr;
    return as_markup(escape_to_str(text.get()));
}

// The type's many unused slots stay zero; the rest come from str.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject VelmoMarkupType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_velmo.Markup",
    .tp_basicsize = 0,
    .tp_itemsize = 0,
    .tp_repr = markup_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Text that is already HTML: the escape filter's result when markupsafe is not "
              "installed. Autoescaping outputs it as it is.",
    .tp_methods = markup_methods,
    .tp_base = &PyUnicode_Type,
};
#pragma GCC diagnostic pop

}  // namespace velmo
