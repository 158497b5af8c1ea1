"""Hostile input: whatever the template, the context or the environment, a
call returns a str or raises a clean error, and never crashes the process.

Deep nesting, huge sources, endless loops stopped by SIGINT, arguments of the
wrong kind, values and environments whose every protocol fails."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import _velmo
from helpers import SANITIZED, Boom, CollidingKey, Hostile, SelfRemoving, clearing, run_on_small_stack

N = 100_000


def both(src, ctx=None, filters=None, tests=None, env=None):
    """Renders compiled and one-shot; both must agree. Returns the text or
    the exception type."""
    outcomes = []
    for call in (
        lambda: _velmo.compile(src).render(dict(ctx or {}), filters, tests, env),
        lambda: _velmo.render(src, dict(ctx or {}), filters, tests, env),
    ):
        try:
            outcomes.append(call())
        except (RecursionError, RuntimeError, MemoryError) as exc:
            outcomes.append(type(exc))
    assert outcomes[0] == outcomes[1]
    return outcomes[0]


# --------------------------------------------------------------- deep nesting


@pytest.mark.parametrize(
    "src, expected",
    [
        # Expressions: every level adds to the tree's height.
        ("{{ " + "(" * N + "1" + ")" * N + " }}", RecursionError),
        ("{{ " + "-" * N + "1 }}", RecursionError),
        ("{{ " + "not " * N + "x }}", RecursionError),
        ("{{ " + "[" * N + "1" + "]" * N + " }}", RecursionError),
        ("{{ " + "1 ~ (" * N + "1" + ")" * N + " }}", RecursionError),
        ("{% set a = " + "(" * N + "1" + ")" * N + " %}", RecursionError),
        # Statement bodies.
        ("{% if x %}" * N + "y" + "{% endif %}" * N, RecursionError),
        ("{% if x %}" * N + "y", RecursionError),
        ("{% for i in x %}" * N + "y" + "{% endfor %}" * N, RecursionError),
        ("{% with a = 1 %}" * N + "{{ a }}" + "{% endwith %}" * N, RecursionError),
        ("{% filter upper %}" * N + "y" + "{% endfilter %}" * N, RecursionError),
        ("{% markdown %}" * N + "y" + "{% endmarkdown %}" * N, RecursionError),
        ("{% while x %}" * N + "{% break %}" + "{% endwhile %}" * N, RecursionError),
        # Runs of operators on their left operand are long, not deep: they render.
        ("{{ x" + ".a" * N + " }}", ""),
        ("{{ x" + "[0]" * N + " }}", ""),
        ("{{ x" + "|upper" * N + " }}", ""),
        ("{{ x" + " is none" * N + " }}", "False"),
        ("{{ " + "1 + " * N + "1 }}", str(N + 1)),
        ("{{ " + "x and " * N + "1 }}", "1"),
        # An elif chain is long, not deep: it renders.
        ("{% if x %}a" + "{% elif x %}b" * N + "{% else %}c{% endif %}", "a"),
        ("{% if none %}a" + "{% elif none %}b" * N + "{% else %}c{% endif %}", "c"),
        ("{% for i in x %}{% if none %}a" + "{% elif none %}b" * N + "{% else %}c{% endif %}{% endfor %}", "c"),
        # Delimiters that open nothing.
        ("{{" * N, ""),
        ("{% raw %}" * 3 + "y" + "{% endraw %}", "{% raw %}{% raw %}y"),
        ("{#" * N + "#}" * N, _velmo.ParseError),
        ("}}" * N, _velmo.ParseError),
        ("{%" * N, _velmo.ParseError),
    ],
    ids=lambda v: v[:24] if isinstance(v, str) else getattr(v, "__name__", str(v)),
)
def test_deep_nesting(src, expected):
    assert both(src, {"x": [True]} if "for" in src else {"x": True}) == expected


def test_deepest_allowed_nesting_on_a_small_thread_stack():
    """The nesting limit keeps the deepest accepted template inside a 256 KiB
    thread stack, for parsing, rendering and freeing."""
    templates = [
        "{% if x %}" * 60 + "{% for i in l %}" * 30 + "{% with a = 1 %}" * 30
        + "{{ ((((-x|upper)))) }}{{ i }}" + "{% endwith %}" * 30 + "{% endfor %}" * 30
        + "{% endif %}" * 60,
        "{% if x %}" * 127 + "y" + "{% endif %}" * 127,
        "{{ " + "(" * 126 + "1" + ")" * 126 + " }}",
        "{{ " + "-" * 126 + "1 }}",
        "{{ x" + "|upper" * 126 + "|default }}",
        "{{ " + "1 ~ (" * 126 + "1" + ")" * 126 + " }}",
        "{{ 'a'" + "|upper|lower" * 5000 + " ~ 1" * 5000 + " }}",
        "{% filter upper %}" * 127 + "y" + "{% endfilter %}" * 127,
    ]
    expected = ["1", "y", "1", "1", "", "1" * 127, "a" + "1" * 5000, "Y"]
    results = []

    def work():
        for src in templates:
            try:
                results.append(_velmo.render(src, {"x": True, "l": [1]}))
            except RecursionError:
                results.append(RecursionError)

    run_on_small_stack(work)
    assert results == expected


class ChainEnv:
    """Each template includes the next, 100000 deep."""

    autoescape = False

    def __init__(self, depth=N):
        self.depth = depth
        self.deepest = 0

    def _render_template(self, name, context, filters, tests):
        n = int(name)
        self.deepest = max(self.deepest, n)
        if n >= self.depth:
            return "end"
        return _velmo.render("<{%% include '%d' %%}>" % (n + 1), context, filters, tests, self)


@pytest.mark.parametrize("stack", [None, 256 * 1024])
def test_includes_nested_100000_deep(stack):
    """Nested renders stop at the engine's render nesting limit: the include
    that goes too deep renders nothing, everything above it renders."""
    env = ChainEnv()

    def work():
        return _velmo.render("{% include '0' %}", {}, None, None, env)

    text = work() if stack is None else run_on_small_stack(work, stack)
    depth = text.count("<")
    assert text == "<" * depth + ">" * depth
    assert 10 < depth < 1000 and env.deepest == depth


def test_self_including_template_through_compiled_object():
    class SelfEnv:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            return tmpl.render(context, filters, tests, self)

    tmpl = _velmo.compile("a{% include 'me' %}b")
    text = tmpl.render({}, None, None, SelfEnv())
    depth = text.count("a")
    assert text == "a" * depth + "b" * depth and depth > 10


class RunawayStop(BaseException):
    """Ends a render that runs away (not an Exception: never swallowed)."""


class CountingSelfEnv:
    """Every name is the same template, which includes itself `copies` times;
    a render that makes more than `limit` nested renders is stopped."""

    autoescape = False

    def __init__(self, copies, limit=20_000):
        self.source = "a" + "".join("{%% include 'n%d' %%}%s" % (i, "bcd"[i]) for i in range(copies))
        self.calls = 0
        self.limit = limit

    def _render_template(self, name, context, filters, tests):
        self.calls += 1
        if self.calls > self.limit:
            raise RunawayStop(self.calls)
        return _velmo.render(self.source, context, filters, tests, self)


def environment_including_itself(copies, limit=20_000):
    """The same, through the host package's Environment and a DictLoader."""
    from velmo import DictLoader, Environment

    source = "a" + "".join("{%% include 'self' %%}%s" % "bcd"[i] for i in range(copies))

    class CountingEnvironment(Environment):
        calls = 0

        def _render_template(self, name, context, filters, tests):
            CountingEnvironment.calls += 1
            if CountingEnvironment.calls > limit:
                raise RunawayStop(CountingEnvironment.calls)
            return super()._render_template(name, context, filters, tests)

    env = CountingEnvironment(loader=DictLoader({"self": source}))
    return env, CountingEnvironment


