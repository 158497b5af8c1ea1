"""Template loaders: where an environment finds template source by name.

A template name is a "/"-separated path relative to the loader's root, the
same on every platform. Names are normalised before any file is touched:
empty and "." segments are dropped and ".." removes the segment before it.
A name that is absolute, that would climb above the root, or that holds a
backslash or a NUL character is refused with TemplateNotFound, so a name
taken from user input cannot reach a file outside the search path.

The loaders that read files (FileSystemLoader, and PackageLoader for a
package on disk) also resolve symbolic links and refuse a file whose real
location lies outside the directory it was found in, and they read regular
files only. The check is made on the file that was actually opened, so a
directory swapped for a link while a template is being loaded cannot lead
outside either.
"""

from __future__ import annotations

import codecs
import os
import stat
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, NamedTuple

from .errors import TemplateError, TemplateNotFound

if TYPE_CHECKING:
    from importlib.resources.abc import Traversable

try:
    import fcntl
except ImportError:  # not a POSIX system
    fcntl = None  # type: ignore[assignment]

__all__ = [
    "BaseLoader",
    "ChoiceLoader",
    "DictLoader",
    "FileSystemLoader",
    "FunctionLoader",
    "PackageLoader",
    "PrefixLoader",
    "TemplateSource",
    "normalize_template_name",
    "split_template_name",
]


class TemplateSource(NamedTuple):
    """What a loader gives for one name."""

    source: str
    """The template text."""
    filename: str | None
    """The file it came from, or None when it did not come from a file."""
    uptodate: Callable[[], bool] | None
    """Tells whether the source is still current; None means it always is."""


def split_template_name(name: str) -> list[str]:
    """The normalised segments of a template name.

    Raises TemplateNotFound for a name that is refused (see the module
    documentation) and TypeError for a name that is not a str.
    """
    if not isinstance(name, str):
        raise TypeError(f"template name must be a str, not {type(name).__name__}")
    if "\x00" in name:
        raise TemplateNotFound(name, reason="the name holds a NUL character")
    if "\\" in name:
        raise TemplateNotFound(name, reason="the name holds a backslash; separate segments with '/'")
    if name.startswith("/"):
        raise TemplateNotFound(name, reason="the name is absolute; names are relative to the search path")
    segments: list[str] = []
    for segment in name.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if not segments:
                raise TemplateNotFound(name, reason="the name leaves the search path")
            segments.pop()
        else:
            segments.append(segment)
    if not segments:
        raise TemplateNotFound(name, reason="the name is empty")
    return segments


def normalize_template_name(name: str) -> str:
    """The canonical form of a template name ("a/./b/../c" is "a/c")."""
    return "/".join(split_template_name(name))


class BaseLoader:
    """Base class of loaders. A loader maps a normalised name to its source."""

    def get_source(self, name: str) -> TemplateSource:
        """The source of the template `name`, or TemplateNotFound."""
        raise NotImplementedError

    def list_templates(self) -> list[str]:
        """The sorted names of every template this loader has.

        Loaders that cannot enumerate their templates raise TypeError.
        """
        raise TypeError(f"{type(self).__name__} cannot list its templates")


def _decode(data: bytes, encoding: str, filename: str) -> str:
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as exc:
        raise TemplateError(f"{filename}: not valid {encoding} text ({exc.reason} at byte {exc.start})") from exc


def _inside(real_root: str, real: str) -> bool:
    """Whether the resolved path `real` lies below the resolved directory
    `real_root` (both absolute and normalised, as realpath makes them)."""
    prefix = real_root if real_root.endswith(os.sep) else real_root + os.sep
    return real.startswith(prefix) and real != prefix


# Opening never waits: a FIFO or a device opened for reading without
# O_NONBLOCK can block until a writer appears, and the thread asking would
# hang with it. Such files are refused after the open anyway.
_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
_PROC_FD = "/proc/self/fd"
_DELETED = " (deleted)"


