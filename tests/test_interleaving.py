"""Renders that interleave on one thread: greenlets (as gevent and eventlet
use them) switch in the middle of a render whenever a filter, a test or the
environment does cooperative I/O. Each render keeps its own state: its
break and continue flags, its nesting depth, its interrupt."""

import os

import greenlet
import pytest

import _velmo

# greenlet saves a suspended greenlet's C stack with a plain memcpy, which
# reads the redzones AddressSanitizer puts between the instrumented frames
# of the engine: a report about greenlet's stack copy, not about the engine.
pytestmark = pytest.mark.skipif(
    os.environ.get("VELMO_SANITIZED") == "1",
    reason="greenlet's stack switching reads the sanitizer's stack redzones",
)


def pause(value):
    """A user filter that suspends the render: back to the parent greenlet."""
    greenlet.getcurrent().parent.switch()
    return value


def test_seventy_suspended_renders_on_one_thread_all_finish():
    results = {}

    def render(n):
        results[n] = _velmo.render("<{{ n|pause }}{% for i in l %}{{ i|pause }}{% endfor %}>",
                                   {"n": n, "l": [1, 2]}, {"pause": pause})

    renders = [greenlet.greenlet(render) for _ in range(70)]
    for n, g in enumerate(renders):
        g.switch(n)  # each stops at its first pause, all of them at once
    while any(not g.dead for g in renders):
        for g in renders:
            if not g.dead:
                g.switch()
    assert results == {n: "<%d12>" % n for n in range(70)}


def test_break_in_one_render_neither_cuts_the_other_nor_is_lost():
    """A's filter switches to B; B's break runs inside a filter block whose
    filter switches back to A before B's loop has taken the break."""
    results = {}

    def ya(value):
        if not b.dead:
            b.switch()
        return value

    def yb(value):
        if not a.dead:
            a.switch()
        return value

    def run_a():
        results["a"] = _velmo.render("{% for i in items %}[{{ i|ya }}]{% endfor %}",
                                     {"items": [1, 2, 3]}, {"ya": ya})

    def run_b():
        results["b"] = _velmo.render(
            "{% for j in items %}{{ j }}{% filter yb %}{% break %}{% endfilter %}{% endfor %}",
            {"items": [1, 2, 3]}, {"yb": yb})

    a = greenlet.greenlet(run_a)
    b = greenlet.greenlet(run_b)
    a.switch()
    while not (a.dead and b.dead):
        (a if not a.dead else b).switch()
    assert results == {"a": "[1][2][3]", "b": "1"}


class SelfIncludingEnv:
    """Includes itself until the nesting limit, pausing at every level."""

    autoescape = False

    def _render_template(self, name, context, filters, tests):
        return _velmo.render("({{ none|pause }}{% include 'me' %})", context, filters, tests, self)


@pytest.mark.parametrize("renders", [1, 3])
def test_nesting_limit_counts_each_render_apart(renders):
    """Renders interleaved level by level each nest to the same depth, as a
    render alone does: the limit counts the renders nested in one render."""
    results = []

    def run():
        results.append(_velmo.render("{% include 'me' %}", {}, {"pause": pause}, None,
                                     SelfIncludingEnv()))

    gs = [greenlet.greenlet(run) for _ in range(renders)]
    while any(not g.dead for g in gs):
        for g in gs:
            if not g.dead:
                g.switch()
    depth = results[0].count("(")
    assert 10 < depth <= 64
    assert results == ["(" * depth + ")" * depth] * renders


def test_nested_render_in_a_greenlet_shares_the_flags_of_its_render():
    """A break left set by an included template ends the including loop,
    also when the include pauses and other renders run meanwhile."""

    class BreakingEnv:
        autoescape = False

        def _render_template(self, name, context, filters, tests):
            return _velmo.render("in{{ 0|pause }}{% break %}lost", context, filters, tests, self)

    results = []

    def run(src):
        results.append(_velmo.render(src, {"l": [1, 2, 3]}, {"pause": pause}, None, BreakingEnv()))

    including = greenlet.greenlet(run)
    looping = greenlet.greenlet(run)
    including.switch("{% for i in l %}{{ i }}{% include 'x' %}{% endfor %}after")
    looping.switch("{% for i in l %}{{ i|pause }}{% endfor %}")
    while not (including.dead and looping.dead):
        for g in (including, looping):
            if not g.dead:
                g.switch()
    assert sorted(results) == ["123", "1in0after"]


class Stop(BaseException):
    """An interrupt of one render (not an Exception: never swallowed)."""


def test_interrupt_stays_with_the_render_that_met_it():
    """A value's length raises an interrupt inside a builtin filter, and its
    __getitem__ would let another render run: the interrupt ends its own
    render only."""
    results = {}

    class Sized:
        def __len__(self):
            raise Stop()

        def __getitem__(self, index):
            if not other.dead:
                other.switch()
            return [1, 2, 3][index]

    def run_first():
        try:
            results["first"] = _velmo.render("{{ v|slice }}{{ v|last }}{{ v|length }}a",
                                             {"v": Sized()})
        except Stop:
            results["first"] = Stop

    def run_other():
        results["other"] = _velmo.render("{% for i in l %}{{ i|pause }}{% endfor %}",
                                         {"l": [1, 2, 3]}, {"pause": pause})

    first = greenlet.greenlet(run_first)
    other = greenlet.greenlet(run_other)
    other.switch()
    first.switch()
    while not (first.dead and other.dead):
        for g in (other, first):
            if not g.dead:
                g.switch()
    assert results == {"first": Stop, "other": "123"}


MARK = "mark-4410"  # a global of this module, read through a function's globals


class LimitedEnv:
    """Renders its one template for every include; its settings are the
    render's sandbox and budgets."""

    autoescape = False

    def __init__(self, part, **settings):
        self.part = part
        self.__dict__.update(settings)

    def _render_template(self, name, context, filters, tests):
        return _velmo.render(self.part, context, filters, tests, self)


@pytest.mark.parametrize("count, a_fits", [(4, True), (6, False)])
def test_interleaved_renders_never_share_a_sandbox_or_a_budget(count, a_fits):
    """A sandboxed render with an iteration budget and an unlimited render
    interleave, each inside its includes: A counts only its own iterations
    (with those of its includes), and B is neither sandboxed nor limited by A."""
    part = "{{ f.__globals__.MARK }}{% for i in items %}{{ i|pause }}{% endfor %}"
    source = "{% include 'part' %}|{% include 'part' %}"
    results = {}

    def run(name, env):
        try:
            results[name] = _velmo.render(source, {"f": pause, "items": list(range(count))},
                                          {"pause": pause}, None, env)
        except _velmo.RenderLimitError as exc:
            results[name] = exc.limit

    a = greenlet.greenlet(run)
    b = greenlet.greenlet(run)
    a.switch("a", LimitedEnv(part, sandboxed=True, max_iterations=10))
    b.switch("b", LimitedEnv(part))
    while not (a.dead and b.dead):
        for g in (a, b):
            if not g.dead:
                g.switch()
    digits = "".join(map(str, range(count)))
    assert results["b"] == "%s%s|%s%s" % (MARK, digits, MARK, digits)
    assert results["a"] == ("%s|%s" % (digits, digits) if a_fits else "max_iterations")