@pytest.mark.parametrize("copies", [2, 3])
def test_template_including_itself_several_times_stays_linear(copies):
    """Once the nesting limit is met, every further include of that render
    fails at once: one descent to the limit, not copies ** limit renders."""
    tail = "bcd"[:copies]
    env = CountingSelfEnv(copies)
    text = _velmo.render(env.source, {}, None, None, env)
    depth = text.count("a")
    assert 10 < depth <= 64 and text == "a" * depth + tail * depth
    assert env.calls <= 2 * depth

    host, counter = environment_including_itself(copies)
    text = host.get_template("self").render()
    depth = text.count("a")
    assert 10 < depth <= 64 and text == "a" * depth + tail * depth
    assert counter.calls <= 2 * depth


def test_exhausted_nesting_ends_with_its_render():
    """The next render nests to the limit again."""
    env = CountingSelfEnv(2)
    first = _velmo.render(env.source, {}, None, None, env)
    env.calls = 0
    assert _velmo.render(env.source, {}, None, None, env) == first
    assert _velmo.render("{% include 'x' %}", {}, None, None, CountingSelfEnv(1)).startswith("aa")


# ------------------------------------------------------ small thread stacks


def on_thread_with_stack(size, fn):
    """fn() on a new thread with a stack of `size` bytes (None: the default);
    its result, or the type of the exception it raised."""
    out = []

    def work():
        try:
            out.append(fn())
        except Exception as exc:
            out.append(type(exc))

    old = threading.stack_size(size * (4 if SANITIZED else 1)) if size else None
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        if size:
            threading.stack_size(old)
    (result,) = out
    return result


