"""The module's face to Python: argument formats and errors, Template
objects, the render driver (output as a str, the loop flags between renders,
the environment's autoescape attribute) and the parse loop seen through
rendering."""

import gc
import subprocess
import sys
import textwrap

import pytest

import _velmo
from helpers import render


# ------------------------------------------------------------ module surface


def test_module_and_type_surface():
    assert _velmo.__doc__ == "Internal Velmo C extension"
    assert _velmo.render.__doc__ == "Render a template string."
    assert _velmo.compile.__doc__ == "Compile a template string."
    assert _velmo.Template.__doc__ == "Velmo Template objects"
    assert _velmo.Template.render.__doc__ == "Render the template"
    assert _velmo.Template.__module__ == "_velmo"
    assert _velmo.Template.__qualname__ == "Template"
    assert type(_velmo.compile("x")) is _velmo.Template


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: _velmo.compile(b"x"), TypeError),
        (lambda: _velmo.compile(1), TypeError),
        (lambda: _velmo.compile(None), TypeError),
        (lambda: _velmo.compile(), TypeError),
        (lambda: _velmo.compile("x", "y"), TypeError),
        (lambda: _velmo.compile(source="x"), TypeError),
        (lambda: _velmo.render(b"x", {}), TypeError),
        (lambda: _velmo.render("x"), TypeError),
        (lambda: _velmo.render("x", {}, None, None, None, None), TypeError),
        (lambda: _velmo.compile("x").render(), TypeError),
        (lambda: _velmo.compile("x").render({}, None, None, None, None), TypeError),
        (lambda: _velmo.compile("a\0b"), ValueError),
        (lambda: _velmo.render("a\0b", {}), ValueError),
        # A lone surrogate has no UTF-8 form: the argument conversion refuses it.
        (lambda: _velmo.compile("a\ud800b"), UnicodeEncodeError),
    ],
)
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("src", ["", "{##}", "}}", "%}#}{#", "{#", "{%", "{%%}", "#}{%"])
def test_source_without_nodes_fails_to_parse(src):
    # A RuntimeError with that message, of a type of its own that callers
    # can catch without comparing the text.
    assert issubclass(_velmo.ParseError, RuntimeError)
    with pytest.raises(_velmo.ParseError, match="^Failed to parse template$"):
        _velmo.compile(src)
    with pytest.raises(_velmo.ParseError, match="^Failed to parse template$"):
        _velmo.render(src, {})


def test_uncompiled_template():
    with pytest.raises(RuntimeError, match="^Template not compiled$") as info:
        _velmo.Template().render({})
    assert not isinstance(info.value, _velmo.ParseError)
    # Any arguments are accepted and ignored.
    t = _velmo.Template(1, x=2)
    with pytest.raises(RuntimeError, match="^Template not compiled$"):
        t.render({}, {}, {}, None)
    # The argument format is checked first.
    with pytest.raises(TypeError):
        _velmo.Template().render()


def test_template_is_subclassable():
    class Page(_velmo.Template):
        def __init__(self, *args, **kwargs):
            self.args = args

    p = Page("a", b=1)
    assert isinstance(p, _velmo.Template)
    assert p.args == ("a",)
    with pytest.raises(RuntimeError, match="Template not compiled"):
        p.render({})
    del p
    gc.collect()


def test_template_outlives_its_source():
    # The source is built at run time so that nothing else holds it.
    src = "".join(["Hello ", "{{ name }}", " and ", "welcome"])
    t = _velmo.compile(src)
    del src
    gc.collect()
    assert t.render({"name": "Ada"}) == "Hello Ada and welcome"
    assert t.render({"name": "Bob"}) == "Hello Bob and welcome"


def test_one_template_renders_many_times_and_is_freed():
    t = _velmo.compile("{% for x in xs %}{{ x }}{% endfor %}|{{ 'lit' }}")
    for i in range(50):
        assert t.render({"xs": range(i % 5)}) == "".join(map(str, range(i % 5))) + "|lit"
    del t
    gc.collect()


def test_render_result_is_exact_str():
    out = render("abc")
    assert type(out) is str
    assert render("{{ x }}", {"x": None}) == ""
    assert type(render("{{ x }}", {"x": None})) is str


