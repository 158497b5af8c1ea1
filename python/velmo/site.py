"""The site builder behind ``velmo build``.

A build turns a source tree into an output tree with the same relative
paths. Files matching the template patterns are rendered; every other file
is copied byte for byte with its timestamps and mode; files and directories
whose name starts with "_" are partials, read by templates but not written.

Every file is written whole or not at all (a temporary file renamed over
the target), and a file that fails is reported while the others are still
built. The output directory holds a manifest of what the build wrote and
what each page read: every template its render loaded, the data and the
options. The next build skips what is still current, and ``--clean``
removes outputs that the source no longer produces, never any other file.

Pages are rendered by worker processes when there is enough to do; the
output and the report do not depend on how many there were.
"""

from __future__ import annotations

import errno
import fnmatch
import functools
import hashlib
import json
import os
import re
import signal
import stat
import sys
import time
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from typing import Any, NoReturn, TextIO

import _velmo

from .environment import Environment, select_autoescape
from .errors import TemplateError, TemplateNotFound
from .inputs import CliError, load_callables, module_signature
from .loaders import FileSystemLoader, _Refused, normalize_template_name, open_inside, split_template_name
from .problems import Problem

__all__ = ["DEFAULT_TEMPLATES", "MANIFEST_NAME", "BuildConfig", "BuildReport", "build", "write_atomic"]

DEFAULT_TEMPLATES = ("*.html", "*.htm", "*.xml", "*.txt", "*.md", "*.svg")
MANIFEST_NAME = ".velmo-manifest.json"
MANIFEST_FORMAT = 2

# A temporary file is named without the target's name, so that a target
# whose name is as long as the system allows can still be written.
TEMP_PREFIX = ".velmo-"
TEMP_SUFFIX = ".tmp"

# Below this many files per worker, starting workers costs more than it saves.
MIN_FILES_PER_WORKER = 16
MAX_CHUNK = 32



def _current_umask() -> int:
    # Read where the system shows it: setting the mask to learn it would
    # briefly change it for every other thread of the process.
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# The mode a plain open() would give a new file.
NEW_FILE_MODE = 0o666 & ~_current_umask()

_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# The C function itself: the module's wrapper turns every mask it returns
# into a set of enum members, which costs more than the write of a small page.
_sigmask: Callable[[int, Iterable[int]], Any] = getattr(
    sys.modules.get("_signal"), "pthread_sigmask", signal.pthread_sigmask
)


def write_atomic(path: str, data: bytes | Callable[[int], None], mode: int = NEW_FILE_MODE,
                 times_ns: tuple[int, int] | None = None) -> None:
    """Writes `path` whole or not at all; raises OSError.

    `data` is the content, or a function that writes it to the descriptor
    it is given. The content goes to a temporary file in the same
    directory, which is renamed over `path`. Ctrl-C and termination are
    held back meanwhile, so that neither a half-written target nor a
    temporary file is ever left behind; an error removes the temporary
    file.
    """
    directory = os.path.dirname(path) or "."
    held = _sigmask(signal.SIG_BLOCK, _SIGNALS)
    try:
        fd, tmp = _create_temporary(directory)
        try:
            try:
                if callable(data):
                    data(fd)
                else:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                os.fchmod(fd, mode)
                if times_ns is not None:
                    os.utime(fd, ns=times_ns)
            finally:
                os.close(fd)
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
    finally:
        _sigmask(signal.SIG_SETMASK, held)


def _create_temporary(directory: str) -> tuple[int, str]:
    """A new, private file with a random name in `directory`."""
    for _ in range(100):
        tmp = os.path.join(directory, f"{TEMP_PREFIX}{os.urandom(6).hex()}{TEMP_SUFFIX}")
        try:
            return os.open(tmp, _TEMP_FLAGS, 0o600), tmp
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary file name", directory)


_TEMP_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)


# --- configuration ---------------------------------------------------------------


