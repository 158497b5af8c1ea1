"""Printing the figures, and writing them all as JSON."""

from __future__ import annotations

import json
import math
import platform
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from .timing import Timing

REPO_ROOT = Path(__file__).resolve().parent.parent


@dataclass
class WorkloadResult:
    name: str
    summary: str
    autoescape: bool
    oneshot: bool
    output_bytes: int
    target: float
    velmo: Timing
    reference: Timing
    floor: Timing  # the join of the finished output's pieces (bench/floor.py)
    floor_target: float | None = None

    @property
    def ratio(self) -> float:
        return self.velmo.median / self.reference.median

    @property
    def floor_ratio(self) -> float:
        return self.velmo.median / self.floor.median

    @property
    def targets_met(self) -> bool:
        return self.ratio <= self.target and (self.floor_target is None or self.floor_ratio <= self.floor_target)

    @property
    def spread(self) -> float | None:
        """The interquartile range of the per-round ratios, relative to their median.

        Each round samples both engines back to back, so its ratio sees the same
        machine load; a wide spread says the machine was too busy to trust the figure.
        """
        ratios = [v / r for v, r in zip(self.velmo.per_call, self.reference.per_call)]
        if len(ratios) < 2:
            return None
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        return (q3 - q1) / statistics.median(ratios)

    def as_dict(self) -> dict:
        def engine(t: Timing) -> dict:
            return {
                "median_us": t.median * 1e6,
                "calls_per_sample": t.calls_per_sample,
                "per_call_us": [s * 1e6 for s in t.per_call],
            }

        return {
            "name": self.name,
            "summary": self.summary,
            "autoescape": self.autoescape,
            "oneshot": self.oneshot,
            "output_bytes": self.output_bytes,
            "velmo": engine(self.velmo),
            "reference": engine(self.reference),
            "floor": engine(self.floor),
            "ratio": self.ratio,
            "ratio_spread": self.spread,
            "target": self.target,
            "target_met": self.ratio <= self.target,
            "floor_ratio": self.floor_ratio,
            "floor_target": self.floor_target,
            "floor_target_met": None if self.floor_target is None else self.floor_ratio <= self.floor_target,
        }


def geometric_mean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


def _verdict(value: float, target: float) -> str:
    return "met" if value <= target else "not met"


def results_table(results: list[WorkloadResult], geomean: float | None, geomean_target: float) -> str:
    header = (
        f"{'workload':<14}{'velmo µs':>11}{'ref µs':>10}{'floor µs':>10}{'velmo/ref':>11}{'spread':>8}"
        f"{'target':>8}{'velmo/floor':>13}{'target':>8}   "
    )
    rule = "-" * (len(header) + 7)
    lines = [header, rule]
    for r in results:
        spread = "" if r.spread is None else f"±{r.spread * 50:.0f}%"
        floor_target = "" if r.floor_target is None else "≤ " + format(r.floor_target, ".2f")
        lines.append(
            f"{r.name:<14}{r.velmo.median * 1e6:>11.1f}{r.reference.median * 1e6:>10.1f}"
            f"{r.floor.median * 1e6:>10.1f}{r.ratio:>11.3f}{spread:>8}{'≤ ' + format(r.target, '.2f'):>8}"
            f"{r.floor_ratio:>13.2f}{floor_target:>8}   {'met' if r.targets_met else 'not met'}"
        )
    if geomean is not None:
        lines.append(rule)
        lines.append(
            f"{'geometric mean (velmo/ref)':<45}{geomean:>11.3f}{'':>8}{'≤ ' + format(geomean_target, '.2f'):>8}"
            f"{'':>21}   {_verdict(geomean, geomean_target)}"
        )
    lines.append("(spread: half the interquartile range of the per-round velmo/ref ratios, relative to their median;")
    lines.append(" floor: one \"\".join() of the finished output cut into as many pieces as a render appends)")
    return "\n".join(lines)


def scaling_table(points: list) -> str:
    header = (
        f"{'workload':<10}{'scale':>7}{'output':>12}{'velmo ns/B':>12}{'ref ns/B':>10}"
        f"{'velmo vs 1x':>13}{'ref vs 1x':>11}"
    )
    lines = [header, "-" * len(header)]
    base: dict[str, tuple[float, float]] = {}
    for p in points:
        v0, r0 = base.setdefault(p.workload, (p.velmo_ns_per_byte, p.reference_ns_per_byte))
        lines.append(
            f"{p.workload:<10}{str(p.scale) + 'x':>7}{_size(p.output_bytes):>12}"
            f"{p.velmo_ns_per_byte:>12.2f}{p.reference_ns_per_byte:>10.2f}"
            f"{p.velmo_ns_per_byte / v0:>13.2f}{p.reference_ns_per_byte / r0:>11.2f}"
        )
    return "\n".join(lines)


def memory_table(rows: list[dict], target: float) -> str:
    header = f"{'workload':<10}{'engine':<11}{'output':>10}{'peak RSS growth':>17}{'tracemalloc peak':>18}"
    lines = [header, "-" * len(header)]
    for m in rows:
        rss = "n/a" if m["rss_growth_ratio"] is None else f"{m['rss_growth_ratio']:.2f}x"
        lines.append(
            f"{m['workload']:<10}{m['engine']:<11}{_size(m['output_bytes']):>10}"
            f"{rss:>17}{m['tracemalloc_peak_ratio']:>17.2f}x"
        )
    lines.append(f"(multiples of the output size; the velmo target is at most {target:g}x)")
    return "\n".join(lines)


def _size(n: int) -> str:
    for unit, scale in (("MB", 1e6), ("KB", 1e3)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def _commit() -> str | None:
    try:
        proc = subprocess.run(
            ["git", "-C", str(REPO_ROOT), "rev-parse", "HEAD"], capture_output=True, text=True, timeout=10
        )
    except (OSError, subprocess.SubprocessError):
        return None
    return proc.stdout.strip() or None


def write_json(path: str, *, settings: dict, results: list[WorkloadResult], geomean: float | None,
               geomean_target: float, scaling: list, memory: list[dict], memory_target: float) -> None:
    document = {
        "settings": settings,
        "machine": {
            "python": sys.version,
            "platform": platform.platform(),
            "processor": platform.processor() or platform.machine(),
            "commit": _commit(),
        },
        "workloads": [r.as_dict() for r in results],
        "geometric_mean": None
        if geomean is None
        else {"ratio": geomean, "target": geomean_target, "target_met": geomean <= geomean_target},
        "scaling": [p.as_dict() for p in scaling],
        "memory": {"target_ratio": memory_target, "renders": memory},
    }
    Path(path).write_text(json.dumps(document, indent=2) + "\n", encoding="utf-8")
