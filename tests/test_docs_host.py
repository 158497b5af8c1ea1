"""Runs the examples of the Python API reference (docs/api.md) and of the
command line reference (docs/cli.md), and checks that both cover every
public name and every option.

In api.md, the `pycon` blocks are one doctest session, run in an empty
directory. In cli.md, a block under a line "File `path`:" is written to
that path, and each `console` block is a shell session: a line starting
with "$ " is a command, run by bash with `velmo` standing for this
interpreter's `python -m velmo`, and the lines up to the next command are
exactly what it prints (standard output and error together).
"""

import argparse
import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velmo
from test_docs import read_blocks
from velmo.cli import build_parser

DOCS = Path(__file__).resolve().parent.parent / "docs"
API = DOCS / "api.md"
CLI = DOCS / "cli.md"
FILE = re.compile(r"^File `([^`]+)`:$")


def test_api_examples(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "modules", dict(sys.modules))  # the example imports a package of its own
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    globs, out = {}, []
    for line, info, body, _ in read_blocks(API.read_text(encoding="utf-8")):
        if info != "pycon":
            continue
        test = parser.get_doctest(body, globs, f"api.md:{line}", str(API), line - 1)
        runner.run(test, out=out.append, clear_globs=False)
        globs = test.globs
    assert runner.failures == 0, "".join(out)
    assert runner.tries >= 40


def test_api_reference_names_every_public_name():
    text = API.read_text(encoding="utf-8")
    missing = [name for name in velmo.__all__ if f"`{name}`" not in text and f"`{name}(" not in text]
    assert missing == []
    for method in ("get_template", "from_string", "select_template", "get_or_select_template",
                   "list_templates", "clear_cache", "render", "is_up_to_date", "get_source"):
        assert f"`{method}(" in text, method


def sessions():
    """(line, [(command, expected output)]) per console block, and the files
    to write before it."""
    steps = []
    for line, info, body, above in read_blocks(CLI.read_text(encoding="utf-8")):
        m = FILE.match(above)
        if m:
            steps.append(("file", line, m.group(1), body + "\n"))
        elif info == "console":
            commands = []
            for text in body.split("\n"):
                if text.startswith("$ "):
                    commands.append([text[2:], []])
                else:
                    assert commands, f"cli.md:{line}: output before the first command"
                    commands[-1][1].append(text)
            steps.append(("console", line, commands, None))
    return steps


def test_cli_examples(tmp_path):
    bash = "velmo() { \"$VELMO_PYTHON\" -m velmo \"$@\"; }\n"
    env = dict(os.environ, VELMO_PYTHON=sys.executable)
    ran = 0
    for kind, line, what, text in sessions():
        if kind == "file":
            path = tmp_path / what
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
            continue
        for command, expected in what:
            done = subprocess.run(["bash", "-c", bash + command], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=120)
            printed = done.stdout.decode().rstrip("\n").split("\n") if done.stdout else []
            assert printed == expected, f"cli.md:{line}: $ {command}"
            ran += 1
    assert ran >= 20


def test_cli_reference_names_every_command_and_option():
    text = CLI.read_text(encoding="utf-8")
    parser = build_parser()
    options = {opt for action in parser._actions for opt in action.option_strings}
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                assert f"velmo {name}" in text, name
                options |= {opt for a in sub._actions for opt in a.option_strings}
    missing = sorted(opt for opt in options - {"-h", "--help"} if f"`{opt}" not in text and f"{opt} " not in text)
    assert missing == []