class BuildConfig:
    """Everything a build (and each worker) needs; it crosses to worker
    processes, so it holds plain data only."""

    def __init__(
        self,
        source: str,
        output: str,
        include: Sequence[str] = (),
        templates: Sequence[str] = DEFAULT_TEMPLATES,
        autoescape: bool | None = None,
        variables: dict[str, Any] | None = None,
        filter_specs: Sequence[str] = (),
        test_specs: Sequence[str] = (),
        data_digests: Sequence[str] = (),
        var_pairs: Sequence[tuple[str, str]] = (),
        jobs: int = 1,
        clean: bool = False,
        problems: str = "ignore",
    ) -> None:
        self.source = source
        self.output = output
        self.include = list(include)
        self.templates = tuple(templates)
        self.autoescape = autoescape
        self.variables = variables if variables is not None else {}
        self.filter_specs = list(filter_specs)
        self.test_specs = list(test_specs)
        self.data_digests = list(data_digests)
        self.var_pairs = list(var_pairs)
        self.jobs = jobs
        self.clean = clean
        self.problems = problems

    def searchpath(self) -> list[str]:
        return [os.path.abspath(self.source), *(os.path.abspath(p) for p in self.include)]

    def fingerprint(self) -> str:
        """Identifies everything besides the templates that decides what a
        page renders: when it changes, every page is rendered again."""
        engine = getattr(_velmo, "__file__", None)
        try:
            engine_sig = [engine, os.stat(engine).st_mtime_ns, os.stat(engine).st_size] if engine else []
        except OSError:
            engine_sig = [engine]
        described = {
            "engine": engine_sig,
            "package": [_package_signature()],
            "search": self.searchpath(),
            "templates": list(self.templates),
            "autoescape": self.autoescape,
            "data": self.data_digests,
            "vars": [list(p) for p in self.var_pairs],
            "filters": [module_signature(s) for s in self.filter_specs],
            "tests": [module_signature(s) for s in self.test_specs],
        }
        if self.problems != "ignore":
            # Checked pages are rendered again: an up-to-date page would
            # otherwise go unchecked.
            described["problems"] = self.problems
        return hashlib.sha256(json.dumps(described, sort_keys=True).encode()).hexdigest()


def _package_signature() -> list[Any]:
    here = os.path.dirname(os.path.abspath(__file__))
    sig = []
    for name in sorted(os.listdir(here)):
        if name.endswith(".py"):
            st = os.stat(os.path.join(here, name))
            sig.append([name, st.st_size, st.st_mtime_ns])
    return sig


def _autoescape_setting(flag: bool | None) -> bool | Callable[[str | None], bool]:
    if flag is None:
        return select_autoescape(("html", "htm", "xml"), default_for_string=False)
    return flag


def is_template(rel: str, patterns: Sequence[str]) -> bool:
    """Whether the file at `rel` is rendered: a pattern with a "/" is
    matched against the whole relative path, any other against the file
    name, without regard to case."""
    return _matcher(tuple(patterns))(rel)


@functools.lru_cache(maxsize=8)
def _matcher(patterns: tuple[str, ...]) -> Callable[[str], bool]:
    on_path = [fnmatch.translate(p.lower()) for p in patterns if "/" in p]
    on_name = [fnmatch.translate(p.lower()) for p in patterns if "/" not in p]
    path_re = re.compile("|".join(on_path)).match if on_path else None
    name_re = re.compile("|".join(on_name)).match if on_name else None

    def matches(rel: str) -> bool:
        lowered = rel.lower()
        if name_re is not None and name_re(lowered.rsplit("/", 1)[-1]):
            return True
        return path_re is not None and path_re(lowered) is not None

    return matches


# --- the source tree ----------------------------------------------------------------


def _is_partial(name: str) -> bool:
    return name.startswith("_")


