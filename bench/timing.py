"""Timing: engines interleaved round-robin, the median of per-call times.

A sample is a run of back-to-back calls long enough (tens of milliseconds) for
the clock and the scheduler to be noise; a round takes one sample of every
engine, alternating which goes first; the figure is the median over rounds. The
garbage collector is off during a sample, as `timeit` does, so that a collection
triggered by one engine's garbage is not billed to the other.
"""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field

Render = Callable[[], object]


@dataclass
class Timing:
    """Per-call times of one engine: one figure per round, in seconds."""

    calls_per_sample: int
    per_call: list[float] = field(default_factory=list)

    @property
    def median(self) -> float:
        return statistics.median(self.per_call)


def run_sample(fn: Render, calls: int) -> float:
    """Seconds taken by `calls` back-to-back calls of `fn`."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        clock = time.perf_counter
        start = clock()
        for _ in range(calls):
            fn()
        return clock() - start
    finally:
        if enabled:
            gc.enable()


def calibrate(fn: Render, min_seconds: float) -> int:
    """The number of calls that makes one sample last at least `min_seconds`."""
    calls = 1
    while True:
        elapsed = run_sample(fn, calls)
        if elapsed >= min_seconds:
            return calls
        # Aim a little past the mark from the rate seen so far, at most 100x at a time.
        estimate = calls * min_seconds * 1.2 / max(elapsed, 1e-9)
        calls = max(calls + 1, min(int(estimate), calls * 100))


def race(engines: Mapping[str, Render], rounds: int, min_seconds: float) -> dict[str, Timing]:
    """Time every engine over `rounds` interleaved rounds."""
    gc.collect()
    timings = {name: Timing(calibrate(fn, min_seconds)) for name, fn in engines.items()}
    order = list(engines)
    for r in range(rounds):
        for name in order if r % 2 == 0 else reversed(order):
            t = timings[name]
            t.per_call.append(run_sample(engines[name], t.calls_per_sample) / t.calls_per_sample)
    return timings


def run_for(fn: Render, seconds: float) -> tuple[int, float]:
    """Call `fn` repeatedly for about `seconds`; return (calls, elapsed seconds)."""
    clock = time.perf_counter
    calls = 0
    start = clock()
    deadline = start + seconds
    batch = 1
    while True:
        for _ in range(batch):
            fn()
        calls += batch
        now = clock()
        if now >= deadline:
            return calls, now - start
        # Check the clock about a hundred times a second, whatever the call costs.
        per_call = (now - start) / calls
        batch = max(1, int(0.01 / max(per_call, 1e-9)))
