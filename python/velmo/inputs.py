"""What the ``velmo`` command reads besides templates: data files, standard
input, and user filters and tests named as ``module:attr``.

Every failure here is a CliError: one line that says which file or name
was the problem and why.
"""

from __future__ import annotations

import importlib
import json
import os
import re
import sys
import types
from collections.abc import Callable, Iterable, Mapping
from typing import Any

__all__ = ["CliError", "DataSet", "load_callables", "load_data", "load_data_files", "read_utf8", "sha256_hex"]

EXIT_ERROR = 1

DATA_KINDS = (".json", ".yaml", ".yml", ".toml")
YAML_MISSING = "reading YAML needs PyYAML: pip install 'velmo[yaml]' (or pip install PyYAML)"


class CliError(Exception):
    """A failure to report in one line, with the exit status to use."""

    def __init__(self, message: str, status: int = EXIT_ERROR) -> None:
        # One line, whatever the message of a parser's error held.
        super().__init__(re.sub(r"\s*[\r\n]+\s*", " ", message).strip())
        self.status = status


def _read_bytes(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        raise CliError(f"{what} {path!r} not found") from None
    except IsADirectoryError:
        raise CliError(f"{what} {path!r} is a directory") from None
    except OSError as exc:
        raise CliError(f"{what} {path!r}: cannot read it: {exc.strerror or exc}") from None


def _decode(raw: bytes, label: str) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CliError(f"{label}: not valid UTF-8 text ({exc.reason} at byte {exc.start})") from None


def read_utf8(path: str, what: str) -> str:
    """The text of a UTF-8 file; `what` names the file in the errors."""
    return _decode(_read_bytes(path, what), f"{what} {path!r}")


class DataSet:
    """The variables of one or more data sources, merged in order.

    `digests` identify the content of every source (for deciding whether a
    build is still current); `paths` are the files read (not standard
    input).
    """

    def __init__(self) -> None:
        self.variables: dict[str, Any] = {}
        self.digests: list[str] = []
        self.paths: list[str] = []


def load_data_files(paths: Iterable[str], stdin: Callable[[], bytes] | None = None) -> DataSet:
    """Reads every data source in order; a later one overrides the earlier
    ones' top-level keys. "-" reads JSON from standard input (`stdin`,
    when given, supplies its bytes)."""
    data = DataSet()
    for path in paths:
        if path == "-":
            raw = stdin() if stdin is not None else sys.stdin.buffer.read()
            label, kind = "standard input", ".json"
        else:
            kind = os.path.splitext(path)[1].lower()
            if kind not in DATA_KINDS:
                raise CliError(f"data file {path!r}: unknown kind of file; use a .json, .yaml, .yml or .toml file")
            raw = _read_bytes(path, "data file")
            label = f"data file {path!r}"
            data.paths.append(path)
        data.variables.update(_parse(raw, kind, label))
        data.digests.append(sha256_hex(raw))
    return data


def sha256_hex(data: bytes) -> str:
    """The SHA-256 digest of `data`, in hexadecimal."""
    try:
        # The interpreter's own implementation: loading the general one
        # (and the library behind it) costs more than hashing a data file.
        import _sha2 as implementation  # type: ignore[import-not-found]
    except ImportError:
        import hashlib as implementation
    return str(implementation.sha256(data).hexdigest())


def load_data(path: str) -> dict[str, Any]:
    """The variables of one data file (JSON, YAML or TOML, by extension)."""
    return load_data_files([path]).variables


def _parse(raw: bytes, kind: str, label: str) -> dict[str, Any]:
    text = _decode(raw, label)
    try:
        if kind == ".toml":
            return _parse_toml(text, label)
        if kind == ".json":
            data = _parse_json(text, label)
            what = "a JSON object"
        else:
            data = _parse_yaml(text, label)
            what = "a YAML mapping"
    except RecursionError:
        raise CliError(f"{label}: nested too deeply") from None
    except ValueError as exc:
        # Numbers too long to convert (more than 4300 digits), among others.
        raise CliError(f"{label}: {exc}") from None
    if not isinstance(data, dict):
        raise CliError(f"{label}: the top level must be {what}, not {type(data).__name__}")
    return data


def _parse_toml(text: str, label: str) -> dict[str, Any]:
    import tomllib

    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise CliError(f"{label}: invalid TOML: {exc}") from None


def _parse_json(text: str, label: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise CliError(f"{label}: invalid JSON at line {exc.lineno} column {exc.colno}: {exc.msg}") from None


def _parse_yaml(text: str, label: str) -> Any:
    try:
        yaml = importlib.import_module("yaml")
    except ImportError:
        raise CliError(f"{label}: {YAML_MISSING}") from None
    # The safe loader builds plain data only: a data file never creates
    # arbitrary Python objects or runs code.
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    try:
        data = yaml.load(text, Loader=loader)
    except yaml.MarkedYAMLError as exc:
        where = exc.problem_mark or exc.context_mark
        at = f" at line {where.line + 1} column {where.column + 1}" if where is not None else ""
        raise CliError(f"{label}: invalid YAML{at}: {exc.problem or exc.context or 'syntax error'}") from None
    except yaml.YAMLError as exc:
        raise CliError(f"{label}: invalid YAML: {exc}") from None
    return {} if data is None else data


# --- user filters and tests ---------------------------------------------------


def load_callables(spec: str, what: str) -> dict[str, Callable[..., Any]]:
    """The callables named by `spec`, for `what` ("filters" or "tests").

    "module:attr" is a dict of callables (or a module) reached as the
    attribute `attr` of `module`; "module" alone stands for the module's
    public callables: the names in its ``__all__``, or else every public
    function and other callable that is not a class. The current directory
    is searched first, as ``python -m`` does.
    """
    module_name, _, attr = spec.partition(":")
    if not module_name or (attr == "" and spec.endswith(":")):
        raise CliError(f"--{what} {spec!r}: expected MODULE or MODULE:ATTRIBUTE")
    module = _import(module_name, spec, what)
    target: Any = module
    for part in attr.split(".") if attr else ():
        try:
            target = getattr(target, part)
        except AttributeError:
            raise CliError(f"--{what} {spec!r}: {module_name} has no attribute {attr!r}") from None
    if isinstance(target, types.ModuleType):
        found = _public_callables(target)
    elif isinstance(target, Mapping):
        found = dict(target)
    else:
        raise CliError(f"--{what} {spec!r}: expected a dict of callables or a module, not {type(target).__name__}")
    for name, value in found.items():
        if not isinstance(name, str) or not callable(value):
            raise CliError(f"--{what} {spec!r}: {name!r} is not a callable with a str name")
    return found


def _import(module_name: str, spec: str, what: str) -> types.ModuleType:
    cwd = os.getcwd()
    added = cwd not in sys.path
    if added:
        sys.path.insert(0, cwd)
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name is not None and module_name.startswith(exc.name):
            raise CliError(f"--{what} {spec!r}: no module named {module_name!r}") from None
        raise CliError(f"--{what} {spec!r}: cannot import {module_name}: {exc}") from None
    except Exception as exc:
        raise CliError(f"--{what} {spec!r}: cannot import {module_name}: {type(exc).__name__}: {exc}") from None
    finally:
        if added:
            try:
                sys.path.remove(cwd)
            except ValueError:
                pass


def _public_callables(module: types.ModuleType) -> dict[str, Callable[..., Any]]:
    names = getattr(module, "__all__", None)
    if names is not None:
        return {name: getattr(module, name) for name in names if callable(getattr(module, name, None))}
    return {
        name: value
        for name, value in vars(module).items()
        if not name.startswith("_") and callable(value) and not isinstance(value, type)
    }


def module_signature(spec: str) -> list[Any]:
    """What identifies the code behind `spec` (its module file's size and
    modification time), so that editing it makes a build out of date."""
    module = sys.modules.get(spec.partition(":")[0])
    path = getattr(module, "__file__", None)
    if not path:
        return [spec]
    try:
        st = os.stat(path)
    except OSError:
        return [spec, path]
    return [spec, path, st.st_size, st.st_mtime_ns]
