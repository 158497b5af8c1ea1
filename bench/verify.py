"""Output checks: every engine must render exactly its reference's text."""

from __future__ import annotations


class OutputMismatch(Exception):
    """Raised when an engine's output differs from the reference's."""


def first_difference(expected: str, actual: str) -> int | None:
    """The index of the first differing character, or None when the texts are equal."""
    if expected == actual:
        return None
    limit = min(len(expected), len(actual))
    # Halve the search window: a slice comparison is far cheaper than a
    # character loop over megabytes of output.
    lo, hi = 0, limit
    while lo < hi:
        mid = (lo + hi) // 2
        if expected[lo : mid + 1] == actual[lo : mid + 1]:
            lo = mid + 1
        else:
            hi = mid
    return lo


def describe(label: str, expected: str, actual: str, radius: int = 60) -> str:
    """A short report of where `actual` departs from `expected`."""
    at = first_difference(expected, actual)
    if at is None:
        return f"{label}: outputs are equal"
    line = expected.count("\n", 0, at) + 1
    column = at - (expected.rfind("\n", 0, at) + 1) + 1
    start = max(0, at - radius)
    return "\n".join(
        [
            f"{label}: output differs from the reference at character {at} "
            f"(line {line}, column {column}); lengths: reference {len(expected)}, velmo {len(actual)}",
            f"  reference: {expected[start : at + radius]!r}",
            f"  velmo:     {actual[start : at + radius]!r}",
            f"  {' ' * 11}{' ' * len(repr(expected[start:at])[:-1])}^",
        ]
    )


def check(label: str, expected: str, actual: object) -> None:
    """Raise OutputMismatch, with an excerpt around the first difference, unless equal."""
    if not isinstance(actual, str):
        raise OutputMismatch(f"{label}: velmo returned {type(actual).__name__}, not str")
    if actual != expected:
        raise OutputMismatch(describe(label, expected, actual))
