"""Runs every example of the language reference and compares its output exactly.

The reference (docs/language.md) writes an example as a fenced block marked
`velmo` followed by a block marked `output`. A line "Context: `{json}`" as
the nearest line above an example gives its variables; a block marked
`velmo-file` under a line "File `name`:" is a template the examples can
include (files ending in .html are autoescaped, inline examples are not).
Blocks marked `pycon` are run as one doctest session, in order. A block
marked `velmo-check` under a line "File `name`:" is a template that
`velmo check name` is run on; the `output` block after it is what it prints.

The README's `python` blocks are run as they stand, each on its own: a
`print(...)` line ends with a comment giving the one line it prints.
"""

import builtins
import doctest
import io
import json
import re
import sys
import tokenize
from pathlib import Path

import pytest

import _velmo
from velmo import DictLoader, Environment, select_autoescape
from velmo.cli import main as velmo_main

DOC = Path(__file__).resolve().parent.parent / "docs" / "language.md"
README = DOC.parent.parent / "README.md"

FENCE = re.compile(r"^(`{3,})([^`\s]*)\s*$")
CONTEXT = re.compile(r"^Context: `(.*)`$")
FILE = re.compile(r"^File `([^`]+)`:$")


def read_blocks(text):
    """(line number, info string, content, nearest non-blank line above) per fenced block."""
    blocks, lines, i, above = [], text.split("\n"), 0, ""
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                above = lines[i].strip()
            i += 1
            continue
        ticks, info, start = m.group(1), m.group(2), i
        i += 1
        body = []
        while i < len(lines) and not (lines[i].startswith(ticks) and lines[i].strip("`") == ""):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise AssertionError(f"{DOC.name}:{start + 1}: unclosed fence")
        blocks.append((start + 1, info, "\n".join(body), above))
        above = ""
        i += 1
    return blocks


def read_examples():
    files, examples, checks = {}, [], []
    blocks = read_blocks(DOC.read_text(encoding="utf-8"))
    for n, (line, info, body, above) in enumerate(blocks):
        if info == "velmo-file":
            m = FILE.match(above)
            assert m, f"{DOC.name}:{line}: a velmo-file block needs a line File `name`: above it"
            files[m.group(1)] = body
        elif info == "velmo":
            m = CONTEXT.match(above)
            context = json.loads(m.group(1)) if m else {}
            following = blocks[n + 1] if n + 1 < len(blocks) else None
            assert following and following[1] == "output", f"{DOC.name}:{line}: example without an output block"
            examples.append(pytest.param(body, context, following[2], id=f"line{line}"))
        elif info == "velmo-check":
            m = FILE.match(above)
            assert m, f"{DOC.name}:{line}: a velmo-check block needs a line File `name`: above it"
            following = blocks[n + 1] if n + 1 < len(blocks) else None
            assert following and following[1] == "output", f"{DOC.name}:{line}: check without an output block"
            checks.append(pytest.param(m.group(1), body, following[2], id=f"line{line}"))
        elif info == "output":
            assert n > 0 and blocks[n - 1][1] in ("velmo", "velmo-check"), (
                f"{DOC.name}:{line}: output block without an example"
            )
    return files, examples, checks


FILES, EXAMPLES, CHECKS = read_examples()
PYCON = [(line, body) for line, info, body, _ in read_blocks(DOC.read_text("utf-8")) if info == "pycon"]


@pytest.fixture(scope="module")
def env():
    return Environment(loader=DictLoader(FILES), autoescape=select_autoescape(("html",), default_for_string=False))


@pytest.mark.parametrize("template, context, expected", EXAMPLES)
def test_example_renders_as_documented(env, template, context, expected):
    assert env.from_string(template).render(context) == expected


