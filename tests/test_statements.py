"""Statement tags: how each parses (through what it renders) and how it
renders, the loop flags, scope and composition through a host
environment, interruptible loops, threads, and nesting limits."""

import faulthandler
import signal
import sys
import threading
import time

import pytest

import _velmo
from helpers import render, run_on_small_stack


def gen(*items):
    yield from items


# ------------------------------------------------------------ if


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{% if a %}A{% elif b %}B{% else %}C{% endif %}", {(1, 0): "A", (1, 1): "A", (0, 1): "B", (0, 0): "C"}),
        ("{% if a %}A{% endif %}", {(1, 0): "A", (0, 0): ""}),
        ("{% if a %}A{% else %}C{% endif %}", {(1, 0): "A", (0, 0): "C"}),
        ("{% if a %}A{% elif b %}B{% endif %}", {(0, 1): "B", (0, 0): ""}),
        ("{% if a %}A", {(1, 0): "A", (0, 0): ""}),  # unclosed
        ("{% if a %}A{% else %}C", {(1, 0): "A", (0, 0): "C"}),
        ("{% if a %}A{% elif b %}B", {(0, 1): "B", (0, 0): ""}),
        # An elif after the else part is text of the else part.
        ("{% if a %}A{% else %}B{% elif b %}C{% endif %}", {(1, 1): "A", (0, 1): "B elif b C"}),
        ("{% if a %}A{% else %}B{% else %}C{% endif %}", {(0, 0): "B else C"}),
        # A conditional as the first node of an else part: the whole part renders.
        ("{% if a %}1{% else %}{% if b %}4{% endif %}5{% endif %}", {(0, 1): "45", (0, 0): "5", (1, 0): "1"}),
        ("{% if a %}1{% else %}{% if b %}4{% else %}6{% endif %}{% endif %}", {(0, 1): "4", (0, 0): "6"}),
        ("{% if a %}1{% elif b %}2{% else %}{% if k %}4{% endif %}5{% endif %}", {(0, 0): "45"}),
        ("{% if a %}{% if b %}AB{% else %}A{% endif %}{% else %}N{% endif %}", {(1, 1): "AB", (1, 0): "A", (0, 1): "N"}),
        ("{% if a %}A{% endif trailing words %}!", {(1, 0): "A!"}),
        ("{% if a and b %}Y{% endif %}", {(1, 1): "Y", (1, 0): ""}),
        ("{% if not a %}N{% endif %}", {(0, 0): "N", (1, 0): ""}),
        # `{% if %}`: the failed condition consumes the tag's `%}`, so the
        # skip eats up to the next `%}`.
        ("{% if %}lost{% endif %}kept", {(0, 0): "", (1, 1): ""}),
        ("{% if %}lost{{ x }}{% if 1 %}T{% endif %}after", {(0, 0): "after"}),
    ],
)
def test_if_chains(src, expected):
    for (a, b), out in expected.items():
        assert render(src, {"a": a, "b": b, "k": 1}) == out, (a, b)


def test_elif_chain_evaluates_conditions_in_order_until_one_holds():
    seen = []

    def probe(v):
        seen.append(v)
        return v == 3

    src = "{% if 1|p %}1{% elif 2|p %}2{% elif 3|p %}3{% elif 4|p %}4{% else %}E{% endif %}"
    assert render(src, filters={"p": probe}) == "3"
    assert seen == [1, 2, 3]


@pytest.mark.parametrize(
    "cond, expected",
    [
        ("x|boom", "F"),  # failed condition: false
        ("u", "F"),  # truth test raises: false
        ("missing", "F"),
        ("none", "F"),
        ("[]", "F"),
        ("[0]", "T"),
        ("''", "F"),
        ("'0'", "T"),
        ("0.0", "F"),
    ],
)
def test_condition_truth(cond, expected):
    class Unbool:
        def __bool__(self):
            raise ValueError

    def boom(v):
        raise ValueError("boom")

    out = render("{% if " + cond + " %}T{% else %}F{% endif %}", {"u": Unbool(), "x": 1}, {"boom": boom})
    assert out == expected
    assert sys.exc_info() == (None, None, None)


# ------------------------------------------------------------ for


@pytest.mark.parametrize(
    "body, expected",
    [
        ("{{ loop.index }}", "123"),
        ("{{ loop.index0 }}", "012"),
        ("{{ loop.first }}", "TrueFalseFalse"),
        ("{{ loop.last }}", "FalseFalseTrue"),
        ("{{ x }}{% if not loop.last %},{% endif %}", "a,b,c"),
        ("{{ loop.length }}{{ loop.revindex }}{{ loop.cycle }}", ""),
        ("{{ loop|keys }}", "['index', 'index0', 'first', 'last']" * 3),
    ],
)
@pytest.mark.parametrize("kind", ["list", "tuple", "str"])
def test_loop_dictionary(body, expected, kind):
    items = {"list": ["a", "b", "c"], "tuple": ("a", "b", "c"), "str": "abc"}[kind]
    filters = {"keys": lambda d: list(d)}
    assert render("{% for x in xs %}" + body + "{% endfor %}", {"xs": items}, filters) == expected


@pytest.mark.parametrize(
    "iterable",
    [gen("a", "b", "c"), iter(["a", "b", "c"]), map(str.lower, "ABC")],
    ids=["generator", "iterator", "map"],
)
def test_loop_last_is_false_without_a_length(iterable):
    src = "{% for x in xs %}{{ x }}{{ loop.index }}{{ loop.last }} {% endfor %}"
    assert render(src, {"xs": iterable}) == "a1False b2False c3False "


def test_loop_over_dict_and_set_and_range():
    assert render("{% for k in d %}{{ k }}{{ loop.last }}{% endfor %}", {"d": {"a": 1, "b": 2}}) == "aFalsebTrue"
    assert render("{% for k in s %}{{ k }}{{ loop.last }}{% endfor %}", {"s": {7}}) == "7True"
    assert render("{% for i in r %}{{ i }}{% endfor %}", {"r": range(3, 6)}) == "345"


def test_loop_items_are_never_unpacked():
    src = "{% for k, v in pairs %}[{{ k }}|{{ v }}]{% endfor %}"
    # One loop variable ("k"); "," is the ignored token and the iterable is `v`.
    assert render(src, {"pairs": [(1, 2)], "v": "xy"}) == "[x|xy][y|xy]"
    assert render("{% for p in pairs %}{{ p }}{% endfor %}", {"pairs": [(1, 2)]}) == "(1, 2)"


