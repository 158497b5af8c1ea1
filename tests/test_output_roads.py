"""The result str built in its own width against the UTF-8 road.

The module builds a render's result str directly from the pieces of the
output; built with VELMO_STR_OUTPUT off, it writes UTF-8 bytes and decodes
them at the end. Both must give the same str for every template: the same
characters in the same width (strs of different widths never compare equal),
the same errors. Random templates (seeded) mix text and values of every width
(ASCII, Latin-1, two-byte, astral, NUL characters, lone surrogates), escaping
on and off, filter blocks, the text transforms and nested includes, and are
rendered through both modules.

`make test` builds the UTF-8 road module and names its folder in
VELMO_BYTE_ROAD; without it the comparison is skipped.
"""

import glob
import importlib.util
import os
import random
import sys

import markupsafe
import pytest

import _velmo

ROAD = os.environ.get("VELMO_BYTE_ROAD")


def _load_byte_road():
    if not ROAD:
        pytest.skip("VELMO_BYTE_ROAD names no build of the UTF-8 road (make test builds one)")
    found = glob.glob(os.path.join(ROAD, "_velmo*.so"))
    assert found, f"no _velmo module in {ROAD}"
    spec = importlib.util.spec_from_file_location("_velmo", found[0])
    # Loading a module of this name makes it sys.modules["_velmo"]: the
    # module's own road stays the one every other test imports.
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.modules["_velmo"] = _velmo
    assert module is not _velmo
    return module


@pytest.fixture(scope="module")
def byte_road():
    return _load_byte_road()


# Characters by the width they need: ASCII (with markup characters, white
# space and, for values only, NUL), Latin-1, two bytes, astral.
ASCII = ["abc xyz 019 .,;:!?-_/=+*#()[]%", "<>&\"' <b>x</b> &amp;", "\n\t "]
WIDER = [
    "caf\u00e9 \u00f1 \u00fc \u00ff \u00a0 \u00c0\u00df",
    "\u2014 \u20ac \u65e5\u672c \u2713 \u0100 \u07ff \u0800 \uffff",
    "\U0001F642 \U0001F389 \U0001D11E \U00010000 \U0010FFFF",
]
SHORTCODES = [":smile:", ":+1:", ":uk:", ":one:", ":nope:", "a:b", "::"]
LINKS = ["http://a.example/?q=1&x=\"y\"", "https://b/c", "http://", "see https://x/y)"]


