"""Shared fixtures of the test suite."""

import gc
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import Env


@pytest.fixture
def env_factory():
    return Env


def blocks_kept(run, calls, rounds=3):
    """The fewest interpreter blocks that `calls` calls of `run` left allocated,
    over a few rounds. A leak keeps blocks in every round; a block that
    something else in the process (the test runner's own threads) happens to
    hold at the moment of counting shows in one round only."""
    kept = []
    for _ in range(rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            run()
        gc.collect()
        kept.append(sys.getallocatedblocks() - before)
    return min(kept)


def velmo(*args, stdin=None, cwd=None, stderr=subprocess.PIPE, env=None, timeout=120):
    """Runs the velmo command in a new process."""
    return subprocess.run(
        [sys.executable, "-m", "velmo", *map(str, args)],
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=stderr,
        cwd=cwd,
        env=env,
        timeout=timeout,
    )


def write(path, text):
    """Writes text (or bytes) to path, creating its directories."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path