def test_loop_variable_and_loop_entry_after_the_loop():
    ctx = {}
    assert render("{% for x in [1, 2] %}{% endfor %}{{ x }}", ctx) == "2"
    assert ctx == {"x": 2}
    # Without items the variable is untouched.
    ctx = {"x": "before"}
    render("{% for x in [] %}{% endfor %}", ctx)
    assert ctx == {"x": "before"}
    # An earlier "loop" entry comes back.
    ctx = {"loop": "outer value"}
    assert render("{% for x in [1] %}{{ loop.index }}{% endfor %}{{ loop }}", ctx) == "1outer value"
    assert ctx == {"loop": "outer value", "x": 1}
    # On a break the variable holds the item during which it ran.
    ctx = {}
    render("{% for x in [1, 2, 3] %}{% if x == 2 %}{% break %}{% endif %}{% endfor %}", ctx)
    assert ctx == {"x": 2}


def test_nested_loops_restore_the_outer_loop_entry():
    src = (
        "{% for a in [1, 2] %}"
        "{% for b in [1, 2, 3] %}{{ loop.index }}{% endfor %}"
        "[{{ loop.index }}{{ loop.last }}]"
        "{% endfor %}"
    )
    assert render(src) == "123[1False]123[2True]"


def test_each_item_gets_its_own_loop_dictionary():
    kept = []
    src = "{% for x in xs %}{% do loop|keep %}{% endfor %}"
    render(src, {"xs": "abcd"}, {"keep": kept.append})
    assert [d["index"] for d in kept] == [1, 2, 3, 4]
    assert [d["last"] for d in kept] == [False, False, False, True]
    assert len({id(d) for d in kept}) == 4
    # A reference taken in the template keeps that item's values, too.
    ctx = {}
    render("{% for x in 'abc' %}{% if loop.first %}{% set first = loop %}{% endif %}{% endfor %}", ctx)
    assert ctx["first"] == {"index": 1, "index0": 0, "first": True, "last": False}


@pytest.mark.parametrize(
    "src, ctx, expected",
    [
        ("{% for x in y %}A{% else %}B{% endfor %}", {}, "B"),
        ("{% for x in y %}A{% else %}B{% endfor %}", {"y": []}, "B"),
        ("{% for x in y %}A{% else %}B{% endfor %}", {"y": None}, "B"),
        ("{% for x in y %}A{% else %}B{% endfor %}", {"y": 5}, "B"),
        ("{% for x in y %}A{% else %}B{% endfor %}", {"y": gen()}, "B"),
        ("{% for x in y|boom %}A{% else %}B{% endfor %}", {"y": [1]}, "B"),
        ("{% for x in y %}A{% else %}B{% endfor %}", {"y": [1, 2]}, "AA"),
        ("{% for x in y %}{% break %}{% else %}B{% endfor %}", {"y": [1]}, ""),
        ("{% for x in y %}{% continue %}{% else %}B{% endfor %}", {"y": [1]}, ""),
        ("{% for x in y %}{{ x }}{% else %}B{% endfor %}", {"y": "ab"}, "ab"),
        ("{% for x in y %}A{% else %}B", {}, "B"),  # unclosed else part
        ("{% for x in y %}A", {"y": [1]}, "A"),
        ("{% for x in y %}A{% endfor whatever %}!", {"y": [1]}, "A!"),
        ("{% for x in y %}A{% else whatever %}B{% endfor %}!", {}, "B!"),
        # The token after the name stands for `in`, whatever it is.
        ("{% for x of y %}{{ x }}{% endfor %}", {"y": [1, 2]}, "12"),
        ("{% for x = y %}{{ x }}{% endfor %}", {"y": [1, 2]}, "12"),
        # No name: items are not bound, the loop dictionary still is.
        ("{% for 1 in y %}{{ loop.index }}{% endfor %}", {"y": "ab"}, "12"),
        # No iterable: the expression fails on the `%}` and the skip eats on.
        ("{% for x xs %}lost{% endfor %}body", {"xs": [1]}, ""),
    ],
)
def test_for_else_and_heads(src, ctx, expected):
    def boom(v):
        raise ValueError("boom")

    assert render(src, ctx, {"boom": boom}) == expected
    assert sys.exc_info() == (None, None, None)


def test_iterator_raising_midway_ends_the_loop():
    def items():
        yield 1
        yield 2
        raise ValueError("midway")

    ctx = {"loop": "saved"}
    out = render("{% for x in xs %}{{ x }}{% else %}E{% endfor %}[{{ loop }}]", dict(ctx, xs=items()))
    assert out == "12[saved]"
    assert sys.exc_info() == (None, None, None)


def test_length_that_fails_makes_last_never_true():
    class Odd:
        def __iter__(self):
            return iter([1, 2])

        def __len__(self):
            raise ValueError("no length")

    assert render("{% for x in o %}{{ loop.last }}{% endfor %}", {"o": Odd()}) == "FalseFalse"
    assert sys.exc_info() == (None, None, None)


def test_loop_body_writes_are_seen_by_python_code_at_once():
    seen = []
    src = "{% for x in [1, 2] %}{% set y = x * 10 %}{% do x|look %}{% endfor %}"
    ctx = {}

    def look(v):
        seen.append((ctx["x"], ctx["y"], ctx["loop"]["index"]))

    render(src, ctx, {"look": look})
    assert seen == [(1, 10, 1), (2, 20, 2)]