# (source, deeper than any stack allows)
DEEP_SOURCES = [
    ("{% if x %}" * 127 + "y" + "{% endif %}" * 127, False),
    ("{{ " + "(" * 126 + "1" + ")" * 126 + " }}", False),
    ("{{ x" + "|f" * 126 + " }}", False),
    ("{% for i in l %}" * 60 + "{{ (((i|f))) }}" + "{% endfor %}" * 60, False),
    ("{{ " + "(" * N + "1" + ")" * N + " }}", True),
    ("{% filter f %}" * N + "y" + "{% endfilter %}" * N, True),
]


@pytest.mark.parametrize("stack", [32 * 1024, 64 * 1024, None], ids=["32K", "64K", "default"])
def test_small_thread_stacks_render_and_deep_templates_stop(stack):
    """A trivial template renders on the smallest stack Python allows; deep
    templates render or raise RecursionError, never crash, and the deepest
    always raise it."""
    ctx = {"x": "v", "l": [1]}
    filters = {"f": lambda v: v}
    assert on_thread_with_stack(stack, lambda: _velmo.render("hi {{ x|upper }}", ctx)) == "hi V"
    tmpl = on_thread_with_stack(stack, lambda: _velmo.compile("{% for i in l %}{{ i }}{% endfor %}"))
    assert on_thread_with_stack(stack, lambda: tmpl.render(ctx)) == "1"
    for src, too_deep in DEEP_SOURCES:
        result = on_thread_with_stack(stack, lambda: _velmo.render(src, dict(ctx), filters))
        assert result is RecursionError if too_deep else result in (RecursionError, "y", "1", "v")
    env = ChainEnv()
    text = on_thread_with_stack(stack, lambda: _velmo.render("{% include '0' %}", {}, None, None, env))
    depth = text.count("<")
    assert depth >= 1 and text == "<" * depth + ">" * depth


# ------------------------------------------------------------ a timer's own exception


class Timeout(Exception):
    """What an application's alarm handler raises: an ordinary Exception."""