# ------------------------------------------------------------ output as str


@pytest.mark.parametrize(
    "src, ctx, expected",
    [
        ("a{{ x }}b", {"x": "\0"}, "a\0b"),
        ("a{{ x }}b", {"x": "1\x002\x00"}, "a1\x002\x00b"),
        ("{{ x }}{{ y }}", {"x": "\0", "y": "after"}, "\0after"),
        ("{% filter f %}a{{ x }}b{% endfilter %}", {"x": "\0"}, "A\0B"),
        ("{% include 'p' %}!", {}, "p\0q!"),
        ("{% emoji %}a{{ x }}b{% endemoji %}", {"x": "\0"}, "a\0b"),
        ("{% linkify %}a{{ x }}b{% endlinkify %}", {"x": "\0"}, "a\0b"),
        ("{% markdown %}a{{ x }}b{% endmarkdown %}", {"x": "\0"}, "a\0b"),
    ],
)
def test_output_keeps_nul_characters(src, ctx, expected):
    class Env:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            return "p\0q"

    assert render(src, ctx, {"f": str.upper}, None, Env()) == expected


def test_non_ascii_output_round_trips():
    text = "żółć 日本 🎉 \u00e9"
    assert render("<{{ x }}>" + text, {"x": text}) == "<" + text + ">" + text


@pytest.mark.parametrize("autoescape", [False, True])
def test_lone_surrogates_render_nothing_for_that_tag(autoescape):
    class Env:
        pass

    env = Env()
    env.autoescape = autoescape

    class Odd:
        def __str__(self):
            return "x\udc80y"

    ctx = {"s": "a\ud800b", "o": Odd(), "ok": "fine"}
    assert render("[{{ s }}][{{ o }}][{{ ok }}]", ctx, None, None, env) == "[][][fine]"


# ------------------------------------------------------------ loop flags


@pytest.mark.parametrize("stmt", ["break", "continue"])
def test_flag_outside_loop_ends_that_render_only(stmt):
    t = _velmo.compile("a{% " + stmt + " %}b{{ x }}{% if 1 %}c{% endif %}")
    assert t.render({"x": 1}) == "a"
    # The next render of any template starts with the flags clear.
    assert render("x{% for i in [1, 2] %}{{ i }}{% endfor %}y") == "x12y"
    assert t.render({"x": 1}) == "a"


def test_flag_left_by_nested_render_acts_on_the_enclosing_one():
    class Env:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            return _velmo.render("in{% break %}lost", context, filters, tests, self)

    env = Env()
    # Inside a loop the nested break ends the loop of the outer render.
    assert render("{% for i in [1, 2, 3] %}{{ i }}{% include 'x' %}{% endfor %}end", {}, None, None, env) == "1inend"
    # Outside any loop it ends the outer render.
    assert render("a{% include 'x' %}b", {}, None, None, env) == "ain"


# ------------------------------------------------------------ env.autoescape


class CountingEnv:
    def __init__(self, value):
        self.value = value
        self.reads = 0

    @property
    def autoescape(self):
        self.reads += 1
        return self.value


@pytest.mark.parametrize("value, escaped", [(True, True), (False, False), (1, True), ("", False), ([0], True)])
def test_autoescape_read_once_per_render(value, escaped):
    env = CountingEnv(value)
    src = "{% for i in [1, 2, 3] %}{{ s }}{% endfor %}{{ s }}"
    out = render(src, {"s": "<"}, None, None, env)
    assert out == ("&lt;" if escaped else "<") * 4
    assert env.reads == 1
    t = _velmo.compile(src)
    t.render({"s": "<"}, None, None, env)
    t.render({"s": "<"}, None, None, env)
    assert env.reads == 3


def test_autoescape_absent_env_or_attribute_means_off():
    class NoAttr:
        pass

    for env in (None, NoAttr(), object(), 5):
        assert render("{{ s }}<", {"s": "<&>"}, None, None, env) == "<&><"
    assert render("{{ s }}", {"s": "<"}) == "<"


class Unbool:
    def __bool__(self):
        raise ValueError("no truth")


class RaisingEnv:
    def __init__(self, exc):
        self.exc = exc

    @property
    def autoescape(self):
        raise self.exc