@pytest.mark.parametrize("name, template, expected", CHECKS)
def test_check_examples_print_as_documented(tmp_path, monkeypatch, capsys, name, template, expected):
    for file, body in FILES.items():
        (tmp_path / file).write_text(body, encoding="utf-8")
    (tmp_path / name).write_text(template + "\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    status = velmo_main(["check", name])
    out = capsys.readouterr().out.replace(str(tmp_path), ".")
    assert (status, out) == (1, expected + "\n")


# The sections whose examples show problems on purpose, and which.
SHOWN_ON_PURPOSE = {
    "## Template structure": {"comment-renders", "stray-delimiter", "unknown-tag", "tag-without-name", "stray-end-tag"},
    "### set": {"tag-rest-ignored"},
    "### extends and block": {"extends-is-include"},
    "### macro, call, import, from": {"macro-ignored", "call-renders-body", "tag-rest-ignored", "import-ignored"},
    "### Names that are not builtin filters": {"unknown-filter"},
    "## Tests": {"unknown-test"},
    "## Differences from what you may expect": None,  # any
}


def test_examples_have_no_problems_unless_they_show_one():
    lines = DOC.read_text(encoding="utf-8").split("\n")
    headings = [(i + 1, text) for i, text in enumerate(lines) if text.startswith("#")]
    unexpected = []
    for example in EXAMPLES:
        line = int(example.id.removeprefix("line"))
        section = [text for at, text in headings if at < line][-1]
        found = {code for _, _, code, _ in _velmo.check(example.values[0])}
        allowed = SHOWN_ON_PURPOSE.get(section, set())
        if allowed is not None and found - allowed:
            unexpected.append((line, section, found - allowed))
    for name, body in FILES.items():
        if _velmo.check(body):
            unexpected.append((name, _velmo.check(body)))
    assert unexpected == []


def test_python_examples():
    # The blocks form one session, as a reader follows them: later ones use
    # the names that earlier ones defined.
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs, out = {}, []
    for line, source in PYCON:
        test = parser.get_doctest(source, globs, f"language.md:{line}", str(DOC), line - 1)
        runner.run(test, out=out.append, clear_globs=False)
        globs = test.globs  # get_doctest works on a copy
    assert runner.failures == 0, "".join(out)
    assert runner.tries >= 8


BUILTIN_FILTERS = (
    "abs batch capitalize dateformat datetimeformat center default d first float indent int join last "
    "length count lower ljust random reverse round rjust slice sort title tojson tojsonindent trim "
    "truncate unique upper urlencode wordcount escape e strftime strptime"
).split()
BUILTIN_TESTS = (
    "boolean callable defined undefined none number integer float string mapping iterable sequence "
    "even odd lower upper eq equalto ne"
).split()
TAGS = (
    "if elif else endif for endfor while endwhile break continue set with endwith include extends "
    "block endblock filter endfilter autoescape endautoescape raw endraw do macro endmacro call endcall "
    "import from markdown endmarkdown linkify endlinkify emoji endemoji"
).split()


def test_reference_shows_every_filter_test_and_tag():
    sources = [p.values[0] for p in EXAMPLES] + list(FILES.values())
    shown = "\n".join(sources)
    missing = [f for f in BUILTIN_FILTERS if not re.search(r"\|" + f + r"\b", shown)]
    missing += [t for t in BUILTIN_TESTS if not re.search(r"\bis " + t + r"\b", shown)]
    missing += [t for t in TAGS if not re.search(r"\{% " + t + r"\b", shown)]
    assert missing == []
    text = DOC.read_text(encoding="utf-8")
    assert "## Differences from what you may expect" in text
    # Every builtin filter is in the table, with its default where it has one.
    for name in BUILTIN_FILTERS:
        assert re.search(r"^\| `" + name + "` \\|", text, re.M), name


README_BLOCKS = [
    pytest.param(body, id=f"README.md:{line}")
    for line, info, body, _ in read_blocks(README.read_text(encoding="utf-8"))
    if info == "python"
]


def printed_lines_promised(source):
    """Line number to the text of the comment that ends each print(...) line."""
    promised = {}
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type == tokenize.COMMENT:
            line = source.split("\n")[tok.start[0] - 1]
            if line.lstrip().startswith("print("):
                promised[tok.start[0]] = tok.string[1:].strip()
    return promised


@pytest.mark.parametrize("source", README_BLOCKS)
def test_readme_example_prints_what_it_says(source, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # an example that writes files writes them here
    printed = {}

    def record(*args, sep=" ", end="\n", **kwargs):
        out = io.StringIO()
        builtins.print(*args, sep=sep, end=end, file=out)
        line = sys._getframe(1).f_lineno
        printed[line] = printed.get(line, "") + out.getvalue()

    exec(compile(source, "README.md", "exec"), {"__name__": "__readme__", "print": record})
    promised = printed_lines_promised(source)
    assert promised, "a README example that shows no output"
    assert {line: text.rstrip("\n") for line, text in printed.items()} == promised


def test_readme_has_python_examples():
    assert len(README_BLOCKS) >= 2


def test_internals_page_names_every_engine_file():
    """docs/internals.md lists the engine's files by stage: every file it names
    exists, and every source file is named there."""
    root = DOC.parent.parent
    text = (DOC.parent / "internals.md").read_text(encoding="utf-8")
    named = set(re.findall(r"`(src/[\w/]+\.(?:cpp|h))`", text))
    assert named and all((root / path).is_file() for path in named)
    sources = [p for p in (root / "src").rglob("*") if p.suffix in (".cpp", ".h")]
    missing = [str(p.relative_to(root)) for p in sources if f"{p.name}`" not in text]
    assert missing == []