@pytest.fixture
def alarm_after():
    """Arms SIGALRM to raise Timeout after a delay (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are delivered to the main thread only")

    def on_alarm(signum, frame):
        raise Timeout()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    yield lambda delay: signal.setitimer(signal.ITIMER_REAL, delay)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


class LoopEnv:
    autoescape = False

    def _render_template(self, name, context, filters, tests):
        return _velmo.render(TIMER_TEMPLATES[name], context, filters, tests, self)


TIMER_TEMPLATES = {
    "loop": "{% for i in r %}{% for j in r %}{{ j }}{% endfor %}{% endfor %}",
    "outer": "[{% include 'loop' %}]",
    "catching": "{% include 'loop' %}",
}

BIG = {"r": range(20_000)}  # 400 million items: far longer than the bound below


@pytest.mark.parametrize(
    "src",
    [
        TIMER_TEMPLATES["loop"],
        "{% for i in r %}{% for j in r %}{{ j|upper }}{% if j is odd %}x{% endif %}{% endfor %}{% endfor %}",
        "{% set t = 1 %}{% while t %}{% endwhile %}",
        "{% include 'loop' %}after",
        "{% include 'outer' %}{% include 'outer' %}",
        "{% markdown %}{% filter upper %}{% include 'loop' %}{% endfilter %}{% endmarkdown %}",
    ],
    ids=["nested-loops", "eager-loops", "while", "include", "include-twice", "blocks"],
)
def test_timer_exception_stops_the_render(alarm_after, src):
    alarm_after(0.2)
    started = time.monotonic()
    with pytest.raises(Timeout):
        _velmo.render(src, dict(BIG), None, None, LoopEnv())
    assert time.monotonic() - started < 10.0
    assert _velmo.render("{% for i in r %}{{ i }}{% endfor %}", {"r": range(3)}) == "012"


def test_timer_exception_stops_a_render_whose_environment_swallows_it(alarm_after):
    """The nested render was stopped by the timer: the render containing it
    stops too, whatever the environment did with the exception."""

    class SwallowingEnv(LoopEnv):
        def _render_template(self, name, context, filters, tests):
            try:
                return super()._render_template(name, context, filters, tests)
            except Exception:
                return "caught"

    alarm_after(0.2)
    with pytest.raises(Timeout):
        _velmo.render("{% include 'loop' %}{% include 'loop' %}", dict(BIG), None, None, SwallowingEnv())


def test_timer_exception_through_the_host_environment(alarm_after):
    from velmo import DictLoader, Environment

    env = Environment(loader=DictLoader({"page": "<{% include 'loop' %}>", "loop": TIMER_TEMPLATES["loop"]}))
    alarm_after(0.2)
    with pytest.raises(Timeout):
        env.get_template("page").render(BIG)


# ----------------------------------------------------------------- big input


@pytest.mark.skipif(SANITIZED, reason="a 100 MB template needs too much memory under ASan")
def test_100_megabyte_template():
    body = "0123456789" * 10_000_000
    src = body + "{{ x }}"
    assert _velmo.render(src, {"x": "!"}) == body + "!"
    tmpl = _velmo.compile(src)
    del src
    assert tmpl.render({"x": "?"}) == body + "?"


def test_huge_value_fails_cleanly():
    # A repetition the allocator cannot serve is a MemoryError: swallowed,
    # the tag renders nothing.
    assert both("a{{ s * big }}b{{ s * huge }}c", {"s": "xy", "big": 10**15, "huge": 10**30}) == "abc"


# ------------------------------------------------------------ SIGINT in loops


@pytest.fixture
def sigint_after():
    """Returns a function that has SIGINT sent to this process after a delay,
    with Python's default handler (KeyboardInterrupt) installed.

    The signal comes from another process, as a Ctrl-C from the terminal
    would: a thread of this process could not run while the render holds the
    interpreter lock."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are delivered to the main thread only")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    senders = []

    def arm(delay):
        senders.append(
            subprocess.Popen(["sh", "-c", "sleep %s; kill -INT %d" % (delay, os.getpid())])
        )

    yield arm
    try:
        for sender in senders:
            sender.wait()
        time.sleep(0.05)
    except KeyboardInterrupt:
        pass  # the render finished before the signal came; the test failed already
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize(
    "src, ctx, var",
    [
        # Ten million items, no Python code in the body.
        ("{% for i in r %}{{ i }}{% endfor %}", {"r": range(10_000_000)}, "i"),
        # Short loops nested: no single loop runs long, the render does.
        (
            "{% for a in r %}{% for b in r %}{% for c in r %}{% for i in r %}"
            "{{ i }}{% endfor %}{% endfor %}{% endfor %}{% endfor %}",
            {"r": range(100)},
            "a",
        ),
        ("{% while t %}{% endwhile %}", {"t": True}, None),
        ("{% while t %}{% set i = 1 %}{% continue %}{% endwhile %}", {"t": True}, None),
        # The loop inside an included template.
        ("{% include 'loop' %}", {"r": range(10_000_000)}, "i"),
        # Inside a transform block and a filter block.
        ("{% markdown %}{% for i in r %}*{{ i }}*{% endfor %}{% endmarkdown %}", {"r": range(10_000_000)}, "i"),
        ("{% filter upper %}{% for i in r %}{{ i }}{% endfor %}{% endfilter %}", {"r": range(10_000_000)}, "i"),
        ("{% linkify %}{% while t %}http://e.example/ {% endwhile %}{% endlinkify %}", {"t": True}, None),
        ("{% emoji %}{% while t %}:smile::x{% endwhile %}{% endemoji %}", {"t": True}, None),
    ],
    ids=["flat", "nested", "while", "while-continue", "include", "markdown", "filter", "linkify",
         "emoji"],
)
def test_long_loop_is_interrupted_by_sigint(sigint_after, src, ctx, var):
    class LoopEnv:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            return _velmo.render("{% for i in r %}{{ i }}{% endfor %}", context, filters, tests, self)

    delay = 0.3
    sigint_after(delay)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        _velmo.render(src, ctx, None, None, LoopEnv())
    elapsed = time.monotonic() - started
    # The render stopped at the signal instead of running to its end: the
    # loop variable is far from the last item, and the stop came promptly
    # (the whole loop takes far longer than this bound).
    if var is not None:
        assert ctx[var] < len(ctx["r"]) - 1
    assert elapsed < delay + 5.0


def test_render_after_interrupt_is_complete(sigint_after):
    sigint_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        _velmo.render("{% for i in r %}{% endfor %}", {"r": range(10**9)})
    assert _velmo.render("{% for i in r %}{{ i }}{% endfor %}", {"r": range(3)}) == "012"


# ------------------------------------------------------ arguments of bad type


class StrSub(str):
    def __str__(self):
        raise ValueError("never called for a source")


@pytest.mark.parametrize(
    "source, exc",
    [
        (b"{{ x }}", TypeError),
        (bytearray(b"x"), TypeError),
        (None, TypeError),
        (42, TypeError),
        (["x"], TypeError),
        ("a\x00b", ValueError),
        ("{{ x }}\x00", ValueError),
        ("\x00", ValueError),
        ("\ud800", UnicodeEncodeError),
    ],
)
def test_bad_sources(source, exc):
    with pytest.raises(exc):
        _velmo.compile(source)
    with pytest.raises(exc):
        _velmo.render(source, {})


def test_str_subclass_source_is_its_text():
    assert _velmo.render(StrSub("a{{ x }}"), {"x": 1}) == "a1"


# ------------------------------------------------------------ hostile values


class HashLikeX:
    """A key with the hash of "x" whose comparison raises: every lookup of
    "x" in a dictionary holding it fails."""

    def __hash__(self):
        return hash("x")

    def __eq__(self, other):
        raise Boom("eq")


class Raising:
    """An iterator that fails after its first item."""

    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 1:
            raise Boom("next")
        return "first"