@pytest.mark.parametrize(
    "env",
    [
        RaisingEnv(ValueError("boom")),
        RaisingEnv(AttributeError("not here either")),  # indistinguishable from missing: off
        type("E", (), {"autoescape": Unbool()})(),
    ],
    ids=["property-raises", "attribute-error", "truth-test-raises"],
)
def test_failing_autoescape_leaves_no_error(env):
    out = render("{{ s }}", {"s": "<"}, None, None, env)
    expected = "<" if isinstance(getattr(env, "exc", None), AttributeError) else "&lt;"
    assert out == expected
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_autoescape_interrupt_propagates(exc):
    with pytest.raises(exc):
        render("{{ s }}", {"s": "<"}, None, None, RaisingEnv(exc()))
    # Nothing is left behind for the next render.
    assert render("ok") == "ok"


# ------------------------------------------------------------ context objects


@pytest.mark.parametrize("ctx", [None, [], "str", 5, {"x": 1}.items()])
def test_non_dict_context_reads_none_and_writes_nothing(ctx):
    src = "[{{ x }}]{% set y = 1 %}{% for i in [1, 2] %}{{ i }}{{ loop.index }}{% endfor %}[{{ y }}]"
    assert _velmo.render(src, ctx) == "[][]"


def test_dict_subclass_context_is_a_dictionary():
    class Ctx(dict):
        def __missing__(self, key):
            return "missing"

    ctx = Ctx(x=1)
    # Lookups are plain dictionary lookups: __missing__ plays no part.
    assert _velmo.render("{{ x }}{{ y }}{% set z = 2 %}", ctx) == "1"
    assert ctx["z"] == 2


def test_filters_and_tests_of_any_type_are_ignored():
    for bad in (None, [], "abc", 3, ("f",)):
        assert _velmo.render("{{ 'a'|f }}{{ 1 is t }}", {}, bad, bad) == "aFalse"


# ------------------------------------------------------------ the parse loop


@pytest.mark.parametrize(
    "src, expected",
    [
        ("Hello", "Hello"),
        ("a}}b", "ab"),
        ("a%}b#}c", "abc"),
        ("100%}", "100"),
        ("{x}", "{x}"),
        ("{ {% %} }", "{   }"),
        ("{# note #}", " note "),
        ("{# {{ x }} #}", " 1 "),
        ("{# abc", " abc"),
        ("{# {% if 1 %}y{% endif %} #}", " y "),
        ("{% foo bar %}", " foo bar "),
        ("{% endif %}", " endif "),
        ("{% 5 %}", " 5 "),
        ("{% 'x' %}", " 'x' "),
        ("{% %}x", " x"),
        ("{{", ""),
        ("a{{ x", "a1"),
        ("{% if 1 %}yes", "yes"),
        ("{% for i in [1, 2] %}{{ i }}", "12"),
        ("{% for x in [1] %}{% endforx %}{% endfor %}", " endforx "),
        ("{% with a = 1 %}{% for i in [1] %}{% else %}{% endfor %}{% else %}{% endwith %}", " else "),
        ("{% if 1 %}{% else %}{% endif %}{% else %}", " else "),
        ("line1\nline2\r\n\t", "line1\nline2\r\n\t"),
    ],
)
def test_parse_loop(src, expected):
    assert render(src, {"x": 1}) == expected


def test_long_flat_template():
    parts = ["t%d{{ x }}" % i for i in range(20000)]
    assert render("".join(parts), {"x": "-"}) == "".join("t%d-" % i for i in range(20000))


def test_text_with_one_non_ascii_character_anywhere():
    # The parser notes which text runs are all ASCII, eight bytes at a time.
    for length in range(1, 26):
        for at in range(length):
            text = "a" * at + "é" + "b" * (length - at - 1)
            out = render(text + "{{ x }}" + text[::-1], {"x": 1})
            assert out == text + "1" + text[::-1]
    assert render("abcdefgh{{ x }}abcdefghi", {"x": 1}).isascii()


