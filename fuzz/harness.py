"""The fixture every fuzz target and the fuzz regression test share.

`run_one(data)` turns arbitrary bytes into a template source, compiles it and
renders it several ways (compiled and one-shot, with and without autoescape,
with a plain environment and a hostile one) against a context full of awkward
values. It returns normally for every clean outcome, a str or one of the
errors a caller may legitimately see, and raises `FuzzFinding` for anything
else: an unexpected exception type, a result that is not a str, an error left
pending, or a compiled render that disagrees with the one-shot render of the
same source. It also runs check() on the source and renders through an
environment that asks for every problem: each problem must name a place
inside its source, and reporting must not change what renders.
"""

import builtins
import gc
import random
import re
import signal
import sys
import threading
import types

import _velmo
from hostile_values import CollidingKey, Hostile, SelfRemoving, StableRepr, dropping

try:
    from markupsafe import Markup
except ImportError:  # the engine escapes natively without it
    Markup = None

# What compile() and render() may raise on hostile input: a source that gives
# no tree or is nested too deep, memory exhausted by what the template asks
# for (`"x" * 10**12`), and text without a UTF-8 form.
CLEAN_ERRORS = (RuntimeError, RecursionError, MemoryError, UnicodeError)

# CPU seconds one render may take before the harness stops it: `while` loops
# that never end and nested loops that multiply are legal templates, not bugs.
RENDER_CPU_SECONDS = 0.1


class FuzzFinding(AssertionError):
    """Something a render must never do."""


class RenderTimeout(Exception):
    """Raised from the timer signal: an ordinary Exception, as an
    application's own timeout would be. Whatever a signal handler raises at
    the engine's own signal check ends the render; raised inside a Python
    call the render makes (a filter, a __str__), the failure rule may swallow
    it, so the timer keeps firing."""


class RenderStop(BaseException):
    """What the timer raises once RenderTimeout has been swallowed for long
    enough: a BaseException, which the engine never swallows."""


# Every exception the timer raises.
TIMEOUTS = (RenderTimeout, RenderStop)

# Timer firings that raise RenderTimeout before they raise RenderStop.
ORDINARY_FIRINGS = 5


_firings = 0


def _on_timer(signum, frame):
    global _firings
    _firings += 1
    if _firings > ORDINARY_FIRINGS:
        raise RenderStop()
    raise RenderTimeout()


class BadIterator(StableRepr):
    """Iterates two items, then fails part-way."""

    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.n += 1
        if self.n > 2:
            raise ValueError("iterator broke")
        return "<i%d>" % self.n

    def __str__(self):
        return "BadIterator"


class Gen(StableRepr):
    """An iterable without a length whose text is stable."""

    def __iter__(self):
        return iter(["g<1>", "g&2"])

    def __str__(self):
        return "Gen"


def heap_walk(value=None):
    """Reads every slot of every list and tuple on the heap, as code that
    runs during a render may: a container the engine is still filling, or
    walks by a size it read before, must never be seen."""
    for obj in gc.get_objects():
        if type(obj) is list or type(obj) is tuple:
            for _ in obj:
                pass
    return value


class HeapWalker(StableRepr):
    """A sequence whose every protocol walks the heap first (heap_walk)."""

    ITEMS = ("h<1>", "h&2", "h3")

    def __str__(self):
        heap_walk()
        return "HeapWalker"

    def __len__(self):
        heap_walk()
        return len(self.ITEMS)

    def __getitem__(self, index):
        heap_walk()
        return self.ITEMS[index]

    def __iter__(self):
        heap_walk()
        return iter(self.ITEMS)


class HtmlObj(StableRepr):
    """Markup by protocol: its __html__ is trusted."""

    def __html__(self):
        return "<u>html</u>"

    def __str__(self):
        return "<u>str</u>"


class NonStrHtml(StableRepr):
    def __html__(self):
        return 5

    def __str__(self):
        return "NonStrHtml"


def make_context():
    """A fresh context per render: renders write into it."""
    ctx = _base_context()
    ctx["selfrm"] = SelfRemoving(ctx, "selfrm")
    # The keys collide with names that are absent when the render starts, so
    # every lookup of them (and the loop's store of "loop") meets the key.
    keys = [CollidingKey("a"), CollidingKey("loop"), CollidingKey("x")]
    inner = {"name": SelfRemoving(ctx, "dd"), "k": "<k>", keys[0]: 1}
    ctx["dd"] = inner
    ctx[keys[1]] = 2
    ctx[keys[2]] = 3
    # Armed only now: building the dictionaries compared the keys already.
    # Their comparisons drop entries (values the engine may be holding
    # borrowed).
    drops = ("d", "items", "dd", "selfrm", "s")
    keys[0].on_eq = dropping([ctx, inner], drops)
    keys[1].on_eq = keys[2].on_eq = dropping([ctx], drops)
    return ctx


