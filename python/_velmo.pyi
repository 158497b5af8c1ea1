"""Internal Velmo C extension."""

from typing import Any, Mapping

class Template:
    """Velmo Template objects"""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def render(
        self,
        context: dict[str, Any],
        filters: Mapping[str, Any] | None = ...,
        tests: Mapping[str, Any] | None = ...,
        env: Any = ...,
        /,
    ) -> str:
        """Render the template"""

def compile(source: str, /) -> Template:
    """Compile a template string."""

def render(
    source: str,
    context: dict[str, Any],
    filters: Mapping[str, Any] | None = ...,
    tests: Mapping[str, Any] | None = ...,
    env: Any = ...,
    /,
) -> str:
    """Render a template string."""