def collect(source: str, skip_real: str, patterns: Sequence[str]) -> list[tuple[str, str]]:
    """(relative "/"-separated path, "page" or "copy") of every file to
    build, sorted by path. The output directory is skipped when it lies
    inside the source tree."""

    def fail(exc: OSError) -> NoReturn:
        raise CliError(f"cannot read directory {exc.filename!r}: {exc.strerror or exc}")

    files: list[tuple[str, str]] = []
    prefixes = {source: ""}
    for dirpath, dirnames, filenames in os.walk(source, onerror=fail):
        dirnames[:] = sorted(
            d for d in dirnames if not _is_partial(d) and os.path.realpath(os.path.join(dirpath, d)) != skip_real
        )
        prefix = prefixes.pop(dirpath)
        for d in dirnames:
            prefixes[os.path.join(dirpath, d)] = f"{prefix}{d}/"
        for filename in filenames:
            if _is_partial(filename):
                continue
            rel = prefix + filename
            files.append((rel, "page" if is_template(rel, patterns) else "copy"))
    files.sort()
    return files


# --- one file: what a worker does -----------------------------------------------------


def _print_problem(problem: Problem) -> None:
    print(f"velmo: warning: {problem}", file=sys.stderr, flush=True)


def problem_settings(mode: str) -> dict[str, Any]:
    """The Environment settings for a mode of the command line: "raise"
    (--strict: every problem is an error of its page), "warn" (--warn: every
    problem printed to stderr) or "ignore"."""
    if mode == "raise":
        return {"problems": "raise"}
    if mode == "warn":
        return {"on_problem": _print_problem}
    return {}


class _RecordingEnvironment(Environment):
    """An environment that notes every template name a render asks for
    (includes and extends, found or not): they are what the page read."""

    seen: list[str] | None = None

    def cached_filename(self, key: str) -> str | None:
        """The file the cached template `key` was read from, if any."""
        with self._lock:
            template = self._cache.get(key)
        return template.filename if template is not None else None

    def _render_template(self, name: Any, context: Any, filters: Any, tests: Any) -> str:
        if self.seen is not None and isinstance(name, str):
            self.seen.append(name)
        return super()._render_template(name, context, filters, tests)


# A result: (relative path, kind, error message or None, dependencies or
# None, the output's signature or None, the source's signature or None).
Result = tuple[str, str, str | None, list[list[Any]] | None, list[int] | None, list[int] | None]


def _out_signature(st: os.stat_result) -> list[int]:
    return [st.st_size, st.st_mtime_ns, st.st_ino]


def _src_signature(st: os.stat_result) -> list[int]:
    return [st.st_size, st.st_mtime_ns, st.st_ino]


def dependency(loader: FileSystemLoader, name: str) -> list[Any]:
    """[name, search path index (-1: not found), mtime, size, inode] of
    the template `name` as it is now."""
    try:
        key = normalize_template_name(name)
    except (TypeError, TemplateNotFound):
        return [name, -1, 0, 0, 0]
    found = loader.locate(key)
    if found is not None:
        index, path = found
        try:
            st = os.stat(path)
        except OSError:
            pass
        else:
            return [key, index, st.st_mtime_ns, st.st_size, st.st_ino]
    return [key, -1, 0, 0, 0]


