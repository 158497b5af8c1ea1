"""Problems: every recovery of the parser (check()) and every failure a render
swallows (the environment's _report_problem), each with its exact place."""

import warnings
from types import SimpleNamespace

import pytest
from test_docs import BUILTIN_FILTERS, BUILTIN_TESTS  # the language's names, listed once

import _velmo
import velmo
from velmo import DictLoader, Environment, Problem, TemplateError, TemplateProblemError, TemplateWarning


def codes(source, **names):
    return [(line, column, code) for line, column, code, _ in _velmo.check(source, **names)]


# One small template per parse-time code, with every problem it reports.
PARSE_CASES = [
    ("{% for x in xs %}{{ x }}{% endfo %}", [(1, 25, "unknown-tag")]),
    ("{% 5 %}", [(1, 1, "tag-without-name")]),
    ("a{% endif %}b", [(1, 2, "stray-end-tag")]),
    ("{% if a %}A{% else %}B{% elif b %}C{% endif %}", [(1, 23, "stray-end-tag")]),
    ("a }} b\n%} c", [(1, 3, "stray-delimiter"), (2, 1, "stray-delimiter")]),
    ("x #}", [(1, 3, "stray-delimiter")]),
    ("{# note #}", [(1, 1, "comment-renders")]),
    ("{% if admin %}A{% endif }\nB\n{% if c %}C{% endif %}",
     [(1, 16, "unterminated-tag"), (3, 12, "stray-end-tag")]),
    ("ab\n  {{ x", [(2, 3, "unterminated-tag")]),
    ("{{ 'abc }}", [(1, 4, "unterminated-string")]),
    ("{% for x in xs %}\n{{ x }}", [(1, 1, "unclosed-block")]),
    ("{% with a = 1 %}{% if a %}x", [(1, 1, "unclosed-block"), (1, 17, "unclosed-block")]),
    ("x{% raw %}{{ y }}", [(1, 2, "raw-body-dropped")]),
    ("{% for k, v in pairs %}{{ k }}{% endfor %}", [(1, 9, "tag-rest-ignored")]),
    ("{% from 'forms' import a, b %}", [(1, 1, "import-ignored")]),
    ("{{ a if c else b }}", [(1, 6, "tag-rest-ignored")]),
    ("{{ f() }}", [(1, 5, "tag-rest-ignored")]),
    ("{% include 'a' ignore missing %}", [(1, 16, "tag-rest-ignored")]),
    ("{% if x %}a{% else if y %}b{% endif %}", [(1, 20, "tag-rest-ignored")]),
    ("{{ }}x{{ y }}", [(1, 4, "expression-failed")]),
    # The failed condition took the tag's `%}`: the skip ate the endif too.
    ("{% if %}yes{% endif %}", [(1, 1, "unclosed-block"), (1, 7, "expression-failed")]),
    ("{{ {'a': 1} }}", [(1, 4, "expression-failed")]),
    ("{{ a.0 }}", [(1, 6, "dropped-token")]),
    ("{{ xs[1:2] }}", [(1, 8, "dropped-token")]),
    ("{% for x of xs %}{% endfor %}", [(1, 10, "dropped-token")]),
    ("{{ x|join(', ') }}", [(1, 10, "filter-arguments-ignored")]),
    ("{{ x|uppper }}", [(1, 6, "unknown-filter")]),
    ("{% filter shout %}x{% endfilter %}", [(1, 1, "unknown-filter")]),
    ("{{ x|replace }}", [(1, 6, "unknown-filter")]),
    ("{{ x is nmber }}", [(1, 9, "unknown-test")]),
    ("{{ x is not none }}", [(1, 9, "unknown-test")]),
    ("{% extends 'base' %}{% block b %}X{% endblock %}", [(1, 1, "extends-is-include")]),
    ("{% macro m(a) %}{{ a }}{% endmacro %}", [(1, 1, "macro-ignored")]),
    ("{% call m %}X{% endcall %}", [(1, 1, "call-renders-body")]),
    ("{% import 'forms' as f %}", [(1, 1, "import-ignored")]),
    # Positions count characters, not bytes, and lines from 1.
    ("héllo wörld\n  ünd {{ x|uppper }}", [(2, 12, "unknown-filter")]),
    ("{% set x %}a{% set y = 1 %}", [(1, 1, "unterminated-tag")]),
    ("{% set a.b = 1 %}", [(1, 9, "tag-rest-ignored")]),
]