def _opened_path(fd: int) -> str | None:
    """The real path of the file open as `fd`, as the kernel knows it, or
    None where the system cannot tell."""
    try:
        path = os.readlink(f"{_PROC_FD}/{fd}")
    except OSError:
        pass
    else:
        # A file unlinked since it was opened is shown with a suffix; the
        # directory it was in is what counts.
        return path[: -len(_DELETED)] if path.endswith(_DELETED) else path
    get_path = getattr(fcntl, "F_GETPATH", None)
    if get_path is not None:
        try:
            raw = fcntl.fcntl(fd, get_path, b"\0" * 1024)
        except OSError:
            return None
        return os.fsdecode(raw.rstrip(b"\0"))
    return None


def _is_within(fd: int, st: os.stat_result, real_root: str, candidate: str) -> bool:
    """Whether the open file `fd` (whose fstat is `st`) lies inside `real_root`.

    Where the system reports the path of an open file, that path decides:
    it is where the opened file really is, whatever links and directories
    were swapped on the way. Elsewhere the candidate name is resolved again
    and must lead to the very same file (device and inode).
    """
    where = _opened_path(fd)
    if where is not None:
        return _inside(real_root, where)
    real = os.path.realpath(candidate)
    if not _inside(real_root, real):
        return False
    try:
        now = os.stat(real)
    except OSError:
        return False
    return (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino)


class _Refused(Exception):
    """A file that exists under a root but may not be read (internal)."""


def open_inside(root: str, segments: Sequence[str]) -> tuple[int, os.stat_result] | None:
    """Opens the regular file `root/segments...` for reading, making sure
    that what was opened lies inside `root`.

    Returns the descriptor and its fstat, or None when there is no such
    file (or it is a directory). Raises _Refused (with the reason) for a
    file that leads outside the root or is not a regular file, and OSError
    when the file cannot be opened.
    """
    real_root = os.path.realpath(root)
    candidate = os.path.join(root, *segments)
    if not _inside(real_root, os.path.realpath(candidate)):
        if os.path.lexists(candidate):
            raise _Refused(f"{candidate} is a link that leads outside the search path")
        return None
    try:
        fd = os.open(candidate, _OPEN_FLAGS)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError:
        # A socket cannot be opened at all; say what it is rather than
        # why the open failed.
        try:
            kind = os.stat(candidate).st_mode
        except OSError:
            kind = stat.S_IFREG
        if not (stat.S_ISREG(kind) or stat.S_ISDIR(kind)):
            raise _Refused(f"{candidate} is not a regular file") from None
        raise
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            os.close(fd)
            return None
        if not _is_within(fd, st, real_root, candidate):
            # Checked above, so a link was changed in between: the file
            # that was opened is not the one that was checked.
            raise _Refused(f"{candidate} leads outside the search path")
        if not stat.S_ISREG(st.st_mode):
            raise _Refused(f"{candidate} is not a regular file")
    except BaseException:
        os.close(fd)
        raise
    return fd, st


def read_fd(fd: int) -> bytes:
    """Reads the open file `fd` to its end and closes it."""
    with os.fdopen(fd, "rb") as f:
        return f.read()


def _file_signature(st: os.stat_result) -> tuple[int, int, int]:
    return (st.st_mtime_ns, st.st_size, st.st_ino)


