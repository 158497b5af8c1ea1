"""The cost of the sandbox and budgets: every workload rendered with a plain
host environment and with one that turns the sandbox and all budgets on, in
one process, interleaved; prints µs per call for both and their ratio.

    python -m bench.sandbox [--rounds N]

`--profile NAME --mode off|on --calls N` renders one workload N times in the
chosen mode (after checking that both modes give the same output), for a
profiler, e.g. with callgrind counting the engine's renders only:

    valgrind --tool=callgrind --toggle-collect='velmo::render_ast*' \
        python -m bench.sandbox --profile users --mode on --calls 20

(`velmo::velmo_render_simple*` for `compile`, which parses on every call).
"""

from __future__ import annotations

import argparse
import statistics
import time

import _velmo

from .workloads import WORKLOADS


class Host:
    def __init__(self, autoescape: bool, sandboxed: bool) -> None:
        self.autoescape = autoescape
        if sandboxed:
            self.sandboxed = True
            self.max_output = 10_000_000
            self.max_iterations = 1_000_000
            self.max_seconds = 5.0


def sample(call, min_seconds: float) -> float:
    n, start = 0, time.perf_counter()
    while True:
        call()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return elapsed / n * 1e6


def renders(workload) -> dict:
    """The workload's render in both modes, as zero-argument calls."""
    case = workload.build(1)
    calls = {}
    for mode in ("off", "on"):
        env = Host(workload.autoescape, mode == "on")
        if workload.oneshot:
            calls[mode] = lambda env=env: _velmo.render(case.source, case.context, None, None, env)
        else:
            template = _velmo.compile(case.source)
            calls[mode] = lambda t=template, env=env: t.render(dict(case.context), None, None, env)
    assert calls["off"]() == calls["on"](), workload.name
    return calls


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--sample-ms", type=float, default=40)
    parser.add_argument("--profile", metavar="NAME", choices=sorted(WORKLOADS))
    parser.add_argument("--mode", choices=("off", "on"), default="on")
    parser.add_argument("--calls", type=int, default=20)
    args = parser.parse_args()
    if args.profile:
        call = renders(WORKLOADS[args.profile])[args.mode]
        for _ in range(args.calls):
            call()
        return
    print(f"{'workload':<12}{'off µs':>10}{'on µs':>10}{'on/off':>8}")
    for workload in WORKLOADS.values():
        calls = renders(workload)
        times = {"off": [], "on": []}
        for r in range(args.rounds):
            for mode in (("off", "on") if r % 2 else ("on", "off")):
                times[mode].append(sample(calls[mode], args.sample_ms / 1000))
        off, on = statistics.median(times["off"]), statistics.median(times["on"])
        print(f"{workload.name:<12}{off:>10.1f}{on:>10.1f}{on / off:>8.3f}")


if __name__ == "__main__":
    main()
