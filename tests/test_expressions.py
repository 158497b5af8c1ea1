"""Expressions and output tags: parsing (precedence, the language's quirks,
literals) and evaluation (operators and their failure answers, attribute
and item access, user filters and tests, Python hooks), all seen through
rendering. User filters and tests use made-up names, since builtin names
always win."""

import sys

import pytest

import _velmo
from helpers import CollidingKey, render


class Tracer:
    """User filters that record their calls: `wrap` gives "(v)", `twice`
    doubles, `mark` answers "m", `boom` raises ValueError."""

    def __init__(self):
        self.calls = []

    def _rec(self, name, v):
        self.calls.append((name, v))

    def filters(self):
        def wrap(v):
            self._rec("wrap", v)
            return "(%s)" % (v,)

        def twice(v):
            self._rec("twice", v)
            return v * 2

        def mark(v):
            self._rec("mark", v)
            return "m"

        def boom(v):
            self._rec("boom", v)
            raise ValueError("boom")

        def neg_abs(v):
            self._rec("neg_abs", v)
            return abs(v)

        return {"wrap": wrap, "twice": twice, "mark": mark, "boom": boom, "myabs": neg_abs}


# ------------------------------------------------------------ literals


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ 42 }}", "42"),
        ("{{ 007 }}", "7"),
        ("{{ 123456789012345678901234567890 }}", "123456789012345678901234567890"),
        ("{{ 1.5 }}", "1.5"),
        ("{{ 1.5 is float }}", "True"),
        ("{{ 2 is float }}", "False"),
        ("{{ 00.50 }}", "0.5"),
        ("{{ 0.25 + 0.25 }}", "0.5"),
        ("{{ 1.2.3 }}", "1.2"),  # the second "." finds no name: dropped
        ("{{ 3.x }}", ""),  # attribute x of the int 3
        ("{{ 1. }}", "1"),
        ("{{ 'abc' }}", "abc"),
        ('{{ "it\'s" }}', "it's"),
        ("{{ 'say \"hi\"' }}", 'say "hi"'),
        ("{{ 'a\\'b' }}", "a\\'b"),  # escapes stay as written
        ('{{ "a\\nb" }}', "a\\nb"),
        ("{{ '' }}", ""),
        ("{{ 'żółć 🎉' }}", "żółć 🎉"),
        ("{{ True }}", "True"),
        ("{{ False }}", "False"),
        ("{{ none }}", ""),
        ("{{ None }}", "V"),  # a variable
        ("{{ true }}", "v"),
        ("{{ null }}", ""),
        ("{{ [1, 'a', none] }}", "[1, 'a', None]"),
        ("{{ [1 2] }}", "[1, 2]"),
        ("{{ [1, 2,] }}", "[1, 2]"),
        ("{{ [] }}", "[]"),
        ("{{ [[1], [2, [3]]] }}", "[[1], [2, [3]]]"),
        ("{{ [1, 2", "[1, 2]"),
        ("{{ [x, x] }}", "[2, 2]"),
        ("{{ [)] }}", "[None]"),  # a failed item is None
        ("{{ [1|boom, 2] }}", "[None, 2]"),
    ],
)
def test_literals(src, expected):
    assert render(src, {"None": "V", "true": "v", "x": 2}, Tracer().filters()) == expected


def test_literal_objects_are_shared_between_renders():
    ids = set()

    def keep(v):
        ids.add(id(v))
        return v

    t2 = _velmo.compile("{{ 'literal text'|keep }}")
    for _ in range(3):
        t2.render({}, {"keep": keep})
    assert len(ids) == 1


@pytest.mark.parametrize(
    "src, expected",
    [
        # Unterminated strings run to the end of the source, whose last
        # byte is taken as the closing quote.
        ('{{ "abc', "ab"),
        ("{{ 'abc", "ab"),
        ('{{ "', ""),
        ('{{ "a\\', "a"),
        # The cut can split a character: the incomplete character is
        # dropped, whole ones before it stay.
        ('{{ "xé', "x"),
        ('{{ "é', ""),
        ('{{ "a🎉', "a"),
        ('{{ "🎉🎉', "🎉"),
        ('{{ "ab日', "ab"),
    ],
)
def test_unterminated_string_at_end_of_source(src, expected):
    assert render(src) == expected
    assert sys.exc_info() == (None, None, None)


