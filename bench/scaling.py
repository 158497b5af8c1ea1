"""The scaling check: one workload at growing sizes, timed per output byte.

If rendering is linear, nanoseconds per byte stay flat from 1x to 100x; a
figure that climbs with size shows a cost that grows faster than the output.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass

from . import engines, timing, verify
from .workloads import Workload


@dataclass
class ScalePoint:
    workload: str
    scale: int
    output_bytes: int
    velmo_ns_per_byte: float
    reference_ns_per_byte: float
    velmo_us: float
    reference_us: float

    def as_dict(self) -> dict:
        return asdict(self)


def measure(workload: Workload, scales: list[int], rounds: int, min_seconds: float) -> list[ScalePoint]:
    points = []
    for scale in scales:
        case = workload.build(scale)
        renders = engines.renders(workload, case)
        expected = renders["reference"]()
        verify.check(f"{workload.name} at {scale}x", expected, renders["velmo"]())
        size = len(expected.encode("utf-8"))
        result = timing.race(renders, rounds, min_seconds)
        v, r = result["velmo"].median, result["reference"].median
        points.append(ScalePoint(workload.name, scale, size, v * 1e9 / size, r * 1e9 / size, v * 1e6, r * 1e6))
        del case, renders, expected
    return points
