"""Leak checks: a representative set of templates rendered tens of thousands
of times, compiled and one-shot, leaves the interpreter's block count, the
process's resident memory and the reference counts of everything the renders
touched where they were after a warm-up.

Failing filters, breaks, includes (nested renders, up to the depth limit),
transforms, interrupts and parse failures are all in the set: the paths that
unwind early are where references and buffers get lost."""

import datetime
import gc
import os
import random
import sys

import pytest

import _velmo
from conftest import blocks_kept
from helpers import Boom, Env, Hostile

SANITIZED = os.environ.get("VELMO_SANITIZED") == "1"

try:
    from markupsafe import Markup
except ImportError:  # pragma: no cover - markupsafe is a dependency
    Markup = None

BUILTIN_FILTERS = (
    "abs batch capitalize dateformat datetimeformat center default d first float indent int join "
    "last length count lower ljust random reverse round rjust slice sort title tojson tojsonindent "
    "trim truncate unique upper urlencode wordcount escape e strftime strptime replace dictsort"
).split()
BUILTIN_TESTS = (
    "boolean callable defined undefined none number integer float string mapping iterable "
    "sequence even odd lower upper eq equalto ne divisibleby"
).split()


class Obj:
    name = "<obj>"

    def __str__(self):
        return "Obj<>"


def failing_filter(value):
    raise Boom("filter")


def interrupting_filter(value):
    raise KeyboardInterrupt


INCLUDED = {
    "row": "<{{ u.name }}|{{ u.name|upper }}{% for i in nums %}{% if i > 2 %}{% break %}{% endif %}{{ i }}{% endfor %}>",
    "self": "[{% include 'self' %}]",
    "deep": "{{ " + "(" * 200 + "1" + ")" * 200 + " }}",  # RecursionError inside the include
    "brk": "a{% break %}b",
    "raise": Boom,  # the environment raises
    "nonstr": 5,  # the environment returns something that is not a str
}

every_filter = "".join("{{ v|%s }}" % name for name in BUILTIN_FILTERS)
every_test = "".join("{{ v is %s }}" % name for name in BUILTIN_TESTS)

# (id, source, autoescape, expected type of the outcome)
CASES = [
    ("output", "{{ s }}{{ n }}{{ big }}{{ f }}{{ t }}{{ none }}{{ obj }}{{ obj.name }}{{ markup }}{{ d.k }}{{ items[1] }}", True),
    ("operators", "{{ n + 1 }}{{ n - f }}{{ n * 2 }}{{ n / 0 }}{{ n % 5 }}{{ s ~ n }}{{ -n }}{{ not s }}"
                  "{{ s == 'x' }}{{ n < f }}{{ [n, s, [none]] }}{{ (s and n) or t }}{{ s + n }}", False),
    ("loops", "{% for u in users %}{% if loop.first %}{% continue %}{% endif %}{{ loop.index }}{{ u.name }}"
              "{% if loop.last %}{% break %}{% endif %}{% else %}E{% endfor %}"
              "{% for i in empty %}x{% else %}E{% endfor %}{% for c in s %}{{ c }}{% endfor %}"
              "{% for i in gen %}{{ i }}{% endfor %}{% for i in bad %}x{% endfor %}"
              "{% set k = 3 %}{% while k %}{% set k = k - 1 %}{{ k }}{% if k == 1 %}{% break %}{% endif %}{% endwhile %}", False),
    ("break_outside", "before{% break %}after{{ s }}", False),
    ("failing_filters", "{{ s|boom }}{{ n|upper }}{{ s|upper|default }}{{ s|boom|lower }}{{ n|sort }}"
                        "{{ items|sort }}{{ nums|tojson }}{{ s|boom|default }}{% do s|boom %}", True),
    ("every_filter", "{% for v in values %}" + every_filter + "{% endfor %}", True),
    ("every_test", "{% for v in values %}" + every_test + "{{ v is usertest }}{{ v is boomtest }}{% endfor %}", False),
    # The break left set by the included 'brk' ends the including render.
    ("includes", "{% for u in users %}{% include 'row' %}{% endfor %}{% include 'deep' %}"
                 "{% include 'raise' %}{% include 'nonstr' %}{% include 'missing' %}{% include none %}"
                 "{% extends 'row' %}{% include 'brk' %}never", True),
    # Once the self-include meets the nesting limit, later includes fail at once.
    ("self_include", "{% include 'self' %}{% include 'row' %}after", True),
    ("transforms", "{% markdown %}# {{ s }}\n**{{ s }}** *{{ n }}*\n```py\n{{ s }}\n```\n## x{% endmarkdown %}"
                   "{% linkify %}see http://example.com/{{ s }} and https://a.b/\"c\"{% endlinkify %}"
                   "{% emoji %}:smile: {{ s }} :mailbox: :nope: :+1:{% endemoji %}", True),
    ("blocks", "{% filter upper %}{{ s }}{% endfilter %}{% filter boom %}x{% endfilter %}{% filter length %}x{% endfilter %}"
               "{% filter %}y{% endfilter %}{% autoescape False %}{{ s }}{% endautoescape %}"
               "{% with w = s %}{{ w }}{% endwith %}{% set z = items %}{{ z|length }}"
               "{% raw %}{{ s }}{% endraw %}{% macro m() %}x{% endmacro %}{% import 'row' as r %}"
               "{% block b %}B{% endblock %}{% call c %}C{% endcall %}", True),
    ("hostile", "{{ bad }}{{ bad.x }}{{ bad + 1 }}{% if bad %}{% endif %}{{ bad|upper }}{{ bad is even }}"
                "{{ bad == 1 }}{{ bad ~ s }}{% with x = bad %}{% endwith %}{{ sur }}{{ sur|upper }}", True),
    ("interrupt", "{% for u in users %}{{ u.name }}{% endfor %}{{ s|stop }}", False),
    ("too_deep", "{{ " + "(" * 200 + "1" + ")" * 200 + " }}", False),
    ("empty", "", False),
]