def test_numbers_the_interpreter_refuses_are_none():
    # More digits than the interpreter converts to an int: the literal is None.
    digits = "9" * 5000
    assert render("[{{ " + digits + " }}]") == "[]"
    assert render("{{ " + digits + " is none }}") == "True"
    # A huge fraction is a float.
    assert render("{{ 1" + "0" * 400 + ".5 }}") == "inf"


# ------------------------------------------------------------ precedence


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ 1 + 2 * 3 }}", "7"),
        ("{{ (1 + 2) * 3 }}", "9"),
        ("{{ 10 - 3 - 2 }}", "5"),
        ("{{ 2 * 3 % 4 }}", "2"),
        ("{{ 100 / 10 / 5 }}", "2.0"),
        ("{{ 1 < 2 < 3 }}", "True"),  # (1 < 2) < 3: True < 3
        ("{{ 3 > 2 > 1 }}", "False"),  # (3 > 2) > 1 is True > 1: False
        ("{{ 1 == 1 == True }}", "True"),
        ("{{ 0 or 1 and 0 }}", "0"),  # (0 or 1) and 0
        ("{{ 1 or 0 and 0 }}", "0"),  # (1 or 0) and 0; Python would say 1
        ("{{ 0 and 1 or 2 }}", "2"),
        ("{{ not 1 == 2 }}", "False"),  # (not 1) == 2
        ("{{ not 0 == 1 }}", "True"),  # (not 0) == 1, True == 1
        ("{{ not x|wrap }}", "(False)"),  # (not x)|wrap
        ("{{ -x|myabs }}", "3"),  # (-x)|myabs
        ("{{ - -x }}", "3"),
        ("{{ --x }}", "3"),
        ("{{ +-x }}", "-3"),
        ("{{ not not x }}", "True"),
        ("{{ -x * 2 }}", "-6"),
        ("{{ 'a' ~ 'b'|wrap }}", "a(b)"),
        ("{{ 1 + 2|twice }}", "5"),
        ("{{ x|twice * x }}", "18"),
        ("{{ 'a' ~ 1 + 2 }}", ""),  # ('a' ~ 1) + 2 fails
        ("{{ 1 + 2 ~ 'a' }}", "3a"),
        ("{{ 1 + 2 == 3 }}", "True"),
        ("{{ 1 == 1 and 2 == 2 }}", "True"),
        ("{{ x.y[0].z }}", "deep"),
        ("{{ d['k'].y[1] }}", "2"),
        ("{{ x|wrap|twice }}", "(3)(3)"),
        ("{{ x|twice|wrap }}", "(6)"),
        ("{{ -(1 + 2) }}", "-3"),
        ("{{ (((5))) }}", "5"),
        # A test ends the comparison level: no tighter operator follows it.
        ("{{ x is defined + 1 }}", "True"),
        ("{{ x is odd == False }}", "False"),  # (x is odd) == False
        ("{{ 1 + x is odd }}", "False"),  # (1 + x) is odd
        ("{{ x * 2 is even or 5 }}", "True"),
        ("{{ x is 5 + 1 }}", "3"),
        # A bar without a filter name stops the expression where it stands.
        ("{{ x | 5 + 1 }}", "3"),
        ("{{ x * 2 | 5 }}", "6"),
        ("{{ x | | upper }}", "3"),
    ],
)
def test_precedence_and_associativity(src, expected):
    class Z:
        z = "deep"

    class Y:
        y = [Z()]

    ctx = {"x": 3, "d": {"k": {"y": [1, 2]}}}
    if ".z" in src:
        ctx["x"] = Y()
    assert render(src, ctx, Tracer().filters()) == expected


