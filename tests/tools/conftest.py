"""Fixtures of the host tools' tests: the build's programs, crashed at the
library's real paths inside a private mount namespace
(tests/run_with_private_outputs.cpp), and their crash logs."""

import os
import shlex
import subprocess
import sys
from pathlib import Path
from typing import NoReturn

import pytest

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

SYMBOLIZE = SOURCE / "tools" / "qelcppterminatehandler-symbolize"
TRIAGE = SOURCE / "tools" / "qelcppterminatehandler-triage"


def build_dir() -> Path:
    return Path(os.environ.get("QEL_BUILD_DIR", SOURCE / "build" / "ci"))


def emulator():
    """The words that run a program of the build: the cross build's
    emulator, or none."""
    return shlex.split(os.environ.get("QEL_EMULATOR", ""))


def run_tool(tool, *arguments, env=None, input=None, cwd=None):
    return subprocess.run([sys.executable, str(tool), *map(str, arguments)], capture_output=True, input=input,
                          env=env, cwd=cwd)


def fail_or_skip_without_private_outputs() -> NoReturn:
    """Where the private outputs cannot be made: a skip, which fails under CI."""
    reason = "no private mount namespace can be made here"
    if os.environ.get("CI") == "true":
        pytest.fail(reason + " (a skip fails under CI)")
    pytest.skip(reason)


@pytest.fixture(scope="session")
def crash(tmp_path_factory):
    """Runs a program of the build that crashes; returns its crash log."""

    def run(*command) -> bytes:
        work = tmp_path_factory.mktemp("crash")
        runner = build_dir() / "tests" / "run_with_private_outputs"
        done = subprocess.run([*emulator(), runner, work, *emulator(), *command], capture_output=True)
        if done.returncode == 125:
            fail_or_skip_without_private_outputs()
        log = (work / "crash.log").read_bytes()
        assert log.startswith((b"terminate called", b"fatal signal ")), done.stderr.decode(errors="replace")
        return log

    return run


@pytest.fixture(scope="session")
def probe():
    return build_dir() / "tests" / "backtrace" / "backtrace_probe"


@pytest.fixture(scope="session")
def stripped_probe():
    return build_dir() / "tests" / "backtrace" / "stripped" / "backtrace_probe"


@pytest.fixture(scope="session")
def debug_dir():
    return build_dir() / "tests" / "backtrace" / "debug"


@pytest.fixture(scope="session")
def probe_logs(crash, probe):
    """One crash log per crash site: in the program, in its shared library,
    in std::vector::at."""
    return {how: crash(probe, how) for how in ("program", "library", "vector_at")}


@pytest.fixture(scope="session")
def throw_sites():
    """The program built at each optimization level, by level."""
    return {level: build_dir() / "tests" / "tools" / f"throw_sites_O{level}" for level in (0, 2)}


@pytest.fixture(scope="session")
def build_logs(crash, throw_sites):
    """A crash log per (crash site, build): the same bugs at -O0 and -O2."""
    sites = {"slot": ["slot", "5"], "empty": ["empty", "1"], "compare": ["compare"], "terminate": ["terminate"]}
    return {(site, level): crash(program, *arguments) for site, arguments in sites.items()
            for level, program in throw_sites.items()}
