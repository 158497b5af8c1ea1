"""The host package: environments, loaders, autoescaping by name, the cache."""

import os
import pickle
import re
import threading

import pytest

import velmo
from velmo import (
    DictLoader,
    Environment,
    FileSystemLoader,
    TemplateError,
    TemplateNotFound,
    select_autoescape,
)


def write(path, text, mode="w"):
    path.parent.mkdir(parents=True, exist_ok=True)
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path


def bump_mtime(path, seconds=10):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + seconds * 1_000_000_000))


# --- rendering and the context -------------------------------------------------


def test_engine_exports_are_kept():
    import _velmo

    assert velmo.compile is _velmo.compile
    assert velmo.render is _velmo.render
    assert velmo.Template is _velmo.Template


def test_render_takes_arguments_like_dict():
    env = Environment(globals={"who": "globe", "greeting": "Hi"})
    t = env.from_string("{{ greeting }} {{ who }}")
    assert t.render() == "Hi globe"
    assert t.render({"who": "map"}) == "Hi map"
    assert t.render(who="kw") == "Hi kw"
    assert t.render({"who": "map", "greeting": "Yo"}, who="kw") == "Yo kw"
    assert t.render([("who", "pairs")]) == "Hi pairs"
    with pytest.raises(TypeError):
        t.render({}, {})


def test_render_never_changes_the_callers_mapping_or_globals():
    env = Environment(globals={"g": 1})
    t = env.from_string("{% set g = 2 %}{% set x = 5 %}{% for i in items %}{% endfor %}{{ g }}{{ x }}{{ i }}")
    data = {"items": [7, 8]}
    assert t.render(data) == "258"
    assert data == {"items": [7, 8]}
    assert env.globals == {"g": 1}
    # A second render starts from a fresh dictionary: nothing carried over.
    assert env.from_string("{{ x }}{{ i }}").render(data) == ""


def test_included_template_shares_the_context_dictionary():
    env = Environment(loader=DictLoader({"setter": "{% set x = 'from include' %}", "reader": "[{{ x }}]"}))
    t = env.from_string("{% include 'setter' %}{{ x }} {% set x = 'outer' %}{% include 'reader' %}")
    assert t.render() == "from include [outer]"


def test_user_filters_and_tests_reach_included_templates():
    env = Environment(
        loader=DictLoader({"part": "{{ word|shout }} {{ word is short }}"}),
        filters={"shout": lambda s: s.upper() + "!"},
        tests={"short": lambda s: len(s) < 5},
    )
    assert env.from_string("{% include 'part' %}").render(word="hey") == "HEY! True"


def test_empty_template_renders_nothing(tmp_path):
    write(tmp_path / "empty.txt", "")
    write(tmp_path / "comment.txt", "{##}")
    env = Environment(loader=FileSystemLoader(tmp_path))
    assert env.get_template("empty.txt").render() == ""
    assert env.get_template("comment.txt").render() == ""
    assert env.from_string("").render() == ""
    assert env.from_string("a{% include 'empty.txt' %}b").render() == "ab"


def test_source_with_nul_or_deep_nesting_is_a_template_error(tmp_path):
    write(tmp_path / "nul.txt", "a\x00b")
    env = Environment(loader=FileSystemLoader(tmp_path))
    with pytest.raises(TemplateError, match="nul.txt.*NUL"):
        env.get_template("nul.txt")
    with pytest.raises(TemplateError, match="nest"):
        env.from_string("{% if a %}" * 1000)


# --- loaders and names -----------------------------------------------------------


