"""The builtin filters and the filter dispatcher, observed through templates.

Most cases read a filter's result through a user test, ``x|f is probe``, whose
answer is ``repr`` of the result: that shows the result's exact type and value
(``2.0`` is not ``2``, a markup string is not a plain one). A filter that fails
hands the test no value, and a user test of a failed operand is not called, so
a failure renders as the empty string.
"""

import datetime
import gc
import sys

import markupsafe
import pytest

import _velmo
from conftest import blocks_kept
from helpers import Env, render

FAIL = object()  # the filter fails: the expression renders nothing


class Gen:
    """A one-shot iterator made fresh for each render, optionally raising
    after yielding some items."""

    def __init__(self, *items, raise_after=None):
        self.items = items
        self.raise_after = raise_after

    def make(self):
        def gen():
            for i, item in enumerate(self.items):
                if self.raise_after is not None and i == self.raise_after:
                    raise ValueError("iterator broke")
                yield item
            if self.raise_after is not None and self.raise_after >= len(self.items):
                raise ValueError("iterator broke")

        return gen()


def fresh(value):
    return value.make() if isinstance(value, Gen) else value


def probe(chain, value, filters=None):
    """repr() of `x|chain`, or "" when the filter expression fails."""
    return render("{{ x|%s is probe }}" % chain, {"x": fresh(value)}, filters, {"probe": repr})


def expect(chain, value, expected):
    out = probe(chain, value)
    if expected is FAIL:
        assert out == "", f"{chain} of {value!r} should fail, gave {out}"
    else:
        assert out == repr(expected)


class BadStr:
    def __str__(self):
        raise ValueError("no text")


# ------------------------------------------------------------ text filters

TEXT_CASES = [
    ("capitalize", "hello world", "Hello world"),
    ("capitalize", "hELLO", "Hello"),
    ("capitalize", 5, "5"),
    ("capitalize", None, "None"),
    ("capitalize", BadStr(), FAIL),
    ("lower", "HeLLo ÀÉ", "hello àé"),
    ("lower", b"AbC", b"abc"),  # any value with the method
    ("lower", 5, FAIL),
    ("upper", "abc", "ABC"),
    ("upper", 5, FAIL),
    ("upper", None, FAIL),
    ("title", "hello big world", "Hello Big World"),
    ("title", (1,), FAIL),
    ("trim", " \t a b \n", "a b"),
    ("trim", 5, FAIL),
    ("center", "ab", " " * 39 + "ab" + " " * 39),
    ("center", "abc", " " * 38 + "abc" + " " * 39),
    ("ljust", "ab", "ab" + " " * 78),
    ("rjust", "ab", " " * 78 + "ab"),
    ("center", "x" * 81, "x" * 81),
    ("ljust", "x" * 81, "x" * 81),
    ("rjust", "x" * 80, "x" * 80),
    ("center", 5, FAIL),
    ("ljust", [], FAIL),
    ("indent", "a\nb", "    a\n    b"),
    ("indent", "a\n", "    a\n"),
    ("indent", "\n\n", "    \n    \n"),
    ("indent", "", ""),
    ("indent", "a\r\nb\rc\u2028d", "    a\r\n    b\r    c\u2028    d"),
    ("indent", b"a\nb", FAIL),  # bytes lines cannot take a str prefix
    ("indent", 5, FAIL),
    ("truncate", "x" * 300, "x" * 255),
    ("truncate", "é" * 256, "é" * 255),
    ("truncate", "x" * 255, "x" * 255),
    ("truncate", "short", "short"),
    ("truncate", 12345, 12345),  # not text: unchanged, no error
    ("truncate", None, None),
    ("wordcount", "  a  b \t c\n", 3),
    ("wordcount", "", 0),
    ("wordcount", "one", 1),
    ("wordcount", 5, FAIL),
    ("urlencode", "a b/c?d=é", "a%20b/c%3Fd%3D%C3%A9"),
    ("urlencode", b"a b", "a%20b"),
    ("urlencode", 5, FAIL),
]


@pytest.mark.parametrize("name, value, expected", TEXT_CASES)
def test_text_filters(name, value, expected):
    expect(name, value, expected)


# Text for the case filters: every ASCII character, words after digits,
# apostrophes and underscores, and the separators that str.strip removes.
CASE_SAMPLES = [
    "", "a", "Z", "hello big world", "o'neil mcDONALD", "x1y2z 3rd 4TH", "ABC def-GHI_jkl",
    "\t\x0b\x1c a B \x1f\r\n", " \x0c ", "\x00a\x7f", "".join(map(chr, range(128))),
    "café crème", "ǅemo ß",  # not ASCII: left to the str methods
]