# ------------------------------------------------------------ break / continue


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{% for x in [1, 2, 3] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% endfor %}", "1"),
        ("{% for x in [1, 2, 3] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", "13"),
        ("{% for x in [1, 2] %}{{ x }}{% break %}never{% endfor %}after", "1after"),
        ("{% for x in [1, 2] %}{% continue %}never{% endfor %}after", "after"),
        # A break in an inner loop ends only the inner loop.
        ("{% for a in [1, 2] %}{% for b in [1, 2, 3] %}{% if b == 2 %}{% break %}{% endif %}{{ a }}{{ b }} {% endfor %}|{% endfor %}", "11 |21 |"),
        ("{% for a in [1, 2] %}{% for b in [1, 2] %}{% continue %}x{% endfor %}{{ a }}{% endfor %}", "12"),
        # Flags travel up through every enclosing body to the loop.
        ("{% for x in [1, 2, 3] %}{% with y = 1 %}{% if x == 2 %}{% block b %}{% break %}{% endblock %}{% endif %}{% endwith %}{{ x }}{% endfor %}", "1"),
        ("{% for x in [1, 2, 3] %}{% call c %}{% if x == 2 %}{% continue %}{% endif %}{% endcall %}{{ x }}{% endfor %}", "13"),
        ("{% for x in [1, 2, 3] %}{% autoescape True %}{% if x > 1 %}{% break %}{% endif %}{% endautoescape %}{{ x }}{% endfor %}", "1"),
        # A filter block still filters what its body rendered before the break.
        ("{% for x in [1, 2, 3] %}{% filter wrap %}a{{ x }}{% break %}b{% endfilter %}{% endfor %}!", "(a1)!"),
        ("{% for x in [1, 2] %}{% filter wrap %}a{% continue %}b{% endfilter %}c{% endfor %}", "(a)(a)"),
        # A break in the else part is taken by the loop around it.
        ("{% for a in [1, 2] %}{{ a }}{% for b in [] %}{% else %}{% break %}{% endfor %}x{% endfor %}!", "1!"),
        # While loops take them too.
        ("{% set n = 0 %}{% while 1 %}{% set n = n + 1 %}{% if n > 3 %}{% break %}{% endif %}{{ n }}{% endwhile %}", "123"),
        ("{% set n = 0 %}{% while n < 4 %}{% set n = n + 1 %}{% if n == 2 %}{% continue %}{% endif %}{{ n }}{% endwhile %}", "134"),
        # Outside any loop: the rest of the render is empty.
        ("a{% break %}b", "a"),
        ("a{% continue %}b{% for x in [1] %}c{% endfor %}", "a"),
        ("a{% if 1 %}{% break %}b{% endif %}c", "a"),
        ("{% for x in [1] %}{% endfor %}a{% break %}b", "a"),
        ("a{% filter wrap %}b{% break %}c{% endfilter %}d", "a(b)"),
        ("{% with x = 1 %}a{% break %}b{% endwith %}{{ x }}", "a"),
    ],
)
def test_break_and_continue(src, expected):
    assert render(src, filters={"wrap": lambda s: "(%s)" % s}) == expected


def test_with_restores_its_entry_after_a_break():
    ctx = {"x": "outer"}
    render("{% for i in [1] %}{% with x = 1 %}{% break %}{% endwith %}{% endfor %}", ctx)
    assert ctx["x"] == "outer"


def test_break_and_continue_build_anywhere():
    # Inside a raw block they are text; in a macro body they never render.
    assert render("{% raw %}{% break %}{% endraw %}x") == "{% break %}x"
    assert render("{% macro m() %}{% break %}{% endmacro %}x") == "x"


# ------------------------------------------------------------ while


def test_while_loop_counts_down():
    ctx = {"n": 3}
    assert render("{% while n %}{{ n }}{% set n = n - 1 %}{% endwhile %}", ctx) == "321"
    assert ctx["n"] == 0


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{% while 0 %}x{% endwhile %}done", "done"),
        ("{% while missing %}x{% endwhile %}done", "done"),
        ("{% while u %}x{% endwhile %}done", "done"),  # truth test raises: ends
        ("{% while 1|boom %}x{% endwhile %}done", "done"),
        ("{% while %}x{% endwhile %}body", ""),  # the skip eats to endwhile's `%}`
        ("{% set n = 2 %}{% while n %}{{ n }}{% set n = n - 1 %}", "21"),  # unclosed
    ],
)
def test_while_ends(src, expected):
    class Unbool:
        def __bool__(self):
            raise ValueError

    def boom(v):
        raise ValueError

    assert render(src, {"u": Unbool()}, {"boom": boom}) == expected
    assert sys.exc_info() == (None, None, None)


def test_while_condition_is_evaluated_before_every_iteration():
    calls = []

    def tick(v):
        calls.append(v)
        return len(calls) <= 3

    assert render("{% while 1|tick %}x{% endwhile %}", filters={"tick": tick}) == "xxx"
    assert len(calls) == 4


# ------------------------------------------------------------ set / with


@pytest.mark.parametrize(
    "src, ctx, expected, after",
    [
        ("{% set x = 1 %}{{ x }}", {}, "1", {"x": 1}),
        ("{% set x = y ~ '!' %}{{ x }}", {"y": "a"}, "a!", {"y": "a", "x": "a!"}),
        ("{{ x }}{% set x = 2 %}{{ x }}", {"x": 1}, "12", {"x": 2}),
        ("{% set x = [1, 2] %}{{ x[1] }}", {}, "2", {"x": [1, 2]}),
        # No `=`: the value is None.
        ("{% set x %}lost{{ y }}{% endif %}kept", {}, "kept", {"x": None}),
        ("{% set x 5 %}{{ x }}", {}, "", {"x": None}),
        ("{% set a.b = 1 %}", {}, "", {"a": None}),
        ("{% set a, b = 1, 2 %}", {}, "", {"a": None}),
        # No name: nothing stored.
        ("{% set = 1 %}x", {}, "x", {}),
        ("{% set 5 = 1 %}x", {}, "x", {}),
        # A failed value stores nothing.
        ("{% set x = 1|boom %}{{ x }}", {"x": "kept"}, "kept", {"x": "kept"}),
        # No local scope: assignments in bodies stay.
        ("{% for i in [1, 2] %}{% set last = i %}{% endfor %}{{ last }}", {}, "2", {"i": 2, "last": 2}),
        ("{% if 1 %}{% set y = 'in if' %}{% endif %}{{ y }}", {}, "in if", {"y": "in if"}),
    ],
)
def test_set(src, ctx, expected, after):
    def boom(v):
        raise ValueError

    assert render(src, ctx, {"boom": boom}) == expected
    assert ctx == after


@pytest.mark.parametrize(
    "src, ctx, expected, after",
    [
        ("{% with x = 5 %}{{ x }}{% endwith %}{{ x }}", {"x": 1}, "51", {"x": 1}),
        ("{% with x = 5 %}{{ x }}{% endwith %}{{ x }}", {}, "5", {}),
        ("{% with x = 5 %}{% set y = 2 %}{% set x = 3 %}{% endwith %}", {"x": 0}, "", {"x": 0, "y": 2}),
        ("{% with x = 5 %}{% with x = 6 %}{{ x }}{% endwith %}{{ x }}{% endwith %}{{ x }}", {"x": 4}, "654", {"x": 4}),
        # No binding: the body renders with the context unchanged.
        ("{% with x = 1|boom %}[{{ x }}]{% endwith %}", {"x": "k"}, "[k]", {"x": "k"}),
        ("{% with 5 = 1 %}[{{ x }}]{% endwith %}", {"x": "k"}, "[k]", {"x": "k"}),
        ("{% with x = none %}[{{ x }}]{% endwith %}", {"x": "k"}, "[]", {"x": "k"}),
        ("{% with x %}lost{% endwith %}[{{ x }}]{% endwith %}", {}, "[]", {}),
        ("{% with x = 1 %}{{ x }}", {}, "1", {}),  # unclosed
        ("{% with x = 1 %}{{ x }}{% endwith whatever %}!", {}, "1!", {}),
    ],
)
def test_with(src, ctx, expected, after):
    def boom(v):
        raise ValueError

    assert render(src, ctx, {"boom": boom}) == expected
    assert ctx == after