@pytest.mark.parametrize(
    "src, expected",
    [
        # Tests: `is` takes the next name; `is not none` is the test "not".
        ("{{ x is odd }}", "True"),
        ("{{ x is even }}", "False"),
        ("{{ x is pos }}", "yes"),
        ("{{ x is not none }}", "NOT"),
        ("{{ x is not pos }}", "NOT"),
        ("{{ x is 5 }}", "3"),  # no name after `is`: the token is dropped
        ("{{ x is }}", "3"),
        ("{{ x is pos is pos }}", "yes"),
        ("{{ x is pos == 'yes' }}", "True"),
        ("{{ x == 3 is pos }}", "yes"),  # (x == 3) is pos
        ("{{ x + 1 is pos }}", "yes"),
        ("{{ not x is pos }}", "yes"),  # (not x) is pos; pos answers for False too
        # Only whole words are operators.
        ("{{ x order y }}", "3"),
        ("{{ x andy }}", "3"),
        ("{{ x or y }}", "3"),
        # Unsupported syntax ends the expression; the skip drops the rest.
        ("{{ f(x) }}", "F"),
        ("{{ x[1:2] }}", "b"),
        ("{{ (a, b) }}", "A"),
        ("{{ x|wrap(5) }}", "(3)"),
        ("{{ x y z }}", "3"),
        ("{{ {'a': 1} }}", ""),
        ("{{ x if y else z }}", "3"),
        ("{{ a.0 }}", "A"),  # a non-name after "." is dropped
        ("{{ a. }}", "A"),
        ("{{ x| }}", "3"),
        ("{{ x|5 }}", "3"),
        ("{{ x || wrap }}", "3"),
        ("{{ x ; y }}", "3"),
        ("{{ x ! y }}", "3"),
        ("{{ x }}{{ }}{{ y }}", "3"),  # the empty tag's skip eats up to the second `}}`
        ("{{ }}x{{ y }}", ""),
        ("{{- x -}}", ""),  # -x minus a right operand that failed on `}}`
        ("{{- x -}}A}}B", "B"),
        ("{{ x", "3"),
        ("{{ x |wrap }}", "(3)"),
        ("{{\tx\n|\r\nwrap }}", "(3)"),
    ],
)
def test_quirks(src, expected):
    ctx = {"x": 3, "y": "Y", "a": "A", "b": "B", "f": "F"}
    if "[1:2]" in src:
        ctx["x"] = "abc"
    tests = {"pos": lambda v: "yes", "not": lambda v: "NOT"}
    assert render(src, ctx, Tracer().filters(), tests) == expected


# ------------------------------------------------------------ operators


