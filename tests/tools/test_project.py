"""The tools as a Python project: installed with pip, offline, with
Debian's setuptools, their console scripts run."""

import glob
import os
import re
import shutil
import subprocess
import sys

from conftest import SOURCE, TRIAGE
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


def test_the_tools_carry_the_library_version():
    # Written once for the package (its __init__, which pyproject.toml reads)
    # and once for the library (CMake's project()): the two must agree.
    cmake = (SOURCE / "CMakeLists.txt").read_text()
    (library,) = re.findall(r"^project\(qelcppterminatehandler VERSION ([0-9.]+) ", cmake, re.MULTILINE)
    assert __version__ == library
