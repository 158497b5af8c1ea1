"""The memory figure: peak memory of one render of a large output.

Each engine is measured in a fresh child process, so that neither inherits the
other's heap. Two figures per render, both as a multiple of the output size:

- RSS growth: the process's peak resident size during the render (VmHWM, reset
  just before it through /proc/self/clear_refs) less its resident size before.
  It sees every allocation, the engine's own buffers included.
- tracemalloc peak: what Python's allocators handed out at the peak. It sees
  the result str and Python objects, but not memory the engine takes from the C
  heap directly.

Run as ``python -m bench.memory WORKLOAD SCALE ENGINE`` it measures one render
and prints the figures as JSON; `measure` runs those children.
"""

from __future__ import annotations

import gc
import json
import math
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

from . import engines
from .workloads import WORKLOADS, Workload

REPO_ROOT = Path(__file__).resolve().parent.parent


def _status_kib(field: str) -> int | None:
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak_rss() -> bool:
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure_one(workload: Workload, scale: int, engine: str) -> dict:
    """Peak memory of one render; call it in a fresh process."""
    # A small render first, so one-time setup (imports, caches) is not counted.
    engines.renders(workload, workload.build(1))[engine]()
    render = engines.renders(workload, workload.build(scale))[engine]
    gc.collect()

    rss_before = _status_kib("VmRSS")
    has_peak = _reset_peak_rss()
    out = render()
    peak = _status_kib("VmHWM")
    size = len(out.encode("utf-8"))
    del out
    gc.collect()

    tracemalloc.start()
    out = render()
    _, traced_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del out

    rss_growth = None
    if has_peak and peak is not None and rss_before is not None:
        rss_growth = max(0, peak - rss_before) * 1024
    return {
        "workload": workload.name,
        "scale": scale,
        "engine": engine,
        "output_bytes": size,
        "rss_growth_bytes": rss_growth,
        "rss_growth_ratio": None if rss_growth is None else rss_growth / size,
        "tracemalloc_peak_bytes": traced_peak,
        "tracemalloc_peak_ratio": traced_peak / size,
    }


def _output_size(workload: Workload, scale: int) -> int:
    case = workload.build(scale)
    return len(case.reference(case.context).encode("utf-8"))


def scale_for(workload: Workload, output_bytes: int) -> int:
    """A scale at which the workload renders at least about `output_bytes`."""
    one, two = _output_size(workload, 1), _output_size(workload, 2)
    step = max(1, two - one)  # what one more unit of scale adds; the rest is fixed text
    return max(1, math.ceil((output_bytes - (one - step)) / step * 1.02))


def measure(workload: Workload, output_bytes: int) -> list[dict]:
    """The memory figures of every engine for an output of about `output_bytes`."""
    scale = scale_for(workload, output_bytes)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO_ROOT), env.get("PYTHONPATH")]))
    results = []
    for engine in engines.ENGINES:
        proc = subprocess.run(
            [sys.executable, "-m", "bench.memory", workload.name, str(scale), engine],
            env=env,
            capture_output=True,
            text=True,
        )
        if proc.returncode != 0:
            raise RuntimeError(f"memory measurement of {workload.name}/{engine} failed:\n{proc.stderr}")
        results.append(json.loads(proc.stdout))
    return results


def main(argv: list[str]) -> int:
    name, scale, engine = argv
    if engine not in engines.ENGINES:
        raise SystemExit(f"unknown engine {engine!r}")
    print(json.dumps(measure_one(WORKLOADS[name], int(scale), engine)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