class FileSystemLoader(BaseLoader):
    """Loads templates from one directory or from several, searched in order.

    `searchpath` is one path or a sequence of paths; relative paths are made
    absolute when the loader is created. Files are decoded with `encoding`;
    a file that is not valid text in it raises TemplateError naming the file.
    A name that leads to something other than a regular file (a FIFO, a
    device) or through a link out of its directory is refused with
    TemplateNotFound, and the reason says which file it was.
    """

    searchpath: list[str]
    encoding: str

    def __init__(
        self,
        searchpath: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
        encoding: str = "utf-8",
    ) -> None:
        if isinstance(searchpath, (str, os.PathLike)):
            paths: Sequence[str | os.PathLike[str]] = [searchpath]
        else:
            paths = list(searchpath)
        self.searchpath = [os.path.abspath(os.fspath(p)) for p in paths]
        codecs.lookup(encoding)  # an unknown encoding fails here, not on first use
        self.encoding = encoding

    def __repr__(self) -> str:
        return f"FileSystemLoader({self.searchpath!r}, encoding={self.encoding!r})"

    def get_source(self, name: str) -> TemplateSource:
        segments = split_template_name(name)
        refused = None
        for root in self.searchpath:
            filename = os.path.join(root, *segments)
            try:
                opened = open_inside(root, segments)
            except _Refused as exc:
                refused = refused or str(exc)
                continue
            except OSError as exc:
                raise TemplateError(f"{filename}: cannot read the file: {exc.strerror or exc}") from exc
            if opened is None:
                continue
            fd, st = opened
            try:
                data = read_fd(fd)
            except OSError as exc:
                raise TemplateError(f"{filename}: cannot read the file: {exc.strerror or exc}") from exc
            return TemplateSource(_decode(data, self.encoding, filename), filename, _file_uptodate(filename, st))
        if refused is not None:
            raise TemplateNotFound(name, self.searchpath, reason=refused)
        raise TemplateNotFound(name, self.searchpath)

    def locate(self, name: str) -> tuple[int, str] | None:
        """Which search path directory (its index) and file `name` would be
        read from, without reading it; None when it would not be found."""
        try:
            segments = split_template_name(name)
        except TemplateNotFound:
            return None
        for index, root in enumerate(self.searchpath):
            candidate = os.path.join(root, *segments)
            real = os.path.realpath(candidate)
            if _inside(os.path.realpath(root), real) and os.path.isfile(real):
                return index, candidate
        return None

    def list_templates(self) -> list[str]:
        """Every name under the search path that names a regular file.

        Directories reached through links are not descended into.
        """
        found: set[str] = set()
        for root in self.searchpath:
            found.update(_walk_files(root))
        return sorted(found)


def _walk_files(root: str) -> Iterator[str]:
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        for filename in filenames:
            name = prefix + filename
            if "\\" in name:
                continue
            path = os.path.join(dirpath, filename)
            real = os.path.realpath(path)
            if _inside(os.path.realpath(root), real) and os.path.isfile(real):
                yield name


def _file_uptodate(filename: str, st: os.stat_result) -> Callable[[], bool]:
    signature = _file_signature(st)

    def uptodate() -> bool:
        # Stat the name as found, so that a link pointed elsewhere, a
        # replaced file or a deleted one counts as a change.
        try:
            now = os.stat(filename)
        except OSError:
            return False
        return _file_signature(now) == signature

    return uptodate


class DictLoader(BaseLoader):
    """Loads templates from a mapping of names to source strings.

    The keys are template names in their normal form ("a/b.html", not
    "./a/b.html"); a key that is not (or that could never be asked for,
    such as "../x") is refused with ValueError when the loader is made.
    The mapping is used as it is, not copied: entries added or changed
    later are seen (with auto_reload, a changed entry is compiled again).
    """

    mapping: Mapping[str, str]

    def __init__(self, mapping: Mapping[str, str]) -> None:
        for key in mapping:
            try:
                normal = normalize_template_name(key)
            except (TypeError, TemplateNotFound) as exc:
                raise ValueError(f"DictLoader: {key!r} cannot be a template name: {_why(exc)}") from None
            if normal != key:
                raise ValueError(
                    f"DictLoader: the key {key!r} is not a name in normal form; use {normal!r}"
                )
        self.mapping = mapping

    def __repr__(self) -> str:
        return f"DictLoader({sorted(self.mapping)!r})"

    def get_source(self, name: str) -> TemplateSource:
        key = normalize_template_name(name)
        try:
            source = self.mapping[key]
        except KeyError:
            raise TemplateNotFound(name) from None
        if not isinstance(source, str):
            raise TemplateError(f"template {key!r}: the source must be a str, not {type(source).__name__}")
        mapping = self.mapping

        def uptodate() -> bool:
            return mapping.get(key) == source

        return TemplateSource(source, None, uptodate)

    def list_templates(self) -> list[str]:
        return sorted(k for k in self.mapping if isinstance(k, str))