@pytest.mark.parametrize("name, method", [
    ("lower", "lower"), ("upper", "upper"), ("title", "title"), ("capitalize", "capitalize"),
    ("trim", "strip"),
])
@pytest.mark.parametrize("text", CASE_SAMPLES)
def test_case_filters_give_what_the_str_methods_give(name, method, text):
    expect(name, text, getattr(text, method)())


def test_trim_of_text_without_whitespace_is_the_same_object():
    seen = []
    value = "no-space" * 3
    render("{{ x|trim is keep }}", {"x": value}, None, {"keep": seen.append})
    assert seen[0] is value


def test_truncate_keeps_the_same_object_when_not_cut():
    seen = []
    value = "y" * 255
    render("{{ x|truncate is keep }}", {"x": value}, None, {"keep": seen.append})
    assert seen[0] is value


def test_truncate_of_markup():
    # A cut markup string becomes plain text (its end may split an entity),
    # so autoescape escapes it; an uncut one stays markup.
    env = Env(autoescape=True)
    long = markupsafe.Markup("<b>" * 100)
    assert render("{{ x|truncate }}", {"x": long}, env=env) == "&lt;b&gt;" * 85
    assert render("{{ x|truncate }}", {"x": markupsafe.Markup("<b>")}, env=env) == "<b>"


@pytest.mark.parametrize(
    "value, expected",
    [
        ("<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"),
        (("<", 1), "(&#39;&lt;&#39;, 1)"),  # the whole tuple, not spread
        (5, "5"),
        (None, "None"),
        (markupsafe.Markup("<i>"), "<i>"),
    ],
)
def test_escape(value, expected):
    for name in ("escape", "e"):
        out = render("{{ x|%s is probe }}" % name, {"x": value}, None,
                     {"probe": lambda v: (type(v).__name__, str(v))})
        assert out == repr(("Markup", expected))


def test_escape_under_autoescape_is_escaped_once():
    env = Env(autoescape=True)
    assert render("{{ x|escape }}|{{ x|e }}|{{ x }}", {"x": "<&>"}, env=env) == (
        "&lt;&amp;&gt;|&lt;&amp;&gt;|&lt;&amp;&gt;"
    )


# ----------------------------------------------- numbers and collections

NOW = datetime.datetime(2024, 3, 5, 7, 8, 9)
DAY = datetime.date(2024, 3, 5)