def test_with_on_a_non_dict_context_renders_its_body():
    assert _velmo.render("{% with x = 1 %}[{{ x }}]{% endwith %}", None) == "[]"


# ------------------------------------------------------------ include / extends


def test_include_renders_through_the_environment(env_factory):
    env = env_factory(templates={"part": "<{{ who }}>{% set from_part = 1 %}", "base": "BASE[{{ title }}]"})
    ctx = {"who": "me", "title": "T"}
    assert render("a{% include 'part' %}b", ctx, None, None, env) == "a<me>b"
    # The included template wrote into the very same dictionary.
    assert ctx["from_part"] == 1
    assert render("{% extends 'base' %}X{% block b %}Y{% endblock %}", ctx, None, None, env) == "BASE[T]XY"
    assert env.calls == ["part", "base"]


def test_include_passes_name_context_filters_and_tests():
    seen = []

    class Env:
        autoescape = False

        def _render_template(self, *args):
            seen.append(args)
            return "R"

    ctx, filters, tests = {"n": "x"}, {"f": str}, {"t": bool}
    assert render("{% include n ~ '.html' %}", ctx, filters, tests, Env()) == "R"
    assert len(seen) == 1 and len(seen[0]) == 4
    name, c, f, t = seen[0]
    assert name == "x.html" and c is ctx and f is filters and t is tests
    # Absent filters and tests arrive as None.
    seen.clear()
    _velmo.render("{% include 'a' %}", ctx, None, None, Env())
    _velmo.compile("{% include 'a' %}").render(ctx, None, None, Env())
    assert [s[2:] for s in seen] == [(None, None), (None, None)]


class Returning:
    autoescape = False

    def __init__(self, result):
        self.result = result

    def _render_template(self, name, context, filters, tests):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "src, env, expected",
    [
        ("[{% include 'a' %}]", Returning("A"), "[A]"),
        ("[{% include 'a' %}]", Returning(StrSub("sub")), "[sub]"),
        ("[{% include 'a' %}]", Returning("<b>&"), "[<b>&]"),  # never escaped
        ("[{% include 'a' %}]", Returning(5), "[]"),
        ("[{% include 'a' %}]", Returning(None), "[]"),
        ("[{% include 'a' %}]", Returning(b"bytes"), "[]"),
        ("[{% include 'a' %}]", Returning("\ud800"), "[]"),
        ("[{% include 'a' %}]", Returning(ValueError("gone")), "[]"),
        ("[{% include 'a' %}]", Returning(RecursionError("deep")), "[]"),
        ("[{% include 'a' %}]", None, "[]"),
        ("[{% include 'a' %}]", object(), "[]"),  # no _render_template
        ("[{% include 5 %}]", Returning("A"), "[]"),
        ("[{% include none %}]", Returning("A"), "[]"),
        ("[{% include ['a', 'b'] %}]", Returning("A"), "[]"),
        ("[{% include missing %}]", Returning("A"), "[]"),
        ("[{% include 'a'|boom %}]", Returning("A"), "[]"),
        ("[{% include StrSub %}]", Returning("A"), "[A]"),
        ("[{% include 'a' ignore missing %}]", Returning("A"), "[A]"),
        ("[{% include %}]lost{% if 1 %}", Returning("A"), "["),
        ("[{% extends 'a' %}]", Returning("P"), "[P]"),
    ],
)
def test_include_failures_insert_nothing(src, env, expected):
    def boom(v):
        raise ValueError

    assert render(src, {"StrSub": StrSub("n")}, {"boom": boom}, None, env) == expected
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_include_interrupt_propagates(exc):
    with pytest.raises(exc):
        render("a{% include 'x' %}b", {}, None, None, Returning(exc()))


def test_include_nested_render_interrupt_propagates_through_levels(env_factory):
    def stop(v):
        raise KeyboardInterrupt

    env = env_factory(templates={"outer": "{% include 'inner' %}", "inner": "{{ 1|stop }}"})
    with pytest.raises(KeyboardInterrupt):
        render("{% for i in [1, 2] %}{% include 'outer' %}{% endfor %}", {}, {"stop": stop}, None, env)


def test_self_including_template_ends_at_the_depth_limit(env_factory):
    env = env_factory(templates={"me": "[{% include 'me' %}]"})
    out = render("{% include 'me' %}", {}, None, None, env)
    depth = len(env.calls)
    assert 10 < depth < 1000
    # Every level kept its brackets; the innermost include inserted nothing.
    levels = len(out) // 2
    assert out == "[" * levels + "]" * levels
    assert levels in (depth - 1, depth)
    assert sys.exc_info() == (None, None, None)
    # Everything still works afterwards.
    assert render("{% include 'me' %}", {}, None, None, env_factory(templates={"me": "ok"})) == "ok"


def test_self_including_template_on_a_small_thread_stack(env_factory):
    env = env_factory(templates={"me": "{% if 1 %}{% for i in [1] %}[{% include 'me' %}]{% endfor %}{% endif %}"})
    result = []

    def run():
        result.append(render("{% include 'me' %}", {}, None, None, env))

    run_on_small_stack(run)
    assert result and result[0].startswith("[") and result[0].endswith("]")