def make_context():
    return {
        "s": "<b>&'\"",
        "n": 42,
        "big": 10**30,
        "f": 1.5,
        "t": True,
        "none": None,
        "obj": Obj(),
        "markup": Markup("<i>m</i>") if Markup else Obj(),
        "d": {"k": "<v>"},
        "items": [1, "<two>", None],
        "nums": {1, 2},
        "users": [{"name": "<u%d>" % i} for i in range(4)],
        "empty": [],
        "gen": (i for i in range(3)),
        "bad": Hostile(),
        "sur": "a\ud800",
        "values": ["  <Mixed> case text  ", -3.7, 12, [3, 1, 2, 1], {"b": 1, "a": 2}, (1, 2),
                   None, datetime.datetime(2024, 2, 29, 13, 5), "2024-01-31", Hostile()],
    }


FILTERS = {"boom": failing_filter, "stop": interrupting_filter}
TESTS = {"usertest": lambda v: v is None, "boomtest": failing_filter}


def run_case(source, autoescape, compiled):
    """One render of a case; returns the text or the error's type."""
    env = Env(autoescape, INCLUDED)
    ctx = make_context()
    random.seed(7)  # the random filter picks the same item every time
    try:
        if compiled is not None:
            return compiled.render(ctx, FILTERS, TESTS, env)
        return _velmo.render(source, ctx, FILTERS, TESTS, env)
    except (KeyboardInterrupt, RecursionError, RuntimeError) as exc:
        return type(exc)


def compile_or_none(source):
    try:
        return _velmo.compile(source)
    except (RecursionError, RuntimeError):
        return None


