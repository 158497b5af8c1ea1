"""Velmo's benchmarks: every workload against its hand-written Python renderer.

    python bench/run.py                 the full run: table, scaling, memory
    python bench/run.py --quick         a few seconds: proves it runs and the outputs match
    python bench/run.py --only users,page --json figures.json
    python bench/run.py --profile users --seconds 5    (under perf)
    python bench/run.py --profile users --calls 20     (under callgrind)

Every engine's output is checked against the reference before anything is
timed; a mismatch stops the run with an excerpt and exit status 1. The targets
are the velmo/reference ratios aimed for; they are printed for information and
never fail the run.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    __package__ = "bench"

from . import engines, floor, memory, report, scaling, timing, verify  # noqa: E402
from .workloads import GEOMEAN_TARGET, WORKLOADS, Workload  # noqa: E402

SCALING_WORKLOADS = ("users", "page")
MEMORY_WORKLOADS = ("users", "page")
MEMORY_TARGET = 2.0

FULL = {"rounds": 11, "sample_ms": 40.0, "scales": [1, 10, 100], "scaling_rounds": 5, "memory_bytes": 10_000_000}
QUICK = {"rounds": 2, "sample_ms": 2.0, "scales": [1, 10], "scaling_rounds": 1, "memory_bytes": 1_000_000}


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="bench/run.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="short samples and small sizes: seconds in all")
    p.add_argument("--only", metavar="NAME[,NAME]", help=f"run these workloads only ({', '.join(WORKLOADS)})")
    p.add_argument("--json", metavar="FILE", help="write every figure to FILE")
    p.add_argument("--rounds", type=int, help="timing rounds per workload")
    p.add_argument("--sample-ms", type=float, help="minimum length of one timing sample")
    p.add_argument("--no-scaling", action="store_true", help="skip the scaling check")
    p.add_argument("--no-memory", action="store_true", help="skip the memory figure")
    prof = p.add_argument_group("profiling")
    prof.add_argument("--profile", metavar="NAME", help="render one workload in a loop and report calls")
    prof.add_argument("--seconds", type=float, default=5.0, help="how long --profile runs (default 5)")
    prof.add_argument("--calls", type=int, help="exactly this many calls instead (stable instruction counts)")
    prof.add_argument("--engine", choices=engines.ENGINES, default="velmo", help="engine for --profile")
    prof.add_argument("--scale", type=int, default=1, help="workload size for --profile (default 1)")
    args = p.parse_args(argv)
    if args.only:
        args.names = [n.strip() for n in args.only.split(",") if n.strip()]
        unknown = [n for n in args.names if n not in WORKLOADS]
        if unknown or not args.names:
            p.error(f"unknown workload(s) {', '.join(unknown) or '(none given)'}; known: {', '.join(WORKLOADS)}")
    else:
        args.names = list(WORKLOADS)
    if args.profile and args.profile not in WORKLOADS:
        p.error(f"unknown workload {args.profile!r}; known: {', '.join(WORKLOADS)}")
    if args.scale < 1 or args.seconds <= 0 or any(n is not None and n < 1 for n in (args.rounds, args.calls)):
        p.error("--scale, --rounds and --calls must be at least 1, --seconds positive")
    return args


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def check_outputs(workloads: list[Workload]) -> list[str]:
    """Render every workload with every engine; the descriptions of all mismatches."""
    failures = []
    for w in workloads:
        case = w.build(1)
        renders = engines.renders(w, case)
        expected = renders["reference"]()
        try:
            verify.check(w.name, expected, renders["velmo"]())
        except verify.OutputMismatch as e:
            failures.append(str(e))
        except Exception as e:  # the engine raising is a failure to report like any other
            failures.append(f"{w.name}: velmo raised {type(e).__name__}: {e}")
    return failures


def time_workloads(workloads: list[Workload], rounds: int, min_seconds: float) -> list[report.WorkloadResult]:
    results = []
    for w in workloads:
        log(f"timing {w.name} ...")
        case = w.build(1)
        renders = engines.renders(w, case)
        expected = renders["reference"]()
        renders["floor"] = floor.floor_render(w, case, expected)
        verify.check(f"{w.name} floor", expected, renders["floor"]())
        t = timing.race(renders, rounds, min_seconds)
        results.append(
            report.WorkloadResult(
                w.name, w.summary, w.autoescape, w.oneshot, len(expected.encode("utf-8")), w.target,
                t["velmo"], t["reference"], t["floor"], w.floor_target,
            )
        )
    return results


def profile(args: argparse.Namespace) -> int:
    w = WORKLOADS[args.profile]
    try:
        case = w.build(args.scale)
    except ValueError as e:
        print(f"bench/run.py: {w.name}: {e}", file=sys.stderr)
        return 2
    renders = engines.renders(w, case)
    verify.check(w.name, renders["reference"](), renders["velmo"]())
    if args.calls:
        calls = args.calls
        elapsed = timing.run_sample(renders[args.engine], calls)
    else:
        calls, elapsed = timing.run_for(renders[args.engine], args.seconds)
    print(f"{w.name} ({args.engine}, {args.scale}x): {calls} calls in {elapsed:.2f} s, "
          f"{elapsed / calls * 1e6:.1f} µs/call")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return profile(args) if args.profile else benchmark(args)
    except verify.OutputMismatch as e:
        print(f"OUTPUT MISMATCH\n{e}", file=sys.stderr)
        return 1


def benchmark(args: argparse.Namespace) -> int:
    mode = dict(QUICK if args.quick else FULL)
    if args.rounds:
        mode["rounds"] = args.rounds
    if args.sample_ms:
        mode["sample_ms"] = args.sample_ms
    selected = [WORKLOADS[n] for n in args.names]

    failures = check_outputs(selected)
    if failures:
        print(f"OUTPUT MISMATCH in {len(failures)} workload(s); nothing was timed.", file=sys.stderr)
        for f in failures:
            print(f, file=sys.stderr)
        return 1
    log(f"outputs match the references ({', '.join(args.names)})")

    min_seconds = mode["sample_ms"] / 1000
    results = time_workloads(selected, mode["rounds"], min_seconds)
    geomean = report.geometric_mean([r.ratio for r in results]) if len(results) == len(WORKLOADS) else None

    points: list[scaling.ScalePoint] = []
    if not args.no_scaling:
        for name in SCALING_WORKLOADS:
            if name in args.names:
                log(f"scaling {name} ...")
                points += scaling.measure(WORKLOADS[name], mode["scales"], mode["scaling_rounds"], min_seconds)

    mem: list[dict] = []
    if not args.no_memory:
        for name in MEMORY_WORKLOADS:
            if name in args.names:
                log(f"memory of {name} ...")
                mem += memory.measure(WORKLOADS[name], mode["memory_bytes"])

    print(f"\nvelmo against hand-written Python ({'quick' if args.quick else 'full'} run: "
          f"median of {mode['rounds']} rounds, samples of at least {mode['sample_ms']:g} ms)\n")
    print(report.results_table(results, geomean, GEOMEAN_TARGET))
    if points:
        print("\nscaling: time per output byte\n")
        print(report.scaling_table(points))
    if mem:
        print(f"\nmemory: peak of one render of about {mode['memory_bytes'] / 1e6:g} MB of output\n")
        print(report.memory_table(mem, MEMORY_TARGET))
    if args.json:
        report.write_json(
            args.json, settings={"quick": args.quick, **mode, "workloads": args.names}, results=results,
            geomean=geomean, geomean_target=GEOMEAN_TARGET, scaling=points, memory=mem,
            memory_target=MEMORY_TARGET,
        )
        log(f"figures written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