COLLECTION_CASES = [
    ("abs", -3, 3),
    ("abs", -2.5, 2.5),
    ("abs", True, 1),
    ("abs", "3", FAIL),
    ("int", "42", 42),
    ("int", " -7 ", -7),
    ("int", 3.9, 3),
    ("int", -3.9, -3),
    ("int", "4.5", FAIL),
    ("int", None, FAIL),
    ("float", "1.5", 1.5),
    ("float", 2, 2.0),
    ("float", "x", FAIL),
    ("round", 2.5, 2.0),
    ("round", 3.5, 4.0),
    ("round", -0.5, -0.0),
    ("round", 2.675, 3.0),
    ("round", 3, 3),
    ("round", "3", FAIL),
    ("length", [1, 2, 3], 3),
    ("length", "héllo", 5),
    ("length", {"a": 1}, 1),
    ("length", {1, 2}, 2),
    ("length", 5, 0),
    ("length", None, 0),
    ("length", Gen(1, 2), 0),
    ("first", [], None),
    ("first", [4, 5], 4),
    ("first", {"k": 1, "j": 2}, "k"),
    ("first", "abc", "a"),
    ("first", Gen(7, 8), 7),
    ("first", Gen(), None),
    ("first", Gen(1, raise_after=0), FAIL),  # raised before any item
    ("first", 5, FAIL),
    ("first", None, FAIL),
    ("last", [], None),
    ("last", [1, 2, 3], 3),
    ("last", "abc", "c"),
    ("last", (1, 2), 2),
    ("last", 5, None),
    ("last", Gen(1, 2), None),
    ("last", {"a": 1}, FAIL),
    ("last", {1}, FAIL),
    ("join", [1, None, "x"], "1Nonex"),
    ("join", "abc", "abc"),
    ("join", (), ""),
    ("join", Gen("a", "b"), "ab"),
    ("join", {"k": 1}, "k"),
    ("join", [1, BadStr()], FAIL),
    ("join", 5, FAIL),
    ("join", Gen("a", raise_after=1), FAIL),
    ("sort", [3, 1, 2], [1, 2, 3]),
    ("sort", (3, 1, 2), [1, 2, 3]),
    ("sort", "cba", ["a", "b", "c"]),
    ("sort", {"b": 1, "a": 2}, ["a", "b"]),
    ("sort", [(2, "b"), (1, "z"), (2, "a")], [(1, "z"), (2, "a"), (2, "b")]),
    ("sort", [1, "a"], FAIL),
    ("sort", 5, FAIL),
    ("unique", [3, 1, 3, 2, 1], [1, 2, 3]),
    ("unique", [], []),
    ("unique", [[1]], FAIL),
    ("unique", 5, FAIL),
    ("reverse", "", ""),
    ("reverse", "a", "a"),
    ("reverse", "abcde", "edcba"),
    ("reverse", "abcd", "dcba"),
    ("reverse", "héllo wörld😀", "😀dlröw olléh"),
    ("reverse", "e\u0301x", "x\u0301e"),  # code points, not characters
    ("reverse", (1, 2, 3), [3, 2, 1]),
    ("reverse", {"a": 1, "b": 2}, ["b", "a"]),
    ("reverse", Gen(1, 2), [2, 1]),
    ("reverse", 5, FAIL),
    ("random", [7], 7),
    ("random", "z", "z"),
    ("random", [], FAIL),
    ("random", {1}, FAIL),
    ("default", None, ""),
    ("default", False, False),
    ("default", 0, 0),
    ("default", [], []),
    ("default", "", ""),
    ("default", "x", "x"),
    ("d", None, ""),
    ("d", 0, 0),
    ("tojson", (1, 2), "[1, 2]"),
    ("tojson", {"a": [1, None, True]}, '{"a": [1, null, true]}'),
    ("tojson", "é\"", '"\\u00e9\\""'),
    ("tojson", None, "null"),
    ("tojson", {1, 2}, FAIL),
    ("tojson", NOW, FAIL),
    ("tojsonindent", {"a": {"b": 1}}, '{\n    "a": {\n        "b": 1\n    }\n}'),
    ("tojsonindent", [1], "[\n    1\n]"),
    ("tojsonindent", {1}, FAIL),
    ("strftime", DAY, "2024-03-05"),
    ("strftime", NOW, "2024-03-05"),
    ("dateformat", NOW, "2024-03-05"),
    ("datetimeformat", NOW, "2024-03-05 07:08:09"),
    ("datetimeformat", DAY, "2024-03-05 00:00:00"),
    ("strftime", "2024-03-05", FAIL),
    ("dateformat", 5, FAIL),
    ("strptime", "2024-03-05", datetime.datetime(2024, 3, 5, 0, 0)),
    ("strptime", "05/03/2024", FAIL),
    ("strptime", "2024-03-05 07:00", FAIL),
    ("strptime", 20240305, FAIL),
    ("strptime", None, FAIL),
]


@pytest.mark.parametrize("name, value, expected", COLLECTION_CASES)
def test_collection_number_and_format_filters(name, value, expected):
    expect(name, value, expected)


def test_random_picks_an_item():
    items = (1, 2, 3)
    picks = {probe("random", items) for _ in range(60)}
    assert picks <= {"1", "2", "3"} and len(picks) > 1


def test_first_takes_one_item_of_an_iterator():
    it = iter([1, 2, 3])
    assert render("{{ x|first }}{{ x|first }}", {"x": it}) == "12"


@pytest.mark.parametrize(
    "value, expected",
    [
        (list(range(7)), [[0, 1, 2], [3, 4, 5], [6]]),
        (list(range(6)), [[0, 1, 2], [3, 4, 5]]),
        (list(range(2)), [[0, 1]]),
        ([], []),
        ("abcd", [["a", "b", "c"], ["d"]]),
        ((1, 2, 3, 4), [[1, 2, 3], [4]]),
        ({"a": 1, "b": 2}, [["a", "b"]]),
        (Gen(1, 2, 3, 4), [[1, 2, 3], [4]]),
        (Gen(1, 2, 3, 4, raise_after=4), FAIL),  # broke after the last item
        (Gen(1, 2, 3, 4, raise_after=2), FAIL),
        (5, FAIL),
        (None, FAIL),
    ],
)
def test_batch(value, expected):
    expect("batch", value, expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (list(range(7)), [[0, 1, 2], [3, 4, 5], [6]]),
        (list(range(4)), [[0, 1], [2, 3], []]),
        (list(range(10)), [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]),
        (list(range(3)), [[0], [1], [2]]),
        (list(range(1)), [[0], [], []]),
        ([], [[], [], []]),
        ("abcdefghij", ["abcd", "efgh", "ij"]),
        ((1, 2, 3, 4), [(1, 2), (3, 4), ()]),
        (range(5), [range(0, 2), range(2, 4), range(4, 5)]),
        # Not sliceable by position: the filter fails rather than give chunks.
        ({1, 2, 3}, FAIL),
        ({"a": 1}, FAIL),
        (5, FAIL),
        (None, FAIL),
        (Gen(1, 2), FAIL),
    ],
)
def test_slice(value, expected):
    expect("slice", value, expected)