class Weird:
    """Every operator hook raises."""

    def __eq__(self, other):
        raise ValueError("eq")

    __ne__ = __lt__ = __gt__ = __le__ = __ge__ = __eq__
    __hash__ = object.__hash__

    def __add__(self, other):
        raise ValueError("add")

    __sub__ = __mul__ = __truediv__ = __mod__ = __neg__ = __pos__ = __radd__ = __add__

    def __str__(self):
        raise ValueError("str")

    def __bool__(self):
        raise ValueError("bool")


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ 1 + 2 }}", "3"),
        ("{{ 7 % 3 }}", "1"),
        ("{{ 1 / 2 }}", "0.5"),
        ("{{ 4 / 2 }}", "2.0"),
        ("{{ 7 - 10 }}", "-3"),
        ("{{ 6 * 7 }}", "42"),
        ("{{ 2 <= 2 }}", "True"),
        ("{{ 3 >= 4 }}", "False"),
        ("{{ 1 < 2 }}", "True"),
        ("{{ 1 > 2 }}", "False"),
        ("{{ 1 == 1 }}", "True"),
        ("{{ 1 != 1 }}", "False"),
        ("{{ 'a' ~ 1 }}", "a1"),
        ("{{ 1 ~ 2 }}", "12"),
        ("{{ none ~ True }}", "NoneTrue"),
        ("{{ missing ~ 'x' }}", "Nonex"),
        ("{{ [1] ~ 'x' }}", "[1]x"),
        # The number protocol: concatenation, repetition, formatting.
        ("{{ 'ab' + 'cd' }}", "abcd"),
        ("{{ [1] + [2] }}", "[1, 2]"),
        ("{{ 'ab' * 3 }}", "ababab"),
        ("{{ '%s-%s' % l }}", "1-2"),
        ("{{ 'x%sy' % 5 }}", "x5y"),
        ("{{ 2 ** 3 }}", ""),  # no power operator: `*` then a failed operand
        ("{{ 10 // 3 }}", ""),  # `/` then a failed operand
        # Failures give None: nothing is rendered and no error remains.
        ("{{ 1 + 'a' }}", ""),
        ("{{ 1 / 0 }}", ""),
        ("{{ 1 % 0 }}", ""),
        ("{{ 'a' - 1 }}", ""),
        ("{{ 'a' < 1 }}", ""),
        ("{{ [] * [] }}", ""),
        ("{{ -'a' }}", ""),
        ("{{ +'a' }}", ""),
        ("{{ -none }}", ""),
        ("{{ 1 + }}", ""),
        ("{{ 1 + missing }}", ""),
        ("{{ missing + 1 }}", ""),
        ("{{ w == 1 }}", ""),
        ("{{ w != 1 }}", ""),
        ("{{ w < 1 }}", ""),
        ("{{ w + 1 }}", ""),
        ("{{ 1 + w }}", ""),
        ("{{ -w }}", ""),
        ("{{ w ~ 'x' }}", ""),
        ("{{ 'x' ~ w }}", ""),
        ("{{ (1|boom) + 1 }}", ""),
        ("{{ 1 + (1|boom) }}", ""),
        ("{{ (1|boom) ~ 'x' }}", ""),
        ("{{ -(1|boom) }}", ""),
        ("{{ 1 == 1.0 }}", "True"),
        ("{{ 5 - 2.5 }}", "2.5"),
        ("{{ 99999999999999999999 + 1 }}", "100000000000000000000"),
        ("{{ -9223372036854775808 - 1 }}", "-9223372036854775809"),
    ],
)
def test_operators(src, expected):
    ctx = {"l": (1, 2), "w": Weird()}
    assert render(src, ctx, Tracer().filters()) == expected
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ 0 or 'x' }}", "x"),
        ("{{ 'a' or 'x' }}", "a"),
        ("{{ '' and 5 }}", ""),
        ("{{ 0 and 5 }}", "0"),
        ("{{ 1 and 5 }}", "5"),
        ("{{ [] or [] }}", "[]"),
        ("{{ not none }}", "True"),
        ("{{ not 'a' }}", "False"),
        ("{{ not [] }}", "True"),
        ("{{ not }}", "True"),  # a failed operand is None
        # A truth test that raises counts as true.
        ("{{ w and 'R' }}", "R"),
        ("{{ w or 'R' }}", ""),  # gives w, whose str() fails: nothing
        ("{{ (w or 'R') is obj }}", "True"),
        ("{{ not w }}", "False"),
        # A failed operand.
        ("{{ (1|boom) and 'R' }}", ""),
        ("{{ (1|boom) or 'R' }}", ""),
        ("{{ 0 and (1|boom) }}", "0"),
        ("{{ 1 or (1|boom) }}", "1"),
        ("{{ 1 and (1|boom) }}", ""),
        ("{{ 0 or (1|boom) }}", ""),
        ("{{ 1 and }}", ""),
        ("{{ 0 or }}", ""),
        ("{{ 0 and }}", "0"),
    ],
)
def test_logical_operators_return_operands(src, expected):
    tests = {"obj": lambda v: isinstance(v, Weird)}
    assert render(src, {"w": Weird()}, Tracer().filters(), tests) == expected
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "src, expected, calls",
    [
        ("{{ False and x|mark }}", "False", [("mark", 1)]),
        ("{{ True or x|mark }}", "True", [("mark", 1)]),
        ("{{ x|wrap or x|mark }}", "(1)", [("wrap", 1), ("mark", 1)]),
        ("{{ 0 and x|boom }}", "0", [("boom", 1)]),
        ("{{ x|wrap and x|twice and x|mark }}", "m", [("wrap", 1), ("twice", 1), ("mark", 1)]),
    ],
)
def test_no_short_circuit(src, expected, calls):
    tr = Tracer()
    assert render(src, {"x": 1}, tr.filters()) == expected
    assert tr.calls == calls


def test_operands_evaluate_left_first():
    tr = Tracer()
    render("{{ (x|wrap) + (x|twice) ~ (x|mark) }}{{ x|wrap == x|mark }}", {"x": "v"}, tr.filters())
    assert [c[0] for c in tr.calls] == ["wrap", "twice", "mark", "wrap", "mark"]


# ------------------------------------------------------------ access


class Obj:
    name = "objname"
    items = "objitems"

    def __init__(self):
        self.inst = "instance"

    @property
    def broken(self):
        raise ValueError("broken")

    def __getitem__(self, key):
        return "item:%s" % (key,)


