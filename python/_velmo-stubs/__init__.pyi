"""Internal Velmo C extension."""

from collections.abc import Callable, Iterable
from typing import Any, Self

__version__: str

# What the engine consults: user filters and tests are looked up only in a
# dict (any other object, None included, means none); each is called with
# the value as its one argument.
_Callables = dict[str, Callable[[Any], Any]]

# The host environment is any object: the engine reads its attribute
# `autoescape` (by truth value, once per render) and calls
# `_render_template(name, context, filters, tests) -> str` for include and
# extends. Both are optional. An environment with a callable
# `_report_problem(line, column, code, message, exception_or_None)` is told
# of every failure a render swallows (missing values too when its
# `report_undefined` is true); an exception it raises ends the render.
# It may also ask for the sandbox (`sandboxed`,
# a truth value) and budgets (`max_output` characters, `max_iterations`,
# `max_seconds`; None or absent for none), read once per render.

class RenderLimitError(RuntimeError):
    """A render ran out of a budget or made an integer too large for a sandbox."""

    limit: str
    value: int | float
    line: int | None
    column: int | None
    message: str

class ParseError(RuntimeError):
    """The template source gives no template: no node could be built from it."""

class Template:
    """Velmo Template objects"""

    # Calling the type directly (any arguments are ignored) gives an
    # uncompiled template, whose render raises RuntimeError("Template not
    # compiled"); compile() makes real ones.
    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    def render(
        self,
        context: dict[str, Any],
        filters: _Callables | None = ...,
        tests: _Callables | None = ...,
        env: Any = ...,
        /,
    ) -> str:
        """Render the template"""

class Markup(str):
    """Text that is already HTML: the escape filter's result when markupsafe
    is not installed. Autoescaping outputs it as it is."""

    # The text itself.
    def __html__(self) -> Self: ...

def compile(source: str, /) -> Template:
    """Compile a template string."""

def render(
    source: str,
    context: dict[str, Any],
    filters: _Callables | None = ...,
    tests: _Callables | None = ...,
    env: Any = ...,
    /,
) -> str:
    """Render a template string."""

def check(
    source: str,
    filters: Iterable[str] | None = None,
    tests: Iterable[str] | None = None,
) -> list[tuple[int, int, str, str]]:
    """The problems the parser finds: (line, column, code, message) tuples in source order."""

def references(source: str, /) -> list[tuple[int, int, str, str]]:
    """The templates included or extended by a literal name: (line, column, kind, name)."""
