"""The copy floor of a workload: one ``"".join()`` of its finished output.

An engine must at least copy every piece of its output once into the result:
each text run of the template it renders and each value an output tag prints.
The floor is that copy alone, timed as ``"".join(pieces)`` over the finished
output cut into as many equal pieces as one render appends. No engine can go
below it; velmo/floor says how far above that one copy a render is.

The number of pieces is counted on the template itself: a marker character is
put after every text run and after every output tag of the source, and the
markers in the rendered output are counted (a loop body counts once per item,
an untaken branch not at all).
"""

from __future__ import annotations

import re
from functools import partial

import _velmo

from .timing import Render
from .workloads import Case, Workload

TEXT_MARK = "\x01"
TAG_MARK = "\x02"

# Tags and comments, as the tokenizer opens and closes them.
_TAG = re.compile(r"(\{\{.*?\}\}|\{%.*?%\}|\{#.*?#\})", re.S)


def marked_source(source: str) -> str:
    """The source with a mark after every text run and after every output tag."""
    out = []
    for part in _TAG.split(source):
        if not part:
            continue
        if part.startswith("{{"):
            out.append(part + TAG_MARK)
        elif part.startswith(("{%", "{#")):
            out.append(part)
        else:
            out.append(part + TEXT_MARK)
    return "".join(out)


class _Env:
    def __init__(self, autoescape: bool) -> None:
        self.autoescape = autoescape


def piece_count(workload: Workload, case: Case) -> int:
    """How many pieces one render of the case appends: text runs and printed tags."""
    marked = marked_source(case.source)
    out = _velmo.render(marked, dict(case.context), None, None, _Env(workload.autoescape))
    return out.count(TEXT_MARK) + out.count(TAG_MARK)


def cut(text: str, pieces: int) -> list[str]:
    """`text` in `pieces` consecutive slices of (nearly) equal length."""
    pieces = max(1, min(pieces, len(text)))
    bounds = [len(text) * i // pieces for i in range(pieces + 1)]
    return [text[a:b] for a, b in zip(bounds, bounds[1:])]


def floor_render(workload: Workload, case: Case, output: str) -> Render:
    """The floor of the case as a zero-argument call giving `output`."""
    return partial("".join, cut(output, piece_count(workload, case)))