class Seq:
    def __getitem__(self, i):
        if i == "bad":
            raise TypeError("bad key")
        return i * 10


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ user.name }}", "Ada"),
        ("{{ user.items }}", ""),  # dict methods are never reached
        ("{{ user.keys }}", ""),
        ("{{ user.get }}", ""),
        ("{{ withitems.items }}", "key"),
        ("{{ user.missing }}", ""),
        ("{{ user.name.upper }}", ""),  # str attribute: a bound method...
        ("{{ obj.name }}", "objname"),
        ("{{ obj.inst }}", "instance"),
        ("{{ obj.items }}", "objitems"),
        ("{{ obj.nothing }}", ""),
        ("{{ obj.broken }}", ""),
        ("{{ obj.name.missing }}", ""),
        ("{{ obj.__class__.__name__ }}", "Obj"),
        # Objects are read by attribute only, dicts by key only.
        ("{{ obj.k }}", ""),
        ("{{ obj['k'] }}", "item:k"),
        ("{{ user['name'] }}", "Ada"),
        ("{{ user[key] }}", "Ada"),
        ("{{ seq[5] }}", ""),
        ("{{ seq[-1] }}", "c"),
        ("{{ seq[0] }}", "a"),
        ("{{ seq['x'] }}", ""),
        ("{{ d['x'] }}", ""),
        ("{{ d[none] }}", "none-key"),
        ("{{ d[] }}", "none-key"),  # a missing index is None
        ("{{ d[1] }}", "one"),
        ("{{ d[True] }}", "one"),
        ("{{ custom[3] }}", "30"),
        ("{{ custom['bad'] }}", ""),
        ("{{ seq[1|boom] }}", ""),
        ("{{ (1|boom)[0] }}", ""),
        ("{{ (1|boom).x }}", ""),
        ("{{ missing.x.y }}", ""),
        ("{{ missing[0][1] }}", ""),
        ("{{ 'abc'[1] }}", "b"),
        ("{{ [1, 2, 3][2] }}", "3"),
        ("{{ seq[[]] }}", ""),  # unhashable/invalid index
        ("{{ user[[]] }}", ""),
        ("{{ nested.a.b.c }}", "leaf"),
        ("{{ nested['a']['b'].c }}", "leaf"),
    ],
)
def test_attribute_and_item_access(src, expected):
    ctx = {
        "user": {"name": "Ada"},
        "withitems": {"items": "key"},
        "obj": Obj(),
        "key": "name",
        "seq": ["a", "b", "c"],
        "d": {None: "none-key", 1: "one"},
        "custom": Seq(),
        "nested": {"a": {"b": {"c": "leaf"}}},
    }
    out = render(src, ctx, Tracer().filters())
    if src == "{{ user.name.upper }}":
        assert out.startswith("<built-in method upper of str object")
    else:
        assert out == expected
    assert sys.exc_info() == (None, None, None)


def test_dict_subclass_read_by_key_only():
    class D(dict):
        attr = "class attribute"

        def __getitem__(self, key):
            return "overridden"

        def __missing__(self, key):
            return "missing"

    d = D(k="v")
    assert render("{{ d.k }}|{{ d.attr }}|{{ d.nope }}", {"d": d}) == "v||"
    # Subscription goes through the object's own protocol.
    assert render("{{ d['k'] }}|{{ d['nope'] }}", {"d": d}) == "overridden|overridden"


# ------------------------------------------------------------ output tag


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ""),
        (False, "False"),
        (True, "True"),
        (0, "0"),
        (-1, "-1"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (2**64, "18446744073709551616"),
        (-(2**100), str(-(2**100))),
        (1.0, "1.0"),
        (float("inf"), "inf"),
        (float("nan"), "nan"),
        (-0.0, "-0.0"),
        (1e100, "1e+100"),
        ("", ""),
        ("<b>&", "<b>&"),
        ([1, "a"], "[1, 'a']"),
        ((1,), "(1,)"),
        ({"a": 1}, "{'a': 1}"),
        (b"x", "b'x'"),
        (type("S", (str,), {})("sub"), "sub"),
        (type("S2", (str,), {"__str__": lambda self: "custom"})("sub"), "custom"),
        (type("I", (int,), {"__str__": lambda self: "int-sub"})(5), "int-sub"),
        (type("B", (), {"__str__": lambda self: "obj"})(), "obj"),
    ],
)
def test_output_text_of_values(value, expected):
    assert render("{{ v }}", {"v": value}) == expected