class Builder:
    """Renders and copies single files (in a worker process, or in the
    process of the command itself)."""

    def __init__(self, config: BuildConfig, filters: dict[str, Any] | None = None,
                 tests: dict[str, Any] | None = None) -> None:
        if filters is None:
            filters = {}
            for spec in config.filter_specs:
                filters.update(load_callables(spec, "filters"))
        if tests is None:
            tests = {}
            for spec in config.test_specs:
                tests.update(load_callables(spec, "tests"))
        self.source = config.source
        self.output = config.output
        self.loader = FileSystemLoader(config.searchpath())
        self.env = _RecordingEnvironment(
            loader=self.loader,
            autoescape=_autoescape_setting(config.autoescape),
            filters=filters,
            tests=tests,
            **problem_settings(config.problems),
        )
        self.variables = config.variables
        self._made: set[str] = set()
        self._deps: dict[str, list[Any]] = {}

    def run(self, kind: str, rel: str) -> Result:
        shown = os.path.join(self.source, *rel.split("/"))
        target = os.path.join(self.output, *rel.split("/"))
        try:
            problem = _check_exists(shown)
            if problem is not None:
                return (rel, kind, problem, None, None, None)
            if kind == "page":
                return self._page(rel, shown, target)
            return self._copy(rel, shown, target)
        except OSError as exc:
            return (rel, kind, f"{target}: cannot write it: {exc.strerror or exc}", None, None, None)

    def _dependency(self, name: str) -> list[Any]:
        # One build is one view of the sources: what a template name led
        # to is found once, and from the file the environment read where
        # it can be.
        dep = self._deps.get(name)
        if dep is None:
            dep = self._deps[name] = self._find(name)
        return dep

    def _find(self, name: str) -> list[Any]:
        try:
            key = normalize_template_name(name)
        except (TypeError, TemplateNotFound):
            return [name, -1, 0, 0, 0]
        filename = self.env.cached_filename(key)
        if filename is not None:
            for index, root in enumerate(self.loader.searchpath):
                if filename == os.path.join(root, *key.split("/")):
                    try:
                        st = os.stat(filename)
                    except OSError:
                        break
                    return [key, index, st.st_mtime_ns, st.st_size, st.st_ino]
        return dependency(self.loader, key)

    def _make_parent(self, target: str) -> None:
        parent = os.path.dirname(target)
        if parent not in self._made:
            os.makedirs(parent, exist_ok=True)
            self._made.add(parent)

    def _page(self, rel: str, shown: str, target: str) -> Result:
        self.env.seen = seen = [rel]
        try:
            text = self.env.get_template(rel).render(self.variables)
            data = text.encode("utf-8")
        except TemplateNotFound as exc:
            return (rel, "page", _about(shown, rel, exc.reason or str(exc)), None, None, None)
        except Exception as exc:
            return (rel, "page", _about(shown, rel, _describe(exc)), None, None, None)
        finally:
            self.env.seen = None
        deps: dict[str, list[Any]] = {}
        for name in seen:
            dep = self._dependency(name)
            deps.setdefault(dep[0], dep)
        self._make_parent(target)
        write_atomic(target, data)
        return (rel, "page", None, list(deps.values()), _out_signature(os.stat(target)), None)

    def _copy(self, rel: str, shown: str, target: str) -> Result:
        try:
            opened = open_inside(self.source, rel.split("/"))
        except _Refused as exc:
            return (rel, "copy", str(exc), None, None, None)
        except OSError as exc:
            return (rel, "copy", f"{shown}: cannot read it: {exc.strerror or exc}", None, None, None)
        if opened is None:
            return (rel, "copy", f"{shown}: the file disappeared during the build", None, None, None)
        fd, st = opened
        try:
            def copy(out: int) -> None:
                while True:
                    try:
                        chunk = os.read(fd, 1 << 20)
                    except OSError as exc:
                        raise _ReadFailed(exc) from exc
                    if not chunk:
                        return
                    view = memoryview(chunk)
                    while view:
                        view = view[os.write(out, view):]

            self._make_parent(target)
            try:
                write_atomic(target, copy, stat.S_IMODE(st.st_mode), (st.st_atime_ns, st.st_mtime_ns))
            except _ReadFailed as exc:
                reason = exc.args[0]
                return (rel, "copy", f"{shown}: cannot read it: {reason.strerror or reason}", None, None, None)
        finally:
            os.close(fd)
        return (rel, "copy", None, None, _out_signature(os.stat(target)), _src_signature(st))


class _ReadFailed(Exception):
    """Reading a file being copied failed (as opposed to writing its copy)."""


def _check_exists(path: str) -> str | None:
    """Why `path`, listed a moment ago, cannot be built; None if it can be tried."""
    try:
        os.stat(path)
    except FileNotFoundError:
        if os.path.lexists(path):
            return f"{path}: a symbolic link to a file that does not exist"
        return f"{path}: the file disappeared during the build"
    except OSError as exc:
        return f"{path}: cannot read it: {exc.strerror or exc}"
    return None


