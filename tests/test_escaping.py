"""Autoescaping of output tags: the engine's native escaper gives exactly
what markupsafe.escape gives, and output stays escaped (same entities,
__html__ honoured) when markupsafe cannot be imported."""

import json
import os
import subprocess
import sys
import textwrap

import markupsafe
import pytest

import _velmo
from helpers import Env


class StrSub(str):
    pass


class StrSubCustom(str):
    def __str__(self):
        return "<custom & 'str'>"


class IntSub(int):
    pass


class FloatSub(float):
    pass


class WithHtml:
    def __html__(self):
        return "<b>already safe</b>"


class HtmlReturnsInt:
    def __html__(self):
        return 5


class MarkupInStr:
    def __str__(self):
        return '<script>alert("x" & \'y\')</script>'


class NonAsciiStr:
    def __str__(self):
        return "żółć <日本> 🎉"


VALUES = [
    "plain",
    "&",
    "<",
    ">",
    '"',
    "'",
    "&<>\"'",
    "a&b<c>d\"e'f",
    "&amp; already",
    "<<>>&&\"\"''",
    "żółć <日本> & 🎉",
    "\u00e9\u0301\u200b<",
    "",
    " ",
    "\n<\t>\r",
    "a\0<b",
    "x" * 5000 + "<" + "y" * 5000,
    0,
    1,
    -1,
    2**63 - 1,
    -(2**63),
    2**64,
    -(2**200),
    1.5,
    -0.0,
    float("inf"),
    float("-inf"),
    float("nan"),
    1e-300,
    True,
    False,
    StrSub("<sub & 'class'>"),
    StrSubCustom("inner"),
    IntSub(7),
    FloatSub(2.5),
    WithHtml(),
    HtmlReturnsInt(),
    markupsafe.Markup("<i>markup</i>"),
    MarkupInStr(),
    NonAsciiStr(),
    [1, "<a>", None],
    {"k": "<v>"},
    ("'",),
    b"<bytes>",
]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__ + ":" + repr(v)[:20])
def test_native_escaping_matches_markupsafe(value):
    expected = str(markupsafe.escape(value))
    assert _velmo.render("{{ v }}", {"v": value}, None, None, Env(True)) == expected
    # The same through a compiled template, and around literal text.
    t = _velmo.compile("<p>{{ v }}</p>")
    assert t.render({"v": value}, None, None, Env(True)) == "<p>" + expected + "</p>"


@pytest.mark.parametrize("value", ["<&>", 5, WithHtml(), markupsafe.Markup("<i>")])
def test_escape_filter_matches_markupsafe(value):
    expected = str(markupsafe.escape(value))
    assert _velmo.render("{{ v|escape }}{{ v|e }}", {"v": value}) == expected * 2
    # Autoescaping the result of the escape filter does not escape twice.
    assert _velmo.render("{{ v|e }}", {"v": value}, None, None, Env(True)) == expected


def test_only_expression_output_is_escaped():
    src = "<lit>{{ v }}{% include 'x' %}{% filter f %}<body>{{ v }}{% endfilter %}"
    out = _velmo.render(src, {"v": "<&>"}, {"f": lambda s: s + "<f>"}, None, Env(True, {"x": "<included>"}))
    assert out == "<lit>&lt;&amp;&gt;<included><body>&lt;&amp;&gt;<f>"


def test_user_filter_named_escape_never_replaces_autoescaping():
    called = []
    filters = {"escape": lambda v: called.append(v) or "USER"}
    assert _velmo.render("{{ v }}", {"v": "<"}, filters, None, Env(True)) == "&lt;"
    assert called == []


def test_none_renders_nothing_under_autoescape():
    assert _velmo.render("[{{ v }}][{{ missing }}]", {"v": None}, None, None, Env(True)) == "[][]"


def test_failing_escape_renders_nothing():
    class BadHtml:
        def __html__(self):
            raise ValueError("no html")

    class BadStr:
        def __str__(self):
            raise ValueError("no str")

    out = _velmo.render("a{{ h }}b{{ s }}c", {"h": BadHtml(), "s": BadStr()}, None, None, Env(True))
    assert out == "abc"


# Runs in a fresh interpreter where `import markupsafe` fails.
NO_MARKUPSAFE = textwrap.dedent(
    r"""
    import json, sys
    sys.modules["markupsafe"] = None
    import _velmo

    class Env:
        autoescape = True

    class Html:
        def __html__(self):
            return "<b>safe</b>"

    class HtmlInt:
        def __html__(self):
            return 5

    class MarkupStr:
        def __str__(self):
            return "<s>&'\""

    class StrSub(str):
        pass

    class BadHtml:
        def __html__(self):
            raise ValueError("x")

    class Interrupt:
        def __html__(self):
            raise KeyboardInterrupt

    values = ["&<>\"'", "żółć <日本>", "", 5, -0.0, True, 2**70, Html(), HtmlInt(),
              MarkupStr(), StrSub("<sub>"), [1, "<a>"]]
    out = {
        "auto": [_velmo.render("{{ v }}", {"v": v}, None, None, Env()) for v in values],
        "filter": [_velmo.render("{{ v|escape }}", {"v": v}) for v in values],
        "bad": _velmo.render("a{{ v }}b", {"v": BadHtml()}, None, None, Env()),
        "plain": _velmo.render("{{ v }}", {"v": "<"}),
    }
    try:
        _velmo.render("{{ v }}", {"v": Interrupt()}, None, None, Env())
        out["interrupt"] = "returned"
    except KeyboardInterrupt:
        out["interrupt"] = "raised"
    print(json.dumps(out))
    """
)