HOSTILE_CASES = [
    ("a{{ h }}b", "ab"),
    ("{{ h.attr }}{{ h['k'] }}{{ h[0] }}{{ h.attr.deeper }}", ""),
    ("{{ h + 1 }}{{ 1 + h }}{{ h * 2 }}{{ h / 1 }}{{ h % 2 }}{{ -h }}{{ +h }}", ""),
    ("{{ h == 1 }}{{ h != 1 }}{{ h < 1 }}{{ 1 > h }}", ""),
    ("{{ h ~ 'x' }}{{ 'x' ~ h }}", ""),
    # and/or: a failing truth test counts as true (`or` gives h, whose
    # comparison then fails).
    ("{{ (h and 'A') }}|{{ (h or 'B') == 'B' }}|{{ not h }}", "A||False"),
    ("{% if h %}T{% else %}F{% endif %}", "F"),
    ("{% for i in h %}x{% else %}E{% endfor %}", "E"),
    ("{% for i in it %}{{ i }}{% else %}E{% endfor %}", "first"),
    ("{% while h %}x{% endwhile %}done", "done"),
    ("{% with v = h %}[{{ v is defined }}]{% endwith %}", "[True]"),
    ("{% set v = h %}{{ v is none }}", "False"),
    ("{% include h %}{% extends h %}", ""),
    ("{% autoescape h %}{{ s }}{% endautoescape %}", "<&>"),
    ("{{ [h, 1] is sequence }}", "True"),
    ("{% do h %}{% do h|upper %}ok", "ok"),
    # length never fails: no length is 0.
    ("{{ h|upper }}{{ h|length }}{{ h|first }}{{ h|join }}{{ h|reverse }}{{ h|sort }}", "0"),
    ("{{ h|default }}{{ h|tojson }}{{ h|escape }}{{ h|trim }}{{ h|title }}{{ h|int }}", ""),
    ("{{ h|unique }}{{ h|batch }}{{ h|slice }}{{ h|wordcount }}{{ h|urlencode }}", ""),
    ("{{ h is even }}{{ h is lower }}{{ h is string }}{{ h is defined }}{{ h is eq }}", "FalseFalseFalseTrueTrue"),
    ("{% filter upper %}{{ h }}x{% endfilter %}", "X"),
    ("{% markdown %}# {{ h }}t{% endmarkdown %}", "<h1>t</h1>"),
    ("{{ hl }}", ""),
    ("{% for i in hl %}[{{ i }}]{% endfor %}", "[][ok]"),
    ("{{ hd.k }}{{ hd.x }}{{ hd['x'] }}", "v"),
    ("{{ h|usr }}{{ h is usr }}", ""),
]


@pytest.mark.parametrize("autoescape", [False, True])
@pytest.mark.parametrize("src, expected", HOSTILE_CASES)
def test_values_whose_every_protocol_raises(src, expected, autoescape):
    class E:
        pass

    env = E()
    env.autoescape = autoescape
    h = Hostile()
    ctx = {
        "h": h,
        "hl": [h, "ok"],
        "hd": {HashLikeX(): 1, "k": "v"},
        "it": Raising(),
        "s": "<&>",
    }
    filters = {"usr": lambda v: str(v)}
    tests = {"usr": lambda v: bool(v)}
    if autoescape and "autoescape" not in src:
        expected = expected.replace("<h1>", "\0").replace("</h1>", "\1")
        expected = expected.replace("<", "&lt;").replace(">", "&gt;")
        expected = expected.replace("\0", "<h1>").replace("\1", "</h1>")
    assert _velmo.render(src, ctx, filters, tests, env) == expected


@pytest.mark.parametrize(
    "exc_type",
    [KeyboardInterrupt, SystemExit],
)
@pytest.mark.parametrize(
    "src",
    ["{{ v }}", "{% if v %}{% endif %}", "{% for i in v %}{% endfor %}", "{{ v|upper }}", "{{ v.a }}",
     "{% include v %}"],
)
def test_interrupting_protocols_stop_the_render(exc_type, src):
    class Stop:
        def _stop(self, *args):
            raise exc_type("stop")

        __str__ = __bool__ = __iter__ = __getattr__ = _stop

    class Env:
        autoescape = False

        def _render_template(self, *args):
            raise exc_type("stop")

    value = Stop() if "include" not in src else "name"
    with pytest.raises(exc_type):
        _velmo.render("before" + src + "after", {"v": value}, None, None, Env())
    # Nothing is left pending or set for the next render.
    assert _velmo.render("{{ 1 }}", {}) == "1"


# --------------------------------------------------------- lone surrogates


