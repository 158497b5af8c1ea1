// The str road of the output builder against the byte road: the same pieces
// appended to a builder of each must give the same str (the same characters
// in the same width), and bytes that are not UTF-8 the same error.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pyref.h"
#include "render/str_output.h"
#include "velmo.h"

using namespace velmo;

namespace {

// What a builder or a render gave: a str, or its error's details.
struct Outcome {
    PyRef str;
    std::string error;  // type, and for a decoding error its start, end, reason and bytes
};

// The outcome of `result` (a new reference, or null with an error set);
// the error is cleared.
Outcome outcome_of(PyObject* result) {
    Outcome out;
    out.str = PyRef::steal(result);
    if (result) return out;
    PyObject* exc = PyErr_GetRaisedException();
    EXPECT_TRUE(exc) << "no str and no error";
    if (!exc) return out;
    out.error = Py_TYPE(exc)->tp_name;
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeDecodeError))) {
        Py_ssize_t start = -1, end = -1;
        PyUnicodeDecodeError_GetStart(exc, &start);
        PyUnicodeDecodeError_GetEnd(exc, &end);
        PyRef reason = PyRef::steal(PyUnicodeDecodeError_GetReason(exc));
        PyRef object = PyRef::steal(PyUnicodeDecodeError_GetObject(exc));
        out.error += " " + std::to_string(start) + "-" + std::to_string(end) + " ";
        if (reason) out.error += PyUnicode_AsUTF8(reason.get());
        if (object)
            out.error += " [" + std::string(PyBytes_AS_STRING(object.get()),
                                            static_cast<size_t>(PyBytes_GET_SIZE(object.get()))) + "]";
    }
    Py_DECREF(exc);
    return out;
}

Outcome finish(StringBuilder* sb) { return outcome_of(sb_finish(sb)); }

void expect_same(Outcome& fast, Outcome& general, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(fast.error, general.error);
    if (!general.str) return;
    ASSERT_TRUE(fast.str);
    EXPECT_EQ(PyUnicode_GET_LENGTH(fast.str.get()), PyUnicode_GET_LENGTH(general.str.get()));
    EXPECT_EQ(str_width(fast.str.get()), str_width(general.str.get()));
    EXPECT_EQ(PyUnicode_Compare(fast.str.get(), general.str.get()), 0);
}

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Random text whose widest character is of `width`, as UTF-8.
std::string random_text(std::mt19937& rng, int width, size_t count) {
    const uint32_t base[] = {0x00, 0x80, 0x100, 0x10000};
    const uint32_t span[] = {0x80, 0x80, 0xD700, 0xFFFF};
    std::string s;
    for (size_t k = 0; k < count; ++k) {
        uint32_t cp = rng() % 3 ? rng() % 0x80 : base[width] + rng() % span[width];
        s += utf8_of(cp);
    }
    return s;
}

// Appends one random piece to both builders.
void append_piece(std::mt19937& rng, StringBuilder* fast, StringBuilder* general) {
    size_t sizes[] = {0, 1, 3, 15, 16, 17, 40, 600, 5000};
    std::string text = random_text(rng, static_cast<int>(rng() % 4), sizes[rng() % 9]);
    switch (rng() % 6) {
        case 0:
        case 1: {  // a str value, escaped or not
            PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
            ASSERT_TRUE(s);
            if (rng() % 2) {
                append_str(fast, s.get());
                append_str(general, s.get());
            } else {
                append_value_escaped(fast, s.get());
                append_value_escaped(general, s.get());
            }
            break;
        }
        case 2: {  // a str with a lone surrogate: nothing on either road
            PyRef s = PyRef::steal(PyUnicode_FromFormat("%s%c", text.c_str(), 0xDC80 + static_cast<int>(rng() % 64)));
            ASSERT_TRUE(s);
            EXPECT_FALSE(append_str(fast, s.get()));
            EXPECT_FALSE(append_str(general, s.get()));
            EXPECT_FALSE(PyErr_Occurred());
            break;
        }
        case 3:  // UTF-8 bytes, as a transform gives them
            sb_append_utf8(fast, text.data(), text.size(), false);
            sb_append_utf8(general, text.data(), text.size(), false);
            break;
        case 4:  // ASCII
            sb_add_ascii(fast, "<ascii &>", 9);
            sb_add_ascii(general, "<ascii &>", 9);
            break;
        default: {  // NUL characters
            std::string nul("a\0b\0", 4);
            sb_append_utf8(fast, nul.data(), nul.size(), true);
            sb_append_utf8(general, nul.data(), nul.size(), true);
            break;
        }
    }
}