def test_dense_tree_renders_after_its_source_is_gone():
    # Many small tags: the tree takes far more memory than its source.
    src = "{%if a%}{{a.b|upper}}{%else%}-{%endif%}{%for i in [1,2]%}{{i}}{%endfor%}" * 3000
    tmpl = _velmo.compile("".join([src]))
    del src
    gc.collect()
    for _ in range(2):
        assert tmpl.render({"a": {"b": "x"}}) == "X12" * 3000
    assert tmpl.render({}) == "-12" * 3000


def test_large_output_grows_buffer():
    out = render("{% for i in r %}{{ s }}{% endfor %}", {"r": range(2000), "s": "x" * 1000})
    assert out == "x" * 2_000_000


class _Escaping:
    autoescape = True


@pytest.mark.parametrize(
    "src, ctx, env, expected",
    [
        ("é{{ x }}", {"x": 1}, None, "é1"),
        ("a{{ x }}b", {"x": "é"}, None, "aéb"),
        ("a{{ x }}b", {"x": "<é>"}, _Escaping(), "a&lt;é&gt;b"),
        ("{% markdown %}# {{ x }}{% endmarkdown %}", {"x": "é"}, None, "<h1>é</h1>"),
        ("{% linkify %}{{ x }}{% endlinkify %}", {"x": "http://é"}, None,
         '<a href="http://é">http://é</a>'),
        ("{% emoji %}:smile:{% endemoji %}", {}, None, "\U0001F604"),
        ("{% filter upper %}{{ x }}{% endfilter %}", {"x": "é"}, None, "É"),
        ("{% filter nosuch %}{{ x }}{% endfilter %}", {"x": "é"}, None, "é"),
        ("{% markdown %}**a**{% endmarkdown %}{{ x }}", {"x": "ü"}, None, "<strong>a</strong>ü"),
        ("{{ x }}{% linkify %}http://a{% endlinkify %}", {"x": 7}, None,
         '7<a href="http://a">http://a</a>'),
    ],
)
def test_output_mixing_ascii_and_other_text(src, ctx, env, expected):
    # All-ASCII output is built by a plain copy; anything else must still
    # come out as exactly the text it is.
    out = _velmo.render(src, ctx, None, None, env)
    assert out == expected
    assert out.isascii() == expected.isascii()
    assert out.encode("utf-8").decode("utf-8") == expected


# ------------------------------------------------------------ subinterpreters

# A child process: subinterpreters try to load the module, before and after
# the main interpreter has used it, and go away; the main interpreter's
# renders of the filters that use imported modules must still work.
SUBINTERPRETERS = textwrap.dedent(
    r"""
    import sys
    import _interpreters, _testcapi

    SOURCE = ("{{ x|e }}|{{ x|tojson }}|{{ x|urlencode }}|{{ l|random }}|{{ d|strptime }}|"
              "{{ d|strptime|dateformat }}")
    CTX = {"x": "<a b>", "l": [7], "d": "2020-01-02"}
    TRY = "\n".join([
        "SOURCE = %r" % SOURCE,
        "CTX = %r" % CTX,
        "try:",
        "    import _velmo",
        "except ImportError as exc:",
        "    print('refused:', exc)",
        "else:",
        "    print('loaded:', _velmo.render(SOURCE, CTX))",
    ])

    def attempts():
        sys.stdout.flush()
        _testcapi.run_in_subinterp(TRY)
        for config in ("legacy", "isolated"):
            interp = _interpreters.create(config)
            _interpreters.exec(interp, TRY)
            _interpreters.destroy(interp)

    attempts()
    import _velmo
    print("main:", _velmo.render(SOURCE, dict(CTX)))
    attempts()
    print("main:", _velmo.render(SOURCE, dict(CTX)))
    """
)


def test_subinterpreters_are_refused_and_leave_the_main_one_working():
    proc = subprocess.run([sys.executable, "-c", SUBINTERPRETERS], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    works = 'main: &lt;a b&gt;|"<a b>"|%3Ca%20b%3E|7|2020-01-02 00:00:00|2020-01-02'
    own = "refused: _velmo can be loaded in the main interpreter only, not in a subinterpreter"
    isolated = "refused: module _velmo does not support loading in subinterpreters"
    # A subinterpreter that shares the main one's rules gets the module's own
    # message, an isolated one the interpreter's.
    assert proc.stdout.splitlines() == [own, own, isolated, works] * 2