def test_file_system_loader_searches_paths_in_order(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    write(first / "page.txt", "first page {% include 'shared/part.txt' %}")
    write(second / "page.txt", "second page")
    write(second / "shared" / "part.txt", "part from second")
    env = Environment(loader=FileSystemLoader([first, str(second)]))
    t = env.get_template("page.txt")
    assert t.render() == "first page part from second"
    assert t.name == "page.txt"
    assert t.filename == str(first / "page.txt")
    part = env.get_template("shared/./x/../part.txt")
    assert part.name == "shared/part.txt"
    assert part.filename == str(second / "shared" / "part.txt")
    assert part is env.get_template("shared/part.txt")


def test_file_system_loader_encoding(tmp_path):
    write(tmp_path / "latin.txt", "caf\xe9 {{ x }}".encode("latin-1"), mode="wb")
    assert Environment(loader=FileSystemLoader(tmp_path, encoding="latin-1")).get_template(
        "latin.txt"
    ).render(x=1) == "caf\xe9 1"
    with pytest.raises(TemplateError, match=r"latin\.txt.*not valid utf-8") as info:
        Environment(loader=FileSystemLoader(tmp_path)).get_template("latin.txt")
    assert not isinstance(info.value, TemplateNotFound)
    with pytest.raises(LookupError):
        FileSystemLoader(tmp_path, encoding="no-such-codec")


@pytest.fixture
def jail(tmp_path):
    """A search path next to a secret file that must stay out of reach."""
    root = tmp_path / "templates"
    write(root / "ok.txt", "ok")
    write(root / "sub" / "inner.txt", "inner")
    secret = write(tmp_path / "secret.txt", "SECRET")
    outside = tmp_path / "outside"
    write(outside / "file.txt", "OUTSIDE")
    (root / "link_out.txt").symlink_to(secret)
    (root / "dir_out").symlink_to(outside, target_is_directory=True)
    (root / "link_in.txt").symlink_to(root / "sub" / "inner.txt")
    return root, secret


@pytest.mark.parametrize(
    "name",
    [
        "../secret.txt",
        "sub/../../secret.txt",
        "./../secret.txt",
        "..",
        "",
        "./",
        "/etc/passwd",
        "SECRET_ABS",
        "..\\secret.txt",
        "sub\\inner.txt",
        "ok.txt\x00.html",
        "link_out.txt",
        "dir_out/file.txt",
        "sub/missing.txt",
        "sub",
    ],
)
def test_names_that_leave_the_search_path_are_refused(jail, name):
    root, secret = jail
    if name == "SECRET_ABS":
        name = str(secret)
    env = Environment(loader=FileSystemLoader(root))
    with pytest.raises(TemplateNotFound) as info:
        env.get_template(name)
    assert info.value.name == name
    if name in ("link_out.txt", "dir_out/file.txt"):
        assert "leads outside the search path" in str(info.value)
    # Inside a render the same name renders nothing.
    assert env.from_string("[{% include n %}]").render(n=name) == "[]"


def test_names_that_stay_inside_are_accepted(jail):
    root, _ = jail
    env = Environment(loader=FileSystemLoader(root))
    for name in ("ok.txt", "sub/inner.txt", "sub/../ok.txt", "./sub//inner.txt", "link_in.txt"):
        assert env.get_template(name).render() in ("ok", "inner")


def test_dict_loader_normalises_and_refuses_names():
    env = Environment(loader=DictLoader({"a/b.txt": "AB", "top.txt": "{% include 'a/./b.txt' %}"}))
    assert env.get_template("top.txt").render() == "AB"
    assert env.get_template("a/x/../b.txt").name == "a/b.txt"
    for name in ("../a/b.txt", "/a/b.txt", "a\\b.txt"):
        with pytest.raises(TemplateNotFound):
            env.get_template(name)
    with pytest.raises(TemplateError, match="must be a str"):
        Environment(loader=DictLoader({"x": b"bytes"})).get_template("x")


@pytest.mark.parametrize(
    "key, message",
    [
        ("./d.html", "use 'd.html'"),
        ("a//b.html", "use 'a/b.html'"),
        ("a/../b.html", "use 'b.html'"),
        ("../d.html", "leaves the search path"),
        ("a\\b.html", "backslash"),
        ("", "empty"),
        (5, "must be a str"),
    ],
)
def test_dict_loader_refuses_keys_that_no_name_reaches(key, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        DictLoader({key: "x"})


def test_not_found_names_the_name_asked_for():
    env = Environment(loader=DictLoader({"d.html": "D"}))
    with pytest.raises(TemplateNotFound) as info:
        env.get_template("./x/../missing.html")
    assert info.value.name == "./x/../missing.html"
    assert "'./x/../missing.html'" in str(info.value)
    assert env.get_template("./d.html").render() == "D"


def test_template_not_found_carries_name_and_paths(tmp_path):
    env = Environment(loader=FileSystemLoader([tmp_path / "a", tmp_path / "b"]))
    with pytest.raises(TemplateNotFound) as info:
        env.get_template("nope.html")
    err = info.value
    assert isinstance(err, LookupError) and isinstance(err, TemplateError)
    assert err.name == "nope.html"
    assert err.paths == (str(tmp_path / "a"), str(tmp_path / "b"))
    assert "nope.html" in str(err) and str(tmp_path / "b") in str(err)
    copy = pickle.loads(pickle.dumps(err))
    assert (copy.name, copy.paths, str(copy)) == (err.name, err.paths, str(err))
    with pytest.raises(TemplateNotFound, match="no loader"):
        Environment().get_template("x")
    with pytest.raises(TypeError):
        env.get_template(None)


# --- autoescaping by template name ---------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("page.html", True),
        ("PAGE.HTM", True),
        ("feed.xml", True),
        ("dir.html/page.txt", False),
        ("notes.txt", False),
        ("html", False),
        (None, True),
    ],
)
def test_select_autoescape_defaults(name, expected):
    assert select_autoescape()(name) is expected
    assert select_autoescape(("html", "htm", "xml"), default_for_string=True, default=True)(name) is True