def _base_context():
    return {
        "s": "<b>&\"'</b>",
        "text": "# Title\n**bold** *it* http://example.com/?a=1&b=\"2\" :smile: :+1: :nope:\n```\n<code>\n```",
        "url": 'https://example.com/x"onmouseover="alert(1)',
        "markup": Markup("<i>safe</i>") if Markup else HtmlObj(),
        "html": HtmlObj(),
        "nonstr_html": NonStrHtml(),
        "n": 42,
        "big": 10**40,
        "neg": -7,
        "f": 2.5,
        "zero": 0,
        "t": True,
        "none": None,
        "items": [1, "<x>", None, [2, "&"], {"k": "'v'"}],
        "d": {"a": "<a>", "b": [1, 2], "nested": {"h": Hostile()}, "items": "key"},
        "empty": [],
        "tup": (1, "<2>"),
        "nums": {3, 1, 2},
        "bytes": b"<b>",
        "bad": Hostile(),
        "badlist": [Hostile(), "ok"],
        "badit": BadIterator(),
        "gen": Gen(),
        "heap": HeapWalker(),
        "surrogate": "a\ud800b",
        "nul": "a\x00b",
        "uni": "héllo wörld ✓ 𝄞",
    }


def _raise_value(value):
    raise ValueError("user filter failed")


def _raise_interrupt_like(value):
    # An Exception subclass named like trouble: still swallowed.
    raise LookupError("lookup")


FILTERS = {
    "boom": _raise_value,
    "lookup": _raise_interrupt_like,
    "shout": lambda v: str(v).upper(),
    "nonstr": lambda v: 5,
    "rawhtml": lambda v: "<raw>",
    "upper": lambda v: "user filters never shadow builtins",
    "notcallable": "just a string",
    "heapwalk": heap_walk,
}

TESTS = {
    "boom": _raise_value,
    "short": lambda v: len(v) < 3,
    "nonbool": lambda v: Hostile(),
}

# Templates the environment renders by name, through the module again.
TEMPLATES = {
    "a": "A{{ s }}",
    "loop": "{% for i in items %}{{ i }}{% if loop.last %}{% break %}{% endif %}{% endfor %}",
    "self": "[{% include 'self' %}]",
    "bad": "{{ bad }}{{ surrogate }}{{ badlist }}",
    "brk": "before{% break %}after",
    "set": "{% set leaked = s %}{{ leaked }}",
    "md": "{% markdown %}# {{ s }}{% endmarkdown %}",
}


class Env:
    """A host environment that renders named templates through the module.
    A name it does not know (one that came from the fuzzed data) is the
    fuzzed template itself: data decides how a template includes itself."""

    def __init__(self, autoescape, source):
        self.autoescape = autoescape
        self.source = source

    def _render_template(self, name, context, filters, tests):
        if name == "nonstr":
            return 5
        if name == "raise":
            raise KeyError(name)
        return _velmo.render(TEMPLATES.get(name, self.source), context, filters, tests, self)


class HostileEnv:
    """An environment whose every part fails: the autoescape property raises
    (counts as on) and _render_template returns junk or raises."""

    @property
    def autoescape(self):
        raise ValueError("autoescape")

    def _render_template(self, name, context, filters, tests):
        if len(name) % 2:
            return Hostile()
        raise ValueError("render")


# ------------------------------------------------------------- the sandbox
#
# Every input is also rendered by a sandboxed environment whose context holds
# the host's secrets within reach of an unsandboxed template: a function whose
# globals hold SECRET_MARKER, a suspended generator whose frame shows it, a
# module that holds it, an exception whose traceback's frames hold it. The
# marker must never appear in the output, and no value the sandbox refuses
# may reach a filter, a test or an included template's name.

SECRET_MARKER = "SECRET-9f3c1e"

_SECRET_GLOBALS = {"__builtins__": __builtins__, "MARKER": SECRET_MARKER}
exec(
    "def secret_fn():\n    return MARKER\n"
    "def secret_gen():\n    hidden = MARKER\n    yield 1\n    yield 2\n"
    "def secret_raise():\n    hidden = MARKER\n    raise ValueError('raised')\n",
    _SECRET_GLOBALS,
)
_SECRET_MODULE = types.ModuleType("hostmod")
_SECRET_MODULE.MARKER = SECRET_MARKER


