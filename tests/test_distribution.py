"""What a checkout and an installed package give a user: a repository that
needs nothing beside it, one version everywhere, and types a checker sees."""

import importlib.metadata
import os
import re
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

import _velmo
import velmo

REPO = Path(__file__).resolve().parent.parent


def pyproject():
    return tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))


# ------------------------------------------------------------ the checkout


# A path into the folder of shared material that sits beside the main
# checkout, written as a relative path ("../<folder>/...") or the pathlib way
# (`root.parent / "<folder>"`). The folder's name is put together from
# pieces so that this file does not match itself.
_SIBLING = "sha" + "red"
_OUTSIDE = re.compile(
    rb"\.\.[/\\]+" + _SIBLING.encode() + rb"\b|\.parent\s*/\s*[\"']" + _SIBLING.encode() + rb"[\"']"
)


def test_no_tracked_file_reads_beside_the_repository():
    try:
        listed = subprocess.run(
            ["git", "-C", str(REPO), "ls-files", "-z"], capture_output=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    names = [n.decode() for n in listed.split(b"\0") if n]
    assert "data/emoji-shortcodes.tsv" in names
    offenders = []
    for name in names:
        path = REPO / name
        if path.is_file() and _OUTSIDE.search(path.read_bytes()):
            offenders.append(name)
    assert offenders == []


# ------------------------------------------------------------ the version


def test_one_version_everywhere():
    version = pyproject()["project"]["version"]
    assert _velmo.__version__ == version
    assert velmo.__version__ == version
    # The installed distribution says the same (the module may come from a
    # separate build, as in the sanitizer run, but from the same sources).
    assert importlib.metadata.version("velmo") == version


def test_cli_prints_the_version():
    proc = subprocess.run([sys.executable, "-m", "velmo", "--version"], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"velmo {velmo.__version__}\n", "")


def test_pip_accepts_only_the_python_the_build_needs():
    from packaging.specifiers import SpecifierSet

    cmake = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    major, minor = re.search(r"find_package\(Python (\d+)\.(\d+) EXACT", cmake).groups()
    allowed = SpecifierSet(pyproject()["project"]["requires-python"])
    accepted = [v for v in ("3.12.9", f"{major}.{minor}.0", f"{major}.{minor}.20", "3.14.0", "4.0") if v in allowed]
    assert accepted == [f"{major}.{minor}.0", f"{major}.{minor}.20"]


# ------------------------------------------------------------ types


def run_checker(args, cwd):
    """The checker as a user runs it: the virtual environment's interpreter,
    its installed packages, no configuration but the one given here. The
    sanitizer runtime is not preloaded into it: nothing of the engine runs."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "MYPYPATH")}
    (cwd / "mypy.ini").write_text("[mypy]\ncache_dir = .mypy_cache\n", encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-m", *args, "--config-file", str(cwd / "mypy.ini")],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
    )


def test_wheel_installs_the_stub_package():
    files = {str(f) for f in importlib.metadata.files("velmo") or ()}
    assert "_velmo-stubs/__init__.pyi" in files
    assert "velmo/py.typed" in files
    assert "_velmo.pyi" not in files  # beside a single-file module no checker looks for it


USER_PROGRAM = '''\
import _velmo
import velmo


def page(title: str) -> str:
    env = velmo.Environment(loader=velmo.DictLoader({"p.html": "<h1>{{ t }}</h1>"}))
    return env.get_template("p.html").render(t=title)


def listing(names: list[str]) -> str:
    template: _velmo.Template = _velmo.compile("{% for n in names %}{{ n }}{% endfor %}")
    return template.render({"names": names}, {"up": str.upper}, None)


def version() -> str:
    return velmo.__version__ + _velmo.__version__ + _velmo.render("{{ 1 }}", {})


count: int = _velmo.render("{{ 2 }}", {})
'''


def test_checker_sees_the_types_of_a_user_program(tmp_path):
    (tmp_path / "user.py").write_text(USER_PROGRAM, encoding="utf-8")
    proc = run_checker(["mypy", "--strict", "user.py"], tmp_path)
    # Strict mode also reports a function that returns Any where it promises
    # a str, so the first three functions pass only if the types are known.
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    line = USER_PROGRAM.splitlines().index('count: int = _velmo.render("{{ 2 }}", {})') + 1
    assert errors == [
        f'user.py:{line}: error: Incompatible types in assignment (expression has type "str", '
        'variable has type "int")  [assignment]'
    ], proc.stdout + proc.stderr
    assert proc.returncode == 1


def test_checker_accepts_the_package_itself(tmp_path):
    proc = run_checker(["mypy", "--strict", "-p", "velmo", "-p", "_velmo"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubs_match_the_module(tmp_path):
    # The runtime module has the same names, and its functions the same
    # parameters (their docstrings carry signatures). The one allowed
    # difference: the stub leaves out the marker for a class whose instance
    # layout is its own, which needs a newer typing module than Python 3.13's.
    (tmp_path / "allow.txt").write_text("_velmo.Template\n", encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", "allow.txt", "--ignore-unused-allowlist", "_velmo"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
