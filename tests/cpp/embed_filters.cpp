// The filter and test libraries with an embedded interpreter: what no
// template reaches. Filter expressions as the parser builds them carry no
// arguments, so the dispatcher's argument path is driven here with argument
// trees from the expression parser; replace, dictsort and divisibleby have
// no dispatch row at all.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "library/filters.h"

using namespace velmo;

namespace {

// The namespace the test values are written in.
PyObject* test_globals() {
    // Built on the first call and kept for the rest of the process, so every test shares one
    // namespace and one calls list. The pointer is lent: callers must not release it.
    static PyObject* globals = nullptr;
    if (!globals) {
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        // The class statements below read __name__ to fill in __module__ of Echo and Pairs.
        PyRef name = PyRef::steal(PyUnicode_FromString("velmo_embed_tests"));
        PyDict_SetItemString(globals, "__name__", name.get());
        PyRef done = PyRef::steal(PyRun_String(R"(
import datetime
calls = []
def spy(*args, **kwargs):
    calls.append((args, kwargs))
    return "spied"
class Echo:
    """Each method gives back the parameter it was called with."""
    def center(self, width): return width
    def ljust(self, width): return width
    def rjust(self, width): return width
    def strftime(self, format): return format
    def __round__(self, precision): return precision
class Pairs:
    def items(self): return [("b", 2), ("a", 1)]
)",
                                               Py_file_input, globals, globals));
        if (!done) PyErr_Print();
    }
    return globals;
}

// The value of a Python expression.
PyRef py(const char* source) {
    // Runs as a single expression, so statements are a syntax error here. A failed expression
    // marks the test as failed but does not stop it: the caller goes on with an empty PyRef.
    PyRef v = PyRef::steal(PyRun_String(source, Py_eval_input, test_globals(), test_globals()));
    if (!v) {
        PyErr_Print();
        ADD_FAILURE() << "bad test expression: " << source;
    }
    return v;
}

// Python holds 1 == True and 3 == 3.0, so the types must match exactly as well; otherwise a filter
// giving 3.0 where 3 is expected would pass. A comparison that raises counts as unequal, and its
// error is cleared so that later checks for a pending error are not misled.
bool equals(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) PyErr_Clear();
    return r == 1 && Py_TYPE(a) == Py_TYPE(b);
}

// Made for failure messages, so it takes null and a failing __repr__ without leaving an error
// pending. The text is copied into the std::string before r releases the object that owns it.
std::string repr(PyObject* v) {
    if (!v) return "<null>";
    PyRef r = PyRef::steal(PyObject_Repr(v));
    if (!r) {
        PyErr_Clear();
        return "<no repr>";
    }
    return PyUnicode_AsUTF8(r.get());
}

// The type name of the pending error (cleared), or "" when there is none.
std::string take_error() {
    // Fetching the exception also clears the indicator and hands over a reference, hence the
    // Py_DECREF. The name is copied first because tp_name may go away with a heap type. Built-in
    // exceptions have a bare tp_name, such as ValueError, which is the form the case tables use.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return "";
    std::string name = Py_TYPE(exc)->tp_name;
    Py_DECREF(exc);
    return name;
}

// The dict lookup lends its reference, so it is wrapped with borrow; stealing it would drop a
// reference the dict still owns.
PyRef spy_calls() {
    return PyRef::borrow(PyDict_GetItemString(test_globals(), "calls"));
}
// Deletes the whole slice in place: a null replacement means deletion, and the upper bound is
// clipped to the length of the list. The log outlives each test, so a test that counts calls has
// to empty it first.
void reset_spy() { PyList_SetSlice(spy_calls().get(), 0, PY_SSIZE_T_MAX, nullptr); }
Py_ssize_t spy_count() { return PyList_GET_SIZE(spy_calls().get()); }

