"""A fleet of one program built every way the suite can (g++ and clang,
-O0 and -O2, MIPS in the cross build; tests/tools/fleet_bugs.cpp), stripped
and symbolized from its debug files: triage makes one group per bug, and
the history over releases built differently sees a fixed bug come back."""

import json

import pytest

from conftest import TRIAGE, history, json_lines, run_tool
from qelcppterminatehandler_tools import sample_fleet

# Each bug: how the program is run, and its signature in every build.
BUGS = {
    # out of line at -O0 (main::'lambda'(int)::operator(), main::$_1::operator()), inlined at -O2 (operator())
    "lambda": (["lambda", "20"], "std::out_of_range | operator() | main"),
    # a template and a static function of a named namespace, inlined at -O2 without their namespace
    "inlined": (["inlined", "2000"], "std::invalid_argument | refuse | invoke_handler | listen_on"),
    # its cold part split off at -O2 (.cold)
    "clone": (["clone", "12x"], "std::domain_error | checked_digits | main"),
    # recursive at -O0, a loop at -O2: the same name again counts once
    "recursion": (["recursion", "1"], "std::underflow_error | depth_of | main"),
    "template": (["template", "5"], "std::length_error | take | main"),
    "fixed": (["fixed", "7"], "std::out_of_range | read_slot | main"),
}
# An exception that leaves a noexcept function: g++'s runtime terminates
# while the thrower is still on the stack, clang's code after unwinding to
# the noexcept function. The stacks differ, so the signatures do.
NOEXCEPT = (["noexcept", "1"], {"g++": "std::runtime_error | write_pending | flush | main",
                                "clang++": "std::runtime_error | flush | main"})


def family(compiler: str) -> str:
    return "clang++" if compiler.startswith("clang") else "g++"


@pytest.fixture(scope="session")
def fleet_logs(crash, fleet_builds):
    """A crash log per (bug, build), and the debug files' directories."""
    programs, debug_dirs = fleet_builds
    cases = {bug: arguments for bug, (arguments, _) in BUGS.items()}
    cases["noexcept"] = NOEXCEPT[0]
    logs = {(bug, build): crash(program, *arguments) for bug, arguments in cases.items()
            for build, program in programs.items()}
    return logs, [option for directory in debug_dirs for option in ("--debug-dir", directory)]


def expected(bug: str, compiler: str) -> str:
    return NOEXCEPT[1][family(compiler)] if bug == "noexcept" else BUGS[bug][1]


def triaged(directory, debug_options):
    done = run_tool(TRIAGE, "--json", *debug_options, directory)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()], done.stderr.decode()


@pytest.mark.parametrize("bug", [*BUGS, "noexcept"])
def test_one_bug_signs_the_same_in_every_build(fleet_logs, tmp_path, bug):
    logs, debug_options = fleet_logs
    for (name, (compiler, level)), log in zip(logs, logs.values()):
        if name == bug:
            (tmp_path / f"{compiler}-O{level}.log").write_bytes(log)
    groups, _ = triaged(tmp_path, debug_options)
    assert not any(g["symbols_missing"] for g in groups), groups
    builds = {build for name, build in logs if name == bug}
    assert sorted(g["signature"] for g in groups) == sorted({expected(bug, compiler) for compiler, _ in builds})


def test_a_mixed_build_fleet_has_a_group_per_bug(fleet_logs, tmp_path):
    logs, debug_options = fleet_logs
    sites = {f"{bug}/{compiler}/O{level}": log for (bug, (compiler, level)), log in logs.items()}
    for device, text in sample_fleet.generate(sites, [(site, 3, 4) for site in sites]).items():
        (tmp_path / device).write_bytes(text)
    groups, summary = triaged(tmp_path, debug_options)
    signatures = {expected(bug, compiler) for bug, (compiler, _) in logs}
    assert f"in {len(signatures)} groups" in summary, summary
    assert sorted(g["signature"] for g in groups) == sorted(signatures)


def build_id(log: bytes) -> str:
    return log.split(b" build-id=")[1].split()[0].decode()


def test_a_fixed_bug_that_comes_back_in_another_build_regresses(db, fleet_logs, tmp_path):
    # A release per build, oldest first; the bug fixed in the second comes
    # back in the newest, built another way than the first.
    logs, debug_options = fleet_logs
    builds = sorted({build for _, build in logs})
    releases = {build: f"4.{i + 1}" for i, build in enumerate(builds)}
    (tmp_path / "releases.txt").write_text(
        "".join(f"{releases[b]} {build_id(logs[('fixed', b)])}\n" for b in builds))
    history(db, "releases", tmp_path / "releases.txt")

    def ingest(day, *reports):
        device = tmp_path / f"day{day}" / "cam-01.log"
        device.parent.mkdir()
        device.write_bytes(b"".join(reports))
        history(db, "ingest", "--uploaded", f"2026-12-0{day}T18:00Z", *debug_options, device)

    first, fixing, newest = builds[0], builds[1], builds[-1]
    ingest(1, logs[("fixed", first)], logs[("lambda", first)])
    (slot,) = [g for g in json_lines(db, "report") if g["signature"] == BUGS["fixed"][1]]
    history(db, "resolve", slot["id"], releases[fixing])
    ingest(2, logs[("fixed", first)], logs[("lambda", first)], logs[("lambda", fixing)])
    ingest(3, logs[("fixed", first)], logs[("lambda", first)], logs[("lambda", fixing)], logs[("fixed", newest)])
    groups = {g["signature"]: g for g in json_lines(db, "report")}
    assert sorted(groups) == sorted([BUGS["fixed"][1], BUGS["lambda"][1]])
    assert (groups[BUGS["fixed"][1]]["state"], groups[BUGS["fixed"][1]]["count"]) == ("regressed", 2)
    assert groups[BUGS["lambda"][1]]["releases"] == {releases[first]: 1, releases[fixing]: 1}
