// Expression trees made by the expression parser alone, outside a template
// parse: without a parse state their records come one by one from the
// interpreter's allocator and nothing limits their size, so evaluating and
// releasing them walks every record. A run of operators on their left
// operand is as long as the source makes it; both walks must take it in a
// loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pyref.h"
#include "velmo.h"

using namespace velmo;

namespace {

struct Chain {
    const char* name;
    const char* head;
    const char* link;
    const char* expected;  // repr of the value
};

class LongChain : public ::testing::TestWithParam<Chain> {};

constexpr int kLinks = 1'000'000;

TEST_P(LongChain, EvaluatesAndReleasesWithoutRecursion) {
    const Chain& c = GetParam();
    std::string source = c.head;
    source.reserve(source.size() + std::strlen(c.link) * kLinks);
    for (int i = 0; i < kLinks; i++) source += c.link;

    PyRef globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef done = PyRef::steal(PyRun_String(
        "d = {}\nd['a'] = d\nl = []\nl.append(l)\nctx = {'d': d, 'l': l, 'x': 'v'}\n"
        "fs = {'f': lambda v: v}\nts = {'t': lambda v: v}\n",
        Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(done);
    PyObject* ctx = PyDict_GetItemString(globals.get(), "ctx");
    PyObject* fs = PyDict_GetItemString(globals.get(), "fs");
    PyObject* ts = PyDict_GetItemString(globals.get(), "ts");

    Tokenizer t;
    tokenizer_init(&t, source.c_str());
    Expression* e = parse_expression(&t);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->pooled);
    PyRef value = PyRef::steal(evaluate_expression(e, ctx, fs, ts, nullptr));
    free_expression(e);
    ASSERT_TRUE(value) << c.name;
    PyRef repr = PyRef::steal(PyObject_Repr(value.get()));
    ASSERT_TRUE(repr);
    EXPECT_STREQ(PyUnicode_AsUTF8(repr.get()), c.expected) << c.name;
    EXPECT_FALSE(PyErr_Occurred());
}

INSTANTIATE_TEST_SUITE_P(
    Chains, LongChain,
    ::testing::Values(Chain{"sums", "1", " + 1", "1000001"},
                      Chain{"ors", "0", " or 0", "0"},
                      Chain{"filters", "x", "|f", "'v'"},
                      Chain{"tests", "x", " is t", "'v'"},
                      Chain{"attrs", "d", ".a", "{'a': {...}}"},
                      Chain{"items", "l", "[0]", "[[...]]"}),
    [](const ::testing::TestParamInfo<Chain>& info) { return std::string(info.param.name); });

}  // namespace
