// UTF-8 bytes to a str in one allocation.
//
// A render's output is UTF-8 in a byte buffer. Turning it into a str the
// general way (PyUnicode_DecodeUTF8) starts with a one-byte-per-character
// block and re-allocates and copies it each time a wider character shows
// up, so a large page holding one emoji is copied twice and ends in fresh
// memory. Here one vector pass finds the character count and the widest
// lead byte, which fix the str's length and storage width exactly; the
// str is allocated once and filled by a second pass that copies ASCII runs
// sixteen bytes at a time. Anything that is not strict UTF-8 is left to
// PyUnicode_DecodeUTF8, which reports it.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "fast_paths.h"
#include "velmo.h"

namespace velmo {

#if defined(__SSE2__)
namespace {

struct Utf8Shape {
    size_t chars;        // bytes that are not continuation bytes
    unsigned max_byte;   // the largest byte
};

Utf8Shape utf8_shape(const unsigned char* s, size_t n) {
    size_t i = 0;
    size_t continuation = 0;
    __m128i top = _mm_setzero_si128();
    const __m128i below_lead = _mm_set1_epi8(-64);  // 0x80..0xBF are < -64 as signed bytes
    while (n - i >= 16) {
        // Per-lane counters of continuation bytes, folded before they can wrap.
        size_t blocks = (n - i) / 16;
        if (blocks > 255) blocks = 255;
        __m128i counts = _mm_setzero_si128();
        for (size_t b = 0; b < blocks; ++b, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            top = _mm_max_epu8(top, v);
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, below_lead));
        }
        __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        continuation += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    alignas(16) unsigned char lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), top);
    unsigned max_byte = 0;
    for (unsigned char lane : lanes) max_byte = lane > max_byte ? lane : max_byte;
    for (; i < n; ++i) {
        if ((s[i] & 0xC0) == 0x80) ++continuation;
        if (s[i] > max_byte) max_byte = s[i];
    }
    return {n - continuation, max_byte};
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Sixteen ASCII bytes widened to sixteen characters of type T.
template <typename T>
inline void store_ascii16(T* out, __m128i v) {
    if constexpr (sizeof(T) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    } else {
        const __m128i zero = _mm_setzero_si128();
        __m128i lo = _mm_unpacklo_epi8(v, zero);
        __m128i hi = _mm_unpackhi_epi8(v, zero);
        if constexpr (sizeof(T) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
        }
    }
}

// Decodes strict UTF-8 into exactly `chars` characters of type T, each of
// which must fit T. False on any invalid sequence or count mismatch.
template <typename T>
bool decode_into(const unsigned char* s, size_t n, T* out, size_t chars) {
    constexpr uint32_t limit = sizeof(T) == 1 ? 0xFF : sizeof(T) == 2 ? 0xFFFF : 0x10FFFF;
    T* o = out;
    T* const end = out + chars;
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80 && n - i >= 16 && end - o >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
            // The whole block is written; only its ASCII prefix counts.
            store_ascii16(o, v);
            if (mask == 0) {
                i += 16;
                o += 16;
                continue;
            }
            unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
            i += run;
            o += run;
        } else if (s[i] < 0x80) {
            if (o == end) return false;
            *o++ = s[i++];
            continue;
        }
        // One multi-byte sequence at s[i].
        unsigned c = s[i];
        uint32_t cp;
        size_t left = n - i;
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || !is_continuation(s[i + 1])) return false;
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3) return false;
            unsigned b1 = s[i + 1];
            unsigned lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            unsigned hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
            if (b1 < lo || b1 > hi || !is_continuation(s[i + 2])) return false;
            cp = ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4) return false;
            unsigned b1 = s[i + 1];
            unsigned lo = c == 0xF0 ? 0x90 : 0x80;
            unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
            if (b1 < lo || b1 > hi || !is_continuation(s[i + 2]) || !is_continuation(s[i + 3]))
                return false;
            cp = ((c & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            i += 4;
        } else {
            return false;
        }
        if (cp > limit || o == end) return false;
        *o++ = static_cast<T>(cp);
    }
    return o == end;
}

}  // namespace

Utf8Measure utf8_measure(const char* data, size_t len) {
    Utf8Shape shape = utf8_shape(reinterpret_cast<const unsigned char*>(data), len);
    // With valid input the widest lead byte fixes the widest character's
    // storage exactly: C2-C3 up to U+FF, C4-EF up to U+FFFF, F0-F4 beyond.
    int width;
    if (shape.max_byte < 0x80)
        width = WIDTH_ASCII;
    else if (shape.max_byte < 0xC4)
        width = WIDTH_LATIN1;
    else if (shape.max_byte < 0xF0)
        width = WIDTH_UCS2;
    else if (shape.max_byte <= 0xF4)
        width = WIDTH_UCS4;
    else
        width = WIDTH_NONE;
    return {shape.chars, width};
}

bool utf8_decode(const char* data, size_t len, void* out, int out_bytes, size_t chars) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    switch (out_bytes) {
        case 1: return decode_into(s, len, static_cast<uint8_t*>(out), chars);
        case 2: return decode_into(s, len, static_cast<uint16_t*>(out), chars);
        default: return decode_into(s, len, static_cast<uint32_t*>(out), chars);
    }
}

PyObject* utf8_to_str(const char* data, size_t len) {
    if (len == 0) return PyUnicode_New(0, 0);
    if (len > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    if (!kFastPaths) return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), nullptr);
    Utf8Measure shape = utf8_measure(data, len);
    if (shape.width == WIDTH_NONE)
        return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), nullptr);
    auto chars = static_cast<Py_ssize_t>(shape.chars);
    PyObject* str = PyUnicode_New(chars, kWidthMaxChar[shape.width]);
    if (!str) return nullptr;
    if (shape.width == WIDTH_ASCII) {
        std::memcpy(PyUnicode_DATA(str), data, len);
        return str;
    }
    if (utf8_decode(data, len, PyUnicode_DATA(str), static_cast<int>(PyUnicode_KIND(str)),
                    shape.chars))
        return str;
    Py_DECREF(str);
    return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), nullptr);
}

#else  // without SSE2: the interpreter's decoder

PyObject* utf8_to_str(const char* data, size_t len) {
    if (len > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(len), nullptr);
}

#endif

}  // namespace velmo