def test_huge_int_beyond_str_digit_limit_renders_nothing():
    assert render("[{{ v }}]", {"v": 10**5000}) == "[]"


def test_output_hooks_that_fail_render_nothing():
    class BadStr:
        def __str__(self):
            raise RuntimeError("no text")

    class NotStr:
        def __str__(self):
            return 5

    out = render("a{{ b }}c{{ n }}d{{ x|boom }}e", {"b": BadStr(), "n": NotStr(), "x": 1}, Tracer().filters())
    assert out == "acde"
    assert sys.exc_info() == (None, None, None)


# ------------------------------------------------------------ filters and tests


def test_user_filter_called_with_exactly_one_argument():
    seen = []

    def f(*args, **kwargs):
        seen.append((args, kwargs))
        return "F"

    assert render("{{ x|shout }}", {"x": [1]}, {"shout": f}) == "F"
    assert seen == [(([1],), {})]


@pytest.mark.parametrize(
    "filters, expected",
    [
        ({"shout": "not callable"}, "v"),
        ({}, "v"),
        ([], "v"),
        (None, "v"),
        ({"shout": lambda v: None}, ""),
        ({"shout": lambda v: 0}, "0"),
        ({"shout": lambda v: v + "!"}, "v!"),
    ],
)
def test_user_filter_lookup(filters, expected):
    assert render("{{ x|shout }}", {"x": "v"}, filters) == expected


def test_user_filter_results_chain_and_failures_pass_on():
    tr = Tracer()
    assert render("{{ x|boom|wrap }}", {"x": 1}, tr.filters()) == ""
    # The failed value reaches no further filter.
    assert tr.calls == [("boom", 1)]
    assert render("{{ x|boom|default }}|{{ x|boom|d }}", {"x": 1}, tr.filters()) == "|"
    assert sys.exc_info() == (None, None, None)


def test_user_tests():
    calls = []

    def positive(v):
        calls.append(v)
        return v > 0

    tests = {"positive": positive, "yes": lambda v: "yes", "zero": lambda v: 0, "odd": lambda v: 1 / 0}
    assert render("{{ 5 is positive }}{{ -1 is positive }}", {}, None, tests) == "TrueFalse"
    assert calls == [5, -1]
    # The result is returned as it is, not made a bool.
    assert render("{{ 1 is yes }}|{{ 1 is zero }}", {}, None, tests) == "yes|0"
    # `is not` is no negation: the test is named "not", which is no builtin.
    assert render("{{ 1 is not none }}{{ none is not none }}") == "FalseFalse"
    # A builtin name wins over the user test.
    assert render("{{ 3 is odd }}", {}, None, tests) == "True"
    # A raising test renders nothing; in a condition it is false.
    tests["bad"] = lambda v: 1 / 0
    assert render("[{{ 1 is bad }}]{% if 1 is bad %}T{% else %}F{% endif %}", {}, None, tests) == "[]F"
    assert sys.exc_info() == (None, None, None)


def test_user_test_is_not_called_for_a_failed_operand():
    calls = []
    tests = {"seen": lambda v: calls.append(v) or True}
    out = render("[{{ x|boom is seen }}]{% if x|boom is seen %}T{% else %}F{% endif %}", {"x": 1}, Tracer().filters(), tests)
    assert out == "[]F"
    assert calls == []
    # defined/undefined answer for the missing value and clear its error.
    out = render("{{ x|boom is defined }}{{ x|boom is undefined }}", {"x": 1}, Tracer().filters())
    assert out == "FalseTrue"
    assert sys.exc_info() == (None, None, None)


# ------------------------------------------------------------ interrupts


class Interrupting:
    def __init__(self, exc=KeyboardInterrupt):
        self.exc = exc

    def __call__(self, *a):
        raise self.exc()


