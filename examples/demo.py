"""Renders the bundled example."""

from pathlib import Path

import velmo

source = (Path(__file__).parent / "hello.txt").read_text(encoding="utf-8")
print(velmo.render(source, {}), end="")
