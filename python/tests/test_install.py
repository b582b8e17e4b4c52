"""The README's install lines as written, in a fresh venv: the build step
builds the consumer library from the source tree and puts it inside the
package, and the README's snippet then reads the live producer with nothing
else set. With a package the build needs hidden, the build step names it."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent
TREE = PACKAGE.parent
README = (TREE / "README.md").read_text(encoding="utf-8")


def readme_block(lang, needle):
    """The README's first ```lang block that holds needle."""
    for block in re.findall(r"```%s\n(.*?)```" % lang, README, re.S):
        if needle in block:
            return block
    raise AssertionError("no %s block with %r in README.md" % (lang, needle))


def install_lines():
    return [line.split("#")[0].strip() for line in readme_block("sh", "venv").splitlines() if line.strip()]


def clean_env(home, decoy_bin):
    """This environment without the tree's package and library, with HOME
    (the README's ~) in the test's folder and a python3 first on PATH that
    is not the one the README names."""
    env = {k: v for k, v in os.environ.items() if k not in ("DESKRING_LIBRARY", "PYTHONPATH")}
    env["HOME"] = str(home)
    env["PATH"] = str(decoy_bin) + os.pathsep + env.get("PATH", "")
    return env


@pytest.fixture
def decoy(tmp_path):
    """A python3 that has nothing: the README must not depend on PATH."""
    d = tmp_path / "decoy-bin"
    d.mkdir()
    (d / "python3").write_text("#!/bin/sh\necho 'the README used the python3 on PATH' >&2\nexit 97\n")
    (d / "python3").chmod(0o755)
    return d


def test_readme_install_lines_and_snippet(tmp_path, decoy, producer):
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env(home, decoy)
    lines = install_lines()
    assert len(lines) == 2 and lines[0].startswith("/usr/bin/python3 -m venv"), lines
    for line in lines:
        # From the source tree, as the README's ./python says.
        r = subprocess.run(["bash", "-c", line], env=env, capture_output=True, text=True, cwd=TREE)
        assert r.returncode == 0, line + "\n" + r.stdout[-3000:] + r.stderr[-3000:]
    py = home / "deskring-venv" / "bin" / "python"
    where = subprocess.run([str(py), "-c", "import deskring, deskring._native as n; print(deskring.__file__); "
                            "print(n.library_path())"], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert where.returncode == 0, where.stderr
    for path in where.stdout.split():
        assert path.startswith(str(home / "deskring-venv")), path
    # The README's snippet, as written, against the live producer (the one
    # deskring.exe of this prefix).
    snippet = readme_block("python", "with deskring.attach() as producer:")
    r = subprocess.run([str(py), "-c", snippet], env=env, capture_output=True, text=True, cwd=tmp_path)
    # The snippet pauses, re-paces and turns the cursor off: put it back.
    import deskring
    with deskring.attach(pid=producer.pid) as p:
        p.control(run=True, fps=0, cursor=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "'frame_count'" in r.stdout and "'status_name': 'running'" in r.stdout, r.stdout


@pytest.mark.parametrize("hidden, says", [
    ("numpy", "numpy is missing"),
    ("wheel", "wheel is missing"),
])
def test_build_step_names_what_is_missing(tmp_path, decoy, hidden, says):
    """A module of that name that cannot be imported, first on the path of
    the build (as when the interpreter lacks it): pip install fails before
    anything is built, naming the module and its Debian package."""
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env(home, decoy)
    shadow = tmp_path / "shadow" / hidden
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    venv, install = install_lines()
    r = subprocess.run(["bash", "-c", venv], env=env, capture_output=True, text=True, cwd=TREE)
    assert r.returncode == 0, r.stderr
    env["PYTHONPATH"] = str(shadow.parent)
    r = subprocess.run(["bash", "-c", install], env=env, capture_output=True, text=True, cwd=TREE)
    out = r.stdout + r.stderr
    assert r.returncode != 0, out
    assert says in out and "python3-" + hidden in out, out
    assert "cmake" not in out.lower(), out  # refused up front, before the library build