def test_select_autoescape_usual_signature():
    # Keywords as code written for other engines passes them.
    decide = select_autoescape(
        enabled_extensions=("html",), disabled_extensions=("txt",), default_for_string=False, default=True
    )
    assert [decide(n) for n in ("a.html", "a.txt", "a.md", None)] == [True, False, True, False]
    # The first enabled match wins over a disabled one.
    assert select_autoescape(["html"], ["html"])("a.html") is True
    assert select_autoescape(".txt", default=False)("a.TXT") is True
    assert select_autoescape([], default=True)("a.html") is True
    assert select_autoescape([], default_for_string=False)(None) is False


def test_select_autoescape_escapes_templates_from_strings():
    env = Environment(autoescape=select_autoescape())
    assert env.from_string("<p>{{ v }}</p>").render(v="<script>") == "<p>&lt;script&gt;</p>"


def test_autoescape_is_decided_per_template_through_includes():
    templates = {
        "page.html": "<p>{{ v }}</p>{% include 'part.txt' %}{% include 'part.html' %}{{ v }}",
        "part.txt": "[{{ v }}{% include 'deep.html' %}]",
        "part.html": "({{ v }})",
        "deep.html": "{{ v }}",
    }
    env = Environment(loader=DictLoader(templates), autoescape=select_autoescape())
    assert env.get_template("page.html").render(v="<&>") == (
        "<p>&lt;&amp;&gt;</p>[<&>&lt;&amp;&gt;](&lt;&amp;&gt;)&lt;&amp;&gt;"
    )
    assert env.get_template("part.txt").render(v="<") == "[<&lt;]"
    # A template from a string has no name: default_for_string decides.
    assert env.from_string("{{ v }}{% include 'part.txt' %}").render(v="<") == "&lt;[<&lt;]"
    plain = Environment(loader=DictLoader(templates), autoescape=select_autoescape(default_for_string=False))
    assert plain.from_string("{{ v }}{% include 'part.html' %}").render(v="<") == "<(&lt;)"


def test_autoescape_bool_and_callable():
    templates = {"a.txt": "{{ v }}", "b.md": "{{ v }}"}
    on = Environment(loader=DictLoader(templates), autoescape=True)
    assert on.get_template("a.txt").render(v="<") == "&lt;"
    assert on.from_string("{{ v }}").render(v="<") == "&lt;"
    seen = []

    def decide(name):
        seen.append(name)
        return name is not None and name.endswith(".md")

    env = Environment(loader=DictLoader(templates), autoescape=decide)
    assert env.from_string("{{ v }}{% include 'a.txt' %}{% include 'b.md' %}").render(v="<") == "<<&lt;"
    assert seen == [None, "a.txt", "b.md"]
    assert env.get_template("b.md").autoescape is True


# --- the cache -----------------------------------------------------------------


