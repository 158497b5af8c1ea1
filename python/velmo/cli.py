"""The ``velmo`` command: render one template, build a whole tree of them, or
check templates for problems.

Exit status: 0 on success, 1 when a template, a data file or an output
file is the problem (for ``check``: when any problem is found), 2 for a
wrong command line (unknown options, a bad ``--var``), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections.abc import Callable, Sequence
from typing import Any

from . import __version__, site
from .environment import BoundTemplate, Environment, select_autoescape
from .errors import TemplateError
from .inputs import CliError, DataSet, load_callables, load_data, load_data_files, read_utf8
from .loaders import FileSystemLoader
from .problems import Problem
from .site import write_atomic

__all__ = ["CliError", "build_parser", "load_data", "main"]

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# The names a template can read: identifiers as the template language
# spells them.
_VARIABLE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def _parse_var(text: str) -> tuple[str, str]:
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    if not _VARIABLE_NAME.match(name):
        raise argparse.ArgumentTypeError(
            f"{name!r} is not a variable name (letters, digits and '_', not starting with a digit)"
        )
    return name, value


def _parse_jobs(text: str) -> int:
    try:
        jobs = int(text)
    except ValueError:
        jobs = 0
    if jobs < 1:
        raise argparse.ArgumentTypeError(f"expected a number of processes of at least 1, got {text!r}")
    return jobs


def _parse_patterns(text: str) -> list[str]:
    return [p for p in re.split(r"[,\s]+", text) if p]


class _StandardInput:
    """Standard input, read at most once, for the template and the data."""

    def __init__(self) -> None:
        self._data: bytes | None = None

    def read(self) -> bytes:
        if self._data is None:
            self._data = sys.stdin.buffer.read()
        return self._data


def _data(args: argparse.Namespace, stdin: _StandardInput) -> DataSet:
    data = load_data_files(args.data, stdin.read)
    for name, value in args.var:
        data.variables[name] = value
    return data


def _user_callables(args: argparse.Namespace) -> tuple[dict[str, Any], dict[str, Any]]:
    filters: dict[str, Any] = {}
    tests: dict[str, Any] = {}
    for spec in args.filters:
        filters.update(load_callables(spec, "filters"))
    for spec in args.tests:
        tests.update(load_callables(spec, "tests"))
    return filters, tests


def _autoescape(args: argparse.Namespace) -> bool | Callable[[str | None], bool]:
    if args.autoescape is None:
        # The command line decides by the file name only: a template read
        # from standard input has none and is not escaped.
        return select_autoescape(("html", "htm", "xml"), default_for_string=False)
    return bool(args.autoescape)


def _write_output(path: str, data: bytes) -> None:
    try:
        parent = os.path.dirname(path)
        if parent:
            os.makedirs(parent, exist_ok=True)
        write_atomic(path, data)
    except OSError as exc:
        raise CliError(f"cannot write {path!r}: {exc.strerror or exc}") from None


def _describe(exc: Exception) -> str:
    if isinstance(exc, TemplateError):
        return str(exc)
    return f"{type(exc).__name__}: {exc}"


def cmd_render(args: argparse.Namespace) -> int:
    stdin = _StandardInput()
    if args.template == "-" and "-" in args.data:
        raise CliError("standard input cannot be both the template and data", EXIT_USAGE)
    variables = _data(args, stdin).variables
    filters, tests = _user_callables(args)
    if args.template == "-":
        source = stdin.read()
        try:
            text = source.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise CliError(f"standard input: not valid UTF-8 text ({exc.reason} at byte {exc.start})") from None
        name, filename, searchpath = None, None, [os.getcwd(), *args.include]
    else:
        text = read_utf8(args.template, "template file")
        name = os.path.basename(args.template)
        filename = args.template
        searchpath = [os.path.dirname(os.path.abspath(args.template)), *args.include]
    env = Environment(
        loader=FileSystemLoader(searchpath),
        autoescape=_autoescape(args),
        filters=filters,
        tests=tests,
        **site.problem_settings(_problem_mode(args)),
    )
    label = filename or "<stdin>"
    try:
        # The file named on the command line is read directly (it was named
        # explicitly, so it need not lie inside a search path); what it
        # includes is found through the search path.
        template = BoundTemplate(env, text, name, filename)
        result = template.render(variables).encode("utf-8")
    except Exception as exc:
        message = _describe(exc)
        raise CliError(message if label in message else f"{label}: {message}") from None
    if args.output and args.output != "-":
        _write_output(args.output, result)
    else:
        sys.stdout.buffer.write(result)
        sys.stdout.buffer.flush()
    return EXIT_OK


def _error(message: str) -> None:
    print(f"velmo: error: {message}", file=sys.stderr, flush=True)


def _warn(message: str) -> None:
    print(f"velmo: warning: {message}", file=sys.stderr, flush=True)


def _check_directories(source: str, output: str) -> None:
    if not os.path.isdir(source):
        raise CliError(
            f"source directory {source!r} not found"
            if not os.path.exists(source)
            else f"source {source!r} is not a directory"
        )
    source_real, output_real = os.path.realpath(source), os.path.realpath(output)
    if output_real == source_real:
        raise CliError("the output directory must not be the source directory", EXIT_USAGE)
    if source_real.startswith(output_real.rstrip(os.sep) + os.sep):
        raise CliError("the output directory must not contain the source directory", EXIT_USAGE)
    if os.path.exists(output) and not os.path.isdir(output):
        raise CliError(f"output {output!r} exists and is not a directory")


def _build_once(args: argparse.Namespace, stdin: _StandardInput) -> int:
    data = _data(args, stdin)
    filters, tests = _user_callables(args)
    config = site.BuildConfig(
        source=args.source,
        output=args.output,
        include=list(args.include),
        templates=tuple(args.templates) if args.templates is not None else site.DEFAULT_TEMPLATES,
        autoescape=args.autoescape,
        variables=data.variables,
        filter_specs=list(args.filters),
        test_specs=list(args.tests),
        data_digests=data.digests,
        var_pairs=list(args.var),
        jobs=args.jobs or site.default_jobs(),
        clean=args.clean,
        problems=_problem_mode(args),
    )
    try:
        report = site.build(
            config, filters=filters, tests=tests, error=_error, warn=_warn,
            progress=sys.stderr if site.stderr_is_terminal() else None,
        )
    except OSError as exc:
        raise CliError(f"{exc.filename or args.output}: {exc.strerror or exc}") from None
    except site.WorkerFailed as exc:
        raise CliError(str(exc)) from None
    print(report.summary(args.output), flush=True)
    for rel in report.kept:
        _warn(f"kept {os.path.join(args.output, rel)}: it changed since the build wrote it")
    if report.stale:
        print(f"{site._count(len(report.stale), 'file')} in {args.output} no longer produced by the "
              "source (--clean removes them)", flush=True)
    if report.failed:
        raise CliError(f"{len(report.failed)} of {site._count(report.total, 'file')} failed")
    return EXIT_OK


def cmd_build(args: argparse.Namespace) -> int:
    _check_directories(args.source, args.output)
    stdin = _StandardInput()
    if not args.watch:
        return _build_once(args, stdin)
    return _watch(args, stdin)


def _watch(args: argparse.Namespace, stdin: _StandardInput) -> int:
    try:
        import watchfiles
    except ImportError:
        raise CliError("--watch needs watchfiles: pip install 'velmo[watch]' (or pip install watchfiles)") from None

    def once() -> None:
        try:
            _build_once(args, stdin)
        except CliError as exc:
            _error(str(exc))

    output_real = os.path.realpath(args.output)
    data_files = {os.path.realpath(p) for p in args.data if p != "-"}
    roots = [os.path.realpath(p) for p in (args.source, *args.include) if os.path.isdir(p)]
    watched = sorted({*roots, *(os.path.dirname(p) for p in data_files)})

    def relevant(change: Any, path: str) -> bool:
        real = os.path.realpath(path)
        if real == output_real or real.startswith(output_real + os.sep):
            return False
        name = os.path.basename(path)
        if name.startswith(site.TEMP_PREFIX) and name.endswith(site.TEMP_SUFFIX):
            return False
        return real in data_files or any(real == r or real.startswith(r + os.sep) for r in roots)

    # The watches are in place before the first build, so that nothing
    # changed during it goes unnoticed; the generator wakes up every tenth
    # of a second to make that first step return.
    changes = watchfiles.watch(
        *watched, watch_filter=relevant, rust_timeout=100, yield_on_timeout=True, raise_interrupt=True
    )
    try:
        next(changes)
        once()
        print(f"watching {', '.join(watched)} (Ctrl-C stops)", file=sys.stderr, flush=True)
        for changed in changes:
            if changed:
                once()
    except KeyboardInterrupt:
        print("velmo: stopped watching", file=sys.stderr)
    finally:
        changes.close()
    return EXIT_OK


def _terminal_columns() -> int:
    """The width of the terminal as shutil.get_terminal_size() tells it
    (COLUMNS, else the terminal of stdout, else 80), without its import:
    this is on the path of every command."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns  # type: ignore[union-attr]
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _HelpFormatter(argparse.HelpFormatter):
    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None) -> None:
        super().__init__(prog, indent_increment, max_help_position,
                         _terminal_columns() - 2 if width is None else width)