# ------------------------------------------------------------ filter blocks


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{% filter shout %}abc{% endfilter %}", "ABC!"),
        ("{% filter upper %}abc{{ x }}{% endfilter %}", "ABC<X>"),
        ("{% filter length %}abc{% endfilter %}", ""),  # a number: nothing
        ("{% filter num %}abc{% endfilter %}", ""),
        ("{% filter sub %}abc{% endfilter %}", "sub"),
        ("{% filter unknown %}abc{% endfilter %}", "abc"),  # no such filter: the value back
        ("{% filter boom %}abc{% endfilter %}after", "after"),
        ("{% filter 5 %}a{{ x }}b{% endfilter %}", "a<x>b"),  # no name: unchanged
        ("{% filter 'shout' %}a{% endfilter %}", "a"),
        ("{% filter %}lost{% endfilter %}x{% endfilter %}y", "xy"),  # reads its own `%}` as the name
        ("{% filter shout %}{% filter shout %}a{% endfilter %}{% endfilter %}", "A!!"),
        ("{% filter shout %}{% endfilter %}", "!"),
        ("{% filter shout %}abc", "ABC!"),  # unclosed
        ("{% filter shout extra words %}a{% endfilter more %}b", "A!b"),
        ("{% filter shout %}\u00e9\U0001f389{% endfilter %}", "\u00c9\U0001f389!"),
    ],
)
def test_filter_blocks(src, expected):
    filters = {
        "shout": lambda s: s.upper() + "!",
        "num": lambda s: 5,
        "sub": lambda s: StrSub("sub"),
        "boom": lambda s: 1 / 0,
    }
    assert render(src, {"x": "<x>"}, filters) == expected
    assert sys.exc_info() == (None, None, None)


def test_filter_block_body_is_escaped_but_result_is_not():
    class Env:
        autoescape = True

    out = render("{% filter tag %}{{ x }}{% endfilter %}", {"x": "<&>"}, {"tag": lambda s: "<b>" + s + "</b>"}, None, Env())
    assert out == "<b>&lt;&amp;&gt;</b>"


def test_filter_block_user_filter_gets_a_str():
    got = []
    render("{% filter f %}a{{ 1 }}{% endfilter %}", filters={"f": lambda s: got.append(s) or s})
    assert got == ["a1"] and type(got[0]) is str


# ------------------------------------------------------------ autoescape


class AE:
    def __init__(self, on):
        self.autoescape = on


@pytest.mark.parametrize(
    "src, env_on, expected",
    [
        ("{% autoescape False %}{{ s }}{% endautoescape %}{{ s }}", True, "<&lt;"),
        ("{% autoescape True %}{{ s }}{% endautoescape %}{{ s }}", False, "&lt;<"),
        ("{% autoescape true %}{{ s }}{% endautoescape %}", True, "<"),  # the variable `true`
        ("{% autoescape on %}{{ s }}{% endautoescape %}", False, "&lt;"),
        ("{% autoescape 1 %}{{ s }}{% endautoescape %}", False, "&lt;"),
        ("{% autoescape 0 %}{{ s }}{% endautoescape %}", True, "<"),
        ("{% autoescape 'yes' %}{{ s }}{% endautoescape %}", False, "&lt;"),
        ("{% autoescape %}{{ s }}{% endautoescape %}{{ s }}", True, "<"),  # head eats to endautoescape's `%}`
        ("{% autoescape u %}{{ s }}{% endautoescape %}", True, "<"),  # truth test raises: off
        ("{% autoescape 1|boom %}{{ s }}{% endautoescape %}", True, "<"),
        ("{% autoescape False %}{% autoescape True %}{{ s }}{% endautoescape %}{{ s }}{% endautoescape %}{{ s }}", True, "&lt;<&lt;"),
        ("{% autoescape True %}<lit>{{ s }}{% endautoescape %}", False, "<lit>&lt;"),
        ("{% autoescape True %}{{ s }}", False, "&lt;"),  # unclosed
        ("{% for i in [1, 2] %}{% autoescape False %}{{ s }}{% endautoescape %}{{ s }}{% endfor %}", True, "<&lt;<&lt;"),
    ],
)
def test_autoescape_switch(src, env_on, expected):
    class Unbool:
        def __bool__(self):
            raise ValueError

    def boom(v):
        raise ValueError

    ctx = {"s": "<", "on": "yes", "u": Unbool()}
    assert render(src, ctx, {"boom": boom}, None, AE(env_on)) == expected


def test_autoescape_switch_reaches_included_templates_only_through_env(env_factory):
    env = env_factory(autoescape=False, templates={"p": "{{ s }}"})
    # The switch is a parameter of this render; the nested render reads env.autoescape.
    assert render("{% autoescape True %}{{ s }}{% include 'p' %}{% endautoescape %}", {"s": "<"}, None, None, env) == "&lt;<"


# ------------------------------------------------------------ do, raw, macro, import, block, call


def test_do_evaluates_once_and_renders_nothing():
    calls = []
    assert render("a{% do x|f %}b", {"x": 7}, {"f": calls.append}) == "ab"
    assert calls == [7]
    assert render("a{% do 1|boom %}b{% do %}c{% do missing.x %}d", filters={"boom": lambda v: 1 / 0}) == "abd"


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{% raw %}{{ x }}{% if %}{% endraw %}", "{{ x }}{% if %}"),
        ("{% raw %}{% endraw %}after", "after"),
        ("{% raw %}a{# c #}}}%}{% endfor %}b{% endraw %}", "a{# c #}}}%}{% endfor %}b"),
        ("{% raw %}abc", None),  # unclosed: dropped, so no node at all
        ("x{% raw %}abc", "x"),
        ("{% raw %}a{% endrawing %}b", "ab"),  # any keyword beginning with endraw
        ("{% raw %}a{% endraw trailing %}b", "ab"),
        ("{% raw %}a{%endraw%}b", "ab"),
        ("{% raw %}a{% end raw %}b{% endraw %}", "a{% end raw %}b"),
        ("{% raw %}a{% 5 %}b{% endraw %}c", "a{% 5 %}bc"),
        ("{% raw %}{% raw %}x{% endraw %}{% endraw %}", "{% raw %}x endraw "),  # the second endraw is text
        ("{% raw extra %}{{ y }}{% endraw %}", "{{ y }}"),
        ("{% raw %}line\n{{ x }}\n{% endraw %}", "line\n{{ x }}\n"),
    ],
)
def test_raw_blocks(src, expected):
    if expected is None:
        with pytest.raises(RuntimeError, match="Failed to parse template"):
            _velmo.render(src, {})
    else:
        assert _velmo.render(src, {"x": 1}) == expected


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{% macro m %}X{% endmacro %}", ""),  # reads its own `%}`: skip to endmacro's
        ("a{% macro m(a, b) %}{{ a }}X{% endmacro %}b", "ab"),
        ("a{% macro m() %}X{% endmacro m %}b", "ab"),
        ("a{% macro m(a %}X{% endmacro %}b", "a"),  # the parameter list never closes
        ("a{% import 'lib' as lib %}b", "ab"),
        ("a{% from 'lib' import x, y %}b", "ab"),
        ("a{% import 'lib' %}lost%}b", "ab"),
        ("a{% block content %}X{% endblock content %}b", "aXb"),
        ("a{% block %}lost%}X{% endblock %}b", "aXb"),
        ("a{% block b %}X", "aX"),
        ("a{% call k %}X{% endcall whatever %}b", "aXb"),
        ("a{% call k(1) %}{{ x }}{% endcall %}b", "a1b"),
        ("{% block outer %}<{% block inner %}i{% endblock %}>{% endblock %}", "<i>"),
    ],
)
def test_macro_import_block_call(src, expected):
    assert render(src, {"x": 1, "k": "k"}) == expected


