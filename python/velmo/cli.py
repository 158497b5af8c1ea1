"""The ``velmo`` command: render one template, or build a whole tree of them.

Exit status: 0 on success, 1 when a template, a data file or an output
file is the problem, 2 for a wrong command line (unknown options, a bad
``--var``), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import tempfile
import tomllib
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from . import __version__
from .environment import BoundTemplate, Environment, select_autoescape
from .errors import TemplateError
from .loaders import FileSystemLoader

__all__ = ["main"]

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# The names a template can read: identifiers as the template language
# spells them.
_VARIABLE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


class CliError(Exception):
    """A failure to report in one line, with the exit status to use."""

    def __init__(self, message: str, status: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.status = status


def _parse_var(text: str) -> tuple[str, str]:
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    if not _VARIABLE_NAME.match(name):
        raise argparse.ArgumentTypeError(
            f"{name!r} is not a variable name (letters, digits and '_', not starting with a digit)"
        )
    return name, value


def _read_utf8(path: str, what: str) -> str:
    """The text of a UTF-8 file; `what` names the file in the errors."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise CliError(f"{what} {path!r} not found") from None
    except IsADirectoryError:
        raise CliError(f"{what} {path!r} is a directory") from None
    except OSError as exc:
        raise CliError(f"{what} {path!r}: cannot read it: {exc.strerror or exc}") from None
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CliError(f"{what} {path!r}: not valid UTF-8 text ({exc.reason} at byte {exc.start})") from None


def load_data(path: str) -> dict[str, Any]:
    """The variables in a JSON or TOML file (chosen by its extension)."""
    kind = os.path.splitext(path)[1].lower()
    if kind not in (".json", ".toml"):
        raise CliError(f"data file {path!r}: unknown kind of file; use a .json or a .toml file")
    text = _read_utf8(path, "data file")
    if kind == ".toml":
        try:
            return tomllib.loads(text)
        except tomllib.TOMLDecodeError as exc:
            raise CliError(f"data file {path!r}: invalid TOML: {exc}") from None
    try:
        data = json.loads(text)
    except json.JSONDecodeError as exc:
        raise CliError(
            f"data file {path!r}: invalid JSON at line {exc.lineno} column {exc.colno}: {exc.msg}"
        ) from None
    except RecursionError:
        raise CliError(f"data file {path!r}: JSON nested too deeply") from None
    if not isinstance(data, dict):
        raise CliError(f"data file {path!r}: the top level must be a JSON object, not {type(data).__name__}")
    return data


def _variables(args: argparse.Namespace) -> dict[str, Any]:
    variables = load_data(args.data) if args.data else {}
    for name, value in args.var:
        variables[name] = value
    return variables


def _autoescape(args: argparse.Namespace) -> bool | Callable[[str | None], bool]:
    if args.autoescape is None:
        return select_autoescape(("html", "htm", "xml"))
    return bool(args.autoescape)


