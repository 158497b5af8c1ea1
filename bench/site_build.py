"""``velmo build`` on a generated site: parallel speed-up and no-change rebuilds.

    python bench/site_build.py                  5,000 pages; -j 1 against -j 8
    python bench/site_build.py --pages 200 --rounds 1    a quick run
    python bench/site_build.py --jobs 4 --json figures.json

The site is written to a temporary directory: a layout (head and foot)
that every page includes, a navigation partial, data in JSON, a stylesheet and an image, and
PAGES pages, each rendering a table of 40 rows and a markdown section. Each
figure is the median wall-clock time of ROUNDS runs of the command, each in
a fresh process:

- full build with -j 1 and with -j JOBS (the output directory removed first);
- no-change rebuild (the second build of an unchanged site), with -j JOBS;
- one page changed, with -j JOBS.

The aims are a full build with -j 8 at least 5x faster than with -j 1 on a
machine with enough cores, and a no-change rebuild under 5% of a full build
(-j 1). They are printed for information and never fail the run.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SPEEDUP_AIM = 5.0
REBUILD_AIM = 0.05

HEAD = """<!doctype html>
<html><head><title>{{ title }} | {{ site.name }}</title><link rel="stylesheet" href="/style.css"></head>
<body>{% include '_nav.html' %}
<main>
"""

FOOT = """</main>
<footer>{{ site.name }} &middot; {{ site.year }}</footer></body></html>
"""

NAV = """<nav>{% for link in site.nav %}<a href="{{ link.href }}"{% if link.href == here %} class="here"{% endif %}>{{ link.label|title }}</a> {% endfor %}</nav>
"""

PAGE = """{{% set title = 'Page {n}' %}}{{% set here = '/pages/{n}.html' %}}{{% include '_layout/head.html' %}}
<h1>{{{{ title }}}}</h1>
<table>
{{% for item in items %}}{{% if loop.index0 >= {start} and loop.index0 < {stop} %}}
<tr{{% if loop.index is even %}} class="even"{{% endif %}}><td>{{{{ loop.index }}}}</td><td>{{{{ item.name|title }}}}</td><td>{{{{ item.note }}}}</td><td>{{{{ item.price|round }}}}</td><td>{{% for tag in item.tags %}}{{{{ tag|upper }}}} {{% endfor %}}</td></tr>
{{% endif %}}{{% endfor %}}
</table>
{{% markdown %}}
## Notes for page {n}

Some **bold** words and some *emphasis*, then a list of what was seen:

