"""The velmo command, run as a separate process."""

import json
import os
import pty
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import velmo, write

MANIFEST = ".velmo-manifest.json"


def files_in(out):
    return sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file() and p.name != MANIFEST)


@pytest.fixture
def tree(tmp_path):
    """A template tree with a partial, a data file and a shared include directory."""
    src = tmp_path / "src"
    write(src / "_head.html", "<title>{{ title }}</title>")
    write(src / "index.html", "{% set title = 'Home' %}{% include '_head.html' %}{% for u in users %}<li>{{ u.name }}</li>{% endfor %}")
    write(src / "notes.txt", "{% for u in users %}{{ u.name }};{% endfor %}{% include 'footer.txt' %}")
    write(src / "blog" / "post.html", "{% include '_head.html' %}{{ who }}")
    write(src / "_parts" / "nav.html", "never written")
    write(tmp_path / "shared" / "footer.txt", "[{{ who }}]")
    data = write(tmp_path / "data.json", json.dumps({"users": [{"name": "<Ann>"}, {"name": "Bob & Co"}], "who": "json"}))
    return tmp_path, src, data


# --- render ----------------------------------------------------------------------


def test_render_to_stdout_with_data_vars_and_search_path(tree):
    root, src, data = tree
    r = velmo("render", src / "notes.txt", "-d", data, "-I", root / "shared", "--var", "who=<cli>")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "<Ann>;Bob & Co;[<cli>]".encode()  # .txt: not escaped, no newline added
    assert r.stderr == b""


@pytest.mark.parametrize(
    "flag, expected",
    [
        (None, "<title>Home</title><li>&lt;Ann&gt;</li><li>Bob &amp; Co</li>"),
        ("--no-autoescape", "<title>Home</title><li><Ann></li><li>Bob & Co</li>"),
    ],
)
def test_render_escapes_by_extension_unless_told(tree, flag, expected):
    _, src, data = tree
    r = velmo("render", src / "index.html", "-d", data, *([flag] if flag else []))
    assert (r.returncode, r.stdout.decode()) == (0, expected)


