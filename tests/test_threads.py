"""Eight threads rendering shared compiled templates at once.

Loops break and continue (the flags are per thread), templates include each
other through one environment object (nested renders on every thread), and
user filters release the interpreter lock in the middle of a render, so the
threads interleave inside renders. Every output must equal the output of the
same render done alone."""

import os
import sys
import threading
import time

import pytest

import _velmo
from velmo import DictLoader, Environment

THREADS = 8
SECONDS = 2.0


def yielding(value):
    """A user filter that lets another thread run mid-render."""
    time.sleep(0)
    return value


def shout(value):
    time.sleep(0)
    return str(value).upper()


TEMPLATES = {
    "page.html": (
        "<h1>{{ title|yielding }}</h1>"
        "{% for u in users %}"
        "{% if u.skip %}{% continue %}{% endif %}"
        "{% if u.stop %}{% break %}{% endif %}"
        "<li>{{ loop.index }}:{{ u.name|yielding }}</li>{% include 'row.html' %}"
        "{% else %}none{% endfor %}"
        "[{{ loop }}]{{ u.name }}"
    ),
    "row.html": (
        "({{ u.name|shout }}"
        "{% for i in nums %}{% if i > limit %}{% break %}{% endif %}"
        "{% if i is odd %}{% continue %}{% endif %}{{ i|yielding }}{% endfor %})"
    ),
    "count.txt": (
        "{% set n = start %}"
        "{% while n %}{% set n = n - 1 %}{% if n == stop %}{% break %}{% endif %}"
        "{{ n|yielding }},{% endwhile %}|{% include 'tail.txt' %}"
    ),
    "tail.txt": "{% for i in nums %}{% if i == 2 %}{% continue %}{% endif %}{{ i }}{% endfor %}",
    "doc.html": (
        "{% markdown %}# {{ title }}\n**{{ title|yielding }}**{% endmarkdown %}"
        "{% linkify %}see http://example.com/{{ title|yielding }}{% endlinkify %}"
        "{% emoji %}:smile: {{ title }}{% endemoji %}"
        "{% filter upper %}{% for u in users %}{{ u.name|yielding }}{% endfor %}{% endfilter %}"
    ),
    "outside.txt": "a{{ title|yielding }}{% break %}b",
}


def users(k):
    rows = [{"name": "<user%d-%d>" % (k, i)} for i in range(6)]
    rows[k % 5]["skip"] = True
    if k % 3 == 0:
        rows[4]["stop"] = True
    return rows


def contexts():
    """Context variants; each thread renders all of them, in its own order."""
    for k in range(6):
        yield {
            "title": "T&%d" % k,
            "users": users(k),
            "nums": list(range(k + 4)),
            "limit": k + 1,
            "start": 5 + k,
            "stop": k % 4,
        }


@pytest.fixture(scope="module")
def env():
    return Environment(
        loader=DictLoader(TEMPLATES),
        autoescape=lambda name: name is not None and name.endswith(".html"),
        filters={"yielding": yielding, "shout": shout},
    )


def run_threads(work):
    """Runs work(thread_index) on THREADS threads for SECONDS, re-raising the
    first failure; returns the number of renders each thread did."""
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as possible
    errors = []
    counts = [0] * THREADS
    start = threading.Barrier(THREADS)
    deadline = [0.0]

    def runner(i):
        try:
            start.wait()
            if i == 0:
                deadline[0] = time.monotonic() + SECONDS
            while not deadline[0]:
                time.sleep(0)
            while time.monotonic() < deadline[0] and not errors:
                counts[i] += work(i)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=runner, args=(i,)) for i in range(THREADS)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    if errors:
        raise errors[0]
    return counts


def test_environment_renders_from_eight_threads(env):
    jobs = [(name, i, ctx) for name in TEMPLATES for i, ctx in enumerate(contexts())]
    expected = {(name, i): env.get_template(name).render(ctx) for name, i, ctx in jobs}
    # The expectations themselves exercise every construct.
    assert "<h1>T&amp;0</h1>" in expected[("page.html", 0)]
    assert "&lt;USER" in expected[("page.html", 1)]
    assert expected[("outside.txt", 2)] == "aT&2"
    assert "<strong>" in expected[("doc.html", 3)]

    def work(i):
        done = 0
        for name, k, ctx in jobs[i::2] + jobs[1 - i % 2 :: 2]:
            got = env.get_template(name).render(ctx)
            assert got == expected[(name, k)], (name, k, got)
            done += 1
        return done

    counts = run_threads(work)
    assert min(counts) > 0