class _Parser(argparse.ArgumentParser):
    """The command's parsers (sub-commands' too): help laid out as usual."""

    def __init__(self, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", _HelpFormatter)
        super().__init__(**kwargs)


def _add_include_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-I",
        "--include",
        metavar="SEARCH_PATH",
        action="append",
        default=[],
        help="another directory to find included templates in (repeatable, searched in order)",
    )


def _problem_mode(args: argparse.Namespace) -> str:
    """What --strict and --warn ask for: "raise", "warn" or "ignore" (see site.problem_settings)."""
    if getattr(args, "strict", False):
        return "raise"
    if getattr(args, "warn", False):
        return "warn"
    return "ignore"


def _add_problem_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument(
        "--strict",
        action="store_true",
        help="treat every problem (see 'velmo check') as an error: exit 1 and write nothing for that template",
    )
    group.add_argument("--warn", action="store_true", help="print every problem to stderr and go on")


def _check_targets(path: str) -> tuple[str, list[str]]:
    """The search root and the template names that `path` (a file or a tree) stands for."""
    if os.path.isdir(path):
        names = []
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames.sort()
            for filename in sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, filename), path)
                names.append(rel.replace(os.sep, "/"))
        return path, names
    if os.path.isfile(path):
        return os.path.dirname(path) or ".", [os.path.basename(path)]
    raise CliError(f"{path!r} not found")