@pytest.mark.parametrize("source, expected", PARSE_CASES)
def test_each_recovery_is_reported_at_its_place(source, expected):
    assert codes(source) == expected


CLEAN = [
    "Hello {{ user.name|title }}!",
    "{% if a %}1{% elif b %}2{% else %}3{% endif %}",
    "{% for x in xs %}[{{ loop.index }}{{ x }}]{% else %}none{% endfor %}",
    "{% block content %}X{% endblock content %}",
    "{% with y = 2 %}{{ y }}{% endwith %}{% set z = [1, 2, 3] %}{{ z[0] }}",
    "{% raw %}{{ x }}{% if %}{% endraw %}",
    "{% filter upper %}hi{% endfilter %}{% autoescape False %}{{ s }}{% endautoescape %}",
    "{% markdown %}# T{% endmarkdown %}{% linkify %}http://a.example{% endlinkify %}{% emoji %}:smile:{% endemoji %}",
    "{% while n %}{% set n = n - 1 %}{% if n == 2 %}{% break %}{% endif %}{% endwhile %}",
    "{{ x is defined }} {{ not (x is none) }} {{ (a + 1) * 2 }} {{ 'a' ~ b }} {% do x|first %}",
    "{% include 'part.html' %}",
]


@pytest.mark.parametrize("source", CLEAN)
def test_templates_without_such_constructs_report_nothing(source):
    assert _velmo.check(source) == []


def test_every_builtin_name_is_known_and_provided_names_count():
    source = " ".join(f"{{{{ x|{f} }}}}" for f in BUILTIN_FILTERS)
    source += " ".join(f"{{{{ x is {t} }}}}" for t in BUILTIN_TESTS)
    assert _velmo.check(source) == []
    mine = "{{ x|shout }}{{ x is long }}{% filter shout %}y{% endfilter %}"
    assert [c for _, _, c in codes(mine)] == ["unknown-filter", "unknown-test", "unknown-filter"]
    assert _velmo.check(mine, filters={"shout": str.upper}, tests=["long"]) == []
    # A provided name is offered for a typo too.
    message = _velmo.check("{{ x|shoutt }}", filters=["shout"])[0][3]
    assert "did you mean 'shout'" in message


def test_messages_say_what_happened_and_what_was_meant():
    [(_, _, _, typo)] = _velmo.check("{% for x in xs %}{{ x }}{% endfo %}")
    assert "'endfo'" in typo and "did you mean 'endfor'" in typo and "runs to the end" in typo
    [(_, _, _, lost)] = _velmo.check("{% if a %}A{% endif }\nB{% for x in y %}")
    assert "'{% endif'" in lost and "B{% for x in y" in lost
    [(_, _, _, pair)] = _velmo.check("{% for k, v in pairs %}{% endfor %}")
    assert "', v in pairs'" in pair
    [(_, _, _, unclosed)] = _velmo.check("{% while n %}x")
    assert "'{% endwhile %}'" in unclosed


def test_check_arguments():
    with pytest.raises(TypeError):
        _velmo.check(5)
    with pytest.raises(TypeError):
        _velmo.check("{{ x }}", filters=5)
    with pytest.raises(TypeError):
        _velmo.check("{{ x }}", tests=[1])
    with pytest.raises(ValueError):
        _velmo.check("a\x00b")
    assert _velmo.check("") == []
    with pytest.raises(RecursionError):
        _velmo.check("{% if a %}" * 500)


def test_references_lists_literal_includes_and_extends():
    source = "{% extends 'base' %}\n{% if a %}{% include \"x/y.html\" %}{% endif %}{% include name %}"
    assert _velmo.references(source) == [(1, 1, "extends", "base"), (2, 11, "include", "x/y.html")]


# ------------------------------------------------------------ render time