def _describe(exc: Exception) -> str:
    if isinstance(exc, TemplateError):
        return str(exc)
    return f"{type(exc).__name__}: {exc}"


def _about(shown: str, rel: str, message: str) -> str:
    return message if shown in message else f"{shown}: {message}"


# --- worker processes ----------------------------------------------------------------

def _stop(signum: int, frame: Any) -> None:
    # Termination unwinds the worker like an exception, so that a file
    # being written is finished or removed (see write_atomic).
    raise SystemExit(128 + signum)


def _worker_main(config: BuildConfig, conn: Any) -> None:
    """A worker process: builds the chunks it is sent and sends back their
    results, until it is sent None or the command goes away."""
    # Ctrl-C reaches the whole process group; the command decides what
    # happens, and stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _stop)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)
    builder = Builder(config)
    try:
        while True:
            chunk = conn.recv()
            if chunk is None:
                return
            conn.send([builder.run(kind, rel) for rel, kind in chunk])
    except (EOFError, OSError):
        return


class WorkerFailed(Exception):
    """A worker process ended without finishing its files."""


def _pool_context() -> Any:
    """Forked workers start at once and share what is already loaded, but
    forking is safe only while this process has no other thread (a
    watcher's thread, a host application's). Otherwise a fork server starts
    each worker from a clean, single-threaded process."""
    import multiprocessing

    if _only_thread():
        return multiprocessing.get_context("fork")
    try:
        ctx = multiprocessing.get_context("forkserver")
    except ValueError:
        return multiprocessing.get_context("spawn")
    ctx.set_forkserver_preload(["velmo.site"])
    return ctx