class Text:
    """An object whose str() is some text (maybe with a lone surrogate)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Html:
    def __init__(self, text):
        self.text = text

    def __html__(self):
        return self.text


class Sub(str):
    pass


class Case:
    """A random template with its context, sub-templates and settings."""

    def __init__(self, seed):
        self.rng = rng = random.Random(seed)
        # The widest characters this case writes: a quarter of the cases each
        # stay within ASCII, Latin-1, two bytes, or go astral.
        self.alphabets = ASCII + WIDER[: seed % 4]
        self.depth = 0
        self.names = [f"v{i}" for i in range(6)]
        self.subs = {f"t{i}": self.template(rng.randint(1, 4), includes=False) for i in range(3)}
        self.source = self.template(rng.randint(1, 8), includes=True)
        self.autoescape = rng.random() < 0.5
        # Some renders are sandboxed, and some have an output budget (which
        # the module keeps on the byte road).
        self.sandboxed = rng.random() < 0.2
        self.max_output = rng.choice([None] * 8 + [10**9, 40])
        self.values = self.context()
        # The compiled template renders a second time, with values of another
        # width: a render starts from the width and size of the last one.
        self.alphabets = ASCII + WIDER[: (seed + 2) % 4]
        self.again = self.context()

    def context(self):
        rng = self.rng
        values = {name: self.value() for name in self.names}
        values["items"] = [self.value() for _ in range(rng.randint(0, 4))]
        values["flag"] = rng.random() < 0.5
        return values

    # -- text and values

    def text(self, limit=12, nul=False):
        # Template text holds no NUL (a source cannot); values may.
        rng = self.rng
        alphabets = rng.sample(self.alphabets, rng.randint(1, 3)) + (["\0"] if nul else [])
        return "".join(rng.choice(rng.choice(alphabets)) for _ in range(rng.randint(0, limit)))

    def long_text(self, nul=False):
        # Long enough for the sixteen-character blocks and the piecewise paths.
        rng = self.rng
        return self.text(8, nul) * rng.choice([1, 3, 40, 700])

    def string(self):
        rng = self.rng
        s = self.long_text(nul=True) if rng.random() < 0.15 else self.text(nul=True)
        if rng.random() < 0.05:
            s += rng.choice(["\ud800", "\udfff", "\udc80x"])  # a lone surrogate
        return s

    def value(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.55:
            return self.string()
        if kind < 0.6:
            return Sub(self.string())
        if kind < 0.65:
            return markupsafe.Markup(self.text())
        if kind < 0.7:
            return Text(self.string())
        if kind < 0.74:
            return Html(self.string())
        return rng.choice([0, -7, 2**70, 3.5, True, False, None, [self.text(), 1], {"k": self.text()}])

    # -- template pieces

    def output(self):
        rng = self.rng
        name = rng.choice(self.names + ["items", "missing"])
        literal = self.text().replace("\\", "").replace('"', "")
        return rng.choice([
            f"{{{{ {name} }}}}",
            f"{{{{ {name}|upper }}}}",
            f"{{{{ {name}|escape }}}}",
            f"{{{{ {name}|f }}}}",
            f"{{{{ {name}|wide }}}}",
            f"{{{{ {name} ~ \"{literal}\" }}}}",
            f"{{{{ \"{literal}\" }}}}",
            "{{ loop.index }}",
        ])

    def body(self, pieces, includes):
        return "".join(self.piece(includes) for _ in range(pieces))

    def piece(self, includes):
        rng = self.rng
        roll = rng.random()
        if self.depth >= 3 or roll < 0.35:
            return self.long_text() if rng.random() < 0.2 else self.text()
        if roll < 0.6:
            return self.output()
        self.depth += 1
        try:
            inner = self.body(rng.randint(1, 4), includes)
            choice = rng.randrange(11 if includes else 10)
            if choice == 0:
                return f"{{% if flag %}}{inner}{{% else %}}{self.body(2, includes)}{{% endif %}}"
            if choice == 1:
                stop = rng.choice(["", "", "{% if loop.last %}{% break %}{% endif %}", "{% continue %}"])
                return f"{{% for x in items %}}{{{{ x }}}}{inner}{stop}{{% endfor %}}"
            if choice == 2:
                return f"{{% filter {rng.choice(['upper', 'lower', 'title', 'f', 'wide', 'nosuch', 'escape'])} %}}{inner}{{% endfilter %}}"
            if choice == 3:
                return f"{{% markdown %}}# {inner}\n**{self.text()}** {inner}{{% endmarkdown %}}"
            if choice == 4:
                return f"{{% linkify %}}{rng.choice(LINKS)}{self.text()} {inner} {rng.choice(LINKS)}{{% endlinkify %}}"
            if choice == 5:
                return f"{{% emoji %}}{rng.choice(SHORTCODES)}{inner}{rng.choice(SHORTCODES)}{{% endemoji %}}"
            if choice == 6:
                return f"{{% autoescape {rng.choice(['true', 'false'])} %}}{inner}{{% endautoescape %}}"
            if choice == 7:
                return f"{{% raw %}}{{{{ not a tag }}}}{self.text()}{{% endraw %}}{inner}"
            if choice == 8:
                return f"{{% set v0 = \"{self.text().replace(chr(34), '').replace(chr(92), '')}\" %}}{inner}"
            if choice == 9:
                return f"{{% with w = v1 %}}{{{{ w }}}}{inner}{{% endwith %}}"
            return f"{{% include 't{rng.randrange(3)}' %}}{inner}"
        finally:
            self.depth -= 1

    def template(self, pieces, includes):
        return self.body(pieces, includes) or "x"

    # -- rendering

    def render(self, module):
        case = self

        problems = []

        class Env:
            autoescape = case.autoescape
            sandboxed = case.sandboxed
            if case.max_output is not None:
                max_output = case.max_output

            def _render_template(self, name, context, filters, tests):
                return module.render(case.subs[name], context, filters, tests, self)

            def _report_problem(self, line, column, code, message, exc):
                # What the failure rule swallowed (a lone surrogate's
                # encoding error, say) is reported the same on both roads.
                problems.append((line, column, code, message, type(exc).__name__ if exc else None))

        widest = self.alphabets[-1]
        filters = {
            "f": lambda v: f"[{v}]",
            "wide": lambda v: f"{widest[-1]}{v}{widest[0]}",
        }
        template = module.compile(self.source)
        outcomes = []
        for values in (self.values, self.again):
            context = dict(values, items=list(values["items"]))
            try:
                outcomes.append(("ok", template.render(context, filters, None, Env())))
            except Exception as exc:  # the same failure on both roads is a match
                outcomes.append(("error", type(exc).__name__, str(exc)))
        outcomes.append(("problems", problems))
        return outcomes


def _show(outcomes):
    shown = []
    for result in outcomes:
        if result[0] == "problems":
            shown.append(f"{len(result[1])} problems: {result[1][:5]!r}")
            continue
        if result[0] != "ok":
            shown.append(repr(result))
            continue
        s = result[1]
        shown.append(f"{len(s)} chars, widest U+{max(map(ord, s), default=0):04X}: {s[:300]!r}")
    return "\n  ".join(shown)


@pytest.mark.parametrize("block", range(8))
def test_random_templates_render_the_same_on_both_roads(byte_road, block):
    for seed in range(block * 150, (block + 1) * 150):
        case = Case(seed)
        fast, general = case.render(_velmo), case.render(byte_road)
        # == on strs compares their widths too: a str wider than its text
        # never equals the same text in its own width.
        assert fast == general, (
            f"seed {seed}\nsource {case.source!r}\nstr road:\n  {_show(fast)}\nbyte road:\n  {_show(general)}"
        )


@pytest.mark.parametrize(
    "source",
    [
        "{{ a }}{{ b }}{{ c }}",
        "{% for x in items %}{{ x }}|{% endfor %}",
        "{% filter upper %}{{ a }}{{ c }}{% endfilter %}{{ b }}",
        "{% markdown %}# {{ c }}{% endmarkdown %}{{ a }}",
    ],
)
def test_widths_narrower_than_the_last_render(byte_road, source):
    # A template's render starts at the width and size of its last one: a
    # wide render followed by narrow ones must still give narrow strs.
    wide = {"a": "\U0001F642" * 50, "b": "\u2014", "c": "\u00e9", "items": ["\U0001F642", "x"]}
    steps = [wide, {"a": "x", "b": "y", "c": "z", "items": ["a"]}, {"a": "\u00e9", "b": "", "c": "", "items": []},
             wide, {"a": "\u2014", "b": "", "c": "\u00e9" * 3000, "items": ["\u2014"]}, {}]
    fast, general = _velmo.compile(source), byte_road.compile(source)
    for context in steps:
        assert fast.render(dict(context)) == general.render(dict(context))


class _Escaping:
    autoescape = True


@pytest.mark.parametrize("value", ["<&>", "a<b>c&d\"e'f" * 9, "\u00e9<" * 40, "\u2014&" * 3, "\U0001F642\"" * 17])
@pytest.mark.parametrize("source", ["{{ v }}", "x{{ v }}", "{% for i in r %}{{ v }}{% endfor %}"])
def test_repeated_renders_of_one_size_end_in_an_escape(byte_road, source, value):
    # Renders that keep one size start with exactly the room their output
    # takes: the escape at the end must still fit, and be the same.
    fast, general = _velmo.compile(source), byte_road.compile(source)
    for _ in range(4):
        context = {"v": value, "r": range(3)}
        assert fast.render(dict(context), None, None, _Escaping()) == general.render(context, None, None, _Escaping())