def loop(source, autoescape, iterations):
    """Renders `iterations` times, half compiled, half one-shot (a compile
    per render when the source cannot be compiled), and checks that every
    outcome equals the first."""
    compiled = compile_or_none(source)
    first = run_case(source, autoescape, compiled)
    for i in range(iterations // 2):
        assert run_case(source, autoescape, compiled) == first
        assert run_case(source, autoescape, None) == first
        if compiled is None or i % 64 == 0:
            assert type(compile_or_none(source)) is type(compiled)
    return first


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_cases_cover_the_paths():
    """The set is representative only if the cases reach what they name."""
    outcomes = {name: run_case(src, ae, compile_or_none(src)) for name, src, ae in CASES}
    assert outcomes["interrupt"] is KeyboardInterrupt
    assert outcomes["too_deep"] is RecursionError
    assert outcomes["empty"] is _velmo.ParseError
    assert outcomes["break_outside"] == "before"
    includes = outcomes["includes"]
    assert includes.startswith("<&lt;u0&gt;|&lt;U0&gt;12><&lt;u1&gt;")
    assert includes.endswith("12>a")
    self_include = outcomes["self_include"]
    depth = self_include.count("[")
    assert depth > 10 and self_include == "[" * depth + "]" * depth + "after"
    transforms = outcomes["transforms"]
    assert transforms.startswith("<h1>&lt;b&gt;&amp;&#39;&#34;</h1>")
    assert '<a href="https://a.b/&quot;c&quot;">' in transforms
    assert "\N{SMILING FACE WITH OPEN MOUTH AND SMILING EYES}" in transforms
    assert outcomes["blocks"].startswith("&LT;B&GT;")
    assert outcomes["blocks"].endswith("{{ s }}BC")
    assert outcomes["hostile"] == "False"
    assert "2024-02-29" in outcomes["every_filter"] and "&lt;mixed&gt;" in outcomes["every_filter"]
    assert outcomes["every_test"].count("True") > 20


# Reference counts are exact: nothing else holds these objects, so any
# reference a render keeps or drops is seen. Works under ASan as well.
@pytest.mark.parametrize("name, source, autoescape", CASES, ids=[c[0] for c in CASES])
def test_reference_counts_stay_flat(name, source, autoescape):
    held = [FILTERS, TESTS, INCLUDED, failing_filter, interrupting_filter, Boom, Hostile, Obj,
            Env, KeyboardInterrupt, RecursionError, None, True, False]
    if Markup:
        held.append(Markup)
    loop(source, autoescape, 200)
    gc.collect()
    before = [sys.getrefcount(o) for o in held]
    loop(source, autoescape, 400 if SANITIZED else 4000)
    gc.collect()
    after = [sys.getrefcount(o) for o in held]
    assert after == before


@pytest.mark.skipif(SANITIZED, reason="under ASan blocks are not counted (PYTHONMALLOC=malloc) "
                    "and resident memory reflects the sanitizer's quarantine")
@pytest.mark.parametrize("name, source, autoescape", CASES, ids=[c[0] for c in CASES])
def test_memory_stays_flat(name, source, autoescape):
    loop(source, autoescape, 10000)  # warm-up: caches, imports, allocator arenas
    gc.collect()
    rss = rss_bytes()
    # The fewest blocks kept over four rounds of 5000 renders: a block that the
    # test runner happens to hold while one round is counted is not a leak.
    grown_blocks = blocks_kept(lambda: loop(source, autoescape, 5000), 1, rounds=4)
    grown_rss = rss_bytes() - rss
    # One block kept per render would show as 5000 blocks, and 50 bytes per
    # render as 1 MB; the tolerances absorb allocator noise only.
    assert grown_blocks < 200, grown_blocks
    assert grown_rss < 512 * 1024, grown_rss


@pytest.mark.skipif(SANITIZED, reason="resident memory is meaningless under ASan")
def test_templates_compiled_and_dropped_leave_nothing():
    sources = [src for _, src, _ in CASES if src and "((((" not in src]

    def churn(n):
        for _ in range(n):
            for src in sources:
                tmpl = _velmo.compile(src)
                del tmpl

    churn(3000)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    churn(3000)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 200
    assert rss_bytes() - rss < 512 * 1024


@pytest.mark.skipif(SANITIZED, reason="resident memory is meaningless under ASan")
def test_threads_that_render_large_outputs_leave_no_memory_behind():
    # A large render's buffer is kept for the thread's next one, and must go
    # when the thread ends.
    import threading

    template = _velmo.compile("{% for i in r %}{{ s }}{% endfor %}")
    ctx = {"r": range(3000), "s": "x" * 1000}

    def render_in_threads(n):
        for _ in range(n):
            thread = threading.Thread(target=template.render, args=(ctx,))
            thread.start()
            thread.join()

    render_in_threads(2)
    gc.collect()
    rss = rss_bytes()
    render_in_threads(12)  # 12 buffers of 4 MB if threads kept them
    gc.collect()
    assert rss_bytes() - rss < 16 * 1024 * 1024