# --------------------------------------------------------------- rendering


@pytest.mark.parametrize(
    "src, ctx, expected",
    [
        ("[{{ x|center }}]", {"x": "ab"}, "[" + " " * 39 + "ab" + " " * 39 + "]"),
        ("{{ x|indent }}", {"x": "a\n\nb"}, "    a\n    \n    b"),
        ("{{ x|batch }}", {"x": (1, 2, 3, 4)}, "[[1, 2, 3], [4]]"),
        ("{{ x|slice|length }}", {"x": []}, "3"),
        ("{{ x|reverse|join }}", {"x": "abc"}, "cba"),
        ("{{ x|sort|first }}-{{ x|sort|last }}", {"x": {3, 1, 2}}, "1-3"),
        ("{{ x|strptime|dateformat }}", {"x": "2021-12-31"}, "2021-12-31"),
        ("{{ x|tojson }}", {"x": ("a", 1)}, '["a", 1]'),
        ("{% for c in x|batch %}<{{ c|join }}>{% endfor %}", {"x": "abcde"}, "<abc><de>"),
        ("{% filter upper %}a{{ x }}b{% endfilter %}", {"x": "é"}, "AÉB"),
        ("{% filter trim %}  a  {% endfilter %}", {}, "a"),
        ("{% filter wordcount %}a b{% endfilter %}", {}, ""),  # not text: not appended
    ],
)
def test_filters_in_templates(src, ctx, expected):
    assert render(src, ctx) == expected


def test_failures_render_nothing_and_leave_no_error():
    ctx = {"n": 5, "s": {1}}
    src = "a{{ n|upper }}b{{ s|tojson }}c{{ n|first }}d{{ n|upper|lower }}e"
    assert render(src, ctx) == "abcde"
    assert render("{% if n|upper %}y{% else %}n{% endif %}", ctx) == "n"
    assert sys.exc_info() == (None, None, None)


# -------------------------------------------------------------- dispatcher


@pytest.mark.parametrize(
    "alias, name, value",
    [
        ("d", "default", None),
        ("d", "default", 0),
        ("count", "length", [1, 2]),
        ("count", "length", 5),
        ("e", "escape", "<'>"),
    ],
)
def test_aliases(alias, name, value):
    assert probe(alias, value) == probe(name, value) != ""


@pytest.mark.parametrize("name", ["D", "DEFAULT", "Upper", "LENGTH", "E", "replace", "dictsort",
                                  "divisibleby", "nosuchfilter"])
def test_names_without_a_builtin_keep_the_value(name):
    value = ("kept", 1)
    assert probe(name, value) == repr(value)


def test_default_of_a_failed_value():
    ctx = {"n": 5}
    assert probe("upper|default", 5) == "''"
    assert render("a{{ n|upper|default }}b{{ n|upper|d }}c", ctx) == "abc"
    assert render("{{ missing|default is string }}", {}) == "True"
    # Every filter but default passes the failure on: nothing is called.
    calls = []
    assert render("{{ n|upper|spy }}", ctx, {"spy": calls.append}) == ""
    assert calls == []


def test_builtins_win_over_user_filters():
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return "user"

    filters = {name: spy for name in ("upper", "default", "length", "e", "escape", "d")}
    assert render("{{ x|upper }}{{ x|length }}{{ x|d }}", {"x": "ab"}, filters) == "AB2ab"
    # Autoescaping always reaches the builtin escape.
    assert render("{{ x }}{{ x|e }}", {"x": "<"}, filters, env=Env(True)) == "&lt;&lt;"
    assert calls == []


def test_user_filter_gets_exactly_the_value():
    calls = []

    def shout(*args, **kwargs):
        calls.append((args, kwargs))
        return args[0] * 2

    value = ("t",)
    assert probe("shout", value, {"shout": shout}) == repr(("t", "t"))
    assert calls == [((value,), {})]
    # The user filter's result is returned unchanged, whatever it is.
    assert probe("nothing", 1, {"nothing": lambda v: None}) == "None"
    assert render("{{ x|shout|upper }}", {"x": "ab"}, {"shout": shout}) == "ABAB"


