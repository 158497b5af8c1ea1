"""The cost of the sandbox and budgets: every workload rendered with the
sandbox and all budgets off and on, in one process, interleaved; prints µs
per call for both and their ratio, for two kinds of environment:

- `velmo`: the environment the host package passes (the template view of
  a `velmo.Environment`, whose settings live in a dictionary of its own);
- `plain`: an instance of a plain class with the settings as attributes.

    python -m bench.sandbox [--rounds N]

`--profile NAME --mode off|on --calls N [--host velmo|plain]` renders one
workload N times in the chosen mode (after checking that both modes give the
same output), for a profiler, e.g. with callgrind counting the engine's
renders only:

    valgrind --tool=callgrind --toggle-collect='velmo::render_ast*' \
        python -m bench.sandbox --profile users --mode on --calls 20

(`velmo::velmo_render_simple*` for `compile`, which parses on every call).
"""

from __future__ import annotations

import argparse
import statistics
import time

import _velmo

import velmo

from .workloads import WORKLOADS


SETTINGS = {"sandboxed": True, "max_output": 10_000_000, "max_iterations": 1_000_000,
            "max_seconds": 5.0}


class PlainHost:
    def __init__(self, autoescape: bool, sandboxed: bool) -> None:
        self.autoescape = autoescape
        if sandboxed:
            for name, value in SETTINGS.items():
                setattr(self, name, value)


def velmo_host(autoescape: bool, sandboxed: bool, source: str):
    """The view of a template that a velmo.Environment renders with."""
    env = velmo.Environment(autoescape=autoescape, **(SETTINGS if sandboxed else {}))
    return env.from_string(source)._host


HOSTS = ("velmo", "plain")


def sample(call, min_seconds: float) -> float:
    n, start = 0, time.perf_counter()
    while True:
        call()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return elapsed / n * 1e6


def renders(workload, host: str) -> dict:
    """The workload's render in both modes, as zero-argument calls."""
    case = workload.build(1)
    calls = {}
    for mode in ("off", "on"):
        on = mode == "on"
        if host == "velmo":
            env = velmo_host(workload.autoescape, on, case.source)
        else:
            env = PlainHost(workload.autoescape, on)
        if workload.oneshot:
            calls[mode] = lambda env=env: _velmo.render(case.source, case.context, None, None, env)
        else:
            template = _velmo.compile(case.source)
            calls[mode] = lambda t=template, env=env: t.render(dict(case.context), None, None, env)
    assert calls["off"]() == calls["on"](), workload.name
    return calls


def ratio(calls: dict, rounds: int, sample_ms: float) -> tuple[float, float]:
    times = {"off": [], "on": []}
    for r in range(rounds):
        for mode in (("off", "on") if r % 2 else ("on", "off")):
            times[mode].append(sample(calls[mode], sample_ms / 1000))
    return statistics.median(times["off"]), statistics.median(times["on"])


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--sample-ms", type=float, default=40)
    parser.add_argument("--profile", metavar="NAME", choices=sorted(WORKLOADS))
    parser.add_argument("--mode", choices=("off", "on"), default="on")
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--host", choices=HOSTS, default="velmo")
    args = parser.parse_args(argv)
    if args.profile:
        call = renders(WORKLOADS[args.profile], args.host)[args.mode]
        for _ in range(args.calls):
            call()
        return
    print(f"{'':<12}{'velmo environment':>28}{'plain object':>28}")
    print(f"{'workload':<12}" + f"{'off µs':>10}{'on µs':>10}{'on/off':>8}" * 2)
    for workload in WORKLOADS.values():
        row = f"{workload.name:<12}"
        for host in HOSTS:
            off, on = ratio(renders(workload, host), args.rounds, args.sample_ms)
            row += f"{off:>10.2f}{on:>10.2f}{on / off:>8.3f}"
        print(row)


if __name__ == "__main__":
    main()