def _why(exc: Exception) -> str:
    if isinstance(exc, TemplateNotFound) and exc.reason:
        return exc.reason
    return str(exc)


class FunctionLoader(BaseLoader):
    """Loads templates by calling `load_func(name)` with the normalised name.

    The function returns None when it has no such template, the source as
    a str, or a tuple (source, filename, uptodate) as in TemplateSource
    (filename may be None; uptodate is None or a callable returning
    whether the source is still current). Names are normalised and checked
    before the function sees them, so it never gets "../x" or an absolute
    name.
    """

    load_func: Callable[[str], str | tuple[str, str | None, Callable[[], bool] | None] | None]

    def __init__(
        self, load_func: Callable[[str], str | tuple[str, str | None, Callable[[], bool] | None] | None]
    ) -> None:
        if not callable(load_func):
            raise TypeError(f"FunctionLoader needs a callable, not {type(load_func).__name__}")
        self.load_func = load_func

    def __repr__(self) -> str:
        return f"FunctionLoader({self.load_func!r})"

    def get_source(self, name: str) -> TemplateSource:
        key = normalize_template_name(name)
        result = self.load_func(key)
        if result is None:
            raise TemplateNotFound(name)
        if isinstance(result, str):
            return TemplateSource(result, None, None)
        if isinstance(result, tuple) and len(result) == 3:
            source, filename, uptodate = result
            if (
                isinstance(source, str)
                and (filename is None or isinstance(filename, str))
                and (uptodate is None or callable(uptodate))
            ):
                return TemplateSource(source, filename, uptodate)
        raise TemplateError(
            f"template {key!r}: the load function must return None, a str or a tuple "
            f"(source, filename, uptodate), not {_describe_value(result)}"
        )


def _describe_value(value: object) -> str:
    if isinstance(value, tuple):
        return f"a tuple of {len(value)} ({', '.join(type(v).__name__ for v in value)})"
    return type(value).__name__


class ChoiceLoader(BaseLoader):
    """Tries several loaders in order; the first that has the name wins."""

    loaders: list[BaseLoader]

    def __init__(self, loaders: Iterable[BaseLoader]) -> None:
        self.loaders = list(loaders)

    def __repr__(self) -> str:
        return f"ChoiceLoader({self.loaders!r})"

    def get_source(self, name: str) -> TemplateSource:
        split_template_name(name)  # a refused name is refused here, not by each loader
        paths: list[str] = []
        reason = None
        for loader in self.loaders:
            try:
                return loader.get_source(name)
            except TemplateNotFound as exc:
                paths.extend(p for p in exc.paths if p not in paths)
                reason = reason or exc.reason
        raise TemplateNotFound(name, paths, reason)

    def list_templates(self) -> list[str]:
        found: set[str] = set()
        for loader in self.loaders:
            found.update(loader.list_templates())
        return sorted(found)