def test_user_filter_that_raises_fails_the_expression():
    def boom(value):
        raise LookupError("boom")

    filters = {"boom": boom}
    assert render("a{{ x|boom }}b", {"x": 1}, filters) == "ab"
    assert render("{{ x|boom|default }}", {"x": 1}, filters) == ""
    assert render("{% if x|boom %}y{% else %}n{% endif %}", {"x": 1}, filters) == "n"


@pytest.mark.parametrize(
    "filters",
    [None, [], ["shout"], {"shout": "not callable"}, {"other": str.upper}, {1: str.upper}],
)
def test_user_filters_not_found_keep_the_value(filters):
    assert render("{{ x|shout }}", {"x": "ab"}, filters) == "ab"


def test_dict_subclass_holds_user_filters():
    class Filters(dict):
        pass

    assert render("{{ x|shout }}", {"x": "ab"}, Filters(shout=str.upper)) == "AB"


def test_filter_block_uses_the_dispatcher():
    filters = {"shout": lambda s: s.upper() + "!", "replace": lambda s: "R"}
    assert render("{% filter shout %}hi {{ x }}{% endfilter %}", {"x": "you"}, filters) == "HI YOU!"
    assert render("{% filter replace %}ab{% endfilter %}", {}, filters) == "R"
    assert render("{% filter replace %}ab{% endfilter %}", {}) == "ab"


def test_keyboard_interrupt_is_not_swallowed_by_default():
    def interrupt(value):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        render("{{ x|stop|default }}", {"x": 1}, {"stop": interrupt})
    assert render("{{ x|length }}", {"x": "abc"}) == "3"  # the next render is whole


def test_filters_on_values_that_raise_inside_python():
    class BadLen:
        def __len__(self):
            raise RuntimeError("no length")

        def __iter__(self):
            raise RuntimeError("no iteration")

    assert probe("length", BadLen()) == "0"
    assert probe("last", BadLen()) == "None"
    for name in ("first", "join", "sort", "unique", "reverse", "batch", "slice"):
        assert probe(name, BadLen()) == "", name


# ------------------------------------------------------- reference leaks

# Block counts exist only with the interpreter's own allocator (not under
# PYTHONMALLOC=malloc, as in the sanitizer run).
needs_block_counts = pytest.mark.skipif(
    sys.getallocatedblocks() == 0, reason="allocated block counts unavailable"
)


LEAK_CASES = [
    ("abs", -3), ("batch", list(range(8))), ("capitalize", 5), ("dateformat", NOW),
    ("datetimeformat", NOW), ("center", "ab"), ("default", None), ("d", 0), ("first", "ab"),
    ("float", "2.5"), ("indent", "a\n\nb"), ("int", "12"), ("join", [1, "a", None]),
    ("last", [1, 2]), ("length", 5), ("count", [1]), ("lower", "AB"), ("ljust", "a"),
    ("random", [1, 1]), ("reverse", "héllo😀"), ("reverse", (1, 2)), ("round", 2.5),
    ("rjust", "a"), ("slice", list(range(10))), ("slice", "abcdefg"), ("sort", [3, 1, 2]),
    ("title", "ab cd"), ("tojson", (1, "a")), ("tojsonindent", {"a": [1]}), ("trim", " a "),
    ("truncate", "x" * 300), ("truncate", 5), ("unique", [1, 1, 2]), ("upper", "ab"),
    ("urlencode", "a b"), ("wordcount", "a b c"), ("escape", "<a>"), ("e", ("<",)),
    ("strftime", DAY), ("strptime", "2024-01-02"), ("user", "ab"), ("nosuch", "ab"),
    # failures
    ("upper", 5), ("batch", 5), ("slice", {1}), ("first", 5), ("tojson", {1}),
    ("strptime", "bad"), ("sort", [1, "a"]), ("upper|default", 5), ("join", [BadStr()]),
    ("boom", 1), ("random", []),
]


def _boom(value):
    raise ValueError("boom")


@needs_block_counts
@pytest.mark.parametrize("chain, value", LEAK_CASES)
def test_no_reference_leaks(chain, value):
    template = _velmo.compile("{{ x|%s }}{{ x|%s is probe }}" % (chain, chain))
    ctx = {"x": value}
    filters = {"user": str.upper, "boom": _boom}
    tests = {"probe": repr}

    def run():
        template.render(ctx, filters, tests)
        _velmo.render("{{ x|%s }}" % chain, ctx, filters)

    for _ in range(200):  # warm up caches (modules, interned names, default parameters)
        run()
    assert blocks_kept(run, 3000) < 30
