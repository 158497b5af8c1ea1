// libFuzzer target: the three text transforms as byte functions.
//
// The transforms take any bytes (NULs included) and must neither read nor
// write outside them. Text that is valid UTF-8 must stay valid UTF-8, or the
// render that appends it would fail to build its result; the transforms only
// insert ASCII and cut the text at ASCII bytes, so they cannot split a
// character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "velmo.h"

namespace {

// Strict UTF-8 as the interpreter decodes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; k++)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

using Transform = void (*)(const char*, size_t, velmo::StringBuilder*);

void check(const char* name, Transform transform, const uint8_t* data, size_t size,
           bool input_valid) {
    velmo::StringBuilder out;
    velmo::sb_init(&out);
    if (!out.buffer) std::abort();
    transform(reinterpret_cast<const char*>(data), size, &out);
    if (out.buffer[out.length] != '\0') {
        std::fprintf(stderr, "%s: output lost its terminator\n", name);
        std::abort();
    }
    if (input_valid &&
        !valid_utf8(reinterpret_cast<const unsigned char*>(out.buffer), out.length)) {
        std::fprintf(stderr, "%s: valid UTF-8 in, invalid UTF-8 out\n", name);
        std::abort();
    }
    velmo::sb_free(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool valid = valid_utf8(data, size);
    check("markdown", velmo::apply_markdown, data, size, valid);
    check("linkify", velmo::apply_linkify, data, size, valid);
    check("emoji", velmo::apply_emoji, data, size, valid);
    return 0;
}