class PrefixLoader(BaseLoader):
    """Chooses a loader by the first part of the name.

    With ``PrefixLoader({"app": a, "lib": b})``, "app/page.html" is
    "page.html" from `a`. The default delimiter "/" makes the prefix the
    first segment of the name; with another delimiter it is the part of
    the (normalised) name before its first occurrence.
    """

    mapping: Mapping[str, BaseLoader]
    delimiter: str

    def __init__(self, mapping: Mapping[str, BaseLoader], delimiter: str = "/") -> None:
        if not isinstance(delimiter, str) or not delimiter:
            raise ValueError("PrefixLoader: the delimiter must be a non-empty str")
        self.mapping = mapping
        self.delimiter = delimiter

    def __repr__(self) -> str:
        return f"PrefixLoader({dict(self.mapping)!r}, delimiter={self.delimiter!r})"

    def get_source(self, name: str) -> TemplateSource:
        key = normalize_template_name(name)
        prefix, sep, rest = key.partition(self.delimiter)
        loader = self.mapping.get(prefix) if sep and rest else None
        if loader is None:
            raise TemplateNotFound(name)
        try:
            return loader.get_source(rest)
        except TemplateNotFound as exc:
            raise TemplateNotFound(name, exc.paths, exc.reason) from None

    def list_templates(self) -> list[str]:
        names: list[str] = []
        for prefix, loader in self.mapping.items():
            names.extend(prefix + self.delimiter + n for n in loader.list_templates())
        return sorted(names)


class PackageLoader(BaseLoader):
    """Loads templates from a directory inside an importable package.

    ``PackageLoader("myapp", "templates")`` reads the directory
    ``templates`` of the package ``myapp``, wherever it is installed
    (found through importlib.resources). A package on disk is read with
    the same rules as FileSystemLoader; one inside a zip archive is read
    from the archive.
    """

    package_name: str
    package_path: str
    encoding: str

    def __init__(self, package_name: str, package_path: str = "templates", encoding: str = "utf-8") -> None:
        codecs.lookup(encoding)
        try:
            segments = split_template_name(package_path)
        except (TypeError, TemplateNotFound) as exc:
            raise ValueError(f"PackageLoader: package_path {package_path!r} is refused: {_why(exc)}") from None
        import importlib.resources
        import pathlib

        root: Traversable = importlib.resources.files(package_name)
        for segment in segments:
            root = root.joinpath(segment)
        if not root.is_dir():
            raise ValueError(f"PackageLoader: package {package_name!r} has no directory {package_path!r}")
        self.package_name = package_name
        self.package_path = "/".join(segments)
        self.encoding = encoding
        self._root = root
        # A package on disk: the file system loader, with all its checks. A
        # namespace package's directory may be spread over several places,
        # searched in the order the import system gives.
        self._files: FileSystemLoader | None = None
        if isinstance(root, pathlib.Path):
            self._files = FileSystemLoader(root, encoding)
        else:
            spread = getattr(root, "_paths", None)
            if spread and all(isinstance(p, pathlib.Path) for p in spread):
                self._files = FileSystemLoader(list(spread), encoding)

    def __repr__(self) -> str:
        return f"PackageLoader({self.package_name!r}, {self.package_path!r})"

    def get_source(self, name: str) -> TemplateSource:
        import pathlib

        if self._files is not None:
            try:
                return self._files.get_source(name)
            except TemplateNotFound as exc:
                raise TemplateNotFound(name, exc.paths, exc.reason) from None
        segments = split_template_name(name)
        node = self._root
        for segment in segments:
            node = node.joinpath(segment)
        if not node.is_file() or isinstance(node, pathlib.PurePath):
            # A file on disk reached some other way is not read unchecked.
            raise TemplateNotFound(name)
        label = f"{self.package_name}:{self.package_path}/{'/'.join(segments)}"
        try:
            data = node.read_bytes()
        except OSError as exc:
            raise TemplateError(f"{label}: cannot read the file: {exc.strerror or exc}") from exc
        # An archive does not change under a running program.
        return TemplateSource(_decode(data, self.encoding, label), None, None)

    def list_templates(self) -> list[str]:
        if self._files is not None:
            return self._files.list_templates()
        names: list[str] = []

        def walk(node: Traversable, prefix: str) -> None:
            for child in node.iterdir():
                if child.is_dir():
                    walk(child, prefix + child.name + "/")
                elif child.is_file():
                    names.append(prefix + child.name)

        walk(self._root, "")
        return sorted(names)
