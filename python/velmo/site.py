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
import functools
import gc
import os
import signal
import stat
import sys
import time
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from typing import Any, TextIO

import _velmo

from .environment import Environment, select_autoescape
from .errors import TemplateError, TemplateNotFound
from .inputs import CliError, load_callables, module_signature, sha256_hex
from .loaders import FileSystemLoader, _Refused, normalize_template_name, open_inside, split_template_name
from .problems import Problem

__all__ = ["DEFAULT_TEMPLATES", "MANIFEST_NAME", "BuildConfig", "BuildReport", "build", "write_atomic"]

DEFAULT_TEMPLATES = ("*.html", "*.htm", "*.xml", "*.txt", "*.md", "*.svg")
MANIFEST_NAME = ".velmo-manifest.json"
MANIFEST_FORMAT = 3

# A temporary file is named without the target's name, so that a target
# whose name is as long as the system allows can still be written.
TEMP_PREFIX = ".velmo-"
TEMP_SUFFIX = ".tmp"

# Below this many files per worker, starting workers costs more than it saves.
MIN_FILES_PER_WORKER = 16
MAX_CHUNK = 64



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
        import json

        return sha256_hex(json.dumps(described, sort_keys=True).encode())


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
    on_name, on_path = _matchers(tuple(patterns))
    return on_name(rel.rsplit("/", 1)[-1].lower()) is not None or on_path(rel.lower()) is not None


@functools.lru_cache(maxsize=8)
def _matchers(patterns: tuple[str, ...]) -> tuple[Callable[[str], Any], Callable[[str], Any]]:
    """The match functions of `patterns` for lowercased file names and for
    lowercased relative paths."""
    import fnmatch
    import re

    def joined(chosen: list[str]) -> Callable[[str], Any]:
        # A pattern that matches nothing when there are none.
        return re.compile("|".join(fnmatch.translate(p.lower()) for p in chosen) or "(?!)").match

    return joined([p for p in patterns if "/" not in p]), joined([p for p in patterns if "/" in p])


# --- the source tree ----------------------------------------------------------------


def _is_partial(name: str) -> bool:
    return name.startswith("_")


_DIRECTORY_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0)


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


# A result: (relative path, kind, error message or None, what a page read
# besides its own template or None, the output's signature or None, the
# source's signature or None).
Result = tuple[str, str, str | None, list[list[Any]] | None, list[int] | None, list[int] | None]

# The signature of a source that could not be examined: it matches no file.
NO_SIGNATURE: list[Any] = [None, None, None]


def _signature(st: os.stat_result) -> list[int]:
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
        # The page's own template is its source; the rest is what it read.
        own = deps.pop(rel, None)
        source = [own[3], own[2], own[4]] if own is not None and own[1] == 0 else NO_SIGNATURE
        self._make_parent(target)
        write_atomic(target, data)
        return (rel, "page", None, list(deps.values()), _signature(os.stat(target)), source)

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
        return (rel, "copy", None, None, _signature(os.stat(target)), _signature(st))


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
    """Forking is safe only while this process has no other thread (a
    watcher's thread, a host application's): otherwise a fork server starts
    each worker from a clean, single-threaded process."""
    import multiprocessing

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
    if _only_thread():
        yield from _forked(config, todo, workers, filters, tests)
    else:
        yield from _in_workers(config, _chunks(todo, workers), workers)