class Hooks:
    """An object whose one hook (named by `which`) raises `exc`."""

    def __init__(self, which, exc):
        self.which = which
        self.exc = exc

    def _maybe(self, name):
        if self.which == name:
            raise self.exc()

    def __str__(self):
        self._maybe("str")
        return "H"

    def __bool__(self):
        self._maybe("bool")
        return True

    def __eq__(self, other):
        self._maybe("eq")
        return False

    __hash__ = object.__hash__

    def __add__(self, other):
        self._maybe("add")
        return 1

    def __getattr__(self, name):
        self._maybe("getattr")
        raise AttributeError(name)

    def __getitem__(self, key):
        self._maybe("getitem")
        raise KeyError(key)

    def __iter__(self):
        self._maybe("iter")
        return iter([1, 2])

    def __neg__(self):
        self._maybe("neg")
        return 0


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize(
    "which, src",
    [
        ("str", "{{ h }}"),
        ("str", "{{ h ~ 'x' }}"),
        ("bool", "{% if h %}{% endif %}"),
        ("bool", "{{ h and 1 }}"),
        ("bool", "{{ not h }}"),
        ("bool", "{% while h %}{% endwhile %}"),
        ("eq", "{{ h == 1 }}"),
        ("add", "{{ h + 1 }}"),
        ("neg", "{{ -h }}"),
        ("getattr", "{{ h.anything }}"),
        ("getitem", "{{ h[0] }}"),
        ("iter", "{% for x in h %}{% endfor %}"),
    ],
)
def test_interrupts_from_python_hooks_propagate(which, src, exc):
    after = []
    filters = {"after": lambda v: after.append(v)}
    with pytest.raises(exc):
        render(src + "{{ 1|after }}", {"h": Hooks(which, exc)}, filters)
    # The render stopped: nothing after the interrupt ran.
    assert after == []
    assert render("{{ 'next' }}") == "next"


@pytest.mark.parametrize(
    "src",
    [
        "{{ x|stop }}",
        "{{ x is stop }}",
        "{% if x is stop %}{% endif %}",
        "{{ [x|stop] }}",
        "{{ 0 and x|stop }}",
        "{% do x|stop %}",
        "{% set y = x|stop %}",
        "{% for i in [1] %}{% filter stop %}x{% endfilter %}{% endfor %}",
    ],
)
def test_interrupt_from_user_filter_or_test_propagates(src):
    after = []
    with pytest.raises(KeyboardInterrupt):
        render(
            src + "{{ 1|after }}",
            {"x": 1},
            {"stop": Interrupting(), "after": lambda v: after.append(v)},
            {"stop": Interrupting()},
        )
    assert after == []


def test_interrupt_under_autoescape_from_html_hook():
    class Html:
        def __html__(self):
            raise KeyboardInterrupt

    class Env:
        autoescape = True

    with pytest.raises(KeyboardInterrupt):
        render("{{ h }}", {"h": Html()}, None, None, Env())


def test_python_hooks_are_called():
    log = []

    class Val:
        def __init__(self, n):
            self.n = n

        def __str__(self):
            log.append("str")
            return "V%d" % self.n

        def __bool__(self):
            log.append("bool")
            return self.n > 0

        def __eq__(self, other):
            log.append("eq")
            return isinstance(other, Val) and other.n == self.n

        __hash__ = object.__hash__

    ctx = {"a": Val(1), "b": Val(0)}
    assert render("{{ a }}{% if b %}x{% endif %}{{ a == b }}{{ b or a }}", ctx) == "V1FalseV1"
    assert log == ["str", "bool", "eq", "bool", "str"]


# ------------------------------------------------------------ hostile keys


@pytest.mark.parametrize(
    "src, expected",
    [("{{ d.name }}", ""), ("{{ d['name'] }}", ""), ("{% if d.name %}T{% endif %}", ""), ("{{ d.name ~ '' }}", "None")],
)
def test_lookup_whose_key_comparison_drops_the_dictionary(src, expected):
    ctx = {}

    def drop():
        ctx.pop("d", None)

    for _ in range(3):
        ctx["d"] = {CollidingKey("name", drop): 1, "other": "x" * 100}
        assert render(src, ctx) == expected