def _only_thread() -> bool:
    """Whether this process runs a single thread (of any kind, not only
    Python's)."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Threads:"):
                    return int(line.split()[1]) == 1
    except (OSError, ValueError, IndexError):
        pass
    return False


def _chunks(items: list[tuple[str, str]], jobs: int) -> list[list[tuple[str, str]]]:
    # Chunks small enough that the workers finish at nearly the same time.
    size = max(1, min(MAX_CHUNK, len(items) // (jobs * 16)))
    return [items[i : i + size] for i in range(0, len(items), size)]


def _results(config: BuildConfig, todo: list[tuple[str, str]], filters: dict[str, Any],
             tests: dict[str, Any]) -> Generator[Result, None, None]:
    """Builds `todo` and yields the results in its order."""
    workers = min(config.jobs, len(todo) // MIN_FILES_PER_WORKER)
    if workers <= 1:
        builder = Builder(config, filters, tests)
        for rel, kind in todo:
            yield builder.run(kind, rel)
        return
    yield from _in_workers(config, _chunks(todo, workers), workers)


def _in_workers(config: BuildConfig, chunks: list[list[tuple[str, str]]], workers: int) -> Iterator[Result]:
    """Sends the chunks to worker processes, one at a time to each, and
    yields their results in the order of the chunks.

    Each worker talks to the command through a pipe of its own, so that
    stopping them (on Ctrl-C or an error, by SIGTERM) never leaves a lock
    held that another process waits for.
    """
    from multiprocessing.connection import wait

    ctx = _pool_context()
    procs: list[tuple[Any, Any]] = []
    finished = False
    try:
        # Started with Ctrl-C and termination held back, so that a worker
        # sets up its own handling before either can reach it.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
        try:
            for _ in range(workers):
                mine, theirs = ctx.Pipe()
                proc = ctx.Process(target=_worker_main, args=(config, theirs), daemon=True)
                proc.start()
                theirs.close()
                procs.append((proc, mine))
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        queue = iter(enumerate(chunks))
        busy: dict[Any, int] = {}
        done: dict[int, list[Result]] = {}
        upcoming = 0

        def give(conn: Any) -> None:
            item = next(queue, None)
            if item is not None:
                busy[conn] = item[0]
                conn.send(item[1])

        for _, conn in procs:
            give(conn)
        owner = {conn: proc for proc, conn in procs}
        while busy:
            ready: list[Any] = wait(list(busy))
            for conn in ready:
                try:
                    results = conn.recv()
                except (EOFError, OSError):
                    proc = owner[conn]
                    proc.join(1)
                    raise WorkerFailed(f"a worker process ended unexpectedly (exit status {proc.exitcode})") from None
                done[busy.pop(conn)] = results
                give(conn)
            while upcoming in done:
                yield from done.pop(upcoming)
                upcoming += 1
        for _, conn in procs:
            conn.send(None)
        finished = True
    finally:
        for proc, conn in procs:
            if not finished and proc.is_alive():
                proc.terminate()
        for proc, conn in procs:
            proc.join(10)
            if proc.is_alive():
                proc.kill()
                proc.join()
            conn.close()


# --- the manifest ----------------------------------------------------------------------


def is_normal_name(name: Any) -> bool:
    """Whether `name` is a relative "/"-separated path in normal form (no
    empty, "." or ".." segment, no backslash or NUL): what the manifest
    may name, and nothing that could lead out of its directory."""
    if not isinstance(name, str) or not name:
        return False
    framed = f"/{name}/"
    return not ("//" in framed or "/./" in framed or "/../" in framed or "\\" in name or "\x00" in name)


def _valid_rel(rel: Any) -> bool:
    return rel != MANIFEST_NAME and is_normal_name(rel)


def read_manifest(output: str, warn: Callable[[str], None]) -> tuple[str | None, dict[str, dict[str, Any]]]:
    """The options fingerprint and the entries of the manifest in `output`
    (None and nothing when there is none, or it cannot be used)."""
    path = os.path.join(output, MANIFEST_NAME)
    try:
        with open(path, "rb") as f:
            manifest = json.loads(f.read())
    except FileNotFoundError:
        return None, {}
    except (OSError, ValueError, RecursionError) as exc:
        warn(f"ignoring the manifest {path!r}, it cannot be read ({exc}); everything is built again")
        return None, {}
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT or not isinstance(
        manifest.get("files"), dict
    ):
        warn(f"ignoring the manifest {path!r}, it is not one this version writes; everything is built again")
        return None, {}
    table = manifest.get("templates")
    if not isinstance(table, list):
        table = []
    entries: dict[str, dict[str, Any]] = {}
    for rel, entry in manifest["files"].items():
        if not (_valid_rel(rel) and isinstance(entry, dict) and "out" in entry):
            continue
        deps = entry.get("deps")
        if deps is not None:
            # Pages name what they read by its place in the shared table.
            try:
                entry["deps"] = [table[i] for i in deps] if type(deps) is list else None
            except (TypeError, IndexError):
                entry["deps"] = None
        entries[rel] = entry
    fingerprint = manifest.get("options")
    return (fingerprint if isinstance(fingerprint, str) else None), entries


def write_manifest(output: str, fingerprint: str, entries: dict[str, dict[str, Any]]) -> None:
    """Writes the manifest. What the pages read is listed once, in a table
    that the pages' entries index: a layout read by every page is one row."""
    rows: dict[tuple[Any, ...], int] = {}
    files = {}
    for rel, entry in sorted(entries.items()):
        deps = entry.get("deps")
        if deps is not None:
            entry = dict(entry, deps=[rows.setdefault(tuple(dep), len(rows)) for dep in deps])
        files[rel] = entry
    body = {"format": MANIFEST_FORMAT, "options": fingerprint, "templates": [list(row) for row in rows],
            "files": files}
    write_atomic(os.path.join(output, MANIFEST_NAME), json.dumps(body, separators=(",", ":")).encode())


# --- deciding what is current ------------------------------------------------------------


