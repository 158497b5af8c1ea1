"""The builtin tests (`value is name`) and the test dispatcher, through
templates."""

import gc
import sys

import pytest

import _velmo
from conftest import blocks_kept
from helpers import render


def answer(name, value, tests=None):
    return render("{{ x is %s }}" % name, {"x": value}, None, tests)


class BadStr:
    def __str__(self):
        raise ValueError("no text")


class BadIter:
    def __iter__(self):
        raise RuntimeError("no iteration")


class LowerText(str):
    def islower(self):
        raise RuntimeError("no case")


class StrGivesSubclass:
    def __str__(self):
        return LowerText("abc")


class Int(int):
    def __and__(self, other):
        raise AssertionError("the test uses int's own bits")


def gen():
    yield 1


BIG = 2**100

CASES = [
    # boolean: exactly bool
    ("boolean", True, True), ("boolean", False, True), ("boolean", 1, False),
    ("boolean", 0, False), ("boolean", None, False),
    # callable
    ("callable", len, True), ("callable", int, True), ("callable", "len", False),
    ("callable", None, False),
    # defined / undefined / none
    ("defined", 0, True), ("defined", "", True), ("defined", False, True),
    ("defined", None, False), ("undefined", None, True), ("undefined", 0, False),
    ("none", None, True), ("none", 0, False), ("none", "", False),
    # number / integer / float / string / mapping
    ("number", 1, True), ("number", 1.5, True), ("number", True, True), ("number", BIG, True),
    ("number", 1j, False), ("number", "1", False), ("number", None, False),
    ("integer", 2, True), ("integer", True, True), ("integer", Int(3), True),
    ("integer", 2.0, False), ("integer", "2", False),
    ("float", 2.0, True), ("float", 2, False), ("float", "2.0", False),
    ("string", "s", True), ("string", "", True), ("string", b"s", False), ("string", 1, False),
    ("mapping", {}, True), ("mapping", {"a": 1}, True), ("mapping", [], False),
    ("mapping", __import__("types").MappingProxyType({}), False),
    # iterable / sequence
    ("iterable", {}, True), ("iterable", [], True), ("iterable", "s", True),
    ("iterable", gen(), True), ("iterable", {1}, True), ("iterable", 5, False),
    ("iterable", None, False), ("iterable", BadIter(), False),
    ("sequence", [], True), ("sequence", (), True), ("sequence", "s", True),
    ("sequence", range(2), True), ("sequence", {}, False), ("sequence", {1}, False),
    ("sequence", 5, False),
    # even / odd: true parity of ints of any size, False for everything else
    ("even", 0, True), ("even", -2, True), ("even", 3, False), ("even", False, True),
    ("even", True, False), ("even", 2.0, False), ("even", "2", False), ("even", None, False),
    ("even", BIG, True), ("even", BIG + 1, False), ("even", -BIG, True),
    ("even", -BIG - 1, False), ("even", 2**63, True), ("even", -(2**63) - 1, False),
    ("even", Int(4), True),
    ("odd", -3, True), ("odd", 1, True), ("odd", True, True), ("odd", 2, False),
    ("odd", 2.0, False), ("odd", BIG + 1, True), ("odd", -BIG - 1, True), ("odd", BIG, False),
    ("odd", Int(5), True),
    # lower / upper on the text of the value
    ("lower", "abc", True), ("lower", "Abc", False), ("lower", "123", False),
    ("lower", 42, False), ("lower", None, False), ("lower", "àb1", True),
    ("lower", BadStr(), False), ("lower", StrGivesSubclass(), False),
    ("upper", "ABC", True), ("upper", "AbC", False), ("upper", "", False),
    ("upper", True, False), ("upper", BadStr(), False),
    # eq / equalto / ne hold for every value
    ("eq", None, True), ("eq", 1, True), ("equalto", "x", True), ("ne", None, True),
    ("ne", [], True),
]


@pytest.mark.parametrize("name, value, expected", CASES)
def test_builtin_tests(name, value, expected):
    assert answer(name, value) == str(expected)


def test_missing_variable_is_none():
    src = "{{ m is defined }}{{ m is undefined }}{{ m is none }}"
    assert render(src, {}) == "FalseTrueTrue"
    assert render(src, {"m": None}) == "FalseTrueTrue"


@pytest.mark.parametrize(
    "name, expected",
    [("defined", False), ("undefined", True), ("none", False), ("boolean", False),
     ("callable", False), ("number", False), ("integer", False), ("float", False),
     ("string", False), ("mapping", False), ("iterable", False), ("sequence", False),
     ("even", False), ("odd", False), ("lower", False), ("upper", False), ("eq", False),
     ("equalto", False), ("ne", False)],
)
def test_builtin_tests_of_a_failed_operand(name, expected):
    # `x|upper` fails for a number: the test gets no operand, answers without
    # calling anything and leaves no error behind.
    assert render("{{ x|upper is %s }}" % name, {"x": 5}) == str(expected)
    assert sys.exc_info() == (None, None, None)


