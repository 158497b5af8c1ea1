"""Replays the fuzz corpus and every input that once made the fuzzer fail.

Each file of fuzz/corpus/ (the seed corpus) and fuzz/crashes/ (regression
inputs) goes through the fuzz harness itself (fuzz/harness.py): compiled and
one-shot renders with and without autoescape, through a plain and a hostile
environment, against the harness's context of awkward values. The harness
raises for every outcome that is not a str or a clean exception, and for a
compiled render that disagrees with the one-shot render."""

import pytest

from helpers import FUZZ_DIR as FUZZ  # puts fuzz/ on the import path

import harness  # noqa: E402

CORPUS = sorted((FUZZ / "corpus").iterdir())
CRASHES = sorted(p for p in (FUZZ / "crashes").iterdir() if p.name != "README.md")


def test_corpus_is_there():
    assert len(CORPUS) > 100


@pytest.mark.parametrize("path", CRASHES, ids=lambda p: p.name)
def test_crash_inputs(path):
    harness.run_one(path.read_bytes())


def test_corpus():
    # One test for the whole corpus: hundreds of small inputs.
    for path in CORPUS:
        try:
            harness.run_one(path.read_bytes())
        except harness.FuzzFinding as exc:
            raise AssertionError("%s: %s" % (path.name, exc)) from exc


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x00",
        b"\xff\xfe{{ s }}",
        "{{ surrogate }}{{ nul }}{{ uni }}".encode(),
        b"{% for i in items %}" * 200,
        b"{{ s" + b"|upper" * 300 + b" }}",
    ],
    ids=["empty", "nul", "invalid-utf8", "odd-values", "open-loops", "deep-filters"],
)
def test_harness_edge_inputs(data):
    harness.run_one(data)


def test_harness_reports_a_wrong_result(monkeypatch):
    """The harness itself can fail: a render that returns something other
    than a str is a finding."""

    class Fake:
        @staticmethod
        def compile(source):
            raise RuntimeError("Failed to parse template")

        @staticmethod
        def render(*args):
            return b"bytes"

    monkeypatch.setattr(harness, "_velmo", Fake)
    with pytest.raises(harness.FuzzFinding):
        harness.run_one(b"{{ s }}")


@pytest.mark.parametrize(
    "source",
    ["{{ fn.__globals__.MARKER }}", "{{ sgen.gi_frame.f_locals }}", "{{ mod.MARKER }}", "{{ tb.tb_frame|shout }}"],
)
def test_the_sandbox_check_finds_a_leak(source, monkeypatch):
    # The harness's sandboxed run, with the sandbox turned off, must report
    # each of these: the marker printed, or a frame handed to a filter.
    harness.run_sandboxed(source)
    monkeypatch.setattr(harness.SandboxEnv, "sandboxed", False)
    with pytest.raises(harness.FuzzFinding):
        harness.run_sandboxed(source)