{{% for item in items %}}{{% if loop.index0 >= {start} and loop.index0 < {start} + 5 %}}- {{{{ item.name }}}} at {{{{ item.price|round }}}}
{{% endif %}}{{% endfor %}}
{{% endmarkdown %}}
{{% include '_layout/foot.html' %}}
"""


def generate(root: Path, pages: int) -> Path:
    rng = random.Random(20261222)
    src = root / "src"
    (src / "pages").mkdir(parents=True)
    (src / "img").mkdir()
    (src / "_layout").mkdir()
    (src / "_layout" / "head.html").write_text(HEAD)
    (src / "_layout" / "foot.html").write_text(FOOT)
    (src / "_nav.html").write_text(NAV)
    (src / "style.css").write_text("body { font: 16px/1.5 serif; }\n.here { font-weight: bold; }\n" * 20)
    (src / "img" / "logo.png").write_bytes(bytes(rng.randrange(256) for _ in range(20_000)))
    words = "alder birch cedar daisy elm fern gorse heather iris juniper kale laurel".split()
    items = [
        {
            "name": f"{rng.choice(words)} {rng.choice(words)}",
            "note": " ".join(rng.choice(words) for _ in range(12)) + " <&>",
            "price": rng.random() * 100,
            "tags": rng.sample(words, 3),
        }
        for _ in range(200)
    ]
    nav = [{"href": f"/pages/{n}.html", "label": f"section {n}"} for n in range(8)]
    (src / "_data.json").write_text(json.dumps({"site": {"name": "Bench & Co", "year": 2026, "nav": nav},
                                                "items": items}))
    for n in range(pages):
        start = n % 160
        (src / "pages" / f"{n}.html").write_text(PAGE.format(n=n, start=start, stop=start + 40))
    return src


def run_build(src: Path, out: Path, jobs: int) -> tuple[float, str]:
    command = [sys.executable, "-m", "velmo", "build", str(src), str(out), "-d", str(src / "_data.json"),
               "-j", str(jobs)]
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"bench/site_build.py: the build failed:\n{done.stderr}")
    return elapsed, done.stdout.strip()


def median_of(rounds: int, setup, measure) -> tuple[float, str]:
    times, said = [], ""
    for _ in range(rounds):
        setup()
        elapsed, said = measure()
        times.append(elapsed)
    return statistics.median(times), said


def _load_average() -> str:
    try:
        return f"{os.getloadavg()[0]:.1f}"
    except OSError:
        return "unknown"


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="bench/site_build.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--pages", type=int, default=5000, help="pages in the generated site (default 5000)")
    p.add_argument("--jobs", type=int, default=8, help="worker processes of the parallel build (default 8)")
    p.add_argument("--rounds", type=int, default=3, help="runs per figure, the median is shown (default 3)")
    p.add_argument("--json", metavar="FILE", help="write the figures to FILE")
    args = p.parse_args(argv)
    if args.pages < 1 or args.jobs < 1 or args.rounds < 1:
        p.error("--pages, --jobs and --rounds must be at least 1")

    load_before = _load_average()
    with tempfile.TemporaryDirectory(prefix="velmo-site-bench-") as tmp:
        root = Path(tmp)
        src = generate(root, args.pages)
        out = root / "out"

        def fresh() -> None:
            shutil.rmtree(out, ignore_errors=True)

        def nothing() -> None:
            pass

        changed = src / "pages" / "0.html"

        def touch_one() -> None:
            changed.write_text(changed.read_text() + " ")

        figures = {}
        figures["full -j 1"], said1 = median_of(args.rounds, fresh, lambda: run_build(src, out, 1))
        figures[f"full -j {args.jobs}"], said = median_of(args.rounds, fresh, lambda: run_build(src, out, args.jobs))
        run_build(src, out, args.jobs)
        figures[f"no change -j {args.jobs}"], said_none = median_of(
            args.rounds, nothing, lambda: run_build(src, out, args.jobs)
        )
        figures[f"one page changed -j {args.jobs}"], said_one = median_of(
            args.rounds, touch_one, lambda: run_build(src, out, args.jobs)
        )
        if said1 != said:
            raise SystemExit(f"bench/site_build.py: -j 1 and -j {args.jobs} reported differently:\n{said1}\n{said}")

    load_after = _load_average()
    full1 = figures["full -j 1"]
    speedup = full1 / figures[f"full -j {args.jobs}"]
    rebuild = figures[f"no change -j {args.jobs}"] / full1
    print(f"\nvelmo build of a generated site of {args.pages} pages on {os.cpu_count()} CPUs "
          f"(median of {args.rounds} runs, wall clock, one process per run)")
    # Other work on the machine slows the parallel build most: say how busy it was.
    print(f"load average (1 min) {load_before} before, {load_after} after\n")
    for name, seconds in figures.items():
        print(f"  {name:<28} {seconds:8.3f} s")
    print(f"\n  speed-up -j {args.jobs} over -j 1      {speedup:8.2f}x   (aim: at least {SPEEDUP_AIM:g}x)")
    print(f"  no-change rebuild / full -j 1  {rebuild * 100:7.2f} %   (aim: under {REBUILD_AIM * 100:g} %)")
    print(f"\n  full build said:      {said}\n  no-change build said: {said_none}\n  one change said:      {said_one}")
    if args.json:
        Path(args.json).write_text(json.dumps({"pages": args.pages, "jobs": args.jobs, "rounds": args.rounds,
                                               "seconds": figures, "speedup": speedup, "rebuild_ratio": rebuild,
                                               "load_average": [load_before, load_after]},
                                              indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