def test_builtin_names_win_over_user_tests():
    calls = []
    tests = {name: calls.append for name in ("even", "defined", "lower", "eq")}
    assert render("{{ 3 is even }}{{ x is defined }}{{ 'A' is lower }}{{ 1 is eq }}",
                  {"x": 1}, None, tests) == "FalseTrueFalseTrue"
    assert calls == []


def test_user_test_is_called_with_the_value_alone():
    calls = []

    def positive(*args, **kwargs):
        calls.append((args, kwargs))
        return args[0] > 0

    assert render("{{ x is positive }}|{{ y is positive }}", {"x": 3, "y": -1}, None,
                  {"positive": positive}) == "True|False"
    assert calls == [((3,), {}), ((-1,), {})]


@pytest.mark.parametrize("result, expected", [(0, "0"), ("yes", "yes"), (None, ""), ([1], "[1]")])
def test_user_test_result_is_not_converted(result, expected):
    assert answer("custom", 1, {"custom": lambda v: result}) == expected


def test_user_test_that_raises_fails_the_expression():
    def boom(value):
        raise ValueError("boom")

    tests = {"boom": boom}
    assert render("a{{ x is boom }}b", {"x": 1}, None, tests) == "ab"
    assert render("{% if x is boom %}y{% else %}n{% endif %}", {"x": 1}, None, tests) == "n"


def test_user_test_of_a_failed_operand_is_not_called():
    calls = []
    tests = {"seen": lambda v: calls.append(v) or True}
    ctx = {"x": 5}
    assert render("a{{ x|upper is seen }}b", ctx, None, tests) == "ab"
    assert render("{% if x|upper is seen %}y{% else %}n{% endif %}", ctx, None, tests) == "n"
    assert calls == []
    # A default before the test recovers the operand: then the test is called.
    assert render("{{ x|upper|default is seen }}", ctx, None, tests) == "True"
    assert calls == [""]


@pytest.mark.parametrize("tests", [None, {}, {"other": bool}, {"nosuch": "not callable"}])
def test_unknown_test_of_a_failed_operand_answers_false(tests):
    # No test answers to the name, so there is nothing to fail: False, and
    # the operand's error does not linger.
    assert render("{{ x|upper is nosuch }}|{{ 1 }}", {"x": 5}, None, tests) == "False|1"


@pytest.mark.parametrize("tests", [None, [], ["positive"], "positive", {"positive": "no"},
                                   {"other": bool}])
def test_unknown_names_answer_false(tests):
    assert answer("positive", 1, tests) == "False"


def test_dict_subclass_holds_user_tests():
    class Tests(dict):
        pass

    assert answer("positive", 1, Tests(positive=lambda v: v > 0)) == "True"


def test_names_that_are_not_builtin():
    # divisibleby has no dispatch row; a capitalised name is another name;
    # `is not none` is the test named "not".
    assert answer("divisibleby", 4) == "False"
    assert answer("divisibleby", 4, {"divisibleby": lambda v: "user"}) == "user"
    assert answer("Even", 2) == "False"
    assert answer("EVEN", 2, {"EVEN": lambda v: "user"}) == "user"
    assert render("{{ x is not none }}", {"x": 1}) == "False"
    assert render("{{ x is not none }}", {"x": None}) == "False"
    assert render("{{ x is not none }}", {"x": 1}, None, {"not": lambda v: "not:" + str(v)}) == "not:1"


def test_tests_in_conditions():
    src = "{% for n in ns %}{% if n is even %}e{% elif n is odd %}o{% else %}-{% endif %}{% endfor %}"
    assert render(src, {"ns": [0, 1, 2.0, "3", -7, 2**64]}) == "eo--oe"


def test_keyboard_interrupt_propagates():
    def interrupt(value):
        raise KeyboardInterrupt

    class InterruptStr:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        render("{{ x is stop }}", {"x": 1}, None, {"stop": interrupt})
    with pytest.raises(KeyboardInterrupt):
        render("{{ x is lower }}", {"x": InterruptStr()})
    assert render("{{ 2 is even }}", {}) == "True"


# Block counts exist only with the interpreter's own allocator (not under
# PYTHONMALLOC=malloc, as in the sanitizer run).
needs_block_counts = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="allocated block counts unavailable"
)


def _raise(value):
    raise ValueError("no")


@pytest.mark.parametrize(
    "src, value",
    [
        ("x is lower", "abc"), ("x is upper", BadStr()), ("x is iterable", BadIter()),
        ("x is even", 2**100), ("x is odd", -3), ("x is user", 1), ("x is boom", 1),
        ("x|upper is user", 5), ("x|upper is defined", 5), ("x is nosuch", 1),
        ("x is mapping", {}), ("x is callable", len),
    ],
)
@needs_block_counts
def test_no_reference_leaks(src, value):
    template = _velmo.compile("{{ %s }}{%% if %s %%}y{%% endif %%}" % (src, src))
    ctx = {"x": value}
    tests = {"user": bool, "boom": _raise}

    def run():
        template.render(ctx, None, tests)

    for _ in range(200):
        run()
    assert blocks_kept(run, 3000) < 30