// Argument expressions built by the expression parser, freed with the list.
class Args {
public:
    // Parses each source with a tokenizer of its own, so one argument cannot run into the next. A
    // failed parse is only an EXPECT, since fatal assertions cannot be used in a constructor, and
    // its null is still stored, which keeps positions in step with the sources.
    explicit Args(std::vector<const char*> sources) : sources_(std::move(sources)) {
        for (const char* src : sources_) {
            Tokenizer t;
            tokenizer_init(&t, src);
            Expression* e = parse_expression(&t);
            EXPECT_NE(e, nullptr) << src;
            exprs_.push_back(e);
        }
    }
    ~Args() {
        for (Expression* e : exprs_) free_expression(e);
    }
    // The list owns its trees; a copy would free each of them a second time.
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    // With no arguments this is null and count() is 0, the pair that the default tests below pass
    // to the dispatcher.
    Expression** data() { return exprs_.empty() ? nullptr : exprs_.data(); }
    int count() const { return static_cast<int>(exprs_.size()); }

private:
    std::vector<const char*> sources_;
    std::vector<Expression*> exprs_;
};

// The render objects a filter argument is evaluated against.
struct Render {
    // Names that argument expressions can use. The value of huge, 10**30, does not fit in a
    // Py_ssize_t, so it reaches the overflow handling of filters that take a size.
    PyRef context = py("{'n': 4, 'sep': '-', 'word': 'ab', 'huge': 10**30}");
    // Both names lead to the recording function. Used inside an argument, as in n|spy, it leaves
    // an entry in calls if that argument is ever evaluated; shout serves as the filter being
    // applied.
    PyRef filters = py("{'spy': spy, 'shout': spy}");
};

// Takes over the new reference that the dispatcher returns. A null result becomes an empty PyRef
// and the error stays pending, so the caller has to consume it with take_error or PyErr_Clear
// before the next check.
PyRef call(const char* name, PyObject* val, Args& args, const Render& r) {
    return PyRef::steal(apply_builtin_filter(name, val, args.data(), args.count(),
                                             r.context.get(), r.filters.get(), nullptr, nullptr));
}

// The number of memory blocks the interpreter's allocator has handed out at this moment. An object
// that is never released keeps its block, so a leak in a loop shows up as growth between two
// readings.
Py_ssize_t allocated_blocks() {
    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    PyRef n = PyRef::steal(PyObject_CallMethod(sys.get(), "getallocatedblocks", nullptr));
    return PyLong_AsSsize_t(n.get());
}

}  // namespace

// ------------------------------------------------------------- the names

TEST(FilterNames, ThirtySevenNamesInThirtyFourRows) {
    const char* names[] = {
        "abs", "batch", "capitalize", "dateformat", "datetimeformat", "center", "default", "d",
        "first", "float", "indent", "int", "join", "last", "length", "count", "lower", "ljust",
        "random", "reverse", "round", "rjust", "slice", "sort", "title", "tojson",
        "tojsonindent", "trim", "truncate", "unique", "upper", "urlencode", "wordcount",
        "escape", "e", "strftime", "strptime"};
    // Counts the names per id. The range checks in the loop are fatal because the id indexes this
    // vector: -1 or kFilterCount would write outside it.
    std::vector<int> seen(kFilterCount, 0);
    for (const char* name : names) {
        int id = filter_id_from_name(name);
        ASSERT_GE(id, 0) << name;
        ASSERT_LT(id, kFilterCount) << name;
        seen[id]++;
    }
    // At least one, not exactly one: an alias adds to the count of the id it shares, so default
    // and d together give 2. A row that no listed name reaches stays at 0 and fails.
    for (int id = 0; id < kFilterCount; id++) EXPECT_GE(seen[id], 1) << id;
    EXPECT_EQ(filter_id_from_name("d"), FILTER_DEFAULT);
    EXPECT_EQ(filter_id_from_name("count"), FILTER_LENGTH);
    EXPECT_EQ(filter_id_from_name("e"), FILTER_ESCAPE);
    // The lookup is case-sensitive and matches whole names. escapee is one letter longer than a
    // real name and lengt one letter shorter, which would expose a comparison of prefixes only.
    for (const char* other : {"D", "DEFAULT", "Escape", "replace", "dictsort", "", "escapee",
                              "divisibleby", "lengt"})
        EXPECT_EQ(filter_id_from_name(other), -1) << other;
    EXPECT_EQ(filter_id_from_name(nullptr), -1);
}

