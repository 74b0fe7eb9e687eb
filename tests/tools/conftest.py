"""Fixtures of the host tools' tests: the build's programs, crashed at the
library's real paths inside a private mount namespace
(tests/support/run_with_private_outputs.cpp), and their crash logs; and
which cases a build runs (QEL_TOOLS_CASES)."""

import json
import os
import shlex
import subprocess
import sys
from pathlib import Path
from typing import NoReturn

import pytest

import postgres_server

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

HISTORY = SOURCE / "tools" / "qelcppterminatehandler-history"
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


# The history's runs ask no debuginfod server.
ENV = {k: v for k, v in os.environ.items() if k != "DEBUGINFOD_URLS"}


def fail_or_skip(reason: str) -> NoReturn:
    if os.environ.get("CI") == "true":
        pytest.fail(reason + " (a skip fails under CI)")
    pytest.skip(reason)


@pytest.fixture(scope="session")
def postgres():
    reason = postgres_server.missing()
    if reason:
        fail_or_skip(reason)
    server = postgres_server.Server().start()
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, tmp_path):
    """A new store: an SQLite file, or a database on a PostgreSQL server."""
    if request.param == "sqlite":
        return str(tmp_path / "history.sqlite")
    return request.getfixturevalue("postgres").new_database()


def history(db, *arguments, input=None, check=True, cwd=None):
    done = subprocess.run([sys.executable, str(HISTORY), "--db", db, *map(str, arguments)], capture_output=True,
                          input=input, env=ENV, cwd=cwd)
    if check:
        assert done.returncode == 0, done.stderr.decode()
    return done


def json_lines(db, command):
    return [json.loads(line) for line in history(db, command, "--json").stdout.splitlines()]


def fail_or_skip_without_private_outputs() -> NoReturn:
    """Where the private outputs cannot be made: a skip, which fails under CI."""
    fail_or_skip("no private mount namespace can be made here")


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


def _compiler_of_build() -> str:
    cache = (build_dir() / "CMakeCache.txt").read_text()
    compiler = next(line for line in cache.splitlines() if line.startswith("CMAKE_CXX_COMPILER:"))
    return "clang++" if "clang" in compiler else "g++"


def _strip_with_debug_file(program: Path, stripped: Path, debug: Path) -> None:
    notes = subprocess.run(["readelf", "-n", program], capture_output=True, text=True, check=True).stdout
    build_id = notes.split("Build ID: ")[1].split()[0]
    debug_file = debug / ".build-id" / build_id[:2] / f"{build_id[2:]}.debug"
    debug_file.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["objcopy", "--only-keep-debug", program, debug_file], check=True)
    subprocess.run(["strip", "--strip-all", "-o", stripped, program], check=True)


@pytest.fixture(scope="session")
def fleet_builds(tmp_path_factory):
    """tests/tools/fleet_bugs.cpp built every way the suite can, stripped:
    (compiler, level) to program, and the debug files' directory. The
    build's own compiler made two (MIPS in the cross build); on the host
    the other compiler makes two more, side by side."""
    tools = build_dir() / "tests" / "tools"
    built_with = "mips-linux-gnu-g++" if emulator() else _compiler_of_build()
    programs = {(built_with, level): tools / "stripped" / f"fleet_bugs_O{level}" for level in (0, 2)}
    debug_dirs = [tools / "debug"]
    if not emulator():
        other = "clang++" if built_with == "g++" else "g++"
        work = tmp_path_factory.mktemp("fleet-builds")
        (work / "stripped").mkdir()
        debug_dirs.append(work / "debug")
        compiling = {}
        for level in (0, 2):
            program = work / f"fleet_bugs_{other}_O{level}"
            compiling[program] = subprocess.Popen(
                [other, "-std=c++17", f"-O{level}", "-g", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                 f"-I{SOURCE / 'include'}", SOURCE / "tests" / "tools" / "fleet_bugs.cpp", "-o", program,
                 f"-L{build_dir()}", "-lqelcppterminatehandler", f"-Wl,-rpath,{build_dir()}"],
                stderr=subprocess.PIPE)
            programs[(other, level)] = work / "stripped" / program.name
        for program, compiler in compiling.items():
            assert compiler.wait() == 0, compiler.stderr.read().decode()
            _strip_with_debug_file(program, work / "stripped" / program.name, work / "debug")
    return programs, debug_dirs