def test_escaping_without_markupsafe():
    proc = subprocess.run(
        [sys.executable, "-c", NO_MARKUPSAFE],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONIOENCODING": "utf-8"},
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    expected = [
        "&amp;&lt;&gt;&#34;&#39;",
        "żółć &lt;日本&gt;",
        "",
        "5",
        "-0.0",
        "True",
        str(2**70),
        "<b>safe</b>",
        "5",
        "&lt;s&gt;&amp;&#39;&#34;",
        "&lt;sub&gt;",
        "[1, &#39;&lt;a&gt;&#39;]",
    ]
    assert out["auto"] == expected
    assert out["filter"] == expected
    assert out["bad"] == "ab"
    assert out["plain"] == "<"
    assert out["interrupt"] == "raised"
    # The same entities as markupsafe uses here.
    assert expected[0] == str(markupsafe.escape("&<>\"'"))


def test_special_characters_at_every_offset():
    # Specials before, across and after sixteen-byte blocks, in strings of
    # every length around them.
    cases = []
    for length in range(0, 40):
        base = "abcdéfghijklmnopqrstuvwxyz0123456789ABCDEFGH"[:length]
        cases.append(base)
        for pos in range(length + 1):
            for ch in "&<>\"'":
                cases.append(base[:pos] + ch + base[pos:])
    src = "".join("{{ v%d }}|" % i for i in range(len(cases)))
    ctx = {"v%d" % i: v for i, v in enumerate(cases)}
    expected = "".join(str(markupsafe.escape(v)) + "|" for v in cases)
    assert _velmo.render(src, ctx, None, None, Env(True)) == expected


# The first renders of a fresh process, on eight threads at once: every one
# of them must find markupsafe, none the fallback while another thread's
# import of it is still running.
FIRST_RENDERS_ON_THREADS = textwrap.dedent(
    r"""
    import json, threading
    import _velmo

    class Env:
        autoescape = True

    barrier = threading.Barrier(8)
    out = []

    def work():
        barrier.wait()
        out.append(_velmo.render("{{ s|e }}|{{ s|escape }}", {"s": "<&>"}, None, None, Env()))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(out))
    """
)


@pytest.mark.parametrize("run", range(5))
def test_first_renders_on_eight_threads_escape_once(run):
    proc = subprocess.run([sys.executable, "-c", FIRST_RENDERS_ON_THREADS], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["&lt;&amp;&gt;|&lt;&amp;&gt;"] * 8


# What the language reference promises, with markupsafe and without it:
# escaped markup is not escaped twice.
ESCAPED_ONCE = textwrap.dedent(
    r"""
    import json, sys
    if sys.argv[1] == "without":
        sys.modules["markupsafe"] = None
    import _velmo

    class Env:
        autoescape = True

    class Html:
        def __html__(self):
            return "<b>x</b>"

        def __str__(self):
            return "H"

    ctx = {"s": "<&>", "h": Html(), "m": _velmo.Markup("<i>")}
    templates = ["{{ s|e }}", "{{ s|e|e }}", "{{ s|escape|e }}", "{{ h|e }}", "{{ h }}",
                 "{{ m }}", "{{ m|e }}", "{% filter e %}<{% endfilter %}",
                 "{% autoescape false %}{{ s|e }}{% endautoescape %}"]
    print(json.dumps({
        "auto": [_velmo.render(t, dict(ctx), None, None, Env()) for t in templates],
        "plain": [_velmo.render(t, dict(ctx)) for t in templates],
    }))
    """
)


@pytest.mark.parametrize("markupsafe_there", ["with", "without"])
def test_escaped_markup_is_not_escaped_twice(markupsafe_there):
    proc = subprocess.run([sys.executable, "-c", ESCAPED_ONCE, markupsafe_there],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    once = ["&lt;&amp;&gt;"] * 3 + ["<b>x</b>"] * 2 + ["<i>"] * 2 + ["&lt;", "&lt;&amp;&gt;"]
    assert out["auto"] == once
    # Without autoescaping only the filter escapes; markup prints its text.
    assert out["plain"] == once[:4] + ["H"] + once[5:]


def test_markup_type_without_markupsafe():
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            r"""
            import sys
            sys.modules["markupsafe"] = None
            import _velmo
            m = _velmo.Markup("<b>")
            assert isinstance(m, str) and m == "<b>" and m.__html__() is m
            assert repr(m) == "Markup('<b>')"
            # The escape filter's result, seen from a user filter after it.
            seen = []
            _velmo.render("{{ s|e|keep }}{{ m|e|keep }}", {"s": "<", "m": m},
                          {"keep": lambda v: seen.append(v) or v})
            assert [type(v) for v in seen] == [_velmo.Markup, _velmo.Markup], seen
            assert seen == ["&lt;", "<b>"] and seen[1] is m
            print("ok")
            """)],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