def _forked(config: BuildConfig, todo: list[tuple[str, str]], workers: int,
            filters: dict[str, Any], tests: dict[str, Any]) -> Iterator[Result]:
    """Builds `todo` in forked worker processes and yields the results in
    its order.

    A forked worker starts at once with everything this process loaded,
    the list of work included: it is sent only where a run of files starts
    and ends, and sends back what they need recorded. The runs shrink as
    the work does, so that the workers finish at nearly the same time. Each worker has a pipe of its
    own each way, so that stopping them (on Ctrl-C or an error, by
    SIGTERM) never leaves a lock held that another process waits for.
    """
    import marshal
    import select

    workers_left: dict[int, tuple[int, int]] = {}  # result pipe -> (pid, task pipe)
    given = 0
    busy: dict[int, int] = {}  # result pipe -> start of its run
    finished = False

    def give(result_fd: int) -> None:
        nonlocal given
        task_fd = workers_left[result_fd][1]
        if given == len(todo):
            # No more work: the worker sees the end of its pipe and leaves.
            os.close(task_fd)
            workers_left[result_fd] = (workers_left[result_fd][0], -1)
            return
        start = given
        given = min(len(todo), start + max(1, min(MAX_CHUNK, (len(todo) - start) // (workers * 4))))
        busy[result_fd] = start
        os.write(task_fd, start.to_bytes(4, "little") + given.to_bytes(4, "little"))

    poller = select.poll()
    try:
        # Forked with Ctrl-C and termination held back, so that a worker
        # sets up its own handling before either can reach it.
        held = _sigmask(signal.SIG_BLOCK, _SIGNALS)
        try:
            for _ in range(workers):
                task_r, task_w = os.pipe()
                result_r, result_w = os.pipe()
                pid = os.fork()
                if pid == 0:
                    for fd in (task_w, result_r, *workers_left, *(task for _, task in workers_left.values())):
                        if fd >= 0:
                            os.close(fd)
                    _forked_worker(config, filters, tests, todo, task_r, result_w)
                os.close(task_r)
                os.close(result_w)
                workers_left[result_r] = (pid, task_w)
                poller.register(result_r, select.POLLIN)
                give(result_r)
        finally:
            _sigmask(signal.SIG_SETMASK, held)
        done: dict[int, list[Any]] = {}
        upcoming = 0
        while busy:
            for result_fd, _ in poller.poll():
                if result_fd not in busy:
                    continue
                payload = _receive(result_fd)
                if payload is None:
                    pid = workers_left[result_fd][0]
                    raise WorkerFailed(f"a worker process ended unexpectedly (exit status {_reap(pid, 1.0)})")
                done[busy.pop(result_fd)] = marshal.loads(payload)
                give(result_fd)
            while upcoming in done:
                results = done.pop(upcoming)
                for (rel, kind), result in zip(todo[upcoming:upcoming + len(results)], results):
                    yield (rel, kind, *result)  # type: ignore[misc]
                upcoming += len(results)
        finished = True
    finally:
        for result_fd, (pid, task_fd) in workers_left.items():
            if task_fd >= 0:
                os.close(task_fd)
            if not finished:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for result_fd, (pid, _) in workers_left.items():
            if finished:
                # Idle, and told there is no more: leaving at once.
                os.waitpid(pid, 0)
            elif _reap(pid, 10.0) is None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(result_fd)


def _forked_worker(config: BuildConfig, filters: dict[str, Any], tests: dict[str, Any],
                   todo: list[tuple[str, str]], task_fd: int, result_fd: int) -> None:
    """The life of a forked worker; it never returns to the caller's code."""
    import marshal

    status = 1
    try:
        # Ctrl-C reaches the whole process group; the command decides what
        # happens, and stops the workers itself.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, _stop)
        _sigmask(signal.SIG_UNBLOCK, _SIGNALS)
        builder = Builder(config, filters, tests)
        while True:
            run = _read_exactly(task_fd, 8)
            if run is None:
                status = 0
                break
            chunk = todo[int.from_bytes(run[:4], "little"):int.from_bytes(run[4:], "little")]
            _send(result_fd, marshal.dumps([builder.run(kind, rel)[2:] for rel, kind in chunk]))
    except SystemExit as exc:
        status = exc.code if isinstance(exc.code, int) else 1
    except BaseException:
        import traceback

        traceback.print_exc()
    finally:
        try:
            sys.stderr.flush()
        finally:
            # Out without running what the command's own exit would: its
            # buffers and handlers are the command's, not the worker's.
            os._exit(status)


def _send(fd: int, payload: bytes) -> None:
    view = memoryview(len(payload).to_bytes(4, "little") + payload)
    while view:
        view = view[os.write(fd, view):]


def _read_exactly(fd: int, size: int) -> bytes | None:
    """`size` bytes from `fd`; None at its end."""
    data = os.read(fd, size)
    if not data:
        return None
    while len(data) < size:
        more = os.read(fd, size - len(data))
        if not more:
            return None
        data += more
    return data


def _receive(fd: int) -> bytes | None:
    head = _read_exactly(fd, 4)
    if head is None:
        return None
    size = int.from_bytes(head, "little")
    return _read_exactly(fd, size) if size else b""


def _reap(pid: int, timeout: float) -> int | None:
    """The exit status of the child `pid`, waiting up to `timeout` seconds;
    None if it is still running."""
    deadline = time.monotonic() + timeout
    delay = 0.0005
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return 0
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            return None
        time.sleep(delay)
        delay = min(delay * 2, 0.05)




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

# An entry of the manifest is a list:
#   [kind, source size, mtime, inode, output size, mtime, inode, reads]
# where `reads`, for a page, indexes the manifest's sets of what a render
# read besides the page's own template (rows of (name, search path index
# or -1, mtime, size, inode)); None for a copy, and for a page whose
# record is not to be trusted. Pages of one site mostly read the same few
# templates: the file lists each row once, and each set of rows once.
Entry = list[Any]
ReadSet = tuple[tuple[Any, ...], ...]
KINDS = ("page", "copy")


def is_normal_name(name: Any) -> bool:
    """Whether `name` is a relative "/"-separated path in normal form (no
    empty, "." or ".." segment, no backslash or NUL): what the manifest
    may name, and nothing that could lead out of its directory."""
    if not isinstance(name, str) or not name:
        return False
    framed = f"/{name}/"
    return not ("//" in framed or "/./" in framed or "/../" in framed or "\\" in name or "\x00" in name)


def _valid_entry(rel: Any, entry: Any) -> bool:
    """Whether a manifest entry has the shape this version writes. Entries
    are read straight from the file, which anyone may have edited: those
    of the files a build meets pass the checks of currency, which compare
    every field; the others are checked here before they are used."""
    return (rel != MANIFEST_NAME and is_normal_name(rel) and type(entry) is list and len(entry) == 8
            and entry[0] in KINDS and all(type(v) is int for v in entry[4:7]))


class Manifest:
    """What the previous build recorded: the options fingerprint, the
    entries by relative path (as read: see `_valid_entry`), and the sets
    of what pages read, which the entries of this build index as well."""

    def __init__(self, fingerprint: str | None = None, files: dict[str, Any] | None = None,
                 table: Any = None, sets: Any = None) -> None:
        self.fingerprint = fingerprint
        self.files: dict[str, Any] = files if files is not None else {}
        self._table = table if type(table) is list else []
        self._raw_sets = sets if type(sets) is list else []
        self.sets: list[ReadSet | None] = [None] * len(self._raw_sets)
        self._resolved = [False] * len(self._raw_sets)
        self._added: dict[ReadSet, int] = {}

    def read_set(self, index: Any) -> ReadSet | None:
        """The set of rows `index` names, None when there is no usable one."""
        if type(index) is not int or not 0 <= index < len(self.sets):
            return None
        if index < len(self._resolved) and not self._resolved[index]:
            self._resolved[index] = True
            self.sets[index] = self._resolve(self._raw_sets[index])
        return self.sets[index]

    def _resolve(self, indexes: Any) -> ReadSet | None:
        if type(indexes) is not list:
            return None
        rows = []
        for i in indexes:
            if type(i) is not int or not 0 <= i < len(self._table):
                return None
            row = self._table[i]
            if type(row) is not list or len(row) != 5:
                return None
            rows.append(tuple(row))
        return tuple(rows)

    def add_set(self, reads: ReadSet) -> int:
        """The index of a set of rows recorded by this build (the same for
        the same set)."""
        index = self._added.get(reads)
        if index is None:
            index = self._added[reads] = len(self.sets)
            self.sets.append(reads)
        return index


def read_manifest(output: str, warn: Callable[[str], None]) -> Manifest:
    """The manifest in `output` (an empty one when there is none, or it
    cannot be used)."""
    import json

    path = os.path.join(output, MANIFEST_NAME)
    try:
        with open(path, "rb") as f:
            body = json.loads(f.read())
    except FileNotFoundError:
        return Manifest()
    except (OSError, ValueError, RecursionError) as exc:
        warn(f"ignoring the manifest {path!r}, it cannot be read ({exc}); everything is built again")
        return Manifest()
    if not isinstance(body, dict) or body.get("format") != MANIFEST_FORMAT or not isinstance(
        body.get("files"), dict
    ):
        warn(f"ignoring the manifest {path!r}, it is not one this version writes; everything is built again")
        return Manifest()
    fingerprint = body.get("options")
    return Manifest(fingerprint if isinstance(fingerprint, str) else None, body["files"],
                    body.get("templates"), body.get("reads"))


def write_manifest(output: str, fingerprint: str, entries: dict[str, Entry], manifest: Manifest) -> None:
    """Writes the manifest of `entries`, whose sets of rows `manifest`
    holds, each row and each set listed once."""
    import json

    rows: dict[tuple[Any, ...], int] = {}
    sets: dict[tuple[int, ...], int] = {}
    renumbered: dict[Any, int | None] = {}
    files = {}
    for rel, entry in sorted(entries.items()):
        if entry[0] == "page":
            index = entry[7]
            try:
                new = renumbered[index]
            except (KeyError, TypeError):
                reads = manifest.read_set(index)
                new = None
                if reads is not None:
                    key = tuple([rows.setdefault(row, len(rows)) for row in reads])
                    new = sets.setdefault(key, len(sets))
                if type(index) is int:
                    renumbered[index] = new
            entry = [*entry[:7], new]
        files[rel] = entry
    body = {"format": MANIFEST_FORMAT, "options": fingerprint, "templates": [list(row) for row in rows],
            "reads": [list(key) for key in sets], "files": files}
    write_atomic(os.path.join(output, MANIFEST_NAME), json.dumps(body, separators=(",", ":")).encode())


# --- deciding what is current ------------------------------------------------------------


class _Currency:
    """Decides whether what pages read still holds, asking the file system
    once per template name, and once per set of them; and whether outputs
    are still as written, from one listing per output directory."""

    def __init__(self, loader: FileSystemLoader, manifest: Manifest, output: str) -> None:
        self.loader = loader
        self.manifest = manifest
        self.output = output
        self.known: dict[Any, bool] = {}
        self.sets: dict[Any, bool] = {}
        self.listings: dict[str, dict[str, int]] = {}

    def holds(self, index: Any) -> bool:
        try:
            held = self.sets.get(index)
        except TypeError:
            return False
        if held is None:
            reads = self.manifest.read_set(index)
            held = self.sets[index] = reads is not None and all(self._row_holds(row) for row in reads)
        return held

    def _row_holds(self, row: tuple[Any, ...]) -> bool:
        name = row[0]
        try:
            held = self.known.get(name)
        except TypeError:
            return False
        if held is None:
            held = self.known[name] = self._check(row)
        return held

    def _check(self, dep: tuple[Any, ...]) -> bool:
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
                return stat.S_ISREG(st.st_mode) and (st.st_mtime_ns, st.st_size, st.st_ino) == dep[2:]
            if os.path.lexists(candidate):
                break
        else:
            return bool(index == -1)
        return tuple(dependency(self.loader, name)) == dep

    def outputs(self, directory: str) -> dict[str, int]:
        """The files of the output directory `directory` ("" or a relative
        path ending in "/"), by name, with their inodes.

        The listing tells whether an output is there and which file it is:
        an output removed, or replaced by another file (as editors and
        other tools write), is built again. Where the listing's inode is
        not the one recorded (some file systems report others than stat
        does), `output_same` decides.
        """
        path = f"{self.output}/{directory}" if directory else self.output
        try:
            with os.scandir(path) as listing:
                return {e.name: e.inode() for e in listing if e.is_file(follow_symlinks=False)}
        except OSError:
            return {}

    def output_same(self, rel: str, entry: Entry) -> bool:
        """Whether the output of `rel` has the size, time and inode recorded."""
        try:
            st = os.stat(f"{self.output}/{rel}")
        except OSError:
            return False
        return [st.st_size, st.st_mtime_ns, st.st_ino] == entry[4:7]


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
    os.makedirs(config.output, exist_ok=True)
    fingerprint = config.fingerprint()
    with _NoCollection():
        manifest = read_manifest(config.output, warn or error)
        todo, entries, report = _plan(config, output_real, manifest, fingerprint)
    old = manifest.files
    for rel, message in report.failed:
        error(message)

    bar = Progress(len(todo), progress)
    results = _results(config, todo, filters, tests)
    try:
        for rel, kind, problem, deps, out, src in results:
            if problem is None:
                reads = None if deps is None else manifest.add_set(tuple(map(tuple, deps)))
                entries[rel] = [kind, *src, *out, reads]  # type: ignore[misc]
                if kind == "page":
                    report.rendered += 1
                else:
                    report.copied += 1
            else:
                report.failed.append((rel, problem))
                previous = old.get(rel)
                if previous is not None and _valid_entry(rel, previous):
                    # The old output stays as it was; it is built again next time.
                    entries[rel] = [previous[0], *NO_SIGNATURE, *previous[4:7], None]
                bar.clear()
                error(problem)
            bar.step()
    finally:
        # Workers are stopped before the manifest is written, so that it
        # is the last word on what this build did.
        results.close()
        bar.clear()
        gone = old.keys() - entries.keys() - {rel for rel, _ in todo}
        stale = sorted(rel for rel in gone if _valid_entry(rel, old[rel]))
        if config.clean:
            _remove(config.output, output_real, stale, old, report)
        else:
            for rel in stale:
                entries[rel] = old[rel]
            report.stale = stale
        if entries != old or fingerprint != manifest.fingerprint:
            with _NoCollection():
                write_manifest(config.output, fingerprint, entries, manifest)
    return report


class _NoCollection:
    """Holds the cyclic garbage collector back: reading and deciding on a
    manifest makes many objects and no cycles of them, which it would only
    walk over and over."""

    def __enter__(self) -> None:
        self.collecting = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc: object) -> None:
        if self.collecting:
            gc.enable()


def _plan(config: BuildConfig, output_real: str, manifest: Manifest,
          fingerprint: str) -> tuple[list[tuple[str, str]], dict[str, Entry], BuildReport]:
    """Walks the source: what to build (in path order), the entries of the
    files still current, and a report that counts them and the files
    refused.

    Partials are skipped, and so is the output directory when it lies
    inside the source; directories reached through links are not
    descended into. This runs over every file of the site, so it is kept
    lean: a file is looked at (once) only where the manifest has something
    to compare, then what a page read, then the output, from the listing
    of its directory.
    """
    old = manifest.files
    options_same = manifest.fingerprint == fingerprint
    currency = _Currency(FileSystemLoader(config.searchpath()), manifest, config.output)
    holds = currency.holds
    on_name, on_path = _matchers(tuple(config.templates))
    report = BuildReport()
    entries: dict[str, Entry] = {}
    todo: list[tuple[str, str]] = []
    pending = [(config.source, "")]
    while pending:
        directory, prefix = pending.pop()
        # Listed through a descriptor, so that looking at an entry resolves
        # its name only, not the whole path again.
        try:
            fd = os.open(directory, _DIRECTORY_FLAGS)
        except OSError as exc:
            raise CliError(f"cannot read directory {directory!r}: {exc.strerror or exc}") from None
        try:
            outputs = None
            with os.scandir(fd) as listing:
                for found in listing:
                    name = found.name
                    if name[0] == "_":
                        continue
                    try:
                        is_dir = found.is_dir()
                    except OSError:
                        is_dir = False
                    if is_dir:
                        path = os.path.join(directory, name)
                        if not found.is_symlink() and os.path.realpath(path) != output_real:
                            pending.append((path, f"{prefix}{name}/"))
                        continue
                    rel = prefix + name
                    entry = old.get(rel)
                    if type(entry) is list and len(entry) == 8:
                        # The patterns are among the options: while they are
                        # the same, a file is what it was.
                        if options_same and entry[0] in KINDS:
                            kind = entry[0]
                        else:
                            kind = ("page" if on_name(name.lower()) is not None or on_path(rel.lower()) is not None
                                    else "copy")
                        if entry[0] == kind:
                            try:
                                st = found.stat()
                            except OSError:
                                pass
                            else:
                                if ([st.st_size, st.st_mtime_ns, st.st_ino] == entry[1:4]
                                        and (kind == "copy" or (options_same and holds(entry[7])))):
                                    if outputs is None:
                                        outputs = currency.outputs(prefix)
                                    inode = outputs.get(name)
                                    if inode is not None and (inode == entry[6] or currency.output_same(rel, entry)):
                                        entries[rel] = entry
                                        continue
                    else:
                        kind = ("page" if on_name(name.lower()) is not None or on_path(rel.lower()) is not None
                                else "copy")
                    if rel == MANIFEST_NAME:
                        report.failed.append((rel, f"{os.path.join(config.source, rel)}: the name is reserved "
                                                   "for the build's manifest"))
                    else:
                        todo.append((rel, kind))
        except OSError as exc:
            raise CliError(f"cannot read directory {directory!r}: {exc.strerror or exc}") from None
        finally:
            os.close(fd)
    report.current = len(entries)
    todo.sort()
    return todo, entries, report


def _remove(output: str, output_real: str, stale: Iterable[str], old: dict[str, Entry],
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
        if not stat.S_ISREG(st.st_mode) or _signature(st) != old[rel][4:7]:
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