class Recorder:
    """A host environment that records the problems a render reports."""

    def __init__(self, templates=None, report_undefined=False, raise_on=None):
        self.templates = dict(templates or {})
        self.report_undefined = report_undefined
        self.raise_on = raise_on
        self.problems = []
        self.autoescape = False

    def _render_template(self, name, context, filters, tests):
        inner = Recorder(self.templates, self.report_undefined, self.raise_on)
        inner.problems = self.problems
        inner.name = name
        return _velmo.render(self.templates[name], context, filters, tests, inner)

    def _report_problem(self, line, column, code, message, exc):
        assert isinstance(message, str) and message
        self.problems.append((getattr(self, "name", None), line, column, code, type(exc).__name__ if exc else None))
        if code == self.raise_on:
            raise LookupError(message)


def boom(value):
    raise ValueError("boom")


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth")


class BadRepr:
    def __init__(self, error=RuntimeError):
        self.error = error

    def __repr__(self):
        raise self.error("no repr")


def failing_items():
    yield 1
    raise KeyError("gone")


RENDER_CASES = [
    ("a{{ x|boom }}b", {"x": 1}, [(1, 7, "filter-failed", "ValueError")]),
    ("{{ x|boom|default }}", {"x": 1}, [(1, 6, "filter-failed", "ValueError")]),
    ("{% filter boom %}x{% endfilter %}", {}, [(1, 1, "filter-failed", "ValueError")]),
    ("{{ x is bad }}", {"x": 1}, [(1, 9, "test-failed", "ValueError")]),
    ("{{ 1 + 'a' }}\n{{ 1 / 0 }}", {}, [(1, 6, "operator-failed", "TypeError"), (2, 6, "operator-failed", "ZeroDivisionError")]),
    ("{% if n < 'a' %}y{% endif %}", {"n": 1}, [(1, 9, "operator-failed", "TypeError")]),
    # (The output helpers swallow str()'s error themselves: no exception here.)
    ("[{{ b }}]", {"b": BadStr()}, [(1, 2, "conversion-failed", None)]),
    ("{% if b %}y{% endif %}", {"b": BadBool()}, [(1, 1, "conversion-failed", "RuntimeError")]),
    ("{% for x in 5 %}{% endfor %}", {}, [(1, 1, "not-iterable", "TypeError")]),
    ("{% for x in missing %}{% else %}none{% endfor %}", {}, []),
    ("{% for x in g %}{{ x }}{% endfor %}", {"g": failing_items()}, [(1, 1, "iteration-failed", "KeyError")]),
    ("a {% include 'nope' %}", {}, [(1, 3, "include-failed", "KeyError")]),
    ("{% include n %}", {"n": 5}, [(1, 1, "include-failed", None)]),
    # A message that cannot be made (the value's repr raises) still says something.
    ("{% include n %}", {"n": BadRepr()}, [(1, 1, "include-failed", None)]),
    ("{{ o.real.nope }} {{ [1][3] }}", {"o": 1}, []),  # missing names: only when asked
]


@pytest.mark.parametrize("source, context, expected", RENDER_CASES)
def test_render_reports_each_swallowed_failure(source, context, expected):
    env = Recorder()
    filters = {"boom": boom}
    tests = {"bad": boom}
    plain = _velmo.render(source, dict(context), filters, tests, None)
    if "failing_items" in repr(context.get("g")):
        context = {"g": failing_items()}
    out = _velmo.render(source, context, filters, tests, env)
    assert [(line, column, code, exc) for _, line, column, code, exc in env.problems] == expected
    assert out == plain  # reporting never changes what renders


def test_an_interrupt_while_a_message_is_made_stops_the_render():
    with pytest.raises(KeyboardInterrupt):
        _velmo.render("{% include n %}after", {"n": BadRepr(KeyboardInterrupt)}, None, None, Recorder())


