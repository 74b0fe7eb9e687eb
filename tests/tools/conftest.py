"""Fixtures of the host tools' tests: the build's programs, crashed at the
library's real paths inside a private mount namespace
(tests/support/run_with_private_outputs.cpp), and their crash logs; and
which cases a build runs (QEL_TOOLS_CASES)."""

import os
import shlex
import subprocess
import sys
from pathlib import Path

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


# The fixtures that run or read programs of the build.
BUILD_FIXTURES = {"crash", "probe", "stripped_probe", "debug_dir", "probe_logs", "throw_sites", "build_logs"}
# Set when QEL_TOOLS_CASES or QEL_TOOLS_PART left none of a file's cases.
DESELECTED_EVERY_CASE = pytest.StashKey[bool]()


def uses_the_build(item: pytest.Item) -> bool:
    """Whether a case runs or reads programs of the build: through a fixture
    of theirs, or through build_dir() in its module."""
    module = getattr(item, "module", None)
    return bool(BUILD_FIXTURES & set(getattr(item, "fixturenames", ()))) or \
        getattr(module, "build_dir", None) is build_dir


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    """Which cases run. With QEL_TOOLS_CASES=build (the cross build) only
    those that use the build: the others, pure Python, ran with the host
    build. With QEL_TOOLS_PART=K/N, the Kth of N parts of those, every Nth
    case, so that the parts of a long file run side by side."""
    kept = items
    if os.environ.get("QEL_TOOLS_CASES", "all") == "build":
        kept = [item for item in kept if uses_the_build(item)]
    part = os.environ.get("QEL_TOOLS_PART")
    if part:
        number, parts = map(int, part.split("/"))
        kept = kept[number - 1::parts]
    if len(kept) < len(items):
        chosen = set(map(id, kept))
        config.hook.pytest_deselected(items=[item for item in items if id(item) not in chosen])
        items[:] = kept
        config.stash[DESELECTED_EVERY_CASE] = not kept


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    """A file or part with no case for this build has nothing to run: that is
    a pass, not pytest's "no tests collected"."""
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and session.config.stash.get(DESELECTED_EVERY_CASE, False):
        session.exitstatus = pytest.ExitCode.OK


def run_tool(tool, *arguments, env=None, input=None, cwd=None):
    return subprocess.run([sys.executable, str(tool), *map(str, arguments)], capture_output=True, input=input,
                          env=env, cwd=cwd)


def fail_or_skip_without_private_outputs() -> None:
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
        runner = build_dir() / "tests" / "support" / "run_with_private_outputs"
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
