"""`velmo build` as a site builder: assets, incremental builds, --clean,
worker processes, interruptions, data sources, user filters, watching."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import velmo, write

MANIFEST = ".velmo-manifest.json"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4 + b"\xff\xfe{{ not a template }}"


def tree_state(out):
    """Relative path -> (bytes, mtime_ns, inode) of every file below out."""
    return {
        str(p.relative_to(out)): (p.read_bytes(), p.stat().st_mtime_ns, p.stat().st_ino)
        for p in sorted(out.rglob("*"))
        if p.is_file()
    }


def contents(out):
    return {name: data for name, (data, _, _) in tree_state(out).items() if name != MANIFEST}


def leftovers(out):
    return [str(p) for p in out.rglob("*") if p.name.endswith(".tmp")]


@pytest.fixture
def site(tmp_path):
    """A small site: a layout partial, pages, a stylesheet, an image, YAML data."""
    src = tmp_path / "src"
    write(src / "_layout.html", "<title>{{ site.name }}: {{ title }}</title>")
    write(src / "index.html", "{% set title = 'Home' %}{% include '_layout.html' %}<ul>{% for p in plants %}<li>{{ p }}</li>{% endfor %}</ul>")
    write(src / "about.html", "{% set title = 'About' %}{% include '_layout.html' %}{% include 'blurb.txt' %}")
    write(src / "blurb.txt", "{{ site.name }} since {{ site.year }}")
    write(src / "style.css", "body { color: red; }\n.x {{ y }} {% raw %} }}")
    write(src / "img" / "logo.png", PNG)
    data = write(tmp_path / "data.yaml", "site:\n  name: Gardens & Co\n  year: 2024\nplants: [fern, '<moss>']\n")
    old = time.time() - 3600
    os.utime(src / "style.css", (old, old))
    return src, tmp_path / "out", data


def build(src, out, *args):
    r = velmo("build", src, out, *args)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_the_site_builds_copies_assets_and_rebuilds_nothing_when_nothing_changed(site):
    src, out, data = site
    status, said, err = build(src, out, "-d", data)
    assert (status, err) == (0, "")
    assert said == f"rendered 3 pages and copied 2 files to {out}\n"
    assert contents(out) == {
        "about.html": b"<title>Gardens &amp; Co: About</title>Gardens & Co since 2024",
        "blurb.txt": b"Gardens & Co since 2024",
        "img/logo.png": PNG,
        "index.html": b"<title>Gardens &amp; Co: Home</title><ul><li>fern</li><li>&lt;moss&gt;</li></ul>",
        "style.css": (src / "style.css").read_bytes(),
    }
    for asset in ("style.css", "img/logo.png"):
        assert (out / asset).stat().st_mtime_ns == (src / asset).stat().st_mtime_ns
    before = tree_state(out)
    status, said, err = build(src, out, "-d", data)
    assert (status, said, err) == (0, f"nothing to do: 5 files in {out} up to date\n", "")
    assert tree_state(out) == before


def test_clean_removes_the_outputs_of_removed_sources_only(site):
    src, out, data = site
    assert build(src, out, "-d", data)[0] == 0
    mine = write(out / "mine.html", "written by hand")
    write(out / "img" / "extra.png", b"also mine")
    (src / "about.html").unlink()
    (src / "img" / "logo.png").unlink()
    status, said, _ = build(src, out, "-d", data)
    assert status == 0 and "2 files in" in said and "no longer produced" in said
    assert (out / "about.html").exists()
    status, said, _ = build(src, out, "-d", data, "--clean")
    assert status == 0 and said.endswith("removed 2 old files from " + str(out) + " (3 up to date)\n")
    assert sorted(contents(out)) == ["blurb.txt", "img/extra.png", "index.html", "mine.html", "style.css"]
    assert mine.read_text() == "written by hand"


def test_clean_keeps_an_output_that_changed_since_it_was_written(site):
    src, out, data = site
    build(src, out, "-d", data)
    write(out / "about.html", "edited by someone")
    (src / "about.html").unlink()
    status, said, err = build(src, out, "-d", data, "--clean")
    assert status == 0
    assert "kept" in err and "about.html" in err
    assert (out / "about.html").read_text() == "edited by someone"
    # It is no longer the build's file: a later clean leaves it alone too.
    assert "about.html" not in json.loads((out / MANIFEST).read_text())["files"]


def test_an_unreadable_manifest_means_a_full_build(site):
    src, out, data = site
    build(src, out, "-d", data)
    (out / MANIFEST).write_text("{not json")
    status, said, err = build(src, out, "-d", data)
    assert status == 0 and said == f"rendered 3 pages and copied 2 files to {out}\n"
    assert err.startswith("velmo: warning: ignoring the manifest") and err.count("\n") == 1
    assert build(src, out, "-d", data)[1] == f"nothing to do: 5 files in {out} up to date\n"


@pytest.mark.parametrize("entry", ["../outside.txt", "/etc/hostname", "a/../../outside.txt", "sub/../../outside.txt"])
def test_clean_never_follows_a_tampered_manifest_out_of_the_output(tmp_path, entry):
    src, out = tmp_path / "src", tmp_path / "out"
    write(src / "a.txt", "a")
    assert build(src, out)[0] == 0
    victim = write(tmp_path / "outside.txt", "precious")
    manifest = json.loads((out / MANIFEST).read_text())
    st = victim.stat()
    manifest["files"][entry] = ["page", None, None, None, st.st_size, st.st_mtime_ns, st.st_ino, None]
    (out / MANIFEST).write_text(json.dumps(manifest))
    assert build(src, out, "--clean")[0] == 0
    assert victim.read_text() == "precious"


def test_clean_does_not_remove_through_a_linked_directory(tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    write(src / "docs" / "a.txt", "a")
    assert build(src, out)[0] == 0
    elsewhere = tmp_path / "elsewhere"
    (out / "docs").rename(elsewhere)
    (out / "docs").symlink_to(elsewhere, target_is_directory=True)
    (src / "docs" / "a.txt").unlink()
    assert build(src, out, "--clean")[0] == 0
    assert (elsewhere / "a.txt").read_text() == "a"


def test_a_page_is_rebuilt_when_what_it_read_changes(site):
    src, out, data = site
    build(src, out, "-d", data)

    def rebuilt(*args):
        before = tree_state(out)
        status, said, err = build(src, out, "-d", data, *args)
        assert status == 0, err
        after = tree_state(out)
        return sorted(n for n in after if n != MANIFEST and after[n][1:] != before.get(n, (None,))[1:])

    write(src / "blurb.txt", "changed {{ site.year }}")
    assert rebuilt() == ["about.html", "blurb.txt"]
    write(src / "_layout.html", "<h1>{{ title }}</h1>")
    assert rebuilt() == ["about.html", "index.html"]
    assert (out / "index.html").read_text().startswith("<h1>Home</h1>")
    write(data, "site: {name: N, year: 1}\nplants: []\n")
    assert rebuilt() == ["about.html", "blurb.txt", "index.html"]
    assert rebuilt("--var", "x=1") == ["about.html", "blurb.txt", "index.html"]
    assert rebuilt("--var", "x=1") == []
    (out / "index.html").unlink()
    assert rebuilt("--var", "x=1") == ["index.html"]
    write(src / "img" / "logo.png", PNG + b"more")
    assert rebuilt("--var", "x=1") == ["img/logo.png"]


def test_an_output_removed_or_replaced_is_built_again(site):
    src, out, data = site
    build(src, out, "-d", data)
    good = contents(out)
    (out / "index.html").unlink()
    # Written elsewhere and renamed into place, as editors and tools do.
    write(out / "replacement.tmp", "by hand")
    os.replace(out / "replacement.tmp", out / "about.html")
    (out / "img" / "logo.png").unlink()
    (out / "img" / "logo.png").mkdir()
    status, said, err = build(src, out, "-d", data)
    assert status == 1 and "img/logo.png" in err  # a directory stands where the copy goes
    assert said == f"rendered 2 pages to {out} (2 up to date)\n"
    (out / "img" / "logo.png").rmdir()
    assert build(src, out, "-d", data)[:2] == (0, f"copied 1 file to {out} (4 up to date)\n")
    assert contents(out) == good


def test_changed_template_patterns_turn_copies_into_pages_and_back(site):
    src, out, data = site
    build(src, out, "-d", data)
    status, said, err = build(src, out, "-d", data, "--templates", "*.css")
    assert (status, err) == (0, "")
    # The image stays a copy whatever the options: it is not copied again.
    assert said == f"rendered 1 page and copied 3 files to {out} (1 up to date)\n"
    assert (out / "style.css").read_text() == "body { color: red; }\n.x  "
    assert (out / "index.html").read_bytes() == (src / "index.html").read_bytes()
    assert build(src, out, "-d", data, "--templates", "*.css")[1] == f"nothing to do: 5 files in {out} up to date\n"
    assert build(src, out, "-d", data)[1] == f"rendered 3 pages and copied 1 file to {out} (1 up to date)\n"


def _tamper(manifest, how):
    files = manifest["files"]
    if how == "entry not a list":
        files["index.html"] = {"kind": "page"}
    elif how == "entry too short":
        files["index.html"] = files["index.html"][:5]
    elif how == "unknown kind":
        files["index.html"][0] = "sculpture"
    elif how == "reads out of range":
        files["index.html"][7] = 99
    elif how == "reads not a number":
        files["index.html"][7] = [0]
    elif how == "read set not a list":
        manifest["reads"] = [7] * len(manifest["reads"])
    elif how == "row too short":
        manifest["templates"] = [row[:2] for row in manifest["templates"]]
    elif how == "rows missing":
        del manifest["templates"]
    elif how == "unhashable name":
        manifest["templates"] = [[[1], *row[1:]] for row in manifest["templates"]]
    elif how == "strings for numbers":
        files["style.css"] = [files["style.css"][0], *map(str, files["style.css"][1:])]
    elif how == "stale entry of another shape":
        files["gone.html"] = ["page", 1, 2]
    return manifest


@pytest.mark.parametrize("how", [
    "entry not a list", "entry too short", "unknown kind", "reads out of range", "reads not a number",
    "read set not a list", "row too short", "rows missing", "unhashable name", "strings for numbers",
    "stale entry of another shape",
])
def test_a_damaged_manifest_rebuilds_what_it_cannot_vouch_for(site, how):
    src, out, data = site
    build(src, out, "-d", data)
    good = contents(out)
    manifest = json.loads((out / MANIFEST).read_text())
    (out / MANIFEST).write_text(json.dumps(_tamper(manifest, how)))
    status, said, err = build(src, out, "-d", data, "--clean")
    assert (status, err) == (0, ""), said
    assert contents(out) == good
    assert build(src, out, "-d", data)[1] == f"nothing to do: 5 files in {out} up to date\n"


def test_an_include_that_appears_later_rebuilds_its_page(tmp_path):
    src, out, shared = tmp_path / "src", tmp_path / "out", tmp_path / "shared"
    write(src / "page.txt", "[{% include 'note.txt' %}]")
    write(src / "other.txt", "other")
    write(shared / "note.txt", "from shared")
    assert build(src, out, "-I", shared)[0] == 0
    assert (out / "page.txt").read_text() == "[from shared]"
    # The same name appearing earlier in the search path takes its place.
    write(src / "_note.txt", "unused")
    write(src / "note.txt", "from source")
    status, said, _ = build(src, out, "-I", shared)
    assert (out / "page.txt").read_text() == "[from source]"
    assert said == f"rendered 2 pages to {out} (1 up to date)\n"


def test_a_failing_page_leaves_no_partial_file_and_the_rest_is_built(site):
    src, out, data = site
    build(src, out, "-d", data)
    good = (out / "index.html").read_bytes()
    write(src / "index.html", b"caf\xe9 {{ x }}")
    write(src / "new.html", "new")
    status, said, err = build(src, out, "-d", data)
    assert status == 1
    assert err.splitlines() == [
        f"velmo: error: {src / 'index.html'}: not valid utf-8 text (invalid continuation byte at byte 3)",
        "velmo: error: 1 of 6 files failed",
    ]
    assert said == f"rendered 1 page to {out} (4 up to date)\n"
    assert (out / "new.html").read_text() == "new"
    assert (out / "index.html").read_bytes() == good  # the old page, whole
    assert leftovers(out) == []
    # Still failing the next time: it is not taken for up to date.
    assert build(src, out, "-d", data)[0] == 1


def test_files_the_loader_refuses_are_reported_and_the_rest_built(tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    write(src / "a.html", "a")
    write(src / "z.css", "z")
    os.mkfifo(src / "fifo.html")
    os.mkfifo(src / "pipe.bin")
    (src / "dangling.html").symlink_to(tmp_path / "nowhere")
    write(src / "back\\slash.html", "b")
    write(tmp_path / "secret.css", "SECRET")
    (src / "leak.css").symlink_to(tmp_path / "secret.css")
    status, said, err = build(src, out)
    assert status == 1
    lines = err.splitlines()
    assert lines[-1] == "velmo: error: 5 of 7 files failed"
    problems = dict(zip(["back\\slash.html", "dangling.html", "fifo.html", "leak.css", "pipe.bin"], lines))
    assert "backslash" in problems["back\\slash.html"]
    assert "symbolic link to a file that does not exist" in problems["dangling.html"]
    assert "not a regular file" in problems["fifo.html"] and "not a regular file" in problems["pipe.bin"]
    assert "leads outside" in problems["leak.css"]
    assert contents(out) == {"a.html": b"a", "z.css": b"z"}


def test_template_patterns_decide_what_is_rendered(site):
    src, out, data = site
    write(src / "static" / "x.txt", "{{ 1 + 1 }}")
    status, said, err = build(src, out, "-d", data, "--templates", "*.css, about.html", "--templates", "static/*.txt")
    assert status == 0, err
    assert said.startswith("rendered 3 pages and copied 3 files")
    assert (out / "style.css").read_text() == "body { color: red; }\n.x  "
    assert (out / "static" / "x.txt").read_text() == "2"
    # A pattern with a "/" is matched against the whole path: blurb.txt is copied.
    assert (out / "blurb.txt").read_bytes() == (src / "blurb.txt").read_bytes()
    assert (out / "index.html").read_bytes() == (src / "index.html").read_bytes()
    status, said, err = build(src, src.parent / "out2", "-d", data, "--templates", "")
    assert said.startswith("copied 6 files"), err


@pytest.mark.parametrize("jobs", ["2", "8"])
def test_workers_give_the_same_output_and_report_as_one_process(tmp_path, jobs):
    src = tmp_path / "src"
    write(src / "_row.html", "<li>{{ n }}: {{ word|upper }}</li>")
    for n in range(120):
        write(src / f"p{n:03}" / "page.html", f"{{% set n = {n} %}}{{% include '_row.html' %}}")
        write(src / f"p{n:03}" / "asset.bin", bytes([n]) * 100)
    write(src / "p050" / "broken.html", b"\xff")
    write(src / "p090" / "broken.html", b"\xfe")
    outputs = {}
    for j in ("1", jobs):
        out = tmp_path / f"out{j}"
        status, said, err = build(src, out, "-j", j, "--var", "word=w")
        outputs[j] = (status, said.replace(str(out), "OUT"), err.replace(str(out), "OUT"), contents(out))
    assert outputs["1"] == outputs[jobs]
    status, said, err, files = outputs["1"]
    assert status == 1 and len(files) == 240
    assert said == "rendered 120 pages and copied 120 files to OUT\n"
    assert [line.split(": ")[2].rsplit("/", 2)[-2] for line in err.splitlines()[:2]] == ["p050", "p090"]


def test_a_worker_that_dies_fails_the_build_and_stops_the_others(tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    write(tmp_path / "fatal.py", "import os\ndef fatal(s):\n    os._exit(7) if s == 'p30' else None\n    return s\n")
    for n in range(64):
        write(src / f"p{n:02}.txt", f"{{{{ 'p{n:02}'|fatal }}}}")
    r = velmo("build", src, out, "-j", "2", "--filters", "fatal", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.decode() == "velmo: error: a worker process ended unexpectedly (exit status 7)\n"
    assert leftovers(out) == []
    # What was finished is recorded: without the fault, the rest is built.
    write(tmp_path / "fatal.py", "def fatal(s):\n    return s\n")
    r = velmo("build", src, out, "-j", "2", "--filters", "fatal", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert contents(out) == {f"p{n:02}.txt": f"p{n:02}".encode() for n in range(64)}


def test_workers_of_a_process_with_other_threads(tmp_path):
    # With another thread running, workers come from a fork server rather
    # than from forking the command itself.
    src = tmp_path / "src"
    for n in range(64):
        write(src / f"{n}.txt", f"{n}: {{{{ word|upper }}}}")
    code = ("import sys, threading, time; threading.Thread(target=time.sleep, args=(60,), daemon=True).start(); "
            "from velmo.cli import main; sys.exit(main(sys.argv[1:]))")
    r = subprocess.run([sys.executable, "-c", code, "build", str(src), str(tmp_path / "out"), "-j", "2",
                        "--var", "word=hi"], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert contents(tmp_path / "out") == {f"{n}.txt": f"{n}: HI".encode() for n in range(64)}


@pytest.mark.parametrize("jobs", ["1", "4"])
def test_interrupting_a_build_leaves_whole_files_only(tmp_path, jobs):
    src, out = tmp_path / "src", tmp_path / "out"
    body = "{% for i in items %}line {{ i }} of a long page\n{% endfor %}"
    for n in range(60):
        write(src / f"page{n:02}.txt", body)
    data = write(tmp_path / "items.json", json.dumps({"items": list(range(30000))}))
    write(src / "big.bin", os.urandom(1 << 20) * 8)
    expected = "".join(f"line {i} of a long page\n" for i in range(30000)).encode()
    for written in (0, 1, 10, 25, 40):
        proc = subprocess.Popen(
            [sys.executable, "-m", "velmo", "build", str(src), str(out), "-d", str(data), "-j", jobs],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        # Interrupted once it has written this many pages (or has ended).
        deadline = time.monotonic() + 60
        while proc.poll() is None and len(list(out.glob("page*.txt"))) < written and time.monotonic() < deadline:
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        # -SIGINT: stopped while the interpreter was still starting.
        assert proc.returncode in (0, 130, -signal.SIGINT), err
        assert leftovers(out) == []
        for path in out.glob("page*.txt"):
            assert path.read_bytes() == expected, path
        if (out / "big.bin").exists():
            assert (out / "big.bin").read_bytes() == (src / "big.bin").read_bytes()
        if proc.returncode == 130:
            assert err.decode().endswith("velmo: interrupted\n")
        shutil.rmtree(out, ignore_errors=True)
    # What was finished is known: the next build completes the rest.
    status, said, _ = build(src, out, "-d", data, "-j", jobs)
    assert status == 0 and len(contents(out)) == 61
    for path in out.glob("page*.txt"):
        assert path.read_bytes() == expected, path


def test_names_as_long_as_the_system_allows(tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    name = "p" * (255 - len(".html")) + ".html"
    write(src / name, "long {{ 1 + 1 }}")
    write(src / ("a" * 255), b"asset")
    status, said, err = build(src, out)
    assert status == 0, err
    assert (out / name).read_text() == "long 2" and (out / ("a" * 255)).read_bytes() == b"asset"
    r = velmo("render", src / name, "-o", tmp_path / "r" / name)
    assert r.returncode == 0 and (tmp_path / "r" / name).read_text() == "long 2"


@pytest.mark.parametrize("layout", ["parent", "same", "same-through-link"])
def test_an_output_directory_that_holds_the_source_is_refused(tmp_path, layout):
    src = write(tmp_path / "proj" / "src" / "page.html", "{{ 1 }}").parent
    out = {"parent": tmp_path / "proj", "same": src, "same-through-link": tmp_path / "link"}[layout]
    if layout == "same-through-link":
        out.symlink_to(src, target_is_directory=True)
    before = tree_state(tmp_path / "proj")
    status, _, err = build(src, out)
    assert status == 2 and "must not" in err
    assert tree_state(tmp_path / "proj") == before


def test_jobs_must_be_a_positive_number(tmp_path):
    for bad in ("0", "-1", "x"):
        status, _, err = build(tmp_path, tmp_path / "out", "-j", bad)
        assert status == 2 and "at least 1" in err


# --- data -----------------------------------------------------------------------


def test_data_files_merge_in_order_and_vars_win(tmp_path):
    page = write(tmp_path / "page.txt", "{{ a }} {{ b }} {{ c }} {{ d.e }} {{ when }}")
    write(tmp_path / "one.json", '{"a": "json", "b": "json", "d": {"e": 1}}')
    write(tmp_path / "two.yml", "b: yaml\nc: yaml\nwhen: 2024-05-01\n")
    write(tmp_path / "three.toml", 'c = "toml"\n')
    r = velmo("render", page, "-d", tmp_path / "one.json", "-d", tmp_path / "two.yml", "-d", tmp_path / "three.toml",
              "-d", "-", "--var", "a=var", stdin=b'{"d": {"e": "stdin"}}')
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, "var yaml toml stdin 2024-05-01", b"")


BIG = "1" * 5000


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("big.json", f'{{"n": {BIG}}}', "Exceeds the limit (4300 digits)"),
        ("big.yaml", f"n: {BIG}\n", "Exceeds the limit (4300 digits)"),
        ("big.toml", f"n = {BIG}\n", "Exceeds the limit (4300 digits)"),
        ("deep.json", "[" * 100_000, "nested too deeply"),
        ("deep.toml", "a = " + "[" * 100_000, "nested too deeply"),
        ("deep.yaml", "a: " + "[" * 100_000, "invalid YAML"),
        ("broken.yaml", "a: [1,\nb", "invalid YAML at line"),
        ("docs.yaml", "--- 1\n--- 2\n", "invalid YAML"),
        ("list.yaml", "- 1\n- 2\n", "must be a YAML mapping, not list"),
        ("tagged.yaml", "a: !!python/object/apply:os.system ['echo hacked']\n", "invalid YAML"),
        ("stdin", "[1]", "standard input: the top level must be a JSON object"),
    ],
)
def test_every_data_error_is_one_line(tmp_path, name, text, message):
    page = write(tmp_path / "page.txt", "{{ n }}")
    if name == "stdin":
        r = velmo("render", page, "-d", "-", stdin=text.encode())
    else:
        r = velmo("render", page, "-d", write(tmp_path / name, text))
    err = r.stderr.decode()
    assert r.returncode == 1 and r.stdout == b""
    assert err.startswith("velmo: error: ") and err.count("\n") == 1, err
    assert message in err


def test_an_empty_yaml_file_is_no_variables(tmp_path):
    page = write(tmp_path / "page.txt", "[{{ a }}]")
    r = velmo("render", page, "-d", write(tmp_path / "empty.yaml", ""))
    assert (r.returncode, r.stdout) == (0, b"[]")


def test_standard_input_is_either_template_or_data(tmp_path):
    r = velmo("render", "-", "-d", "-", stdin=b"{}")
    assert r.returncode == 2 and b"both the template and data" in r.stderr


@pytest.mark.parametrize("missing, args, message", [
    ("yaml", ["render", "{page}", "-d", "{yaml}"], "reading YAML needs PyYAML: pip install 'velmo[yaml]'"),
    ("watchfiles", ["build", "{src}", "{out}", "--watch"], "--watch needs watchfiles: pip install 'velmo[watch]'"),
])
def test_a_missing_optional_library_is_named(tmp_path, missing, args, message):
    paths = {"page": write(tmp_path / "src" / "page.txt", "x"), "yaml": write(tmp_path / "d.yaml", "a: 1"),
             "src": tmp_path / "src", "out": tmp_path / "out"}
    code = f"import sys; sys.modules[{missing!r}] = None; from velmo.cli import main; sys.exit(main(sys.argv[1:]))"
    r = subprocess.run([sys.executable, "-c", code, *(a.format(**paths) for a in args)],
                       capture_output=True, timeout=60)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith("velmo: error: ") and message in err and err.count("\n") == 1


def test_output_directories_are_created(tmp_path):
    page = write(tmp_path / "page.txt", "{{ 2 * 3 }}")
    target = tmp_path / "new" / "deeper" / "page.out"
    r = velmo("render", page, "-o", target)
    assert r.returncode == 0 and target.read_text() == "6"
    assert leftovers(tmp_path) == []


# --- user filters and tests ---------------------------------------------------------


@pytest.fixture
def user_code(tmp_path):
    write(tmp_path / "myfilters.py", "import os\n__all__ = ['shout']\ndef shout(s):\n    return str(s).upper() + '!'\n"
          "def hidden(s):\n    return 'hidden'\n")
    write(tmp_path / "bundle.py", "FILTERS = {'twice': lambda s: s * 2}\nTESTS = {'short': lambda s: len(s) < 4}\n"
          "def _private(s):\n    return s\ndef public(s):\n    return 'public'\nclass Klass:\n    pass\n")
    write(tmp_path / "broken.py", "raise RuntimeError('boom')\n")
    return write(tmp_path / "page.txt", "{{ w|shout }} {{ w|twice }} {{ w is short }} {{ w|hidden }} {{ w|public }}")


def test_user_filters_and_tests_from_modules(tmp_path, user_code):
    r = velmo("render", user_code, "--var", "w=ab", "--filters", "myfilters", "--filters", "bundle:FILTERS",
              "--tests", "bundle:TESTS", cwd=tmp_path)
    # An unknown filter leaves its value as it is: `hidden` is not exported.
    assert (r.returncode, r.stdout.decode()) == (0, "AB! abab True ab ab")
    r = velmo("render", user_code, "--var", "w=ab", "--filters", "bundle", cwd=tmp_path)
    assert r.stdout.decode() == "ab ab False ab public"


def test_user_filters_reach_worker_processes(tmp_path, user_code):
    src = tmp_path / "src"
    for n in range(80):
        write(src / f"{n}.txt", "{{ w|shout }}{{ w|twice }}{{ w is short }}")
    r = velmo("build", src, tmp_path / "out", "-j", "3", "--var", "w=ab", "--filters", "myfilters",
              "--filters", "bundle:FILTERS", "--tests", "bundle:TESTS", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert set(contents(tmp_path / "out").values()) == {b"AB!ababTrue"}


@pytest.mark.parametrize(
    "spec, message",
    [
        ("nosuchmodule", "no module named 'nosuchmodule'"),
        ("bundle:NOPE", "bundle has no attribute 'NOPE'"),
        ("bundle:public", "expected a dict of callables or a module, not function"),
        ("broken", "cannot import broken: RuntimeError: boom"),
        (":x", "expected MODULE or MODULE:ATTRIBUTE"),
    ],
)
def test_bad_filter_specs_are_one_line_errors(tmp_path, user_code, spec, message):
    r = velmo("render", user_code, "--filters", spec, cwd=tmp_path)
    err = r.stderr.decode()
    assert r.returncode == 1 and err.count("\n") == 1 and message in err, err


# --- watching ----------------------------------------------------------------------------


def read_line(stream, timeout=30):
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        if not select.select([stream], [], [], max(0, deadline - time.monotonic()))[0]:
            raise AssertionError(f"no output within {timeout} s (so far: {line!r})")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise AssertionError(f"the command ended (so far: {line!r})")
        line += chunk
    return line.decode()


def test_watch_rebuilds_what_changed(site):
    src, out, data = site
    proc = subprocess.Popen([sys.executable, "-m", "velmo", "build", str(src), str(out), "-d", str(data), "--watch"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert read_line(proc.stdout).startswith("rendered 3 pages and copied 2 files")
        assert read_line(proc.stderr).startswith("watching ")
        write(src / "blurb.txt", "new blurb")
        assert read_line(proc.stdout) == f"rendered 2 pages to {out} (3 up to date)\n"
        assert (out / "about.html").read_text().endswith("new blurb")
        write(data, "site: {name: Other, year: 1}\nplants: []\n")
        assert read_line(proc.stdout).startswith("rendered 3 pages")
        assert (out / "index.html").read_text() == "<title>Other: Home</title><ul></ul>"
        write(data, "site: [")
        assert "invalid YAML" in read_line(proc.stderr)  # reported, and still watching
        write(data, "site: {name: Back, year: 2}\nplants: []\n")
        assert read_line(proc.stdout).startswith("rendered 3 pages")
    finally:
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, (rest, err)
    assert err.decode().endswith("velmo: stopped watching\n")
