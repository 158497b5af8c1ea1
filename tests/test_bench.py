"""The benchmark suite runs, and its yardsticks are right.

No timing is asserted here: figures belong to `make bench`. What is checked is
that the quick run completes with every engine's output equal to its reference,
that a mismatch stops the suite loudly, and that the Python versions of the text
transforms (which the transforms workload is judged against) follow the rules.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from bench import floor, run, sandbox, transforms, verify  # noqa: E402
from bench.workloads import WORKLOADS, Case, Workload  # noqa: E402


def test_quick_run_matches_every_reference(tmp_path):
    figures = tmp_path / "figures.json"
    proc = subprocess.run(
        [sys.executable, str(REPO / "bench" / "run.py"), "--quick", "--json", str(figures)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert "outputs match the references" in proc.stderr
    doc = json.loads(figures.read_text())
    assert [w["name"] for w in doc["workloads"]] == list(WORKLOADS)
    for w in doc["workloads"]:
        assert w["output_bytes"] > 0
        for engine in ("velmo", "reference", "floor"):
            assert w[engine]["median_us"] > 0 and w[engine]["calls_per_sample"] >= 1
        assert w["ratio"] == pytest.approx(w["velmo"]["median_us"] / w["reference"]["median_us"])
        assert w["floor_ratio"] == pytest.approx(w["velmo"]["median_us"] / w["floor"]["median_us"])
        assert (w["floor_target_met"] is None) == (w["floor_target"] is None)
        assert w["name"] in proc.stdout
    assert doc["geometric_mean"]["ratio"] > 0
    assert {(p["workload"], p["scale"]) for p in doc["scaling"]} == {
        (name, scale) for name in ("users", "page") for scale in (1, 10)
    }
    renders = doc["memory"]["renders"]
    assert {(m["workload"], m["engine"]) for m in renders} == {
        (name, engine) for name in ("users", "page") for engine in ("velmo", "reference")
    }
    assert all(m["output_bytes"] >= 1_000_000 and m["tracemalloc_peak_ratio"] >= 1 for m in renders)


def test_site_benchmark_runs_on_a_small_site(tmp_path):
    figures = tmp_path / "site.json"
    proc = subprocess.run(
        [sys.executable, str(REPO / "bench" / "site_build.py"), "--pages", "60", "--jobs", "2", "--rounds", "1",
         "--json", str(figures)],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(figures.read_text())
    assert set(doc["seconds"]) == {"full -j 1", "full -j 2", "no change -j 2", "one page changed -j 2"}
    assert "rendered 60 pages and copied 2 files" in proc.stdout
    assert "nothing to do: 62 files" in proc.stdout and "rendered 1 page to" in proc.stdout


def _broken(scale):
    # The reference claims the engine should print 2 for the value 1.
    return Case("a{{ x }}b", {"x": 1}, lambda ctx: "a2b")


def test_mismatch_stops_the_run(monkeypatch, capsys):
    monkeypatch.setattr(run, "WORKLOADS", {"broken": Workload("broken", "", False, False, 1.0, _broken)})
    assert run.main(["--quick"]) == 1
    err = capsys.readouterr().err
    assert "OUTPUT MISMATCH" in err and "nothing was timed" in err
    assert "broken: output differs from the reference at character 1" in err
    assert "'a2b'" in err and "'a1b'" in err


def test_profile_mode_checks_output_first(monkeypatch, capsys):
    monkeypatch.setattr(run, "WORKLOADS", {"broken": Workload("broken", "", False, False, 1.0, _broken)})
    assert run.main(["--profile", "broken", "--seconds", "0.01"]) == 1
    assert "OUTPUT MISMATCH" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("args", "calls"),
    [(["table", "--calls", "3"], "3 calls"), (["compile", "--seconds", "0.05"], " calls"),
     (["users", "--engine", "reference", "--scale", "2", "--calls", "2"], "2 calls")],
)
def test_profile_mode_runs(args, calls, capsys):
    assert run.main(["--profile", *args]) == 0
    assert calls + " in" in capsys.readouterr().out


def test_sandbox_comparison_runs_every_workload(capsys):
    # Each workload renders the same with the sandbox and budgets on as off
    # (checked before timing), for both kinds of environment.
    sandbox.main(["--rounds", "1", "--sample-ms", "1"])
    rows = capsys.readouterr().out.splitlines()[2:]
    assert [row.split()[0] for row in rows] == list(WORKLOADS)
    assert all(len(row.split()) == 7 for row in rows)


@pytest.mark.parametrize("host", sandbox.HOSTS)
def test_sandbox_profile_mode_runs(host):
    sandbox.main(["--profile", "small", "--mode", "on", "--calls", "2", "--host", host])


@pytest.mark.parametrize(
    ("source", "context", "pieces"),
    [
        ("plain", {}, 1),
        ("a{{ x }}b", {"x": 1}, 3),
        ("{{ x }}{{ y }}", {}, 2),  # a tag that prints nothing still counts as a piece
        ("a{% for i in r %}<{{ i }}>{% endfor %}b", {"r": range(3)}, 2 + 3 * 3),
        ("{% if c %}yes {{ x }}{% else %}no{% endif %}!", {"c": True}, 3),
        ("{% if c %}yes {{ x }}{% else %}no{% endif %}!", {"c": False}, 2),
        ("a{# note #}b", {}, 2),
    ],
)
def test_floor_counts_the_pieces_a_render_appends(source, context, pieces):
    case = Case(source, context, lambda ctx: "")
    assert floor.piece_count(Workload("w", "", True, False, 1.0, lambda s: case), case) == pieces


@pytest.mark.parametrize("pieces", [1, 2, 7, 63, 1000])
def test_floor_cuts_the_output_into_equal_pieces(pieces):
    text = "caf\u00e9 \u2014 \U0001F600 " * 20
    parts = floor.cut(text, pieces)
    assert "".join(parts) == text
    assert len(parts) == min(pieces, len(text))
    assert max(map(len, parts)) - min(map(len, parts)) <= 1


@pytest.mark.parametrize(
    ("name", "narrower", "widest"),
    [("text", 0xFF, 0xFFFF), ("text_ascii", 0, 0x7F), ("escape_emoji", 0xFFFF, 0x10FFFF)],
)
def test_width_workloads_render_strs_of_their_width(name, narrower, widest):
    # Two bytes, one (all ASCII) and four bytes per character of the result.
    case = WORKLOADS[name].build(1)
    out = case.reference(case.context)
    assert narrower < max(map(ord, out)) <= widest


@pytest.mark.parametrize(
    ("expected", "actual", "at"),
    [("abc", "abc", None), ("abc", "abd", 2), ("abc", "ab", 2), ("", "x", 0), ("x" * 1000 + "y", "x" * 1001, 1000)],
)
def test_first_difference(expected, actual, at):
    assert verify.first_difference(expected, actual) == at


def test_check_rejects_a_non_str_result():
    with pytest.raises(verify.OutputMismatch, match="returned bytes"):
        verify.check("w", "a", b"a")


@pytest.mark.parametrize(
    ("text", "html"),
    [
        ("# Title\nText", "<h1>Title</h1>Text"),
        ("###### Six", "<h6>Six</h6>"),
        ("####### Seven", "####### Seven"),
        ("#hashtag\n#\n", "#hashtag\n#\n"),
        ("#  Two spaces", "<h1> Two spaces</h1>"),
        ("# ", "<h1></h1>"),
        ("a # b", "a # b"),
        ("**a** # b", "<strong>a</strong> # b"),
        ("# **x**", "<h1>**x**</h1>"),
        ("```python\nx = 1\n```", "<pre><code>x = 1\n</code></pre>"),
        ("a ```x```", "a ```x```"),
        ("```\ncode```# H\nrest", "<pre><code>code</code></pre><h1>H</h1>rest"),
        ("```\ncode```\nnext", "<pre><code>code</code></pre>next"),
        ("```py\nopen *x*", "<pre><code>open *x*"),
        ("```", "<pre><code>"),
        ("a **b** c", "a <strong>b</strong> c"),
        ("****", "<strong></strong>"),
        ("**a\nb**", "<strong>a\nb</strong>"),
        ("**a *b* c**", "<strong>a *b* c</strong>"),
        ("a **b", "a **b"),
        ("a *b", "a *b"),
        ("***", "***"),
        ("*a**b", "<em>a</em>*b"),
        ("* item\n* item2", "<em> item\n</em> item2"),
        ("< & _ - > `x`", "< & _ - > `x`"),
        ("a\n\nb\n", "a\n\nb\n"),
        ("# A\r\nB", "<h1>A\r</h1>B"),
        ("", ""),
    ],
)
def test_reference_markdown(text, html):
    assert transforms.markdown(text) == html


def _a(url, href=None):
    return f'<a href="{url if href is None else href}">{url}</a>'


@pytest.mark.parametrize(
    ("text", "html"),
    [
        ("see http://a/b?c=1, ok", f"see {_a('http://a/b?c=1,')} ok"),
        ("(http://a/b)", f"({_a('http://a/b')})"),
        ("[https://a/b]", f"[{_a('https://a/b')}]"),
        ("http://a/b<br>", f"{_a('http://a/b')}<br>"),
        ("http://", _a("http://")),
        ("HTTP://X ftp://x", "HTTP://X ftp://x"),
        ("xhttp://a", f"x{_a('http://a')}"),
        ("http://a https://b", f"{_a('http://a')} {_a('https://b')}"),
        ("http://ahttp://b", _a("http://ahttp://b")),
        ('http://a/"x"\tz', _a('http://a/"x"', "http://a/&quot;x&quot;") + "\tz"),
        ("http://a/\u00e9\u00a0b\x0bc", _a("http://a/\u00e9\u00a0b") + "\x0bc"),
        ("", ""),
    ],
)
def test_reference_linkify(text, html):
    assert transforms.linkify(text) == html


@pytest.mark.parametrize(
    ("text", "out"),
    [
        (":smile:", "\U0001f604"),
        (":+1:", "\U0001f44d"),
        (":Smile: smile:", ":Smile: smile:"),
        (":smile:smile:", "\U0001f604smile:"),
        (":foo:smile:", ":foo\U0001f604"),
        ("a:b and :", "a:b and :"),
        (":one:", "1\ufe0f\u20e3"),
        (":uk::gb:", "\U0001f1ec\U0001f1e7" * 2),
        (":mailbox: :mailbox_closed:", "mailbox \U0001f4ea"),
        ("::smile::", ":\U0001f604:"),
        ("", ""),
    ],
)
def test_reference_emoji(text, out):
    assert transforms.emoji(text) == out


def test_emoji_table_fallback_reads_the_same_table():
    assert transforms._table_from_inc(transforms.EMOJI_INC) == transforms._table_from_tsv(transforms.EMOJI_TSV)