def _secret_exception():
    try:
        _SECRET_GLOBALS["secret_raise"]()
    except ValueError as exc:
        return exc


def is_forbidden(value):
    """What a sandboxed template must never be given."""
    if isinstance(value, (types.ModuleType, types.FrameType, types.CodeType, types.TracebackType)):
        return True
    return isinstance(value, dict) and (value is vars(builtins) or "__builtins__" in value)


def make_sandbox_context():
    gen = _SECRET_GLOBALS["secret_gen"]()
    next(gen)  # suspended inside, its frame's locals set
    ctx = make_context()
    ctx.update(fn=_SECRET_GLOBALS["secret_fn"], sgen=gen, mod=_SECRET_MODULE, exc=_secret_exception())
    ctx["tb"] = ctx["exc"].__traceback__
    return ctx


# What the probes saw: a finding raised inside a render would be swallowed
# by the failure rule, so they note it here and run_sandboxed raises it.
_sandbox_findings = []


def _probing(func):
    def probe(value):
        if is_forbidden(value):
            _sandbox_findings.append("the sandbox handed a template %s" % type(value).__name__)
        return func(value)

    return probe


SANDBOX_FILTERS = {name: _probing(f) if callable(f) else f for name, f in FILTERS.items()}
SANDBOX_FILTERS["probe"] = _probing(lambda v: v)
SANDBOX_TESTS = {name: _probing(f) for name, f in TESTS.items()}
SANDBOX_TESTS["probe"] = _probing(lambda v: True)


class SandboxEnv(Env):
    sandboxed = True
    max_output = 100_000
    max_iterations = 100_000
    max_seconds = 1.0

    def __init__(self, autoescape, source):
        super().__init__(autoescape, source)
        self.problems = []

    def _report_problem(self, line, column, code, message, exc):
        self.problems.append(code)

    def _render_template(self, name, context, filters, tests):
        if is_forbidden(name):
            _sandbox_findings.append("the sandbox handed an include %s" % type(name).__name__)
        return super()._render_template(name, context, filters, tests)


# Every output tag of the source also passes its value through the probe.
_OUTPUT_END = re.compile(r"\s*(-?\}\})")


def run_sandboxed(source):
    env = SandboxEnv(False, source)
    for text in (source, _OUTPUT_END.sub(r"|probe \1", source)):
        outcome = _render(
            lambda: _velmo.render(text, make_sandbox_context(), SANDBOX_FILTERS, SANDBOX_TESTS, env),
            extra_errors=(_velmo.RenderLimitError,),
        )
        if _sandbox_findings:
            found = _sandbox_findings[0]
            _sandbox_findings.clear()
            raise FuzzFinding(found)
        if outcome[0] == "ok" and SECRET_MARKER in outcome[1]:
            raise FuzzFinding("a sandboxed render printed the host's secret")


_CODE = re.compile(r"[a-z]+(-[a-z]+)*\Z")


def check_position(source, line, column, code, message):
    """A problem must name a place inside `source` and say something."""
    lines = source.split("\n")
    if not (type(line) is int and type(column) is int and 1 <= line <= len(lines)):
        raise FuzzFinding("problem %s at line %r of a %d-line source" % (code, line, len(lines)))
    if not 1 <= column <= len(lines[line - 1]) + 1:
        raise FuzzFinding("problem %s at %d:%d, past the end of the line" % (code, line, column))
    if not (isinstance(code, str) and _CODE.match(code)) or not (isinstance(message, str) and message):
        raise FuzzFinding("problem with code %r and message %r" % (code, message))


class ReportingEnv(Env):
    """An environment that asks for every problem of its renders (missing
    values too) and checks that each names a place in the rendered source."""

    report_undefined = True

    def __init__(self, source):
        super().__init__(False, source)
        self.count = 0

    def _report_problem(self, line, column, code, message, exc):
        check_position(self.source, line, column, code, message)
        if exc is not None and not isinstance(exc, Exception):
            raise FuzzFinding("problem %s reported %r, which the failure rule never swallows" % (code, exc))
        self.count += 1

    def _render_template(self, name, context, filters, tests):
        if name in ("nonstr", "raise"):
            return super()._render_template(name, context, filters, tests)
        # The nested render reports with the positions of its own source.
        nested = TEMPLATES.get(name, self.source)
        return _velmo.render(nested, context, filters, tests, ReportingEnv(nested))