def test_shared_module_templates_from_eight_threads():
    """The engine's own entry points: one compiled template shared by all
    threads, one-shot renders beside it, and one environment object that
    renders includes through compiled templates."""
    compiled = {name: _velmo.compile(src) for name, src in TEMPLATES.items()}

    class Env:
        def __init__(self, autoescape):
            self.autoescape = autoescape

        def _render_template(self, name, context, filters, tests):
            return compiled[name].render(context, filters, tests, self)

    envs = [Env(False), Env(True)]
    filters = {"yielding": yielding, "shout": shout}
    ctxs = list(contexts())
    cases = [(name, k, e) for name in TEMPLATES for k in range(len(ctxs)) for e in range(2)]

    def render(name, k, e, one_shot):
        ctx = dict(ctxs[k])
        if one_shot:
            return _velmo.render(TEMPLATES[name], ctx, filters, None, envs[e])
        return compiled[name].render(ctx, filters, None, envs[e])

    expected = {case: render(*case, False) for case in cases}
    for case in cases:
        assert render(*case, True) == expected[case]

    def work(i):
        done = 0
        for n, case in enumerate(cases[i:] + cases[:i]):
            assert render(*case, (n + i) % 3 == 0) == expected[case], case
            done += 1
        return done

    counts = run_threads(work)
    assert min(counts) > 0


def test_break_outside_a_loop_on_one_thread_leaves_others_whole():
    """A break outside any loop ends that render; a thread that renders at
    the same time never sees the flag."""
    stopper = _velmo.compile("x{{ v|yielding }}{% break %}never")
    looper = _velmo.compile(
        "{% for i in r %}{{ i|yielding }}{% if i == 3 %}{% continue %}{% endif %}-{% endfor %}end"
    )
    filters = {"yielding": yielding}
    full = looper.render({"r": range(6)}, filters)
    assert full == "0-1-2-34-5-end"

    def work(i):
        if i % 2:
            assert stopper.render({"v": i}, filters) == "x%d" % i
        else:
            assert looper.render({"r": range(6)}, filters) == full
        return 1

    counts = run_threads(work)
    assert min(counts) > 0


@pytest.mark.skipif(os.environ.get("VELMO_SANITIZED") == "1", reason="slow under ASan")
def test_compile_and_free_while_other_threads_render():
    """Templates compiled, rendered and dropped on every thread at once."""
    sources = [TEMPLATES["row.html"], TEMPLATES["count.txt"], "{{ a|yielding }}" * 50]
    ctx = next(iter(contexts()))
    ctx["a"] = "<a>"
    filters = {"yielding": yielding, "shout": shout}
    expected = [_velmo.render(s, dict(ctx, u={"name": "n"}), filters) for s in sources]

    def work(i):
        for src, want in zip(sources, expected):
            tmpl = _velmo.compile(src)
            assert tmpl.render(dict(ctx, u={"name": "n"}), filters) == want
            del tmpl
        return 1

    counts = run_threads(work)
    assert min(counts) > 0


def test_eight_threads_sharing_one_context():
    """Renders that share one context see each other's writes (loop
    variables, "loop", assignments, with-bindings) at any switch point.
    What they print then depends on the interleaving, but every value they
    can meet is a small int or a short text of letters, so every output is
    made of those; and no render may crash on an entry another thread
    replaced under it."""
    import re

    ctx = {"items": list(range(10)), "word": "ab", "n": 3}
    sources = [
        "{% for i in items %}{% set x = i %}{{ x|yielding }}{{ loop.index }}{% endfor %}",
        "{% for x in items %}{% if loop.last %}{% break %}{% endif %}{{ loop.index0 }}{{ x|yielding }}{% endfor %}",
        "{% with x = word %}{{ x|yielding }}{{ x }}{% endwith %}{{ word }}",
        "{% set n = 3 %}{% while n %}{% set n = n - 1 %}{{ n|yielding }}{% endwhile %}",
        "{% for i in items %}{{ loop.index|yielding }}{% endfor %}{{ loop.index }}{{ i }}",
        "{% set items = items %}{% set word = word|upper|lower %}{{ items|length }}{{ word }}",
    ]
    templates = [_velmo.compile(s) for s in sources]
    filters = {"yielding": yielding}
    allowed = re.compile(r"[0-9ab]*")

    def work(i):
        t = templates[i % len(templates)]
        out = t.render(ctx, filters) if i % 2 else _velmo.render(sources[i % len(sources)], ctx, filters)
        assert allowed.fullmatch(out), out
        return 1

    counts = run_threads(work)
    assert min(counts) > 0