def cmd_check(args: argparse.Namespace) -> int:
    seen: set[tuple[str, int, int, str, str]] = set()
    found: list[tuple[str, Problem]] = []
    for path in args.paths:
        root, names = _check_targets(path)
        env = Environment(loader=FileSystemLoader([root, *args.include]))
        shown: dict[str | None, str] = {}

        def where(problem: Problem) -> str:
            # The file a problem is in, as the user would name it.
            name = problem.template
            if name not in shown:
                try:
                    filename = env.loader.get_source(name).filename if name is not None and env.loader else None
                except TemplateError:
                    filename = None
                if filename is None:
                    shown[name] = name or "<string>"
                else:
                    relative = os.path.relpath(filename)
                    shown[name] = filename if relative.startswith("..") else relative
            return shown[name]

        for name in names:
            try:
                problems = env.check(name)
            except TemplateError as exc:
                raise CliError(str(exc)) from None
            for problem in problems:
                file = where(problem)
                key = (file, problem.line, problem.column, problem.code, problem.message)
                if key not in seen:
                    seen.add(key)
                    found.append((file, problem))
    if args.format == "json":
        rows = [
            {"file": file, "line": p.line, "column": p.column, "code": p.code, "message": p.message}
            for file, p in found
        ]
        print(json.dumps(rows, indent=2, ensure_ascii=False))
    else:
        for file, p in found:
            print(f"{file}:{p.line}:{p.column}: {p.code}: {p.message}")
    return EXIT_ERROR if found else EXIT_OK