def test_cache_reloads_a_changed_file(tmp_path):
    page = write(tmp_path / "page.txt", "v1 {% include 'part.txt' %}")
    part = write(tmp_path / "part.txt", "p1")
    env = Environment(loader=FileSystemLoader(tmp_path))
    first = env.get_template("page.txt")
    assert first.render() == "v1 p1"
    assert env.get_template("page.txt") is first
    write(part, "p2")  # same size: the modification time tells
    bump_mtime(part)
    assert first.render() == "v1 p2"
    write(page, "version 2 {% include 'part.txt' %}")
    second = env.get_template("page.txt")
    assert second is not first and second.render() == "version 2 p2"
    os.remove(part)
    assert env.get_template("page.txt").render() == "version 2 "
    with pytest.raises(TemplateNotFound):
        env.get_template("part.txt")


def test_cache_sees_a_file_replaced_by_rename(tmp_path):
    page = write(tmp_path / "page.txt", "old")
    env = Environment(loader=FileSystemLoader(tmp_path))
    assert env.get_template("page.txt").render() == "old"
    st = os.stat(page)
    new = write(tmp_path / "new.tmp", "new")
    os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))  # same size and time, other file
    os.replace(new, page)
    assert env.get_template("page.txt").render() == "new"


def test_without_auto_reload_the_cache_keeps_the_first_version(tmp_path):
    page = write(tmp_path / "page.txt", "v1")
    env = Environment(loader=FileSystemLoader(tmp_path), auto_reload=False)
    assert env.get_template("page.txt").render() == "v1"
    write(page, "version 2")
    bump_mtime(page)
    assert env.get_template("page.txt").render() == "v1"
    env.clear_cache()
    assert env.get_template("page.txt").render() == "version 2"


def test_dict_loader_reload_follows_the_mapping():
    mapping = {"a": "one"}
    env = Environment(loader=DictLoader(mapping))
    assert env.get_template("a").render() == "one"
    mapping["a"] = "two"
    assert env.get_template("a").render() == "two"