@pytest.mark.parametrize("autoescape", [False, True])
@pytest.mark.parametrize(
    "src, expected",
    [
        ("A{{ s }}B", "AB"),
        ("A{{ s|upper }}B{{ s|lower }}C", "ABC"),
        ("A{{ s ~ 'x' }}B", "AB"),
        ("{% for c in s %}{{ c }}{% endfor %}", "ab"),
        ("{{ s|length }}", "3"),
        ("{% include 'surrogate' %}|{% include 'ok' %}", "|fine"),
        ("{% filter usr %}x{% endfilter %}", ""),
        ("{{ s|usr }}", ""),
        ("{% set t = s %}{{ t }}{{ t is string }}", "True"),
    ],
)
def test_lone_surrogates_render_nothing_for_their_tag(src, expected, autoescape):
    class Env:
        def __init__(self):
            self.autoescape = autoescape

        def _render_template(self, name, context, filters, tests):
            return "x\udfffy" if name == "surrogate" else "fine"

    ctx = {"s": "a\ud800b"}
    filters = {"usr": lambda v: v + "\udc80"}
    assert _velmo.render(src, ctx, filters, None, Env()) == expected
    assert _velmo.compile(src).render(ctx, filters, None, Env()) == expected


# ------------------------------------------------------ contexts of any kind


class NotADict:
    def __getitem__(self, key):
        return "from getitem"

    def keys(self):
        return ["x"]


@pytest.mark.parametrize(
    "ctx",
    [None, [], ["x"], "x", 1, NotADict(), Hostile(), {"x"}, (("x", 1),)],
    ids=lambda c: type(c).__name__,
)
def test_context_that_is_not_a_dict(ctx):
    src = (
        "[{{ x }}]{% set y = 1 %}[{{ y }}]{% for i in [1, 2] %}{{ i }}{{ loop.index }}{% endfor %}"
        "{% with z = 2 %}[{{ z }}]{% endwith %}{{ 1 + 2 }}{% include 'inc' %}"
    )

    class Env:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            assert context is ctx
            return "<inc>"

    # Every variable reads as None and nothing is written: the loop runs
    # without storing its variable, the with-block binds nothing.
    assert _velmo.render(src, ctx, None, None, Env()) == "[][][]3<inc>"
    assert _velmo.compile(src).render(ctx, None, None, Env()) == "[][][]3<inc>"


def test_context_dict_with_a_key_whose_comparison_raises():
    ctx = {HashLikeX(): 1, "y": "Y"}
    src = "[{{ x }}]{{ y }}{% set x = 5 %}[{{ x }}]{% for x in [1] %}{{ x }}{% endfor %}"
    assert _velmo.render(src, ctx) == "[]Y[]"


def test_filters_and_tests_dicts_whose_lookup_raises():
    filters = {HashLikeX(): 1}
    tests = {HashLikeX(): 1}
    # A failed lookup counts as a missing entry: the value passes unchanged,
    # the test answers False.
    assert _velmo.render("{{ v|x }}|{{ v is x }}", {"v": "V"}, filters, tests) == "V|False"


# ------------------------------------------------------- hostile environments


class RaisingAutoescape:
    @property
    def autoescape(self):
        raise Boom("autoescape")

    def _render_template(self, name, context, filters, tests):
        return "<inc>"


class UnreadableEnv:
    def __getattr__(self, name):
        raise Boom(name)


class HostileTruthAutoescape:
    autoescape = Hostile()

    def _render_template(self, name, context, filters, tests):
        return "<inc>"


def make_env(result):
    class Env:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            if isinstance(result, BaseException):
                raise result
            return result

    return Env()


class StrSubResult(str):
    pass


