"""Problems: what the engine's leniency hid, with its place.

The engine never raises for what a template does: an unknown tag becomes
text, a failing filter renders nothing. A *problem* records each such case:
the template, the 1-based line and column (counted in characters), a stable
kebab-case code, a message, and the exception that was swallowed (or None).
"""

from __future__ import annotations

from dataclasses import dataclass

from .errors import TemplateError

__all__ = ["Problem", "TemplateProblemError", "TemplateWarning"]


@dataclass(frozen=True)
class Problem:
    """One problem of a template: where, which kind (`code`), and what happened."""

    template: str | None
    line: int
    column: int
    code: str
    message: str
    exception: BaseException | None = None

    def __str__(self) -> str:
        where = self.template if self.template is not None else "<string>"
        return f"{where}:{self.line}:{self.column}: {self.code}: {self.message}"


class TemplateWarning(UserWarning):
    """Issued for each problem by an Environment made with ``problems="warn"``.

    ``problem`` is the Problem it reports.
    """

    problem: Problem

    def __init__(self, problem: Problem) -> None:
        super().__init__(str(problem))
        self.problem = problem


class TemplateProblemError(TemplateError):
    """Raised at the first problem by an Environment made with ``problems="raise"``.

    ``problem`` is the Problem; for a problem met while rendering, the
    exception the engine swallowed (if any) is also its ``__cause__``.
    """

    problem: Problem

    def __init__(self, problem: Problem) -> None:
        super().__init__(str(problem))
        self.problem = problem

    def __reduce__(self) -> tuple[type[TemplateProblemError], tuple[Problem]]:
        return (type(self), (self.problem,))