def test_undefined_values_are_reported_only_when_asked_and_not_where_expected():
    source = (
        "{{ a }}{{ d.k }}{{ o.nope }}{{ xs[5] }}{{ b is defined }}{{ c|default('x') }}{% if e is none %}{% endif %}"
        "{{ m.n.o|default }}{{ p.q|default|upper }}{{ r.s is undefined }}"
    )
    context = {"d": {}, "o": object(), "xs": [1]}
    quiet = Recorder()
    _velmo.render(source, dict(context), None, None, quiet)
    assert quiet.problems == []
    loud = Recorder(report_undefined=True)
    _velmo.render(source, dict(context), None, None, loud)
    assert [(c, code) for _, _, c, code, _ in loud.problems] == [
        (4, "undefined"), (13, "undefined"), (22, "undefined"), (34, "undefined")
    ]


def test_compiled_templates_report_with_their_own_positions_also_when_nested():
    env = Recorder(templates={"inner": "\n  {{ 1 / 0 }}"})
    template = _velmo.compile("x{% include 'inner' %}{{ y|boom }}")
    template.render({"y": 1}, {"boom": boom}, None, env)
    assert env.problems == [("inner", 2, 8, "operator-failed", "ZeroDivisionError"), (None, 1, 28, "filter-failed", "ValueError")]


def test_an_exception_from_the_reporter_ends_the_render():
    env = Recorder(raise_on="operator-failed")
    with pytest.raises(LookupError, match="division by zero"):
        _velmo.render("a{{ 1 / 0 }}b{{ x|boom }}", {"x": 1}, {"boom": boom}, None, env)
    assert [p[3] for p in env.problems] == ["operator-failed"]
    # A nested render ends the same way, and so does the render that
    # includes it: what stops a nested render stops the whole render.
    env = Recorder(templates={"inner": "{{ 1 / 0 }}"}, raise_on="operator-failed")
    with pytest.raises(LookupError, match="division by zero"):
        _velmo.render("a{% include 'inner' %}b{{ 2 / 0 }}", {}, None, None, env)
    assert [(p[0], p[3]) for p in env.problems] == [("inner", "operator-failed")]


@pytest.mark.parametrize("reporter", [None, 5, "not callable"])
def test_an_environment_without_a_callable_reporter_changes_nothing(reporter):
    class Env:
        autoescape = False
        _report_problem = reporter

    assert _velmo.render("a{{ 1 / 0 }}b", {}, None, None, Env()) == "ab"


class _EscapeProperty:
    @property
    def autoescape(self):
        return False


class _Wide:
    def __init__(self):
        for i in range(20):  # more attributes than one pass over them reads
            setattr(self, f"a{i}", i)


class _Fallback:
    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize("make_env", [SimpleNamespace, type("Plain", (), {}), _EscapeProperty, _Wide, _Fallback],
                         ids=["namespace", "plain", "class-property", "many-attributes", "getattr-hook"])
def test_a_reporter_set_on_the_instance_is_used_and_follows_its_changes(make_env):
    env = make_env()
    seen = []
    source = "{{ 1 / 0 }}{{ missing }}"
    assert _velmo.render(source, {}, None, None, env) == ""
    env._report_problem = lambda line, column, code, message, exc: seen.append((column, code))
    _velmo.render(source, {}, None, None, env)
    assert seen == [(6, "operator-failed")]
    env.report_undefined = True
    _velmo.render(source, {}, None, None, env)
    assert seen[1:] == [(6, "operator-failed"), (15, "undefined")]
    del env._report_problem
    _velmo.render(source, {}, None, None, env)
    assert len(seen) == 3


# ------------------------------------------------------------ host package

TEMPLATES = {
    "page.html": "<p>{{ title|uppper }}</p>\n{% include 'part.html' %}{% include 'gone.html' %}",
    "part.html": "{% for x in xs %}{{ x / 0 }}{% endfor %}",
    "clean.html": "{{ title }}",
}


def test_problem_is_a_frozen_record_with_a_gcc_style_text():
    p = Problem("page.html", 3, 5, "unknown-filter", "no filter named 'uppper' (did you mean 'upper'?)")
    assert str(p) == "page.html:3:5: unknown-filter: no filter named 'uppper' (did you mean 'upper'?)"
    assert str(Problem(None, 1, 2, "c", "m")) == "<string>:1:2: c: m"
    with pytest.raises(AttributeError):
        p.line = 4
    assert issubclass(TemplateWarning, UserWarning) and issubclass(TemplateProblemError, TemplateError)