TEST(StrRoad, PiecesOfEveryWidthGiveTheByteRoadsStr) {
    if (!VELMO_STR_OUTPUT) GTEST_SKIP() << "built without the str road";
    std::mt19937 rng(20261222);
    OutputHint hint{0, WIDTH_ASCII, false, true};
    for (int round = 0; round < 600; ++round) {
        // Every fourth builder starts from a hint: sized and widened as some
        // earlier render, wider or narrower than this one turns out.
        if (round % 4 == 0)
            hint = OutputHint{static_cast<size_t>(rng() % 3000), static_cast<int>(rng() % 4), rng() % 2 == 0, true};
        StringBuilder fast;
        StringBuilder general;
        ASSERT_TRUE(sb_init_str(&fast, round % 4 == 0 ? &hint : nullptr));
        ASSERT_TRUE(fast.str);
        sb_init(&general);
        int pieces = static_cast<int>(rng() % 12);
        for (int k = 0; k < pieces; ++k) append_piece(rng, &fast, &general);
        Outcome a = finish(&fast);
        Outcome b = finish(&general);
        expect_same(a, b, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

TEST(StrRoad, BytesThatAreNotUtf8GiveTheByteRoadsError) {
    if (!VELMO_STR_OUTPUT) GTEST_SKIP() << "built without the str road";
    std::mt19937 rng(7);
    const std::string bad[] = {"\xFF", "\x80", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6" "A"};
    for (int round = 0; round < 200; ++round) {
        StringBuilder fast;
        StringBuilder general;
        ASSERT_TRUE(sb_init_str(&fast, nullptr));
        sb_init(&general);
        int before = static_cast<int>(rng() % 5);
        for (int k = 0; k < before; ++k) append_piece(rng, &fast, &general);
        const std::string& b = bad[rng() % 6];
        sb_append_utf8(&fast, b.data(), b.size(), false);
        sb_append_utf8(&general, b.data(), b.size(), false);
        EXPECT_FALSE(fast.str) << "still on the str road after bytes that are not UTF-8";
        int after = static_cast<int>(rng() % 5);
        for (int k = 0; k < after; ++k) append_piece(rng, &fast, &general);
        Outcome x = finish(&fast);
        Outcome y = finish(&general);
        ASSERT_FALSE(y.error.empty());
        expect_same(x, y, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

// The render of a source given as raw bytes: a C++ caller may hand the
// parser text that is not UTF-8.
Outcome render_bytes(const std::string& source, PyObject* context) {
    ASTNode* tree = parse(source.c_str());
    EXPECT_TRUE(tree);
    if (!tree) return {};
    PyObject* result = render_ast(tree, context, nullptr, nullptr, nullptr);
    free_ast(tree);
    return outcome_of(result);
}

struct BytesCase {
    const char* source;
    const char* byte_road_output;  // what the byte road writes, before decoding it
};

TEST(StrRoad, TextThatIsNotUtf8FailsAsOnTheByteRoad) {
    const BytesCase cases[] = {
        {"a\xFF{{ x }}b", "a\xFF\xC3\xA9" "b"},
        {"\xC3\xA9{{ x }}\xE6", "\xC3\xA9\xC3\xA9\xE6"},
        {"{{ w }}\xED\xA0\x80", "\xF0\x9F\x99\x82\xED\xA0\x80"},
        {"{% markdown %}# \xFF{% endmarkdown %}{{ x }}", "<h1>\xFF</h1>\xC3\xA9"},
        {"{% emoji %}\x80:smile:{% endemoji %}", "\x80\xF0\x9F\x98\x84"},
        // A filter block that names no filter passes its bytes through.
        {"{% filter 1 %}\xFF{{ x }}{% endfilter %}{{ w }}", "\xFF\xC3\xA9\xF0\x9F\x99\x82"},
        // A filter gets no text (the error is the filter's to meet, and
        // swallowed): the rest renders.
        {"{% filter upper %}\xFF{% endfilter %}ok{{ x }}", "ok\xC3\xA9"},
        {"{% filter nosuch %}\xFF{{ x }}{% endfilter %}{{ w }}", "\xF0\x9F\x99\x82"},
        {"{% for i in [1, 2] %}{{ i }}\xC3{% endfor %}", "1\xC3" "2\xC3"},
    };
    PyRef context = PyRef::steal(Py_BuildValue("{s:s,s:s}", "x", "\xC3\xA9", "w", "\xF0\x9F\x99\x82"));
    ASSERT_TRUE(context);
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.source);
        Outcome got = render_bytes(c.source, context.get());
        std::string bytes = c.byte_road_output;
        Outcome want = outcome_of(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
        expect_same(got, want, c.source);
    }
}

}  // namespace