def _write_file(path: str, data: bytes) -> None:
    """Writes `path` whole or not at all: a reader never sees half a file."""
    directory = os.path.dirname(path) or "."
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    except OSError as exc:
        raise CliError(f"cannot write {path!r}: {exc.strerror or exc}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        # mkstemp creates the file private; give it the mode a plain open
        # would have given.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except OSError as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise CliError(f"cannot write {path!r}: {exc.strerror or exc}") from None


def _describe(exc: Exception) -> str:
    if isinstance(exc, TemplateError):
        return str(exc)
    return f"{type(exc).__name__}: {exc}"


def cmd_render(args: argparse.Namespace) -> int:
    variables = _variables(args)
    if args.template == "-":
        try:
            source = sys.stdin.buffer.read().decode("utf-8")
        except UnicodeDecodeError as exc:
            raise CliError(f"standard input: not valid UTF-8 text ({exc.reason} at byte {exc.start})") from None
        name, filename, searchpath = None, None, [os.getcwd(), *args.include]
    else:
        source = _read_utf8(args.template, "template file")
        name = os.path.basename(args.template)
        filename = args.template
        searchpath = [os.path.dirname(os.path.abspath(args.template)), *args.include]
    env = Environment(loader=FileSystemLoader(searchpath), autoescape=_autoescape(args))
    label = filename or "<stdin>"
    try:
        # The file named on the command line is read directly (it was named
        # explicitly, so it need not lie inside a search path); what it
        # includes is found through the search path.
        template = BoundTemplate(env, source, name, filename)
        text = template.render(variables)
    except Exception as exc:
        message = _describe(exc)
        raise CliError(message if label in message else f"{label}: {message}") from None
    data = text.encode("utf-8")
    if args.output and args.output != "-":
        _write_file(args.output, data)
    else:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    return EXIT_OK


def _is_partial(name: str) -> bool:
    return name.startswith("_")


def _collect_pages(source: str, skip_real: str) -> list[str]:
    """Relative "/"-separated paths of the files to build, in sorted order.

    Files and directories whose name starts with "_" are partials: they can
    be included but are not written. The output directory is skipped when
    it lies inside the source tree, so a second build does not take the
    first one's output for source.
    """

    def fail(exc: OSError) -> NoReturn:
        raise CliError(f"cannot read directory {exc.filename!r}: {exc.strerror or exc}")

    pages: list[str] = []
    for dirpath, dirnames, filenames in os.walk(source, onerror=fail):
        dirnames[:] = sorted(
            d
            for d in dirnames
            if not _is_partial(d) and os.path.realpath(os.path.join(dirpath, d)) != skip_real
        )
        for filename in sorted(filenames):
            if _is_partial(filename):
                continue
            rel = os.path.relpath(os.path.join(dirpath, filename), source)
            pages.append(rel.replace(os.sep, "/"))
    return sorted(pages)


def cmd_build(args: argparse.Namespace) -> int:
    source, output = args.source, args.output
    if not os.path.isdir(source):
        raise CliError(f"source directory {source!r} not found" if not os.path.exists(source)
                       else f"source {source!r} is not a directory")
    output_real = os.path.realpath(output)
    if output_real == os.path.realpath(source):
        raise CliError("the output directory must not be the source directory", EXIT_USAGE)
    if os.path.exists(output) and not os.path.isdir(output):
        raise CliError(f"output {output!r} exists and is not a directory")
    variables = _variables(args)
    env = Environment(loader=FileSystemLoader([source, *args.include]), autoescape=_autoescape(args))
    pages = _collect_pages(source, output_real)
    progress = sys.stderr.isatty()
    for number, rel in enumerate(pages, 1):
        shown = os.path.join(source, *rel.split("/"))
        if progress:
            print(f"[{number}/{len(pages)}] {rel}", file=sys.stderr, flush=True)
        try:
            text = env.get_template(rel).render(variables)
        except Exception as exc:
            message = _describe(exc)
            raise CliError(message if rel in message else f"{shown}: {message}") from None
        target = os.path.join(output, *rel.split("/"))
        try:
            os.makedirs(os.path.dirname(target), exist_ok=True)
        except OSError as exc:
            raise CliError(f"cannot create directory for {target!r}: {exc.strerror or exc}") from None
        _write_file(target, text.encode("utf-8"))
    count = len(pages)
    print(f"wrote {count} {'file' if count == 1 else 'files'} to {output}")
    return EXIT_OK


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "-d", "--data", metavar="DATA", help="variables from a JSON object or a TOML table (.json or .toml)"
    )
    common.add_argument(
        "--var",
        metavar="NAME=VALUE",
        action="append",
        default=[],
        type=_parse_var,
        help="set the variable NAME to the string VALUE (repeatable; overrides --data)",
    )
    common.add_argument(
        "-I",
        "--include",
        metavar="SEARCH_PATH",
        action="append",
        default=[],
        help="another directory to find included templates in (repeatable, searched in order)",
    )
    escaping = common.add_mutually_exclusive_group()
    escaping.add_argument(
        "--autoescape",
        dest="autoescape",
        action="store_const",
        const=True,
        default=None,
        help="escape output in every template (default: only in .html, .htm and .xml templates)",
    )
    escaping.add_argument(
        "--no-autoescape", dest="autoescape", action="store_const", const=False, help="never escape output"
    )

    parser = argparse.ArgumentParser(
        prog="velmo",
        description="Render Velmo templates.",
        epilog="Exit status: 0 success, 1 a template, data or output problem, 2 a wrong command line.",
    )
    parser.add_argument("--version", action="version", version=f"velmo {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    render = sub.add_parser(
        "render",
        parents=[common],
        help="render one template",
        description="Render one template to standard output or to a file. Included templates are "
        "found next to TEMPLATE, then in the -I directories.",
    )
    render.add_argument("template", metavar="TEMPLATE", help="the template file ('-' reads standard input)")
    render.add_argument("-o", "--output", metavar="OUTPUT", help="write the result to OUTPUT instead of stdout")
    render.set_defaults(handler=cmd_render)

    build = sub.add_parser(
        "build",
        parents=[common],
        help="render every template of a directory tree",
        description="Render every file of SOURCE_DIR into OUTPUT_DIR, keeping relative paths. Files "
        "and directories whose name starts with '_' are partials: they can be included "
        "but are not written. Progress goes to stderr when it is a terminal.",
    )
    build.add_argument("source", metavar="SOURCE_DIR")
    build.add_argument("output", metavar="OUTPUT_DIR")
    build.set_defaults(handler=cmd_build)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.handler(args))
    except CliError as exc:
        print(f"velmo: error: {exc}", file=sys.stderr)
        return exc.status
    except KeyboardInterrupt:
        print("velmo: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our output went away (`velmo render x | head`).
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except OSError:
            pass
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