class _Currency:
    """Decides whether recorded dependencies still hold, asking the file
    system once per template name."""

    def __init__(self, loader: FileSystemLoader) -> None:
        self.loader = loader
        self.known: dict[str, bool] = {}

    def all_hold(self, deps: Any) -> bool:
        if type(deps) is not list or not deps:
            return False
        known = self.known
        for dep in deps:
            try:
                held = known.get(dep[0])
            except (TypeError, KeyError, IndexError):
                return False
            if held is None:
                held = type(dep) is list and len(dep) == 5 and self._check(dep)
                if type(dep[0]) is str:
                    known[dep[0]] = held
            if not held:
                return False
        return True

    def _check(self, dep: list[Any]) -> bool:
        name, index = dep[0], dep[1]
        if not is_normal_name(name):
            return bool(index == -1)
        # The common case without resolving links: nothing appeared in an
        # earlier directory of the search path, and the file that was read
        # has the same size, time and inode.
        for i, root in enumerate(self.loader.searchpath):
            candidate = f"{root}/{name}"
            if i == index:
                try:
                    st = os.stat(candidate)
                except OSError:
                    return False
                return stat.S_ISREG(st.st_mode) and [st.st_mtime_ns, st.st_size, st.st_ino] == dep[2:]
            if os.path.lexists(candidate):
                break
        else:
            return bool(index == -1)
        return dependency(self.loader, name) == dep


def _is_current(config: BuildConfig, kind: str, rel: str, entry: dict[str, Any] | None, currency: _Currency) -> bool:
    # Asked once per file of the site, so kept lean. Relative paths use
    # "/", which is also the separator of this system.
    if entry is None or entry.get("kind") != kind:
        return False
    try:
        st = os.stat(f"{config.output}/{rel}")
    except OSError:
        return False
    if [st.st_size, st.st_mtime_ns, st.st_ino] != entry.get("out"):
        return False
    if kind == "copy":
        try:
            st = os.stat(f"{config.source}/{rel}")
        except OSError:
            return False
        return [st.st_size, st.st_mtime_ns, st.st_ino] == entry.get("src")
    return currency.all_hold(entry.get("deps"))


# --- progress -----------------------------------------------------------------------------


class Progress:
    """A bar on a terminal, redrawn at most ten times a second; nothing
    anywhere else."""

    WIDTH = 30

    def __init__(self, total: int, stream: TextIO | None) -> None:
        self.total = total
        self.stream = stream
        self.done = 0
        self._drawn = 0.0
        self._shown = False

    def step(self) -> None:
        self.done += 1
        if self.stream is not None and (time.monotonic() - self._drawn >= 0.1 or self.done == self.total):
            self.draw()

    def draw(self) -> None:
        if self.stream is None or not self.total:
            return
        filled = self.WIDTH * self.done // self.total
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} files")
        self.stream.flush()
        self._drawn = time.monotonic()
        self._shown = True

    def clear(self) -> None:
        if self.stream is not None and self._shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._shown = False


# --- one build ------------------------------------------------------------------------------


class BuildReport:
    """What one build did: counts of files rendered, copied and already
    current; the outputs removed, kept (changed by someone else) and
    stale (no longer produced, kept without --clean); the failures."""

    def __init__(self) -> None:
        self.rendered = 0
        self.copied = 0
        self.current = 0
        self.removed: list[str] = []
        self.kept: list[str] = []
        self.stale: list[str] = []
        self.failed: list[tuple[str, str]] = []

    @property
    def total(self) -> int:
        return self.rendered + self.copied + self.current + len(self.failed)

    def summary(self, output: str) -> str:
        """One line: what was written, what was up to date, what removed."""
        written = [f"rendered {_count(self.rendered, 'page')}"] if self.rendered else []
        if self.copied:
            written.append(f"copied {_count(self.copied, 'file')}")
        current = f" ({self.current} up to date)" if self.current else ""
        removed = f"removed {_count(len(self.removed), 'old file')}" if self.removed else ""
        if written:
            line = f"{' and '.join(written)} to {output}{current}"
            return f"{line}; {removed}" if removed else line
        if removed:
            return f"{removed} from {output}{current}"
        if self.failed:
            return f"nothing written to {output}{current}"
        return f"nothing to do: {_count(self.current, 'file')} in {output} up to date"