def test_lenient_by_default_strict_under_raise():
    lenient = Environment(loader=DictLoader(TEMPLATES))
    assert lenient.get_template("page.html").render(title="t", xs=[1]) == "<p>t</p>\n"
    strict = Environment(loader=DictLoader(TEMPLATES), problems="raise")
    # Parse problems when the template is loaded ...
    with pytest.raises(TemplateProblemError) as info:
        strict.get_template("page.html")
    assert info.value.problem == Problem("page.html", 1, 13, "unknown-filter", info.value.problem.message)
    # ... render problems when they happen, an included template's own first.
    with pytest.raises(TemplateProblemError) as info:
        strict.get_template("part.html").render(xs=[1])
    assert (info.value.problem.template, info.value.problem.code) == ("part.html", "operator-failed")
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    host = Environment(loader=DictLoader({"a": "x{% include 'part.html' %}", **TEMPLATES}), problems="raise")
    with pytest.raises(TemplateProblemError) as info:
        host.get_template("a").render(xs=[1])
    assert info.value.problem.template == "part.html"
    assert strict.get_template("clean.html").render(title="ok") == "ok"


def test_warn_issues_one_warning_per_problem_and_on_problem_sees_them_all():
    seen = []
    env = Environment(loader=DictLoader(TEMPLATES), problems="warn", on_problem=seen.append)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = env.get_template("page.html").render(title="t", xs=[1])
    assert out == "<p>t</p>\n"
    assert [w.category for w in caught] == [TemplateWarning] * len(seen)
    assert [(p.template, p.code) for p in seen] == [
        ("page.html", "unknown-filter"),
        ("part.html", "operator-failed"),
        ("page.html", "include-failed"),
    ]
    assert str(caught[0].message) == str(seen[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error", TemplateWarning)
        with pytest.raises(TemplateWarning):
            Environment(problems="warn").from_string("{{ 1 / 0 }}").render()


def test_report_undefined_and_settings():
    seen = []
    env = Environment(on_problem=seen.append, report_undefined=True)
    assert env.from_string("{{ a }}{{ b|default }}x").render() == "x"
    assert [(p.code, p.column) for p in seen] == [("undefined", 4)]
    with pytest.raises(ValueError, match="problems"):
        Environment(problems="loud")
    with pytest.raises(TypeError):
        Environment(on_problem=5)


def test_environment_check_follows_literal_includes():
    env = Environment(loader=DictLoader(TEMPLATES), filters={"shout": str.upper})
    found = env.check("page.html")
    assert [(p.template, p.line, p.column, p.code) for p in found] == [
        ("page.html", 1, 13, "unknown-filter"),
        ("page.html", 2, 26, "template-not-found"),
    ]
    assert isinstance(found[1].exception, velmo.TemplateNotFound)
    assert env.check_source("{{ x|shout }}{% include 'clean.html' %}{{ x|shuot }}", "s") == [
        Problem("s", 1, 45, "unknown-filter", "no filter named 'shuot' (did you mean 'shout'?): the value passes through unchanged")
    ]
    cyclic = Environment(loader=DictLoader({"a": "{% include 'b' %}", "b": "{% include 'a' %}{{ x|nope }}"}))
    assert [p.template for p in cyclic.check("a")] == ["b"]
    with pytest.raises(velmo.TemplateNotFound):
        env.check("missing.html")


def test_a_nested_render_without_a_reporter_reports_nothing_to_the_outer_one():
    class Plain:
        autoescape = False

    class Outer(Recorder):
        def _render_template(self, name, context, filters, tests):
            return _velmo.render("{{ 1 / 0 }}{{ gone }}", context, filters, tests, Plain())

    env = Outer(report_undefined=True)
    assert _velmo.render("a{% include 'x' %}{{ 2 / 0 }}", {}, None, None, env) == "a"
    assert [(p[1], p[2], p[3]) for p in env.problems] == [(1, 24, "operator-failed")]
