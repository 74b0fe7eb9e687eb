"""The tools as a Python project: installed with pip, offline, with
Debian's setuptools, their console scripts run."""

import glob
import os
import re
import shutil
import subprocess
import sys

from conftest import SOURCE, TRIAGE, build_dir, emulator
from qelcppterminatehandler_tools import __version__


def test_pip_installs_the_console_scripts(tmp_path):
    # A copy: building writes into the project's directory.
    project = tmp_path / "project"
    shutil.copytree(SOURCE / "tools", project, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    prefix = tmp_path / "prefix"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--no-build-isolation",
                           "--prefix", str(prefix), str(project)], capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    (site,) = glob.glob(f"{prefix}/**/qelcppterminatehandler_tools/__init__.py", recursive=True)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(site)))
    for tool in ["qelcppterminatehandler-symbolize", "qelcppterminatehandler-triage", "qelcppterminatehandler-history"]:
        (script,) = glob.glob(f"{prefix}/**/bin/{tool}", recursive=True)
        ran = subprocess.run([script, "--version"], capture_output=True, env=env, cwd=tmp_path)
        assert (ran.returncode, ran.stdout.decode()) == (0, f"{tool} {__version__}\n"), ran.stderr.decode()


def test_the_source_tree_launcher_needs_no_path_of_its_own(tmp_path):
    done = subprocess.run([sys.executable, str(TRIAGE), "--version"], capture_output=True, cwd=tmp_path,
                          env={key: value for key, value in os.environ.items() if key != "PYTHONPATH"})
    assert done.returncode == 0, done.stderr.decode()


def guide_block(guide: str, heading: str, index: int = 0) -> str:
    """The command block `index` under the heading of the guide (tools/...)."""
    text = (SOURCE / "tools" / guide).read_text()
    blocks = text[text.index(f"\n## {heading}\n"):].split("```\n")[1::2]
    return blocks[index]


def test_the_guides_install_block_runs_as_written(tmp_path):
    # In a copy of the tree's tools/, offline, with a clean environment
    # whose first python3 is not Debian's (one without its setuptools and
    # wheel fails the install).
    ignored = shutil.ignore_patterns("__pycache__", "build", "*.egg-info")
    shutil.copytree(SOURCE / "tools", tmp_path / "tools", ignore=ignored)
    other_python = tmp_path / "other-python"
    other_python.mkdir()
    (other_python / "python3").write_text("#!/bin/sh\necho 'not the system python3' >&2\nexit 1\n")
    (other_python / "python3").chmod(0o755)
    env = {"PATH": f"{other_python}:/usr/bin:/bin", "HOME": str(tmp_path)}
    done = subprocess.run(["bash", "-euc", guide_block("README.md", "Installing")], capture_output=True, cwd=tmp_path,
                          env=env)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().splitlines()[-1] == f"qelcppterminatehandler-triage {__version__}"
    for tool in ["qelcppterminatehandler-symbolize", "qelcppterminatehandler-history"]:
        ran = subprocess.run([tmp_path / ".venv" / "bin" / tool, "--version"], capture_output=True, env=env)
        assert ran.stdout.decode() == f"{tool} {__version__}\n", ran.stderr.decode()


def test_the_guides_debug_file_blocks_run_as_written(tmp_path, crash):
    # A program as it is built (with debug information), named app; for
    # the target, the cross tools and the sysroot that the guide names.
    shutil.copy(build_dir() / "tests" / "tools" / "fleet_bugs_O2", tmp_path / "app")
    env = {"PATH": f"{SOURCE / 'tools'}:/usr/bin:/bin", "HOME": str(tmp_path)}
    keeping_block = guide_block("docs/symbolize.md", "Keeping debug files")
    symbolize = guide_block("docs/symbolize.md", "Keeping debug files", 1)
    if emulator():
        for tool in ("readelf", "objcopy", "strip"):
            keeping_block = keeping_block.replace(f"{tool} -", f"mips-linux-gnu-{tool} -")
        symbolize = symbolize.replace("--debug-dir debug", "--debug-dir debug --sysroot /usr/mips-linux-gnu")
    keeping = subprocess.run(["bash", "-euc", keeping_block], capture_output=True, cwd=tmp_path, env=env)
    assert keeping.returncode == 0, keeping.stderr.decode()
    (tmp_path / "crash.log").write_bytes(crash(tmp_path / "app.stripped", "template", "5"))
    done = subprocess.run(["bash", "-euc", symbolize], capture_output=True, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr.decode()
    assert b"    #0 jobs::queue<" in done.stdout and b"fleet_bugs.cpp:" in done.stdout, done.stdout.decode()


def test_the_tools_carry_the_library_version():
    # Written once for the package (its __init__, which pyproject.toml reads)
    # and once for the library (CMake's project()): the two must agree.
    cmake = (SOURCE / "CMakeLists.txt").read_text()
    (library,) = re.findall(r"^project\(qelcppterminatehandler VERSION ([0-9.]+) ", cmake, re.MULTILINE)
    assert __version__ == library