@pytest.mark.parametrize(
    "src, expected",
    [("{{ x }}", ""), ("{{ x.y }}", ""), ("{{ d.x }}", ""), ("{{ x ~ 'a' }}", "Nonea"), ("{% if x %}T{% endif %}", "")],
)
def test_lookups_that_raise(src, expected):
    def fail():
        raise ValueError("eq")

    def stop():
        raise KeyboardInterrupt

    ctx = {CollidingKey("x", fail): 1, "d": {CollidingKey("x", fail): 1}}
    assert render(src, ctx) == expected
    assert sys.exc_info() == (None, None, None)
    ctx = {CollidingKey("x", stop): 1, "d": {CollidingKey("x", stop): 1}}
    with pytest.raises(KeyboardInterrupt):
        render(src, ctx)


# Names and attribute chains, written every way the grammar allows: each must
# read exactly as the same expression with a blank before every dot, which the
# parser reads token by token.
REFERENCE_FORMS = [
    "a", "a.b", "a.b.c", " a.b ", "\ta.b\r", "a.b.c.d.e.f.g.h.i", "a . b", "a.b .c", "a.0",
    "a.b.0", "a._b", "_a.b1", "a.not", "a.and", "a.True", "not.a", "True.a", "none.b", "none",
    "False", "True", "nota.b", "Truex", "a.b|upper", "a.b.c|upper|lower", "a.b == 'x'",
    "a.b is defined", "a.b and a", "a.b[0]", "a['b'].c", "a.\nb", "a\n.b", "a.b\n",
    "a.b.c.d.e.f.g.h.i.j", "(a.b).c", "a.b + a.b", "-a.b", "not a.b", "[a.b, a.c][0]",
    "a.b ~ a.c", "a.b.c > 1", "a.b[0].c",
]


def test_keyword_names_read_as_keywords_even_when_the_context_has_them():
    ctx = {"none": 1, "True": 2, "False": 3, "not": 4, "a": 0, "nota": 5}
    src = "{{ none }}|{{ True }}|{{ False }}|{{ not a }}|{{ none.x }}|{{ True.real }}|{{nota}}"
    assert render(src, ctx) == "|True|False|True||1|5"


class _Attrs:
    b = "bee"
    c = "sea"


@pytest.mark.parametrize("form", REFERENCE_FORMS)
@pytest.mark.parametrize("tag", ["{{ @ }}", "{{@}}", "{% if @ %}y{% else %}n{% endif %}", "{{ @ %}"])
def test_name_chains_read_as_the_general_grammar_reads_them(form, tag):
    contexts = [
        {"a": {"b": {"c": "deep", "0": "zero"}, "not": 1, "and": 2, "True": 3, "_b": 4}, "_a": {"b1": 5}},
        {"a": _Attrs()},
        {"a": "text", "nota": {"b": 6}, "Truex": 7, "none": {"b": 8}},
        {},
    ]
    for ctx in contexts:
        plain = render(tag.replace("@", form) + "|tail", ctx)
        general = render(tag.replace("@", form.replace(".", " .")) + "|tail", ctx)
        assert plain == general, (form, ctx)


class _Compares:
    """Records its comparisons; answers with an object whose truth fails."""

    calls = []

    def __gt__(self, other):
        self.calls.append(other)
        return _BadTruth()

    __lt__ = __ge__ = __le__ = __gt__


class _BadTruth:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("left, op, literal, value", [
    ("a", ">", "1", 1), ("a.b", "==", "'x'", "x"), ("a.b.c", "<", "2", 2), ("a", "!=", "none", None),
    ("a", "<=", "2.5", 2.5), ("a", ">=", "'z'", "z"), ("a.b", ">", "1", 1), ("missing", ">", "1", 1),
    ("a.missing", "==", "none", None),
])
@pytest.mark.parametrize("a", [0, 1, 2, 10**30, "z", "x", None, True, 2.5, {"b": "x"},
                               {"b": 3}, {"b": {"c": 1}}, [1], _Compares()])
def test_conditions_compare_as_the_evaluator_does(left, op, literal, value, a):
    # Against a variable instead of the literal, the condition is evaluated in full.
    _Compares.calls = []
    quick = render("{%% if %s %s %s %%}y{%% else %%}n{%% endif %%}" % (left, op, literal), {"a": a})
    quick_calls = list(_Compares.calls)
    _Compares.calls = []
    full = render("{%% if %s %s r %%}y{%% else %%}n{%% endif %%}" % (left, op), {"a": a, "r": value})
    assert quick == full
    assert quick_calls == _Compares.calls
