"""Shared fixtures of the test suite."""

import gc
import sys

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