@pytest.mark.parametrize(
    "env, expected",
    [
        # autoescape that cannot be read or whose truth test fails: on.
        (RaisingAutoescape(), "&lt;s&gt;<inc>"),
        (HostileTruthAutoescape(), "&lt;s&gt;<inc>"),
        (UnreadableEnv(), "&lt;s&gt;"),
        # _render_template results that are not text insert nothing.
        (make_env(5), "<s>"),
        (make_env(None), "<s>"),
        (make_env(b"<bytes>"), "<s>"),
        (make_env(["<list>"]), "<s>"),
        (make_env(Hostile()), "<s>"),
        (make_env(Boom("render")), "<s>"),
        (make_env(LookupError("missing")), "<s>"),
        (make_env(RecursionError("deep")), "<s>"),
        (make_env("ok\udcff"), "<s>"),
        (make_env(StrSubResult("<sub>")), "<s><sub>"),
        (make_env("<str>"), "<s><str>"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_hostile_environments(env, expected):
    assert _velmo.render("{{ v }}{% include 'x' %}", {"v": "<s>"}, None, None, env) == expected
    assert _velmo.compile("{{ v }}{% extends 'x' %}").render({"v": "<s>"}, None, None, env) == expected


def test_render_template_not_callable():
    class Env:
        autoescape = False
        _render_template = "not callable"

    assert _velmo.render("a{% include 'x' %}b", {}, None, None, Env()) == "ab"


def test_environment_that_mutates_the_context_mid_loop():
    class Env:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            context.clear()
            context["items"] = None
            return "!"

    ctx = {"items": [1, 2, 3]}
    assert _velmo.render("{% for i in items %}{{ i }}{% include 'x' %}{{ i }}{% endfor %}", ctx,
                         None, None, Env()) == "1!2!3!"


def test_user_filter_that_mutates_the_list_being_iterated():
    items = [1, 2, 3]

    def grow(v):
        if len(items) < 50:
            items.append(v)
        return v

    out = _velmo.render("{% for i in items %}{{ i|grow }}{% endfor %}", {"items": items}, {"grow": grow})
    assert out == "".join(str(i) for i in items)


# ------------------------------------------- values that drop themselves


@pytest.mark.parametrize("autoescape", [False, True])
@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ v }}|{{ v }}", "<gone>|"),
        ("{{ d.v }}|{{ d.v }}", "<gone>|"),
        ("{{ d['v'] }}|{{ d['v'] }}", "<gone>|"),
        ("{% if v %}T{% endif %}{{ v }}", "T"),
        ("{% for i in v %}{{ i }}{% endfor %}{{ v }}", "ab"),
        ("{% for i in d.v %}{{ i }}{% endfor %}{{ d.v }}", "ab"),
        ("{{ v|length }}{{ v }}", "2"),
        ("{{ v == 1 }}{{ v }}", "True"),
        ("{{ v.name }}{{ v }}", "<name>"),
        ("{% with w = v %}{{ w }}{{ v }}{% endwith %}", "<gone>"),
        ("{% set w = v %}{{ w }}{{ w }}", "<gone><gone>"),
        ("{{ v ~ v }}", "<gone><gone>"),  # both operands were read before either str()
        ("{{ [v, v] is sequence }}{{ v }}", "True<gone>"),
        ("{% filter lower %}{{ v }}{% endfilter %}{{ v }}", "<gone>"),
        ("{% markdown %}**{{ v }}**{% endmarkdown %}{{ v }}", "<strong><gone></strong>"),
    ],
)
def test_values_that_drop_themselves_mid_use(src, expected, autoescape):
    """The engine holds its own reference to every value it works on: a
    value whose own method takes it out of the context is not freed under
    the engine's feet."""

    class E:
        pass

    env = E()
    env.autoescape = autoescape
    if autoescape:
        expected = (expected.replace("<strong>", "\0").replace("</strong>", "\1")
                    .replace("<", "&lt;").replace(">", "&gt;")
                    .replace("\0", "<strong>").replace("\1", "</strong>"))
    for make in (lambda: _velmo.compile(src), lambda: None):
        ctx = {"d": {}}
        ctx["v"] = SelfRemoving(ctx, "v")
        ctx["d"]["v"] = SelfRemoving(ctx["d"], "v")
        tmpl = make()
        out = tmpl.render(ctx, None, None, env) if tmpl else _velmo.render(src, ctx, None, None, env)
        assert out == expected


@pytest.mark.parametrize(
    "src, expected",
    [
        # Storing "loop" compares with the key, which empties the context:
        # the iterable and its items live on in the engine's references.
        ("{% for i in items %}{{ i }}{{ s }}{% endfor %}{{ s }}", "123"),
        ("{% for i in items %}{{ i }}{% for j in items %}{{ j }}{% endfor %}{% endfor %}", "123"),
        # Looking up the absent name `x` empties the context mid-render.
        ("{{ s }}{{ x }}{{ s }}{% for i in items %}{{ i }}{% endfor %}", "S"),
        ("{{ d.x }}{{ d.k }}{{ s }}", ""),
        ("{% with x = s %}{{ x }}{% endwith %}{{ s }}", "S"),
        ("{% set x = items %}{{ x|length }}{{ items }}", "3"),
    ],
)
def test_keys_whose_comparison_empties_the_context(src, expected):
    for one_shot in (False, True):
        ctx = {"s": "S", "items": [1, 2, 3], "d": {"k": "K"}}
        loop_key, x_key, dx_key = CollidingKey("loop"), CollidingKey("x"), CollidingKey("x")
        ctx[loop_key] = 1
        ctx[x_key] = 2
        ctx["d"][dx_key] = 3
        loop_key.on_eq = x_key.on_eq = clearing(ctx)
        dx_key.on_eq = clearing(ctx, ctx["d"])
        if one_shot:
            assert _velmo.render(src, ctx) == expected
        else:
            assert _velmo.compile(src).render(ctx) == expected