def test_render_autoescape_flag_and_output_file(tree):
    root, src, data = tree
    out = root / "out.txt"
    r = velmo("render", src / "notes.txt", "-d", data, "-I", root / "shared", "--autoescape", "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert out.read_text(encoding="utf-8") == "&lt;Ann&gt;;Bob &amp; Co;[json]"
    assert oct(out.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())
    assert [p.name for p in root.iterdir() if p.name.startswith(".out")] == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_render_toml_data_and_stdin(tmp_path):
    data = write(tmp_path / "d.toml", 'title = "T"\n[site]\nname = "S\u00e9"\nyears = [2023, 2024]\n')
    r = velmo("render", "-", "-d", data, stdin="{{ title }} {{ site.name }} {{ site.years[1] }}".encode())
    assert (r.returncode, r.stdout.decode("utf-8")) == (0, "T S\u00e9 2024")


def test_installed_command_is_the_same_program(tree):
    script = Path(sys.executable).parent / "velmo"
    if not script.exists():
        pytest.skip("the package is not installed into this interpreter's environment")
    root, src, data = tree
    args = ["render", str(src / "index.html"), "-d", str(data)]
    direct = subprocess.run([str(script), *args], capture_output=True, timeout=60)
    assert direct.returncode == 0, direct.stderr
    assert direct.stdout == velmo(*args).stdout


# --- build -----------------------------------------------------------------------


def test_build_writes_pages_and_skips_partials(tree):
    root, src, data = tree
    out = root / "site"
    r = velmo("build", src, out, "-d", data, "-I", root / "shared", "--var", "who=var")
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""  # progress only on a terminal
    assert r.stdout.decode() == f"rendered 3 pages to {out}\n"
    assert files_in(out) == ["blog/post.html", "index.html", "notes.txt"]
    assert (out / "blog" / "post.html").read_text() == "<title></title>var"
    assert (out / "notes.txt").read_text() == "<Ann>;Bob & Co;[var]"
    assert (out / "index.html").read_text().endswith("<li>Bob &amp; Co</li>")


def test_build_shows_progress_on_a_terminal(tree):
    root, src, data = tree
    leader, follower = pty.openpty()
    try:
        r = velmo("build", src, root / "site", "-d", data, "-I", root / "shared", stderr=follower)
        os.close(follower)
        follower = None
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal is closed once everything was read
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert r.returncode == 0
    assert r.stdout.decode() == f"rendered 3 pages to {root / 'site'}\n"
    # A bar counting the files, redrawn in place and cleared at the end.
    progress = b"".join(chunks).decode()
    assert progress.startswith("\r[") and "] 3/3 files" in progress and "\n" not in progress
    assert progress.endswith("\r\x1b[K")


def test_build_twice_into_a_directory_inside_the_source(tree):
    root, src, data = tree
    out = src / "public"
    said = []
    for _ in range(2):
        r = velmo("build", src, out, "-d", data, "-I", root / "shared")
        assert r.returncode == 0, r.stderr
        said.append(r.stdout.decode())
    assert said == [f"rendered 3 pages to {out}\n", f"nothing to do: 3 files in {out} up to date\n"]
    assert not (out / "public").exists()


def test_build_refuses_to_write_over_its_source(tree):
    _, src, _ = tree
    before = {p: p.read_bytes() for p in src.rglob("*") if p.is_file()}
    r = velmo("build", src, src / "blog" / "..")
    assert r.returncode == 2
    assert b"must not be the source directory" in r.stderr
    assert {p: p.read_bytes() for p in src.rglob("*") if p.is_file()} == before


def test_build_reports_a_bad_file_and_builds_the_rest(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", "fine")
    write(src / "b.txt", b"caf\xe9")
    write(src / "c.txt", "also built")
    out = tmp_path / "out"
    r = velmo("build", src, out)
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 2 and "Traceback" not in r.stderr.decode()
    assert lines[0].startswith("velmo: error: ") and "b.txt" in lines[0] and "utf-8" in lines[0]
    assert lines[1] == "velmo: error: 1 of 3 files failed"
    assert (out / "a.txt").read_text() == "fine" and (out / "c.txt").read_text() == "also built"
    assert files_in(out) == ["a.txt", "c.txt"]


def test_build_refuses_a_link_that_leaves_the_source(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", "fine")
    secret = write(tmp_path / "secret.txt", "SECRET")
    (src / "z.txt").symlink_to(secret)
    r = velmo("build", src, tmp_path / "out")
    assert r.returncode == 1
    assert b"z.txt" in r.stderr and b"leads outside the search path" in r.stderr
    assert not (tmp_path / "out" / "z.txt").exists()


# --- bad input -------------------------------------------------------------------


@pytest.mark.parametrize(
    "case, status, message",
    [
        ("missing template", 1, "template file '{root}/nope.html' not found"),
        ("template is a directory", 1, "is a directory"),
        ("missing data", 1, "data file '{root}/none.json' not found"),
        ("broken json", 1, "invalid JSON at line 2 column 1"),
        ("json list", 1, "the top level must be a JSON object, not list"),
        ("broken toml", 1, "invalid TOML"),
        ("undecodable data", 1, "not valid UTF-8"),
        ("unknown data kind", 1, "use a .json, .yaml, .yml or .toml file"),
        ("var without value", 2, "expected NAME=VALUE, got 'who'"),
        ("var with bad name", 2, "'1x' is not a variable name"),
        ("no command", 2, "required"),
        ("both autoescape flags", 2, "not allowed with argument"),
        ("build without source", 1, "source directory '{root}/nowhere' not found"),
        ("build output is a file", 1, "exists and is not a directory"),
        ("output below a file", 1, "cannot write"),
    ],
)
def test_bad_input_gives_a_clear_message(tmp_path, case, status, message):
    page = write(tmp_path / "page.txt", "{{ who }}")
    write(tmp_path / "broken.json", '{"a":\n')
    write(tmp_path / "list.json", "[1, 2]")
    write(tmp_path / "broken.toml", "a = \n")
    write(tmp_path / "latin.json", b'{"a": "caf\xe9"}')
    write(tmp_path / "data.ini", "a = 1")
    args = {
        "missing template": ["render", tmp_path / "nope.html"],
        "template is a directory": ["render", tmp_path],
        "missing data": ["render", page, "-d", tmp_path / "none.json"],
        "broken json": ["render", page, "-d", tmp_path / "broken.json"],
        "json list": ["render", page, "-d", tmp_path / "list.json"],
        "broken toml": ["render", page, "-d", tmp_path / "broken.toml"],
        "undecodable data": ["render", page, "-d", tmp_path / "latin.json"],
        "unknown data kind": ["render", page, "-d", tmp_path / "data.ini"],
        "var without value": ["render", page, "--var", "who"],
        "var with bad name": ["render", page, "--var", "1x=2"],
        "no command": [],
        "both autoescape flags": ["render", page, "--autoescape", "--no-autoescape"],
        "build without source": ["build", tmp_path / "nowhere", tmp_path / "out"],
        "build output is a file": ["build", tmp_path, page],
        "output below a file": ["render", page, "-o", tmp_path / "page.txt" / "x.txt"],
    }[case]
    r = velmo(*args)
    err = r.stderr.decode()
    assert r.returncode == status, err
    assert message.format(root=tmp_path) in err
    assert "Traceback" not in err
    assert r.stdout == b""


def test_a_missing_include_renders_nothing_but_succeeds(tmp_path):
    page = write(tmp_path / "page.txt", "a{% include 'absent.txt' %}b")
    r = velmo("render", page)
    assert (r.returncode, r.stdout) == (0, b"ab")


def test_example_site_builds(tmp_path):
    site = Path(__file__).resolve().parent.parent / "examples" / "site"
    out = tmp_path / "site"
    r = velmo("build", site, out, "-d", site / "_data.json")
    assert r.returncode == 0, r.stderr
    pages = files_in(out)
    assert pages == ["guestbook.html", "index.html", "plants.html", "plants.txt", "style.css"]
    index = (out / "index.html").read_text(encoding="utf-8")
    guestbook = (out / "guestbook.html").read_text(encoding="utf-8")
    plants = (out / "plants.html").read_text(encoding="utf-8")
    # The layout is included by every page; the current page is not a link.
    assert all("<title>" in (out / p).read_text() for p in pages if p.endswith(".html"))
    assert "<strong>Plants</strong>" in plants and '<a href="index.html">Home</a>' in plants
    assert "<h1>Welcome to the gardens</h1>" in index and "<strong>templates</strong>" in index
    assert "<pre><code>velmo build" in index
    assert "\U0001F331" in index  # :seedling:
    assert '<a href="https://example.org/velmo-gardens">' in index
    # A loop over the JSON data; user text is escaped on the .html page...
    assert plants.count("<tr><td>") + plants.count('<tr class="first"><td>') == 4
    assert "Rosa &lt;i&gt;filipes&lt;/i&gt;" in plants
    assert "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;" in guestbook and "<script>" not in guestbook
    assert '<a href="https://example.org/ana/tulips">' in guestbook
    # ...and left alone on the plain text page.
    assert "Rosa <i>filipes</i>" in (out / "plants.txt").read_text(encoding="utf-8")


EXAMPLE_SITE = Path(__file__).resolve().parent.parent / "examples" / "site"


def test_check_reports_nothing_on_the_example_site():
    result = velmo("check", EXAMPLE_SITE)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_check_prints_one_line_per_problem_and_exits_1(tmp_path):
    write(tmp_path / "site" / "page.html", "{% for x in xs %}{{ x|uppper }}{% endfo %}\n{% include '_nav.html' %}\n")
    write(tmp_path / "site" / "_head.html", "fine")
    result = velmo("check", "site", cwd=tmp_path)
    lines = result.stdout.decode().splitlines()
    assert result.returncode == 1
    assert [line.split(": ")[0:2] for line in lines] == [
        ["site/page.html:1:23", "unknown-filter"],
        ["site/page.html:1:32", "unknown-tag"],
        ["site/page.html:2:1", "template-not-found"],
    ]
    rows = json.loads(velmo("check", "--format", "json", "site/page.html", cwd=tmp_path).stdout)
    assert [(r["file"], r["line"], r["column"], r["code"]) for r in rows] == [
        ("site/page.html", 1, 23, "unknown-filter"),
        ("site/page.html", 1, 32, "unknown-tag"),
        ("site/page.html", 2, 1, "template-not-found"),
    ]
    assert velmo("check", "nowhere", cwd=tmp_path).returncode == 1


def test_strict_and_warn(tmp_path):
    page = write(tmp_path / "page.txt", "a{{ 1 / 0 }}b")
    out = tmp_path / "out.txt"
    strict = velmo("render", "--strict", page, "-o", out)
    assert strict.returncode == 1 and not out.exists()
    assert b"page.txt:1:7: operator-failed" in strict.stderr
    warn = velmo("render", "--warn", page)
    assert (warn.returncode, warn.stdout) == (0, b"ab")
    assert b"velmo: warning: page.txt:1:7: operator-failed" in warn.stderr
    assert velmo("render", page).stderr == b""
    write(tmp_path / "src" / "index.html", "{{ x|nope }}")
    built = velmo("build", "--strict", tmp_path / "src", tmp_path / "dist")
    assert built.returncode == 1 and not (tmp_path / "dist" / "index.html").exists()
