"""Template loaders: where an environment finds template source by name.

A template name is a "/"-separated path relative to the loader's root, the
same on every platform. Names are normalised before any file is touched:
empty and "." segments are dropped and ".." removes the segment before it.
A name that is absolute, that would climb above the root, or that holds a
backslash or a NUL character is refused with TemplateNotFound, so a name
taken from user input cannot reach a file outside the search path. The file
system loader also resolves symbolic links and refuses a file whose real
location lies outside the search path directory it was found in.
"""

from __future__ import annotations

import codecs
import os
from collections.abc import Callable, Mapping, Sequence
from typing import NamedTuple

from .errors import TemplateError, TemplateNotFound

__all__ = [
    "BaseLoader",
    "DictLoader",
    "FileSystemLoader",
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


class FileSystemLoader(BaseLoader):
    """Loads templates from one directory or from several, searched in order.

    `searchpath` is one path or a sequence of paths; relative paths are made
    absolute when the loader is created. Files are decoded with `encoding`;
    a file that is not valid text in it raises TemplateError naming the file.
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
        leads_outside = None
        for root in self.searchpath:
            real_root = os.path.realpath(root)
            candidate = os.path.join(root, *segments)
            real = os.path.realpath(candidate)
            # Resolving links can lead anywhere; only a file whose real
            # location is inside this directory counts as found here.
            if os.path.commonpath((real_root, real)) != real_root or real == real_root:
                if leads_outside is None and os.path.lexists(candidate):
                    leads_outside = candidate
                continue
            if not os.path.isfile(real):
                continue
            return self._read(real, candidate)
        if leads_outside is not None:
            raise TemplateNotFound(
                name, self.searchpath, reason=f"{leads_outside} is a link that leads outside the search path"
            )
        raise TemplateNotFound(name, self.searchpath)

    def _read(self, real: str, filename: str) -> TemplateSource:
        try:
            with open(real, "rb") as f:
                data = f.read()
                st = os.fstat(f.fileno())
        except OSError as exc:
            raise TemplateError(f"{filename}: cannot read the file: {exc.strerror or exc}") from exc
        try:
            source = data.decode(self.encoding)
        except UnicodeDecodeError as exc:
            raise TemplateError(
                f"{filename}: not valid {self.encoding} text ({exc.reason} at byte {exc.start})"
            ) from exc
        signature = (st.st_mtime_ns, st.st_size, st.st_ino)

        def uptodate() -> bool:
            # Stat the name as found, so that a link pointed elsewhere, a
            # replaced file or a deleted one counts as a change.
            try:
                now = os.stat(filename)
            except OSError:
                return False
            return (now.st_mtime_ns, now.st_size, now.st_ino) == signature

        return TemplateSource(source, filename, uptodate)


class DictLoader(BaseLoader):
    """Loads templates from a mapping of names to source strings.

    The mapping is used as it is, not copied: entries added or changed
    later are seen (with auto_reload, a changed entry is compiled again).
    """

    mapping: Mapping[str, str]

    def __init__(self, mapping: Mapping[str, str]) -> None:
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
