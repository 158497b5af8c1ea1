"""The two engines of every workload as zero-argument render calls."""

from __future__ import annotations

from functools import partial

import _velmo

from .timing import Render
from .workloads import Case, Workload

ENGINES = ("velmo", "reference")


class HostEnvironment:
    """What the engine asks of its host: the autoescape switch (no includes here)."""

    def __init__(self, autoescape: bool) -> None:
        self.autoescape = autoescape

    def _render_template(self, name, context, filters, tests):  # pragma: no cover - unused
        raise LookupError(name)


def velmo(workload: Workload, case: Case) -> Render:
    """Velmo's render of the case: a compiled template, or a one-shot parse and render.

    An environment is always passed, as a host package would, so its autoescape
    lookup is part of every call.
    """
    env = HostEnvironment(workload.autoescape)
    if workload.oneshot:
        return partial(_velmo.render, case.source, case.context, None, None, env)
    return partial(_velmo.compile(case.source).render, case.context, None, None, env)


def reference(case: Case) -> Render:
    return partial(case.reference, case.context)


def renders(workload: Workload, case: Case) -> dict[str, Render]:
    return {"velmo": velmo(workload, case), "reference": reference(case)}