def test_one_environment_from_many_threads(tmp_path):
    write(tmp_path / "page.txt", "{% for i in items %}{% include 'row.txt' %}{% endfor %}")
    row = write(tmp_path / "row.txt", "<{{ i }}>")
    env = Environment(loader=FileSystemLoader(tmp_path))
    # Each row is rendered from either version of row.txt, never from half a file.
    shape = re.compile("".join(f"(<{i}>|\\({i}\\))" for i in range(20)))
    errors, results = [], []
    start = threading.Barrier(9)

    def worker():
        start.wait()
        try:
            for _ in range(150):
                results.append(env.get_template("page.txt").render(items=range(20)))
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    def rewriter():
        start.wait()
        for n in range(30):
            tmp = write(tmp_path / f"row.{n}.tmp", "({{ i }})" if n % 2 == 0 else "<{{ i }}>")
            os.replace(tmp, row)

    threads = [threading.Thread(target=worker) for _ in range(8)] + [threading.Thread(target=rewriter)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 8 * 150
    assert all(shape.fullmatch(text) for text in results)
    # The last version (<i>) is what the final renders saw.
    assert env.get_template("page.txt").render(items=range(20)) == "".join(f"<{i}>" for i in range(20))


# --- failures inside a render ----------------------------------------------------


def test_include_failures_render_nothing(tmp_path):
    write(tmp_path / "bad.txt", b"\xff\xfe", mode="wb")
    env = Environment(loader=FileSystemLoader(tmp_path))
    t = env.from_string("a{% include 'missing.txt' %}b{% include 'bad.txt' %}c{% include 5 %}d")
    assert t.render() == "abcd"


def test_keyboard_interrupt_in_an_included_template_propagates():
    class Stop:
        def __str__(self):
            raise KeyboardInterrupt

    env = Environment(loader=DictLoader({"part": "{{ stop }}"}))
    with pytest.raises(KeyboardInterrupt):
        env.from_string("x{% include 'part' %}y").render(stop=Stop())


def test_recursive_include_terminates():
    env = Environment(loader=DictLoader({"self": "x{% include 'self' %}"}))
    out = env.get_template("self").render()
    assert out and set(out) == {"x"}


# --- more loaders ----------------------------------------------------------------


def test_choice_loader_takes_the_first_that_has_the_name(tmp_path):
    write(tmp_path / "files" / "page.html", "file page {% include 'part.html' %}")
    loader = velmo.ChoiceLoader([FileSystemLoader(tmp_path / "files"), DictLoader({"page.html": "dict", "part.html": "part"})])
    env = Environment(loader=loader)
    assert env.get_template("page.html").render() == "file page part"
    assert loader.list_templates() == ["page.html", "part.html"]
    with pytest.raises(TemplateNotFound) as info:
        env.get_template("none.html")
    assert info.value.paths == (str(tmp_path / "files"),)
    with pytest.raises(TemplateNotFound, match="leaves the search path"):
        env.get_template("../x")


def test_prefix_loader_routes_by_first_segment():
    loader = velmo.PrefixLoader({"app": DictLoader({"a.html": "A{% include 'lib/b.html' %}"}), "lib": DictLoader({"b.html": "B"})})
    env = Environment(loader=loader)
    assert env.get_template("app/a.html").render() == "AB"
    assert env.get_template("app/x/../a.html").name == "app/a.html"
    assert loader.list_templates() == ["app/a.html", "lib/b.html"]
    for name in ("a.html", "app", "other/a.html", "app/none.html"):
        with pytest.raises(TemplateNotFound) as info:
            env.get_template(name)
        assert info.value.name == name
    colon = Environment(loader=velmo.PrefixLoader({"app": DictLoader({"a.html": "A"})}, delimiter=":"))
    assert colon.get_template("app:a.html").render() == "A"


def test_function_loader_gets_normalised_names_and_checks_what_it_returns():
    calls = []
    current = {"v": 1}

    def load(name):
        calls.append(name)
        if name == "plain.html":
            return "plain"
        if name == "full.html":
            version = current["v"]
            return (f"v{version}", "/virtual/full.html", lambda: current["v"] == version)
        if name == "bad.html":
            return b"bytes"
        return None

    env = Environment(loader=velmo.FunctionLoader(load))
    assert env.get_template("./plain.html").render() == "plain"
    full = env.get_template("full.html")
    assert (full.render(), full.filename) == ("v1", "/virtual/full.html")
    current["v"] = 2
    assert env.get_template("full.html").render() == "v2"
    with pytest.raises(TemplateNotFound):
        env.get_template("none.html")
    with pytest.raises(TemplateError, match="must return None, a str or a tuple"):
        env.get_template("bad.html")
    with pytest.raises(TemplateNotFound):
        env.get_template("../plain.html")
    assert "../plain.html" not in calls and calls[0] == "plain.html"
    with pytest.raises(TypeError):
        velmo.FunctionLoader("not callable")
    with pytest.raises(TypeError, match="cannot list"):
        env.list_templates()


@pytest.fixture
def package(tmp_path, monkeypatch):
    """An importable package `velmo_pkg_fixture` with templates, on disk and zipped."""
    import sys
    import zipfile

    disk = tmp_path / "disk"
    write(disk / "velmo_pkg_disk" / "__init__.py", "")
    write(disk / "velmo_pkg_disk" / "templates" / "page.html", "disk {% include 'sub/part.html' %}")
    write(disk / "velmo_pkg_disk" / "templates" / "sub" / "part.html", "part")
    # A namespace package (no __init__.py) in two places.
    write(disk / "velmo_pkg_ns" / "templates" / "page.html", "namespace {% include 'sub/part.html' %}")
    write(tmp_path / "more" / "velmo_pkg_ns" / "templates" / "sub" / "part.html", "part")
    monkeypatch.syspath_prepend(str(tmp_path / "more"))
    write(tmp_path / "secret.txt", "SECRET")
    (disk / "velmo_pkg_disk" / "templates" / "out.html").symlink_to(tmp_path / "secret.txt")
    archive = tmp_path / "zipped.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("velmo_pkg_zip/__init__.py", "")
        z.writestr("velmo_pkg_zip/templates/page.html", "zip {% include 'sub/part.html' %}")
        z.writestr("velmo_pkg_zip/templates/sub/part.html", "zpart")
        z.writestr("velmo_pkg_zip/templates/bad.html", b"\xff")
    monkeypatch.syspath_prepend(str(disk))
    monkeypatch.syspath_prepend(str(archive))
    yield
    for name in ("velmo_pkg_disk", "velmo_pkg_zip", "velmo_pkg_ns"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize(
    "package_name, expected",
    [("velmo_pkg_disk", "disk part"), ("velmo_pkg_zip", "zip zpart"), ("velmo_pkg_ns", "namespace part")],
)
def test_package_loader_reads_from_disk_and_archives(package, package_name, expected):
    loader = velmo.PackageLoader(package_name)
    env = Environment(loader=loader)
    assert env.get_template("page.html").render() == expected
    for name in ("../__init__.py", "/etc/passwd", "sub/../../__init__.py", "none.html", "sub"):
        with pytest.raises(TemplateNotFound):
            env.get_template(name)
    names = loader.list_templates()
    assert "page.html" in names and "sub/part.html" in names


def test_package_loader_keeps_the_file_rules(package):
    env = Environment(loader=velmo.PackageLoader("velmo_pkg_disk", "templates"))
    with pytest.raises(TemplateNotFound, match="leads outside"):
        env.get_template("out.html")
    assert "out.html" not in env.list_templates()
    with pytest.raises(TemplateError, match="not valid utf-8"):
        Environment(loader=velmo.PackageLoader("velmo_pkg_zip")).get_template("bad.html")
    with pytest.raises(ValueError, match="has no directory"):
        velmo.PackageLoader("velmo_pkg_disk", "nowhere")
    with pytest.raises(ValueError, match="refused"):
        velmo.PackageLoader("velmo_pkg_disk", "../x")
    with pytest.raises(ModuleNotFoundError):
        velmo.PackageLoader("velmo_no_such_package")


def test_list_templates_filters(tmp_path):
    for name in ("a.html", "b.txt", "sub/c.HTML", "sub/d.xml"):
        write(tmp_path / name, "x")
    (tmp_path / "fifo.html").parent.mkdir(exist_ok=True)
    os.mkfifo(tmp_path / "fifo.html")
    env = Environment(loader=FileSystemLoader(tmp_path))
    assert env.list_templates() == ["a.html", "b.txt", "sub/c.HTML", "sub/d.xml"]
    assert env.list_templates(extensions=["html"]) == ["a.html", "sub/c.HTML"]
    assert env.list_templates(extensions=".xml") == ["sub/d.xml"]
    assert env.list_templates(filter_func=lambda n: n.startswith("sub/")) == ["sub/c.HTML", "sub/d.xml"]
    with pytest.raises(TypeError):
        env.list_templates(extensions=["html"], filter_func=bool)
    with pytest.raises(TypeError, match="no loader"):
        Environment().list_templates()


def test_select_template_and_get_or_select():
    env = Environment(loader=DictLoader({"b.html": "B", "c.html": "C"}))
    assert env.select_template(["a.html", "../x", "b.html", "c.html"]).name == "b.html"
    given = env.from_string("given")
    assert env.select_template(["a.html", given]) is given
    assert env.get_or_select_template("c.html").name == "c.html"
    assert env.get_or_select_template(given) is given
    assert env.get_or_select_template(["x", "c.html"]).name == "c.html"
    with pytest.raises(velmo.TemplatesNotFound) as info:
        env.select_template(["a.html", "../x", "d.html"])
    err = info.value
    assert isinstance(err, TemplateNotFound)
    assert err.names == ("a.html", "../x", "d.html") and err.name == "d.html"
    assert str(err) == "none of the templates 'a.html', '../x', 'd.html' found"
    copy = pickle.loads(pickle.dumps(err))
    assert (type(copy), copy.names, str(copy)) == (velmo.TemplatesNotFound, err.names, str(err))
    with pytest.raises(velmo.TemplatesNotFound, match="no template names"):
        env.select_template([])


def test_select_template_lets_read_errors_through(tmp_path):
    write(tmp_path / "bad.html", b"\xff", mode="wb")
    write(tmp_path / "good.html", "good")
    env = Environment(loader=FileSystemLoader(tmp_path))
    with pytest.raises(TemplateError, match="not valid"):
        env.select_template(["bad.html", "good.html"])


# --- what the file system loader opens ---------------------------------------------


@pytest.fixture
def swapped(tmp_path):
    """root/d/f.txt inside the root, outside/f.txt outside it, and root/link
    pointing at outside: swapping d and link puts outside/f.txt at d/f.txt."""
    root = tmp_path / "root"
    write(root / "d" / "f.txt", "INSIDE")
    write(tmp_path / "outside" / "f.txt", "OUTSIDE")
    (root / "link").symlink_to(tmp_path / "outside", target_is_directory=True)
    return root


def test_a_directory_swapped_for_a_link_while_loading_never_leads_outside(swapped):
    import sys
    import time

    root = swapped
    loader = FileSystemLoader(root)
    stop = threading.Event()

    def swapper():
        d, away, link = root / "d", root / "away", root / "link"
        while not stop.is_set():
            os.rename(d, away)
            os.rename(link, d)
            os.rename(d, link)
            os.rename(away, d)

    seen = {}
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # let the swapper run between the loader's steps
    thread = threading.Thread(target=swapper)
    thread.start()
    try:
        deadline = time.monotonic() + 3
        for _ in range(40_000):
            if time.monotonic() > deadline:
                break
            try:
                text = loader.get_source("d/f.txt").source
            except TemplateNotFound:
                text = "refused or missing"
            seen[text] = seen.get(text, 0) + 1
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert "OUTSIDE" not in seen
    assert seen.get("INSIDE", 0) > 0 and seen.get("refused or missing", 0) > 0


def test_the_opened_file_is_checked_not_only_the_name(swapped, monkeypatch):
    # The swap made to happen exactly between the check and the open.
    import velmo.loaders as loaders

    root = swapped
    real_open = os.open

    def open_after_swap(path, *args, **kwargs):
        if str(path).endswith("f.txt"):
            os.rename(root / "d", root / "away")
            os.rename(root / "link", root / "d")
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(loaders.os, "open", open_after_swap)
    with pytest.raises(TemplateNotFound, match="leads outside the search path"):
        FileSystemLoader(root).get_source("d/f.txt")


@pytest.mark.parametrize("make", ["fifo", "socket"])
def test_special_files_are_refused_without_blocking_anyone(tmp_path, make):
    import socket

    write(tmp_path / "ok.html", "ok")
    special = tmp_path / "special.html"
    if make == "fifo":
        os.mkfifo(special)
        keep = None
    else:
        keep = socket.socket(socket.AF_UNIX)
        keep.bind(str(special))
    env = Environment(loader=FileSystemLoader(tmp_path))
    outcome = []

    def load():
        try:
            env.get_template("special.html")
        except TemplateNotFound as exc:
            outcome.append(str(exc))

    thread = threading.Thread(target=load, daemon=True)
    thread.start()
    thread.join(10)
    try:
        assert not thread.is_alive(), "loading a special file blocked"
        assert len(outcome) == 1 and "is not a regular file" in outcome[0] and "special.html" in outcome[0]
        assert env.get_template("ok.html").render() == "ok"
        assert env.from_string("[{% include 'special.html' %}]").render() == "[]"
    finally:
        if thread.is_alive():  # unblock the reader so the process can end
            with open(special, "w"):
                pass
        if keep is not None:
            keep.close()


def test_a_slow_loader_does_not_hold_up_other_templates():
    entered, release = threading.Event(), threading.Event()

    def load(name):
        if name == "slow.html":
            entered.set()
            release.wait(10)
            return "slow"
        return "fast"

    env = Environment(loader=velmo.FunctionLoader(load))
    slow = threading.Thread(target=lambda: env.get_template("slow.html"))
    slow.start()
    try:
        assert entered.wait(10)
        done = []
        fast = threading.Thread(target=lambda: done.append(env.get_template("fast.html").render()))
        fast.start()
        fast.join(10)
        assert done == ["fast"]
    finally:
        release.set()
        slow.join()
    assert env.get_template("slow.html").render() == "slow"