@pytest.mark.parametrize(
    "src",
    [
        "{% for i in items %}{{ loop|mutate }}{{ loop.index }}{{ i }}{% endfor %}",
        "{% for i in items %}{% for j in items %}{{ loop|mutate }}{{ loop.last }}{% endfor %}{{ loop.first }}{% endfor %}",
        "{% for i in items %}{% do loop|mutate %}{% set loop = i %}{{ loop }}{% endfor %}",
        "{% for i in items %}{% do loop|keep %}{% do loop|mutate %}{% endfor %}{{ kept|length }}",
    ],
)
def test_loop_dictionary_tampered_with_by_a_filter(src):
    """A user filter that replaces an entry of the loop dictionary with a key
    whose comparison empties the context, or keeps the dictionary: the
    renderer's reuse of that dictionary from one item to the next must
    notice, and nothing it holds may be freed under it."""
    ctx = {"items": [1, 2, 3]}

    class Evil:
        def __hash__(self):
            return hash("index")

        def __eq__(self, other):
            ctx.clear()
            return False

    def mutate(loop):
        if isinstance(loop, dict):
            loop.pop("index", None)
            loop[Evil()] = 1
        return ""

    def keep(loop):
        ctx.setdefault("kept", []).append(loop)
        return ""

    for one_shot in (False, True):
        ctx.clear()
        ctx["items"] = [1, 2, 3]
        filters = {"mutate": mutate, "keep": keep}
        out = (_velmo.render(src, ctx, filters) if one_shot
               else _velmo.compile(src).render(ctx, filters))
        assert isinstance(out, str) and set(out) <= set("0123456789TrueFals")


# ------------------------------------------ containers seen from the heap

# Python code that runs during a render can find every list and tuple of the
# process (gc.get_objects(), gc.get_referrers()) and read or change it. A
# list the engine is still filling, or one it walks by a size read before
# the code ran, would crash the interpreter: so each case runs in a child.
HEAP_PRELUDE = r"""
import gc, _velmo

def walk(value=None):
    # Reads every item of every list and tuple on the heap.
    for o in gc.get_objects():
        if type(o) is list or type(o) is tuple:
            for i in range(len(o)):
                try:
                    o[i]
                except Exception:
                    pass
    return value

class Seq:
    # A sequence whose slicing walks the heap.
    def __len__(self):
        return 7
    def __getitem__(self, index):
        walk()
        return list(range(7))[index]

class Clearing:
    # Its text is asked for from a list: it empties every list that holds it.
    def __str__(self):
        for r in gc.get_referrers(self):
            if type(r) is list:
                r.clear()
        return "c"

class Line(str):
    # A line of text whose release empties every list that holds a line.
    def __del__(self):
        for o in gc.get_objects():
            if type(o) is list and any(type(x) is Line for x in o):
                o.clear()

class Text(str):
    def splitlines(self, keepends=False):
        return (Line(s) for s in ("a\n", "b\n", "c"))

class Walking:
    # Every protocol the collection filters use walks the heap.
    def __init__(self, n):
        self.n = n
    def __str__(self):
        walk()
        return str(self.n)
    __repr__ = __str__
    def __lt__(self, other):
        walk()
        return self.n < other.n
    def __eq__(self, other):
        walk()
        return self.n == other.n
    def __hash__(self):
        walk()
        return self.n

def items():
    for i in range(4):
        walk()
        yield Walking(i)

ctx = {"x": 1, "s": Seq(), "clearing": [Clearing(), Clearing(), "z"], "text": Text("a\nb\nc"),
       "w": [Walking(2), Walking(1), Walking(2)], "it": items}
filters = {"walk": walk, "gen": lambda f: f()}
print(_velmo.render(SOURCE, ctx, filters), end="")
"""


@pytest.mark.parametrize(
    "src, expected",
    [
        ("{{ [x|walk, 2, x|walk] }}", "[1, 2, 1]"),
        ("{{ [[x|walk], [x|walk, [x|walk]]] }}", "[[1], [1, [1]]]"),
        ("{{ s|slice }}", "[[0, 1, 2], [3, 4, 5], [6]]"),
        ("{{ [x|walk, 'a']|join }}", "1a"),
        # The first item's text empties the filter's own copy: the rest is gone.
        ("{{ clearing|join }}", "c"),
        ("{{ text|indent }}", "    a\n    b\n    c"),
        ("{{ w|sort }}|{{ w|unique|length }}|{{ w|reverse }}|{{ w|first }}{{ w|last }}",
         "[1, 2, 2]|2|[2, 1, 2]|22"),
        ("{{ it|gen|batch }}|{{ it|gen|join }}|{{ it|gen|sort }}", "[[0, 1, 2], [3]]|0123|[0, 1, 2, 3]"),
        ("{% for i in [x|walk, x|walk] %}{{ [i, i|walk]|join }}{% endfor %}", "1111"),
    ],
    ids=["list", "nested-lists", "slice", "join", "join-cleared", "indent", "collections",
         "iterators", "loop"],
)
def test_containers_are_never_seen_half_built(src, expected):
    proc = subprocess.run(
        [sys.executable, "-c", "SOURCE = %r\n" % src + HEAP_PRELUDE],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == expected