TEST(TestNames, NineteenBuiltinTests) {
    // The position in this array is the expected id, so the order matters and a new built-in test
    // needs its name at the matching place. Unlike the filter aliases, eq and equalto have an id
    // each.
    const char* names[] = {"boolean", "callable", "defined", "undefined", "none",
                           "number",  "integer",  "float",   "string",    "mapping",
                           "iterable", "sequence", "even",   "odd",       "lower",
                           "upper",   "eq",       "equalto", "ne"};
    for (int id = 0; id < kTestCount; id++) EXPECT_EQ(test_id_from_name(names[id]), id);
    for (const char* other : {"divisibleby", "not", "Even", "", "sameas"})
        EXPECT_EQ(test_id_from_name(other), -1) << other;
}

// ------------------------------------------------------- argument path

struct ArgCase {
    const char* filter;
    const char* value;     // Python expression
    const char* arg;       // template expression of the first argument
    const char* expected;  // Python expression, or null: the filter fails
    // Read only when expected is null; the succeeding rows leave it null.
    const char* error;     // the error type when it fails
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ArgCase.
// A case then prints as 'ab'|center(6) instead of as raw bytes.
void PrintTo(const ArgCase& c, std::ostream* os) {
    *os << c.value << "|" << c.filter << "(" << c.arg << ")";
}

// Test names must be unique and a filter has several rows, so the row index is added: the first
// rows give truncate_0 to truncate_4, then center_5.
std::string arg_case_name(const ::testing::TestParamInfo<ArgCase>& info) {
    return std::string(info.param.filter) + "_" + std::to_string(info.index);
}

class FilterArgument : public ::testing::TestWithParam<ArgCase> {};

// The value and the expected result are Python text run by py, while arg goes through the
// template's expression parser and is evaluated against the render's context. So n is 4 in arg but
// would be an unknown name in value.
TEST_P(FilterArgument, FirstArgumentIsTheParameter) {
    const ArgCase& c = GetParam();
    Render r;
    PyRef val = py(c.value);
    Args args({c.arg});
    PyRef result = call(c.filter, val.get(), args, r);
    if (c.expected) {
        ASSERT_TRUE(result) << c.filter << ": " << take_error();
        PyRef want = py(c.expected);
        EXPECT_TRUE(equals(result.get(), want.get())) << repr(result.get()) << " != " << c.expected;
        EXPECT_FALSE(PyErr_Occurred());
    } else {
        EXPECT_FALSE(result) << repr(result.get());
        // Compares and clears in one step. A null result without any error gives an empty name and
        // fails here too.
        EXPECT_EQ(take_error(), c.error);
    }
}

// In slice the parameter is the number of pieces, each of the length divided by it, rounded up:
// five items in 2 pieces take 3 and 2, and the six letters of abcdef in 4 take 2, 2, 2 and 0. In
// batch it is the size of a piece. An oversized number is harmless to truncate but an
// OverflowError for batch. An unknown name such as missing evaluates to None, which center
// rejects, while join takes None as no separator. Filters bind tighter than +, so word|length + 2
// is 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilterArgument,
    ::testing::Values(
        ArgCase{"truncate", "'hello world'", "5", "'hello'", nullptr},
        ArgCase{"truncate", "'abc'", "huge", "'abc'", nullptr},
        ArgCase{"truncate", "'abc'", "-1", nullptr, "IndexError"},
        ArgCase{"truncate", "'abc'", "'x'", nullptr, "TypeError"},
        ArgCase{"truncate", "5", "'x'", "5", nullptr},  // not text: never fails
        ArgCase{"center", "'ab'", "6", "'  ab  '", nullptr},
        ArgCase{"center", "'ab'", "'x'", nullptr, "TypeError"},
        ArgCase{"center", "'ab'", "missing", nullptr, "TypeError"},  // None
        ArgCase{"ljust", "'ab'", "n", "'ab  '", nullptr},
        ArgCase{"rjust", "'ab'", "n + 1", "'   ab'", nullptr},
        ArgCase{"indent", "'a\\nb'", "2", "'  a\\n  b'", nullptr},
        ArgCase{"indent", "'a'", "0", "'a'", nullptr},
        ArgCase{"indent", "'a'", "-1", "'    a'", nullptr},  // negative: the default
        ArgCase{"indent", "'a'", "1.5", nullptr, "TypeError"},
        ArgCase{"indent", "'a'", "'2'", nullptr, "TypeError"},
        ArgCase{"batch", "[1, 2, 3, 4, 5]", "2", "[[1, 2], [3, 4], [5]]", nullptr},
        ArgCase{"batch", "[1, 2]", "0", "[]", nullptr},
        ArgCase{"batch", "5", "-1", "[]", nullptr},  // the value is not looked at
        ArgCase{"batch", "[1, 2]", "'x'", nullptr, "TypeError"},
        ArgCase{"batch", "[1, 2]", "huge", nullptr, "OverflowError"},
        ArgCase{"slice", "[1, 2, 3, 4, 5]", "2", "[[1, 2, 3], [4, 5]]", nullptr},
        ArgCase{"slice", "[1, 2, 3]", "0", "[[1, 2, 3]]", nullptr},
        ArgCase{"slice", "[1, 2, 3]", "-5", "[[1, 2, 3]]", nullptr},
        ArgCase{"slice", "'abcdef'", "4", "['ab', 'cd', 'ef', '']", nullptr},
        ArgCase{"slice", "[1, 2]", "5", "[[1], [2], [], [], []]", nullptr},
        ArgCase{"slice", "[1, 2]", "2.5", nullptr, "TypeError"},
        ArgCase{"round", "3.14159", "2", "3.14", nullptr},
        ArgCase{"round", "1234", "-2", "1200", nullptr},
        ArgCase{"round", "2.5", "'x'", nullptr, "TypeError"},
        ArgCase{"join", "[1, 2, 3]", "', '", "'1, 2, 3'", nullptr},
        ArgCase{"join", "['a', 'b']", "sep", "'a-b'", nullptr},
        ArgCase{"join", "['a', 'b']", "none", "'ab'", nullptr},
        ArgCase{"join", "['a', 'b']", "5", nullptr, "TypeError"},
        ArgCase{"default", "None", "'fallback'", "'fallback'", nullptr},
        ArgCase{"default", "0", "'fallback'", "0", nullptr},
        ArgCase{"d", "None", "[1]", "[1]", nullptr},
        ArgCase{"strftime", "datetime.date(2024, 3, 5)", "'%d/%m/%Y'", "'05/03/2024'", nullptr},
        ArgCase{"dateformat", "datetime.date(2024, 3, 5)", "'%Y'", "'2024'", nullptr},
        ArgCase{"datetimeformat", "datetime.datetime(2024, 3, 5, 6, 7)", "'%H:%M'", "'06:07'",
                nullptr},
        ArgCase{"strptime", "'05/03/2024'", "'%d/%m/%Y'", "datetime.datetime(2024, 3, 5)",
                nullptr},
        ArgCase{"strptime", "'2024-03-05'", "'%d/%m/%Y'", nullptr, "ValueError"},
        // An argument whose own evaluation fails fails the filter with its error.
        ArgCase{"truncate", "'abc'", "n|upper", nullptr, "AttributeError"},
        ArgCase{"default", "None", "n|upper", nullptr, "AttributeError"},
        // A parameter that is itself a filtered value.
        ArgCase{"center", "'ab'", "word|length + 2", "' ab '", nullptr}),
    arg_case_name);