def _count(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


def build(config: BuildConfig, *, filters: dict[str, Any], tests: dict[str, Any],
          error: Callable[[str], None], warn: Callable[[str], None] | None = None,
          progress: TextIO | None = None) -> BuildReport:
    """One build of `config`. Each failing file is passed to `error` as it
    is met (in path order) and listed in the report; `warn` gets what is
    worth saying but fails nothing. KeyboardInterrupt propagates after the
    manifest records what was finished."""
    output_real = os.path.realpath(config.output)
    files = collect(config.source, output_real, config.templates)
    os.makedirs(config.output, exist_ok=True)
    fingerprint = config.fingerprint()
    old_fingerprint, old = read_manifest(config.output, warn or error)
    options_same = old_fingerprint == fingerprint
    currency = _Currency(FileSystemLoader(config.searchpath()))
    report = BuildReport()
    entries: dict[str, dict[str, Any]] = {}
    todo: list[tuple[str, str]] = []
    for rel, kind in files:
        entry = old.get(rel)
        if rel == MANIFEST_NAME:
            report.failed.append((rel, f"{os.path.join(config.source, rel)}: the name is reserved for "
                                       "the build's manifest"))
            continue
        if entry is not None and (options_same or kind == "copy") and _is_current(
            config, kind, rel, entry, currency
        ):
            entries[rel] = entry
            report.current += 1
        else:
            todo.append((rel, kind))
    for rel, message in report.failed:
        error(message)

    bar = Progress(len(todo), progress)
    results = _results(config, todo, filters, tests)
    try:
        for rel, kind, problem, deps, out, src in results:
            if problem is None:
                entries[rel] = {"kind": kind, "out": out, **({"deps": deps} if kind == "page" else {"src": src})}
                if kind == "page":
                    report.rendered += 1
                else:
                    report.copied += 1
            else:
                report.failed.append((rel, problem))
                previous = old.get(rel)
                if previous is not None:
                    # The old output stays as it was; it is built again next time.
                    entries[rel] = {"kind": previous.get("kind"), "out": previous["out"], "deps": None}
                bar.clear()
                error(problem)
            bar.step()
    finally:
        # Workers are stopped before the manifest is written, so that it
        # is the last word on what this build did.
        results.close()
        bar.clear()
        produced = {rel for rel, _ in files}
        stale = sorted(rel for rel in old if rel not in produced)
        if config.clean:
            _remove(config.output, output_real, stale, old, report)
        else:
            for rel in stale:
                entries[rel] = old[rel]
            report.stale = stale
        if entries != old or fingerprint != old_fingerprint:
            write_manifest(config.output, fingerprint, entries)
    return report


def _remove(output: str, output_real: str, stale: Iterable[str], old: dict[str, dict[str, Any]],
            report: BuildReport) -> None:
    """Removes the outputs of `stale`, each only if it is still the file
    the build wrote (same size, time and inode) and lies inside the output
    directory; then the directories this left empty."""
    emptied: set[str] = set()
    for rel in stale:
        target = os.path.join(output, *rel.split("/"))
        parent_real = os.path.realpath(os.path.dirname(target))
        if parent_real != output_real and not parent_real.startswith(output_real + os.sep):
            continue
        try:
            st = os.lstat(target)
        except FileNotFoundError:
            continue
        except OSError:
            report.kept.append(rel)
            continue
        if not stat.S_ISREG(st.st_mode) or _out_signature(st) != old[rel]["out"]:
            report.kept.append(rel)
            continue
        try:
            os.unlink(target)
        except OSError:
            report.kept.append(rel)
            continue
        report.removed.append(rel)
        emptied.add(os.path.dirname(target))
    for directory in sorted(emptied, key=len, reverse=True):
        while os.path.realpath(directory) != output_real:
            try:
                os.rmdir(directory)
            except OSError:
                break
            directory = os.path.dirname(directory)


def default_jobs() -> int:
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return max(1, count or 1)


def stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False
