// Output bytes becoming a str: utf8_to_str must give exactly what
// PyUnicode_DecodeUTF8 gives, the same characters in the same storage width,
// and the same error for bytes that are not strict UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pyref.h"
#include "velmo.h"

using namespace velmo;

namespace {

std::string show(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The error's start offset, or -1 when none is pending; clears it.
Py_ssize_t take_decode_error() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        return -1;
    }
    PyObject* exc = PyErr_GetRaisedException();
    Py_ssize_t start = -2;
    PyUnicodeDecodeError_GetStart(exc, &start);
    Py_DECREF(exc);
    return start;
}

// Compares the fast conversion with the interpreter's decoder on `bytes`.
void expect_same_as_decoder(const std::string& bytes) {
    SCOPED_TRACE(show(bytes));
    PyRef expected = PyRef::steal(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    Py_ssize_t expected_error = expected ? -1 : take_decode_error();
    PyRef got = PyRef::steal(utf8_to_str(bytes.data(), bytes.size()));
    if (!expected) {
        ASSERT_FALSE(got) << "invalid bytes gave a str";
        EXPECT_EQ(take_decode_error(), expected_error);
        return;
    }
    ASSERT_TRUE(got) << "valid bytes gave no str";
    ASSERT_EQ(PyUnicode_GET_LENGTH(got.get()), PyUnicode_GET_LENGTH(expected.get()));
    // Equal strs have the same width: a wider one than needed would compare unequal.
    EXPECT_EQ(PyUnicode_KIND(got.get()), PyUnicode_KIND(expected.get()));
    EXPECT_EQ(PyUnicode_IS_ASCII(got.get()), PyUnicode_IS_ASCII(expected.get()));
    EXPECT_EQ(PyUnicode_Compare(got.get(), expected.get()), 0);
}

// Every piece at every offset around two 16-byte blocks, between ASCII text.
void expect_at_every_offset(const std::string& piece) {
    for (size_t before = 0; before <= 33; ++before) {
        for (size_t after : {0, 1, 15, 16, 17}) {
            expect_same_as_decoder(std::string(before, 'a') + piece + std::string(after, 'z'));
        }
    }
}

TEST(Utf8ToStr, ValidTextAtEveryWidth) {
    const char* pieces[] = {
        "",
        "plain",
        "caf\xC3\xA9",                          // U+00E9: one byte wide
        "\xC2\x80\xC3\xBF",                     // U+0080, U+00FF
        "\xC4\x80",                             // U+0100: two bytes wide
        "\xDF\xBF",                             // U+07FF
        "\xE0\xA0\x80",                         // U+0800
        "\xE6\x97\xA5\xE6\x9C\xAC",             // CJK
        "\xEE\x80\x80\xEF\xBF\xBF",             // U+E000, U+FFFF
        "\xF0\x90\x80\x80",                     // U+10000: four bytes wide
        "\xF0\x9F\x99\x82 and \xE2\x9C\x93",    // emoji and a check mark
        "\xF4\x8F\xBF\xBF",                     // U+10FFFF
        "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82",  // all widths side by side
    };
    for (const char* piece : pieces) expect_at_every_offset(piece);
    expect_at_every_offset(std::string("nul\0kept\xC3\xA9", 10));
}

TEST(Utf8ToStr, InvalidBytesRaiseTheDecodersError) {
    const char* pieces[] = {
        "\x80",              // a stray continuation byte
        "\xBF\xBF",
        "\xC0\x80",          // overlong forms
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xF0\x8F\xBF\xBF",
        "\xED\xA0\x80",      // surrogates
        "\xED\xBF\xBF",
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xC3",              // cut short
        "\xE6\x97",
        "\xF0\x9F\x99",
        "\xC3" "A",          // a lead byte without its continuation
        "\xE6" "A" "\x97",
        "\xF0\x9F" "AA",
    };
    for (const char* piece : pieces) expect_at_every_offset(piece);
}

// Random text over all widths, and the same text with one byte changed.
TEST(Utf8ToStr, RandomTextAndCorruptions) {
    std::mt19937 rng(20261222);
    const uint32_t starts[] = {0x20, 0x80, 0x100, 0x800, 0xE000, 0x10000, 0x10FF00};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        int count = static_cast<int>(rng() % 80);
        uint32_t widest = starts[rng() % 7];
        for (int k = 0; k < count; ++k) {
            uint32_t cp = rng() % 4 ? 0x20 + rng() % 0x5F : widest + rng() % 0x100;
            if (cp >= 0xD800 && cp < 0xE000) cp = 'x';
            if (cp < 0x80) {
                bytes += static_cast<char>(cp);
            } else if (cp < 0x800) {
                bytes += static_cast<char>(0xC0 | (cp >> 6));
                bytes += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                bytes += static_cast<char>(0xE0 | (cp >> 12));
                bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                bytes += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                bytes += static_cast<char>(0xF0 | (cp >> 18));
                bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                bytes += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        expect_same_as_decoder(bytes);
        if (!bytes.empty()) {
            bytes[rng() % bytes.size()] = static_cast<char>(rng() % 256);
            expect_same_as_decoder(bytes);
        }
        if (HasFailure()) return;
    }
}

}  // namespace
