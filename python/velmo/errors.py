"""Errors raised by the host package.

Inside a render the engine is lenient: an include of a missing template
renders nothing. These errors reach the caller only from the top level
(``Environment.get_template``, ``Environment.from_string``, a loader).
"""

from __future__ import annotations

from collections.abc import Iterable


class TemplateError(Exception):
    """Base class of the errors of the host package."""


class TemplateNotFound(TemplateError, LookupError):
    """A template name that no loader could resolve.

    ``name`` is the name as it was asked for, ``paths`` the places that were
    searched (directories for a file system loader, empty otherwise), and
    ``reason`` says why a name was refused without looking for it (an
    absolute name, one that leaves the search path, a forbidden character),
    or is None when the name was simply not there.
    """

    name: str
    paths: tuple[str, ...]
    reason: str | None

    def __init__(self, name: str, paths: Iterable[str] = (), reason: str | None = None) -> None:
        self.name = name
        self.paths = tuple(paths)
        self.reason = reason
        if reason is not None:
            message = f"template {name!r} refused: {reason}"
        elif self.paths:
            message = f"template {name!r} not found (searched: {', '.join(self.paths)})"
        else:
            message = f"template {name!r} not found"
        super().__init__(message)

    def __reduce__(self) -> tuple[type[TemplateNotFound], tuple[str, tuple[str, ...], str | None]]:
        # Keeps name, paths and reason when the error crosses a process
        # boundary (multiprocessing pickles exceptions).
        return (type(self), (self.name, self.paths, self.reason))


class TemplatesNotFound(TemplateNotFound):
    """None of several template names could be loaded (``select_template``).

    ``names`` are all the names that were tried, in order; ``name`` is the
    last of them (None when no name was given).
    """

    names: tuple[str, ...]

    def __init__(self, names: Iterable[str] = (), paths: Iterable[str] = ()) -> None:
        self.names = tuple(names)
        shown = ", ".join(repr(n) if isinstance(n, str) else f"<{type(n).__name__}>" for n in self.names)
        TemplateError.__init__(
            self, f"none of the templates {shown} found" if self.names else "no template names were given"
        )
        self.name = self.names[-1] if self.names else None  # type: ignore[assignment]
        self.paths = tuple(paths)
        self.reason = None

    def __reduce__(self) -> tuple[type[TemplatesNotFound], tuple[tuple[str, ...], tuple[str, ...]]]:  # type: ignore[override]
        return (type(self), (self.names, self.paths))