def test_import_and_macro_evaluate_nothing():
    calls = []
    filters = {"f": calls.append}
    render("{% import x|f as y %}{% macro m %}{{ 1|f }}{% endmacro %}{% from x|f import z %}", {}, filters)
    assert calls == []


def test_transform_blocks_render_what_their_body_rendered_before_a_break():
    # Plain letters pass every transform unchanged.
    for kind in ("markdown", "linkify", "emoji"):
        src = "{% for i in [1, 2] %}{% " + kind + " %}a{{ i }}{% break %}b{% end" + kind + " %}{% endfor %}!"
        assert render(src) == "a1!"


# ------------------------------------------------------------ interrupts in loops


class Ticker:
    """A user filter that raises `exc` on its n-th call."""

    def __init__(self, n, exc=KeyboardInterrupt):
        self.n = n
        self.exc = exc
        self.calls = 0

    def __call__(self, v):
        self.calls += 1
        if self.calls >= self.n:
            raise self.exc()
        return v


@pytest.mark.parametrize(
    "src",
    [
        "{% for i in r %}{{ i|tick }}{% endfor %}",
        "{% for i in r %}{% if i|tick %}{% endif %}{% endfor %}",
        "{% while 1 %}{% do 1|tick %}{% endwhile %}",
        "{% while 1|tick %}{% endwhile %}",
        "{% for i in r %}{% for j in [1, 2] %}{% do j|tick %}{% endfor %}{% endfor %}",
        "{% for i in r %}{% filter tick %}x{% endfilter %}{% endfor %}",
    ],
)
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupt_stops_long_loops(src, exc):
    tick = Ticker(5000, exc)
    ctx = {"r": range(10**12), "loop": "saved"}
    with pytest.raises(exc):
        render(src, ctx, {"tick": tick})
    assert tick.calls == 5000
    # The loop entry was put back on the way out.
    assert ctx["loop"] == "saved"


def test_exception_from_user_filter_does_not_stop_a_loop():
    tick = Ticker(3, ValueError)
    assert render("{% for i in r %}[{{ i|tick }}]{% endfor %}", {"r": range(5)}, {"tick": tick}) == "[0][1][][][]"


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize(
    "src",
    [
        "{% for i in r %}{% if loop.first %}{% do i|started %}{% endif %}{% endfor %}",
        "{% do 1|started %}{% set n = 0 %}{% while 1 %}{% endwhile %}",
    ],
    ids=["for", "while"],
)
def test_sigint_stops_a_long_loop_promptly(src):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals need the main thread")
    started = threading.Event()
    finished = threading.Event()
    sent = []

    def killer():
        if not started.wait(30):
            return
        time.sleep(0.2)
        if not finished.is_set():
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    # Should the loop not stop, end the process rather than hang.
    faulthandler.dump_traceback_later(120, exit=True)
    t = threading.Thread(target=killer)
    t.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                render(src, {"r": range(10**7)}, {"started": lambda v: started.set()})
            finally:
                finished.set()
        stopped = time.monotonic()
    finally:
        t.join()
        faulthandler.cancel_dump_traceback_later()
        signal.signal(signal.SIGINT, old)
    assert sent, "the loop ended before the signal was sent"
    assert stopped - sent[0] < 5.0


# ------------------------------------------------------------ threads