def _add_check_command(sub: Any) -> None:
    check = sub.add_parser(
        "check",
        help="report what the templates' leniency would hide",
        description="Report the problems of templates: every tag that renders as text, every part of a "
        "tag that is ignored, unclosed blocks, unknown filters and tests, statements with an "
        "unusual meaning, and includes of templates that cannot be found. One line per "
        "problem, FILE:LINE:COLUMN: CODE: MESSAGE. Exit status 1 when any problem is found.",
    )
    check.add_argument("paths", metavar="PATH", nargs="+", help="a template file, or a directory checked whole")
    _add_include_option(check)
    check.add_argument("--format", choices=("text", "json"), default="text", help="output format (default: text)")
    check.set_defaults(handler=cmd_check)


def build_parser() -> argparse.ArgumentParser:
    common = _Parser(add_help=False)
    common.add_argument(
        "-d",
        "--data",
        metavar="DATA",
        action="append",
        default=[],
        help="variables from a JSON, YAML or TOML file (by its extension: .json, .yaml, .yml, .toml), "
        "or JSON from standard input for '-'; repeatable, later files override earlier keys",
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
        "--filters",
        metavar="MODULE[:ATTR]",
        action="append",
        default=[],
        help="user filters: a dict of callables MODULE.ATTR, or the public functions of MODULE "
        "(repeatable; the current directory is searched first)",
    )
    common.add_argument(
        "--tests",
        metavar="MODULE[:ATTR]",
        action="append",
        default=[],
        help="user tests, given as for --filters",
    )
    _add_include_option(common)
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

    parser = _Parser(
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
    render.add_argument(
        "-o", "--output", metavar="OUTPUT",
        help="write the result to OUTPUT instead of stdout (missing directories are created)",
    )
    _add_problem_options(render)
    render.set_defaults(handler=cmd_render)

    build = sub.add_parser(
        "build",
        parents=[common],
        help="build a site: render the templates of a directory tree, copy the other files",
        description="Build SOURCE_DIR into OUTPUT_DIR, keeping relative paths: files matching the "
        "template patterns are rendered, every other file is copied as it is. Files and directories "
        "whose name starts with '_' are partials: they can be included but are not written. Only what "
        "changed since the last build is built again. Progress goes to stderr when it is a terminal.",
    )
    build.add_argument("source", metavar="SOURCE_DIR")
    build.add_argument("output", metavar="OUTPUT_DIR")
    build.add_argument(
        "--templates",
        metavar="PATTERNS",
        action="extend",
        type=_parse_patterns,
        default=None,
        help="the files to render, as glob patterns separated by commas or spaces (repeatable; "
        f"default: {' '.join(site.DEFAULT_TEMPLATES)}); a pattern with a '/' matches the path below "
        "SOURCE_DIR, any other the file name",
    )
    build.add_argument(
        "--clean",
        action="store_true",
        help="remove the files an earlier build wrote that the source no longer produces",
    )
    build.add_argument(
        "-j",
        "--jobs",
        metavar="N",
        type=_parse_jobs,
        default=None,
        help="render in N worker processes (default: one per CPU)",
    )
    build.add_argument(
        "--watch", action="store_true", help="after building, build again whenever a source or data file changes"
    )
    _add_problem_options(build)
    build.set_defaults(handler=cmd_build)
    _add_check_command(sub)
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