TEST(FilterArgument, OnlyTheFirstArgumentIsEvaluated) {
    Render r;
    reset_spy();
    PyRef val = py("'hello'");
    // Evaluating the second or third argument would leave an entry in the log. The first one alone
    // decides the result: two characters of hello, with no ellipsis added.
    Args args({"2", "n|spy", "word|spy"});
    PyRef result = call("truncate", val.get(), args, r);
    ASSERT_TRUE(result);
    EXPECT_EQ(repr(result.get()), "'he'");
    EXPECT_EQ(spy_count(), 0);
}

TEST(FilterArgument, RowsWithoutParameterIgnoreTheArguments) {
    Render r;
    reset_spy();
    PyRef val = py("'ab'");
    for (const char* name : {"upper", "length", "first", "escape", "reverse", "tojson"}) {
        // Either argument would give itself away: n|spy is logged, and n|upper raises
        // AttributeError because an int has no upper, which would make the result null.
        Args args({"n|spy", "n|upper"});
        PyRef result = call(name, val.get(), args, r);
        EXPECT_TRUE(result) << name << ": " << take_error();
    }
    EXPECT_EQ(spy_count(), 0);
}

TEST(FilterArgument, UserFiltersAndUnknownNamesIgnoreTheArguments) {
    Render r;
    reset_spy();
    PyRef val = py("'ab'");
    Args args({"n|spy", "1"});
    PyRef user = call("shout", val.get(), args, r);
    ASSERT_TRUE(user) << take_error();
    EXPECT_EQ(repr(user.get()), "'spied'");
    // Called once, with the value alone: the argument was not evaluated.
    EXPECT_EQ(repr(spy_calls().get()), "[(('ab',), {})]");

    // An unknown name gives back the very same object, compared by identity, and as a new
    // reference, since call takes ownership of it. The count stays at the 1 left by shout.
    PyRef unknown = call("nosuch", val.get(), args, r);
    EXPECT_EQ(unknown.get(), val.get());
    EXPECT_EQ(spy_count(), 1);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(FilterArgument, AbsentValueWithArguments) {
    Render r;
    reset_spy();
    // A null value stands for a target whose evaluation failed, so each call in this test is made
    // with an error already pending, as a failed target leaves it.
    Args fallback({"'fb'"});
    // default: the pending failure counts as None and is cleared.
    PyErr_SetString(PyExc_ValueError, "target failed");
    PyRef result = call("default", nullptr, fallback, r);
    ASSERT_TRUE(result);
    EXPECT_EQ(repr(result.get()), "'fb'");
    EXPECT_FALSE(PyErr_Occurred());

    // default with a failing argument: the argument's error, not the target's.
    Args failing({"n|upper"});
    PyErr_SetString(PyExc_ValueError, "target failed");
    EXPECT_FALSE(call("d", nullptr, failing, r));
    EXPECT_EQ(take_error(), "AttributeError");

    // Every other name: null, the target's error untouched, nothing evaluated
    // or called.
    Args spied({"n|spy"});
    // One filter with a parameter, one without, one user filter and one unknown name. The error is
    // set again in each pass because take_error has cleared it.
    for (const char* name : {"truncate", "upper", "shout", "nosuch"}) {
        PyErr_SetString(PyExc_ValueError, "target failed");
        EXPECT_FALSE(call(name, nullptr, spied, r)) << name;
        EXPECT_EQ(take_error(), "ValueError") << name;
    }
    EXPECT_EQ(spy_count(), 0);
}

TEST(FilterArgument, ArgumentPathLeavesNoObjectsBehind) {
    Render r;
    PyRef val = py("'hello world' * 3");
    Args good({"n + 1"});
    Args bad({"n|upper"});
    // Covers the path where the argument evaluates, to 5, and the path where it raises. The three
    // results are released at the end of each pass, and the error is cleared so that the next pass
    // does not start with it pending.
    auto run = [&](int times) {
        for (int i = 0; i < times; i++) {
            PyRef a = call("truncate", val.get(), good, r);
            PyRef b = call("batch", val.get(), good, r);
            PyRef c = call("center", val.get(), bad, r);
            PyErr_Clear();
        }
    };
    // Warms up first, so that objects made once and kept, such as caches, are already in the
    // baseline.
    run(100);
    Py_ssize_t before = allocated_blocks();
    run(3000);
    // One object leaked per pass would add about 3000 blocks; the margin of 30 only absorbs
    // unrelated changes in the interpreter.
    EXPECT_LT(allocated_blocks() - before, 30);
}

// ------------------------------------------------------------ defaults

struct DefaultCase {
    const char* filter;
    const char* value;
    const char* expected;
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.value << "|" << c.filter; }

std::string default_case_name(const ::testing::TestParamInfo<DefaultCase>& info) {
    return std::string(info.param.filter) + "_" + std::to_string(info.index);
}

class FilterDefault : public ::testing::TestWithParam<DefaultCase> {};

// Calls the filter with no arguments. The methods of Echo return the parameter they receive, so
// the result is the default itself: center hands 80 to Echo.center and gets 80 back. The default
// filter shows its own by replacing None.
TEST_P(FilterDefault, RowDefaultReachesTheFilter) {
    const DefaultCase& c = GetParam();
    Render r;
    PyRef val = py(c.value);
    Args none({});
    PyRef first = call(c.filter, val.get(), none, r);
    ASSERT_TRUE(first) << take_error();
    PyRef want = py(c.expected);
    EXPECT_TRUE(equals(first.get(), want.get())) << repr(first.get());
    // The default object is made once and shared by every call.
    PyRef second = call(c.filter, val.get(), none, r);
    // Identity, not equality. CPython keeps single objects for small integers and the empty string
    // anyway, so the format strings are the rows where this really proves sharing.
    EXPECT_EQ(first.get(), second.get());
}

INSTANTIATE_TEST_SUITE_P(Rows, FilterDefault,
                         ::testing::Values(DefaultCase{"center", "Echo()", "80"},
                                           DefaultCase{"ljust", "Echo()", "80"},
                                           DefaultCase{"rjust", "Echo()", "80"},
                                           DefaultCase{"round", "Echo()", "0"},
                                           DefaultCase{"strftime", "Echo()", "'%Y-%m-%d'"},
                                           DefaultCase{"dateformat", "Echo()", "'%Y-%m-%d'"},
                                           DefaultCase{"datetimeformat", "Echo()",
                                                       "'%Y-%m-%d %H:%M:%S'"},
                                           DefaultCase{"default", "None", "''"},
                                           DefaultCase{"d", "None", "''"}),
                         default_case_name);

TEST(FilterDefault, SizesOfTheOtherRows) {
    Render r;
    Args none({});
    // These defaults cannot be echoed, so each is read off the shape of the result: 300 characters
    // cut to 255, an indent of 4 spaces, batches of 3, and 3 slices, where four items at two per
    // slice leave the last one empty.
    struct {
        const char* filter;
        const char* value;
        const char* expected;
    } cases[] = {
        {"truncate", "'x' * 300", "'x' * 255"},
        {"indent", "'a'", "'    a'"},
        {"batch", "list(range(4))", "[[0, 1, 2], [3]]"},
        {"slice", "list(range(4))", "[[0, 1], [2, 3], []]"},
        {"join", "[1, 2]", "'12'"},
        {"strptime", "'2024-03-05'", "datetime.datetime(2024, 3, 5)"},
    };
    for (const auto& c : cases) {
        PyRef val = py(c.value);
        PyRef result = call(c.filter, val.get(), none, r);
        ASSERT_TRUE(result) << c.filter << ": " << take_error();
        PyRef want = py(c.expected);
        EXPECT_TRUE(equals(result.get(), want.get())) << c.filter << ": " << repr(result.get());
    }
}

// ------------------------------------------- functions without a row

TEST(LibraryFunctions, Replace) {
    // The function is called directly with all its parameters. An empty old string matches around
    // every character, so ab becomes .a.b. with the dot as replacement. Bytes work as well as
    // text, while an int, having no replace method, fails with AttributeError.
    struct {
        const char* value;
        const char* old_str;
        const char* new_str;
        const char* expected;  // null: fails
        const char* error;
    } cases[] = {
        {"'a-b-c'", "'-'", "'+'", "'a+b+c'", nullptr},
        {"'aaa'", "'a'", "''", "''", nullptr},
        {"'abc'", "'x'", "'y'", "'abc'", nullptr},
        {"'ab'", "''", "'.'", "'.a.b.'", nullptr},
        {"b'a-b'", "b'-'", "b'+'", "b'a+b'", nullptr},
        {"5", "'5'", "'6'", nullptr, "AttributeError"},
        {"'abc'", "1", "'x'", nullptr, "TypeError"},
    };
    for (const auto& c : cases) {
        PyRef val = py(c.value), old_str = py(c.old_str), new_str = py(c.new_str);
        PyRef result = PyRef::steal(velmo_filter_replace(val.get(), old_str.get(), new_str.get()));
        if (c.expected) {
            ASSERT_TRUE(result) << c.value << ": " << take_error();
            PyRef want = py(c.expected);
            EXPECT_TRUE(equals(result.get(), want.get())) << repr(result.get());
        } else {
            EXPECT_FALSE(result) << c.value;
            EXPECT_EQ(take_error(), c.error) << c.value;
        }
    }
}

TEST(LibraryFunctions, Dictsort) {
    // Whatever has an items method is accepted, so Pairs and a mapping proxy sort like a dict,
    // while a list or an int fails with AttributeError. Keys that cannot be ordered against each
    // other, such as 1 and 'b', give TypeError.
    struct {
        const char* value;
        const char* expected;  // null: fails
        const char* error;
    } cases[] = {
        {"{'b': 2, 'a': 1, 'c': 0}", "[('a', 1), ('b', 2), ('c', 0)]", nullptr},
        {"{}", "[]", nullptr},
        {"Pairs()", "[('a', 1), ('b', 2)]", nullptr},
        {"__import__('types').MappingProxyType({2: 'x', 1: 'y'})", "[(1, 'y'), (2, 'x')]",
         nullptr},
        {"[2, 1]", nullptr, "AttributeError"},
        {"5", nullptr, "AttributeError"},
        {"{1: 'a', 'b': 2}", nullptr, "TypeError"},
    };
    for (const auto& c : cases) {
        PyRef val = py(c.value);
        PyRef result = PyRef::steal(velmo_filter_dictsort(val.get()));
        if (c.expected) {
            ASSERT_TRUE(result) << c.value << ": " << take_error();
            PyRef want = py(c.expected);
            EXPECT_TRUE(equals(result.get(), want.get())) << repr(result.get());
        } else {
            EXPECT_FALSE(result) << c.value;
            EXPECT_EQ(take_error(), c.error) << c.value;
        }
    }
}

TEST(LibraryFunctions, Divisibleby) {
    // The answer is False, never an error, for a zero divisor and for operands that are not
    // integers, floats with whole values included. A bool counts as an integer. The powers of two
    // exceed 64 bits: 2**100 leaves 1 when divided by 3, and 2**99 goes into it twice.
    struct {
        const char* val;
        const char* num;
        bool expected;
    } cases[] = {
        {"10", "5", true},      {"10", "3", false},        {"0", "7", true},
        {"-9", "3", true},      {"9", "-3", true},         {"10", "0", false},
        {"True", "1", true},    {"2**100", "2", true},     {"2**100 + 1", "2", false},
        {"2**100", "2**99", true}, {"2**100", "3", false}, {"10.0", "5", false},
        {"10", "5.0", false},   {"'10'", "5", false},      {"None", "1", false},
    };
    for (const auto& c : cases) {
        PyRef val = py(c.val), num = py(c.num);
        PyRef result = PyRef::steal(velmo_test_divisibleby(val.get(), num.get()));
        ASSERT_TRUE(result);
        EXPECT_EQ(result.get(), c.expected ? Py_True : Py_False) << c.val << " / " << c.num;
        EXPECT_FALSE(PyErr_Occurred());
    }
    PyRef ten = py("10");
    EXPECT_EQ(PyRef::steal(velmo_test_divisibleby(nullptr, ten.get())).get(), Py_False);
}

TEST(LibraryFunctions, MissingParametersAreHandled) {
    // The dispatcher is bypassed here, so no row default is filled in and the functions themselves
    // meet a null parameter: default falls back to the empty string, and join puts nothing between
    // a and 1.
    PyRef none = PyRef::borrow(Py_None);
    PyRef d = PyRef::steal(velmo_filter_default(none.get(), nullptr));
    EXPECT_EQ(repr(d.get()), "''");
    PyRef items = py("['a', 1]");
    PyRef j = PyRef::steal(velmo_filter_join(items.get(), nullptr));
    EXPECT_EQ(repr(j.get()), "'a1'");
}

// ------------------------------------------------------ test dispatcher

TEST(TestDispatch, FailedOperandIsAnsweredWithoutPythonCode) {
    PyRef tests = py("{'seen': spy}");
    // Only undefined answers True for a failed operand. Note that none answers False, whereas the
    // default filter treats the same failure as None. The expected values are the interpreter's
    // own singletons, so they are compared by identity and not released.
    struct {
        const char* name;
        PyObject* expected;
    } builtins[] = {{"defined", Py_False}, {"undefined", Py_True}, {"none", Py_False},
                    {"eq", Py_False},      {"lower", Py_False},    {"iterable", Py_False},
                    {"even", Py_False},    {"callable", Py_False}};
    for (const auto& c : builtins) {
        PyErr_SetString(PyExc_ValueError, "operand failed");
        PyRef result = PyRef::steal(apply_builtin_test(c.name, nullptr, tests.get()));
        EXPECT_EQ(result.get(), c.expected) << c.name;
        EXPECT_FALSE(PyErr_Occurred()) << c.name;  // spent by the answer
    }
    // A user test is not called: null, with the operand's error still pending.
    reset_spy();
    PyErr_SetString(PyExc_ValueError, "operand failed");
    EXPECT_FALSE(PyRef::steal(apply_builtin_test("seen", nullptr, tests.get())));
    EXPECT_EQ(take_error(), "ValueError");
    EXPECT_EQ(spy_count(), 0);
    // A name no test answers to is False, as for a present value.
    PyErr_SetString(PyExc_ValueError, "operand failed");
    PyRef unknown = PyRef::steal(apply_builtin_test("nosuch", nullptr, tests.get()));
    EXPECT_EQ(unknown.get(), Py_False);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(TestDispatch, BuiltinFunctionsAcceptAMissingValue) {
    // Called without the dispatcher and with no error pending, so null alone has to lead to False.
    // The table holds only functions taking a single value, and velmo_test_undefined is not among
    // them.
    PyObject* (*functions[])(PyObject*) = {
        velmo_test_boolean, velmo_test_callable, velmo_test_defined, velmo_test_none,
        velmo_test_number,  velmo_test_integer,  velmo_test_float,   velmo_test_string,
        velmo_test_mapping, velmo_test_iterable, velmo_test_sequence, velmo_test_even,
        velmo_test_odd};
    for (auto fn : functions) EXPECT_EQ(PyRef::steal(fn(nullptr)).get(), Py_False);
}

TEST(TestDispatch, UserTestLookupByKeyOrName) {
    PyRef tests = py("{'seen': spy}");
    PyRef key = PyRef::steal(PyUnicode_InternFromString("seen"));
    PyRef val = py("3");
    reset_spy();
    // An id of -1 is what the name lookup gives for a name that is not built in, so the user's
    // tests are searched. The first call passes a Python string as the key, the second passes null
    // and relies on the C name; both must reach spy with the value alone.
    PyRef by_key = PyRef::steal(apply_test(-1, "seen", key.get(), val.get(), tests.get()));
    PyRef by_name = PyRef::steal(apply_test(-1, "seen", nullptr, val.get(), tests.get()));
    EXPECT_EQ(repr(by_key.get()), "'spied'");
    EXPECT_EQ(repr(by_name.get()), "'spied'");
    EXPECT_EQ(repr(spy_calls().get()), "[((3,), {}), ((3,), {})]");
}