def check_problems(source):
    """check() on the source: no crash, and every position inside it."""
    try:
        problems = _velmo.check(source, FILTERS, TESTS)
    except CLEAN_ERRORS:
        return
    except Exception as exc:
        raise FuzzFinding("check raised %s: %s" % (type(exc).__name__, exc)) from exc
    if type(problems) is not list:
        raise FuzzFinding("check returned %r" % type(problems))
    previous = (0, 0)
    for problem in problems:
        if type(problem) is not tuple or len(problem) != 4:
            raise FuzzFinding("check gave %r" % (problem,))
        check_position(source, *problem)
        if problem[:2] < previous:
            raise FuzzFinding("check's problems are not in source order")
        previous = problem[:2]


def source_from_bytes(data):
    """The lenient decode: invalid UTF-8 becomes U+FFFD, NULs are dropped
    (the engine refuses a NUL in a source with ValueError)."""
    return data.decode("utf-8", "replace").replace("\x00", "")


# Default reprs (a bound method, an object without __repr__) carry
# addresses, which differ between two renders; filters may have changed their
# case or reversed them.
_ADDRESS = re.compile(r" at 0x[0-9a-f]+|[0-9a-f]+x0 ta ", re.I)


def _normalise(text):
    return _ADDRESS.sub(" at 0x?", text)


def _render(call, extra_errors=()):
    """One render under the CPU timer: ("ok", text), ("error", type name) or
    ("timeout", None)."""
    global _firings
    random.seed(1234)  # the random filter: both renders pick the same
    if _timer_installed:
        _firings = 0
        signal.setitimer(signal.ITIMER_VIRTUAL, RENDER_CPU_SECONDS, RENDER_CPU_SECONDS / 5)
    result = error = None
    try:
        result = call()
    except TIMEOUTS:
        return ("timeout", None)
    except CLEAN_ERRORS + tuple(extra_errors) as exc:
        error = type(exc).__name__
    except FuzzFinding:
        raise
    except Exception as exc:
        raise FuzzFinding("unexpected %s: %s" % (type(exc).__name__, exc)) from exc
    finally:
        if _timer_installed:
            signal.setitimer(signal.ITIMER_VIRTUAL, 0)
    if _firings:
        # The timer fired and the failure rule swallowed what it raised (in a
        # Python call the render made): the outcome is not the template's.
        return ("timeout", None)
    if error:
        return ("error", error)
    if type(result) is not str:
        raise FuzzFinding("render returned %r, not a str" % type(result))
    return ("ok", _normalise(result))


_timer_installed = False


def install_timer():
    """The CPU timer needs a signal handler, which only the main thread can
    install; elsewhere renders run without a time limit."""
    global _timer_installed
    if not _timer_installed and threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGVTALRM, _on_timer)
        _timer_installed = True


def run_one(data):
    """Compile and render `data` (bytes or str) every way; see the module
    doc string for what counts as a finding."""
    install_timer()
    source = data if isinstance(data, str) else source_from_bytes(data)
    if not source:
        for call in (lambda: _velmo.compile(source), lambda: _velmo.render(source, {})):
            try:
                call()
            except RuntimeError:
                continue
            raise FuzzFinding("an empty source must be refused")
        return
    check_problems(source)
    try:
        template = _velmo.compile(source)
    except CLEAN_ERRORS:
        template = None
    except Exception as exc:
        raise FuzzFinding("compile raised %s: %s" % (type(exc).__name__, exc)) from exc

    plain = None
    for env in (None, Env(False, source), Env(True, source), HostileEnv(), ReportingEnv(source)):
        args = (FILTERS, TESTS, env)
        compiled = None
        if template is not None:
            compiled = _render(lambda: template.render(make_context(), *args))
            if compiled[0] == "timeout":
                # A template that runs this long does so in every setting;
                # its interruption has been exercised, the rest would only
                # spend the fuzzer's time.
                return
        one_shot = _render(lambda: _velmo.render(source, make_context(), *args))
        if compiled is None:
            if one_shot[0] == "ok":
                raise FuzzFinding("compile failed but the one-shot render gave text")
            continue
        if "timeout" in (compiled[0], one_shot[0]):
            continue
        if compiled != one_shot:
            raise FuzzFinding(
                "compiled render %r differs from one-shot render %r" % (compiled, one_shot)
            )
        # Reporting problems never changes what renders.
        if type(env) is Env and not env.autoescape:
            plain = compiled
        elif isinstance(env, ReportingEnv) and plain is not None and compiled != plain:
            raise FuzzFinding("a render that reports problems gave %r, not %r" % (compiled, plain))
    run_sandboxed(source)
    # The engine keeps no error pending after a call that returned.
    if sys.exc_info()[0] is not None:
        raise FuzzFinding("an exception is still being handled")