def test_loop_flags_do_not_leak_across_threads():
    # Thread A holds a break flag set while its filter block's filter sleeps
    # (the interpreter lock is released); thread B renders loops whose filter
    # sleeps too. A shared flag would cut B's output short, or A's.
    def slow(v):
        time.sleep(0.0005)
        return v

    filters = {"slow": slow}
    a_src = _velmo.compile(
        "{% for i in r %}{% filter slow %}{{ i }}{% break %}x{% endfilter %}{% endfor %}"
        "|{% for i in r %}{% filter slow %}{{ i }}{% continue %}x{% endfilter %}{% endfor %}"
        "|{% filter slow %}top{% break %}{% endfilter %}never"
    )
    a_expected = "0|" + "".join(str(i) for i in range(5)) + "|top"
    b_src = _velmo.compile("{% for i in r %}{{ i|slow }}{% endfor %}{% while 0 %}{% endwhile %}end")
    b_expected = "".join(str(i) for i in range(20)) + "end"
    errors = []
    stop = time.monotonic() + 1.5

    def worker(tmpl, ctx, expected):
        n = 0
        while time.monotonic() < stop or n < 20:
            out = tmpl.render(dict(ctx), filters)
            if out != expected:
                errors.append((expected, out))
                return
            n += 1

    threads = [
        threading.Thread(target=worker, args=(a_src, {"r": range(5)}, a_expected)),
        threading.Thread(target=worker, args=(b_src, {"r": range(20)}, b_expected)),
        threading.Thread(target=worker, args=(a_src, {"r": range(5)}, a_expected)),
        threading.Thread(target=worker, args=(b_src, {"r": range(20)}, b_expected)),
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_nested_render_on_the_same_thread_shares_the_flags():
    class Env:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            return _velmo.render("i{% continue %}j", context, filters, tests, self)

    assert render("{% for x in [1, 2] %}{{ x }}{% include 'p' %}k{% endfor %}", {}, None, None, Env()) == "1i2i"


# ------------------------------------------------------------ nesting limits


DEEP = 100000
OK = 100

NESTINGS = {
    "parens": lambda n: "{{ " + "(" * n + "1" + ")" * n + " }}",
    "not": lambda n: "{{ " + "not " * n + "1 }}",
    "minus": lambda n: "{{ " + "- " * n + "1 }}",
    "lists": lambda n: "{{ " + "[" * n + "1" + "]" * n + " }}",
    "index-exprs": lambda n: "{{ a" + "[a" * n + "]" * n + " }}",
    "right-operands": lambda n: "{{ 1" + " ~ (1" * n + ")" * n + " }}",
    "ifs": lambda n: "{% if 1 %}" * n + "x" + "{% endif %}" * n,
    "fors": lambda n: "{% for i in a %}" * n + "x" + "{% endfor %}" * n,
    "withs": lambda n: "{% with v = 1 %}" * n + "x" + "{% endwith %}" * n,
    "filter-blocks": lambda n: "{% filter f %}" * n + "x" + "{% endfilter %}" * n,
    "unclosed-ifs": lambda n: "{% if 1 %}" * n + "x",
    "elses": lambda n: "{% if 0 %}{% else %}" * n + "x",
}

# Operators that continue their left operand: a run of them is long, not
# deep, and renders at any length. Each gives the template and its output.
CHAINS = {
    "attrs": lambda n: ("{{ a" + ".b" * n + " }}", ""),
    "items": lambda n: ("{{ a" + "[0]" * n + " }}", ""),
    "sums": lambda n: ("{{ 1" + "+1" * n + " }}", str(n + 1)),
    "concats": lambda n: ("{{ 'a'" + " ~ ''" * n + " ~ 'b' }}", "ab"),
    "ands": lambda n: ("{{ 1" + " and 1" * n + " }}", "1"),
    "ors": lambda n: ("{{ 0" + " or 0" * n + " or 'y' }}", "y"),
    "filters": lambda n: ("{{ x" + "|f" * n + " }}", "v"),
    "builtin-filters": lambda n: ("{{ x" + "|upper|lower" * n + " }}", "v"),
    "tests": lambda n: ("{{ x" + " is t" * n + " }}", "v"),
    "mixed": lambda n: ("{{ 'a'" + "|f ~ ''|f" * n + " ~ 'b' }}", "ab"),
}
CHAIN_CTX = {"a": [[1]], "x": "v"}
CHAIN_FILTERS = {"f": lambda v: v}
CHAIN_TESTS = {"t": lambda v: v}


@pytest.mark.parametrize("kind", sorted(NESTINGS))
def test_deep_nesting_is_refused_with_recursion_error(kind):
    src = NESTINGS[kind](DEEP)
    with pytest.raises(RecursionError):
        _velmo.compile(src)
    with pytest.raises(RecursionError):
        _velmo.render(src, {})


@pytest.mark.parametrize("kind", sorted(NESTINGS))
def test_moderate_nesting_renders(kind):
    src = NESTINGS[kind](OK)
    out = _velmo.compile(src).render(dict(CHAIN_CTX), CHAIN_FILTERS, CHAIN_TESTS)
    expected = {
        "parens": "1",
        "not": "True",
        "minus": "1",
        "lists": "[" * OK + "1" + "]" * OK,
        "index-exprs": "",
        "right-operands": "1" * (OK + 1),
        "ifs": "x",
        "fors": "x",
        "withs": "x",
        "filter-blocks": "x",
        "unclosed-ifs": "x",
        "elses": "x",
    }[kind]
    assert out == expected


@pytest.mark.parametrize("n", [129, 10000, DEEP])
@pytest.mark.parametrize("kind", sorted(CHAINS))
def test_long_chains_render(kind, n):
    src, expected = CHAINS[kind](n)
    assert _velmo.compile(src).render(dict(CHAIN_CTX), CHAIN_FILTERS, CHAIN_TESTS) == expected
    assert _velmo.render(src, dict(CHAIN_CTX), CHAIN_FILTERS, CHAIN_TESTS) == expected
    # In a loop body, where plain expressions are read before the loop writes.
    looped = "{% for x in [x, x] %}" + src + "{% endfor %}"
    assert _velmo.render(looped, dict(CHAIN_CTX), CHAIN_FILTERS, CHAIN_TESTS) == expected * 2


@pytest.mark.parametrize("n", [129, 10000])
def test_long_concatenation_keeps_every_term_in_order(n):
    src = "{{ " + " ~ ".join("'%d,'" % i for i in range(n)) + " }}"
    assert _velmo.render(src, {}) == "".join("%d," % i for i in range(n))


def test_chain_inside_deep_nesting_still_counts_the_nesting():
    # 120 real levels with a long chain at each: accepted; 130 are not.
    def nest(levels):
        return "{{ " + "1 ~ (" * levels + "1" + " ~ 1" * 500 + ")" * levels + " }}"

    assert _velmo.render(nest(120), {}) == "1" * (120 + 500 + 1)
    with pytest.raises(RecursionError):
        _velmo.compile(nest(130))


def test_deep_nesting_in_a_small_thread_stack():
    results = []

    def run():
        for kind in sorted(NESTINGS):
            for n in (OK, DEEP):
                try:
                    _velmo.render(NESTINGS[kind](n), dict(CHAIN_CTX), {"f": str})
                    results.append((kind, n, "ok"))
                except RecursionError:
                    results.append((kind, n, "RecursionError"))
        for kind in sorted(CHAINS):
            src, expected = CHAINS[kind](DEEP)
            out = _velmo.render(src, dict(CHAIN_CTX), CHAIN_FILTERS, CHAIN_TESTS)
            looped = _velmo.render("{% for x in [x] %}" + src + "{% endfor %}", dict(CHAIN_CTX),
                                   CHAIN_FILTERS, CHAIN_TESTS)
            results.append((kind, DEEP, out == expected == looped))

    run_on_small_stack(run)
    assert len(results) == 2 * len(NESTINGS) + len(CHAINS)
    assert all(r[2] == "RecursionError" for r in results if r[0] in NESTINGS and r[1] == DEEP)
    assert all(r[2] is True for r in results if r[0] in CHAINS)


def test_long_elif_chain_compiles_renders_and_frees():
    n = 100000
    src = "{% if x == -1 %}first" + "".join("{%% elif x == %d %%}e%d" % (i, i) for i in range(n)) + "{% else %}E{% endif %}"
    t = _velmo.compile(src)
    assert t.render({"x": n - 1}) == "e%d" % (n - 1)
    assert t.render({"x": -2}) == "E"
    assert t.render({"x": 5}) == "e5"
    del t
    # An elif chain followed by more nodes, and as the only node.
    assert _velmo.render("{% if 0 %}" + "{% elif 0 %}" * n + "{% endif %}after", {}) == "after"
    assert _velmo.render("{% if 0 %}" + "{% elif 0 %}" * n + "{% else %}E", {}) == "E"


def test_long_flat_lists_have_no_limit():
    n = 100000
    assert render("{% for i in r %}{% endfor %}" * 1000 + "x", {"r": [1]}) == "x"
    assert render("{{ [" + "1, " * n + "] }}").count("1") == n
    assert render("{{ 1 }}" * n) == "1" * n


def test_loop_dictionary_mutated_by_user_code_is_not_carried_over():
    # A filter that changes the loop dictionary and lets go of it: the next
    # item still sees a fresh dictionary of exactly four entries.
    def mutate(d):
        del d["first"]
        d["extra"] = 1
        d["index"] = "changed"
        return ""

    filters = {"mutate": mutate, "keys": lambda d: ",".join(sorted(d)) + ";"}
    src = "{% for i in r %}{{ loop|keys }}{{ loop.index }}{{ loop|mutate }}{% endfor %}"
    expected = "".join(f"first,index,index0,last;{n}" for n in (1, 2, 3))
    assert _velmo.render(src, {"r": [1, 2, 3]}, filters) == expected


class _SeesContext:
    """A value whose text is what it finds in the context when printed."""

    def __init__(self, ctx):
        self.ctx = ctx

    def __str__(self):
        return f"<{self.ctx['x'] is self}:{self.ctx['loop']['index']}>"


def test_python_code_in_a_plain_loop_body_sees_the_current_item():
    # A body of text and plain variables may put off writing the loop
    # variable and the loop entry, but never past the point where Python
    # code (here a __str__) could look.
    ctx = {}
    seen = _SeesContext(ctx)
    ctx["xs"] = [1, seen, 3, seen]
    assert _velmo.render("{% for x in xs %}[{{ x }}]{% endfor %}", ctx) == "[1][<True:2>][3][<True:4>]"
    assert ctx["x"] is seen and "loop" not in ctx


class _KeyThatLooks:
    """A context key that compares equal to nothing, but records the loop
    state whenever a lookup compares it with another key."""

    def __init__(self, name, ctx, log):
        self.name, self.ctx, self.log = name, ctx, log

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append((self.ctx.get("i"), self.ctx.get("loop", {}).get("index")))
        return False


def test_plain_loop_body_with_keys_that_run_code_writes_as_it_goes():
    log = []
    ctx = {}
    ctx[_KeyThatLooks("v", ctx, log)] = 0  # first, so lookups of "v" meet it
    ctx["v"] = "v"
    log.clear()
    assert _velmo.render("{% for i in [10, 20] %}{{ v }}{% endfor %}", ctx) == "vv"
    # How often a lookup meets the key depends on the hash seed; what it
    # sees must always be the current item and its loop entry.
    assert set(log) == {(10, 1), (20, 2)} and log == sorted(log)


@pytest.mark.parametrize("n", [0, 1, 5000, 10000])
def test_long_plain_loops_leave_the_context_as_written(n):
    ctx = {"xs": list(range(n)), "loop": "before"}
    out = _velmo.render("{% for x in xs %}{{ x }},{% endfor %}", ctx)
    assert out == "".join(f"{i}," for i in range(n))
    assert ctx["loop"] == "before"
    assert ctx.get("x") == (n - 1 if n else None)


class _SeesLoop:
    """A value whose text reports the loop entry the context holds."""

    def __init__(self, ctx):
        self.ctx = ctx

    def __str__(self):
        loop = self.ctx["loop"]
        return f"<{self.ctx['u']['n']}:{loop['index']}{loop['first']}{loop['last']}>"


def test_loop_reads_and_conditions_before_the_writes_match_the_written_state():
    # Conditions on loop fields and dictionary entries, case filters and
    # loop.* reads are answered before the loop writes its entry; a value
    # that runs Python code still sees the context as written.
    ctx = {}
    users = [{"n": "ada", "on": True}, {"n": "bob", "on": False, "x": _SeesLoop(ctx)},
             {"n": "cy", "on": 1}]
    ctx["users"] = users
    src = ("{% for u in users %}{% if loop.first %}F{% elif loop.last %}L{% else %}M{% endif %}"
           "{{ loop.index }}{{ loop.index0 }}{{ u.n|upper }}{% if u.on %}+{% endif %}{{ u.x }}"
           "{{ loop.nosuch }}|{% endfor %}")
    assert _velmo.render(src, ctx) == "F10ADA+|M21BOB<bob:2FalseFalse>|L32CY+|"
    assert ctx["u"] is users[-1] and "loop" not in ctx


def test_loop_attribute_of_a_missing_or_odd_value_is_read_as_usual():
    class Obj:
        n = "obj"

    ctx = {"xs": [None, Obj(), {"n": "d", 1: "int key"}, {"n": "e"}]}
    assert _velmo.render("{% for x in xs %}[{{ x.n }}]{% endfor %}", ctx) == "[][obj][d][e]"
    out = _velmo.render("{% for x in xs %}[{{ x.__class__ }}]{% endfor %}", ctx)
    assert out == f"[{type(None)}][{Obj}][][]"


def _random_plain_loop(rng):
    exprs = ["x", "x.n", "x.n|upper", "x.t|title", "loop.index", "loop.index0", "loop.first",
             "loop.last", "loop.nosuch", "y", "y.n", "x.missing", "z"]
    def piece(depth):
        kind = rng.random()
        if kind < 0.45:
            return "{{ " + rng.choice(exprs) + " }}"
        if kind < 0.7 or depth > 2:
            return rng.choice(["a", "-", "é", " "])
        cond = rng.choice(exprs)
        body = "".join(piece(depth + 1) for _ in range(rng.randint(0, 3)))
        other = "".join(piece(depth + 1) for _ in range(rng.randint(0, 2)))
        elif_part = f"{{% elif {rng.choice(exprs)} %}}{other}" if rng.random() < 0.5 else ""
        else_part = f"{{% else %}}{other}" if rng.random() < 0.5 else ""
        return f"{{% if {cond} %}}{body}{elif_part}{else_part}{{% endif %}}"
    body = "".join(piece(0) for _ in range(rng.randint(1, 6)))
    return "{% for x in xs %}" + body + "{% endfor %}"


@pytest.mark.parametrize("seed", range(40))
def test_plain_loops_render_and_write_as_the_eager_order_does(seed):
    # A key that is not a str turns the put-off writes off (lookups could run
    # code then); with and without it, output and context must agree.
    import random

    rng = random.Random(seed)
    src = _random_plain_loop(rng)
    items = [{"n": rng.choice(["ab", "", None, 3, 2.5, True]), "t": "hello world"}
             for _ in range(rng.randint(0, 6))]
    items += [rng.choice([None, "s", 7, {"n": "inner"}, ["list"]]) for _ in range(2)]
    rng.shuffle(items)
    plain = {"xs": list(items), "y": {"n": "yy"}, "loop": "saved"}
    guarded = dict(plain)
    guarded[1] = "not a str key"
    out_plain = _velmo.render(src, plain)
    out_guarded = _velmo.render(src, guarded)
    assert out_plain == out_guarded, src
    del guarded[1]
    assert plain == guarded, src
