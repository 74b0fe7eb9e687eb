"""The host tools on fatal-signal reports: the lines that say which program
and why, the frames a stack scan found, and real reports of one program
crashed by each fault (tests/tools/fatal_faults.cpp), one group per fault."""

import json
import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE, SYMBOLIZE, TRIAGE, build_dir, run_tool
from qelcppterminatehandler_tools.report import crashlog

HISTORY = SOURCE / "tools" / "qelcppterminatehandler-history"
NOISE = b"kernel: eth0: link up\n"

# An assert on MIPS as an older library reported it: the unwinder stopped in
# abort, a stack scan found the rest.
MIPS_ASSERT = (
    b"fatal signal SIGABRT: SI_TKILL from pid 812 uid 0 (self)\n"
    b"  process: 812 '/usr/bin/app' up 73.25 s\n"
    b"  thread: 815 'worker'\n"
    b"  registers: pc=0x77e2e9ec ra=0x77e2e9d4 sp=0x7fff6c18\n"
    b"  pc in: 77da0000-77f5c000 r-xp 00000000 /lib/libc.so.6\n"
    b"  abort message: app: config.cpp:12: void app::check(): Assertion `ok' failed.\n"
    b"  backtrace:\n"
    b"    #0 /lib/libc.so.6+0x8e9ec\n"
    b"    #1 /lib/libc.so.6+0x393ab\n"
    b"    #2 /lib/libc.so.6+0x205ef\n"
    b"    #3 /lib/libc.so.6+0x31817 (scanned)\n"
    b"    #4 /usr/bin/app+0x1a2b (scanned)\n"
    b"    #5 /usr/bin/app+%s (scanned)\n"
    b"  module: /lib/libc.so.6 build-id=c4b72b7af58ef289b14ef2711247764350114c64\n"
    b"  module: /usr/bin/app build-id=4f3c09aa\n")


def test_the_report_lines_that_say_which_program_and_why():
    (report,) = crashlog.read_reports("device", crashlog.decode(MIPS_ASSERT % b"0x2000").splitlines(True)).reports
    signal = report.signal
    assert (signal.sender_pid, signal.sender_uid, signal.sent_by_itself) == (812, 0, True)
    assert (signal.process_id, signal.executable, signal.seconds_up) == (812, "/usr/bin/app", 73.25)
    assert (signal.thread_id, signal.thread_name) == (815, "worker")
    assert signal.pc_mapping == "77da0000-77f5c000 r-xp 00000000 /lib/libc.so.6"
    assert signal.abort_message == "app: config.cpp:12: void app::check(): Assertion `ok' failed."
    assert [(f.offset, f.scanned) for f in report.backtrace.frames_in_order()][2:] == \
        [(0x205ef, False), (0x31817, True), (0x1a2b, True), (0x2000, True)]
    assert not report.cut_short and report.program_lines == []


@pytest.mark.parametrize("line, mapping, overflow, sender", [
    ("fatal signal SIGSEGV: SEGV_MAPERR at 0x7ffd1000\n  fault address in: no mapping (stack overflow)",
     "no mapping", True, None),
    ("fatal signal SIGSEGV: SEGV_ACCERR at 0x7ffd1000\n  fault address in: 7ffd0000-7ffd1000 ---p 00000000 "
     "(stack overflow)", "7ffd0000-7ffd1000 ---p 00000000", True, None),
    ("fatal signal SIGSEGV: SEGV_MAPERR at 0x00000000\n  fault address in: no mapping", "no mapping", False, None),
    ("fatal signal SIGSEGV: SI_USER from pid 77 uid 1000", None, False, (77, 1000, False)),
    ("fatal signal SIGSEGV: SI_USER from pid 77", None, False, (77, None, False)),  # an older library's
])
def test_the_fault_context_and_the_sender(line, mapping, overflow, sender):
    log = line + "\n  backtrace:\n    #0 /usr/bin/app+0x10\n  module: /usr/bin/app build-id=none\n"
    (report,) = crashlog.read_reports("device", log.splitlines(True)).reports
    signal = report.signal
    assert (signal.fault_mapping, signal.stack_overflow) == (mapping, overflow)
    if sender:
        assert (signal.sender_pid, signal.sender_uid, signal.sent_by_itself) == sender


def triage_json(*arguments, input=None):
    done = run_tool(TRIAGE, "--json", *arguments, input=input)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]


def test_an_older_librarys_assert_found_by_the_scan_signs_by_the_asserting_function():
    # The words after the first scanned frame of the program differ from one
    # crash to the next: the same assert is one group, as when it was stored.
    log = NOISE.join(MIPS_ASSERT % offset for offset in (b"0x2000", b"0x3104", b"0x2000"))
    (group,) = triage_json("-", input=log)
    assert (group["signature"], group["count"]) == ("SIGABRT | app+0x1a2b", 3), group
    assert [f["scanned"] for f in group["frames"]] == [False] * 3 + [True] * 3


def test_the_symbolizer_keeps_the_scan_mark(tmp_path):
    log = MIPS_ASSERT % b"0x2000"
    done = run_tool(SYMBOLIZE, "-", input=log)
    assert done.returncode == 0, done.stderr
    frames = [line for line in done.stdout.splitlines() if line.startswith(b"    #")]
    # Where it is not symbolized, the line as it came, then the reason.
    assert [b" (scanned)" in line for line in frames] == [False] * 3 + [True] * 3, frames
    # Everything else comes through as it was.
    assert [line for line in done.stdout.splitlines() if not line.startswith(b"    #")] == \
        [line for line in log.splitlines() if not line.startswith(b"    #")]


# A MIPS report whose walk could not prove a caller: the block goes on past
# the line that says so.
MIPS_CALLER_NOT_FOUND = (
    b"fatal signal SIGSEGV: SEGV_MAPERR at 0x00000000\n"
    b"  backtrace:\n"
    b"    #0 /lib/libc.so.6+0x8e9ec\n"
    b"    #1 /usr/bin/app+0x1a2b\n"
    b"    ... caller not found\n"
    b"  module: /lib/libc.so.6 build-id=c4b72b7af58ef289b14ef2711247764350114c64\n"
    b"  module: /usr/bin/app build-id=4f3c09aa\n")


@pytest.mark.parametrize("end", [b"    ... caller not found\n", b"    ... deeper frames not shown\n"])
def test_a_backtrace_goes_on_past_its_end_line(end):
    log = MIPS_CALLER_NOT_FOUND.replace(b"    ... caller not found\n", end)
    (report,) = crashlog.read_reports("device", crashlog.decode(log).splitlines(True)).reports
    assert [(f.module, f.offset) for f in report.backtrace.frames_in_order()] == \
        [("/lib/libc.so.6", 0x8e9ec), ("/usr/bin/app", 0x1a2b)]
    assert set(report.backtrace.build_ids) == {"/lib/libc.so.6", "/usr/bin/app"} and not report.cut_short
    done = run_tool(SYMBOLIZE, "-", input=log)
    assert done.returncode == 0 and end in done.stdout and b"  module: /usr/bin/app" in done.stdout, done.stderr


# Each fault of the program, and how its report must sign: the fault's own
# function first.
FAULTS = {
    "null": "SIGSEGV | store_through_null",
    "no-callback": "SIGSEGV | store_without_callback",
    "chained": "SIGSEGV | store_under_a_chaining_handler",
    "assert": "SIGABRT | check_config",
    "double-free": "SIGABRT | free_twice",
    "overflow": "SIGSEGV | recurse",
    "killed": "SIGSEGV | wait_to_be_killed",
}


@pytest.fixture(scope="module")
def fault_logs(crash):
    program = build_dir() / "tests" / "tools" / "fatal_faults"
    return {fault: [crash(program, fault) for _ in range(2)] for fault in FAULTS}


def test_real_reports_one_group_per_fault(fault_logs, tmp_path):
    log = NOISE.join(log for logs in fault_logs.values() for log in logs)
    groups = triage_json("-", input=log)
    signed = {" | ".join(g["signature"].split(" | ")[:2]): g["count"] for g in groups}
    assert signed == {signature: 2 for signature in FAULTS.values()}, [g["signature"] for g in groups]
    assert not any(g["symbols_missing"] for g in groups)
    # The fleet's history sees the same groups.
    database = str(tmp_path / "history.sqlite")
    (tmp_path / "device.log").write_bytes(log)
    env = {k: v for k, v in os.environ.items() if k != "DEBUGINFOD_URLS"}
    for command in (["ingest", str(tmp_path / "device.log")], ["report", "--json"]):
        done = subprocess.run([sys.executable, str(HISTORY), "--db", database, *command], capture_output=True, env=env)
        assert done.returncode == 0, done.stderr.decode()
    history = [json.loads(line) for line in done.stdout.splitlines()]
    assert sorted(" | ".join(g["signature"].split(" | ")[:2]) for g in history) == sorted(FAULTS.values())


def test_real_reports_say_which_program_and_why(fault_logs):
    reports = {fault: crashlog.read_reports(fault, crashlog.decode(logs[0]).splitlines(True)).reports[0]
               for fault, logs in fault_logs.items()}
    for fault, report in reports.items():
        assert report.signal.executable.endswith("/fatal_faults"), fault
        assert report.signal.process_id and report.signal.pc_mapping and not report.cut_short, fault
    assert re.fullmatch(r".*fatal_faults\.cpp:[0-9]+: .*Assertion `!really' failed\.",
                        reports["assert"].signal.abort_message)
    assert reports["double-free"].signal.abort_message == "free(): double free detected in tcache 2"
    assert reports["overflow"].signal.stack_overflow
    assert reports["null"].signal.fault_mapping == "no mapping" and not reports["null"].signal.stack_overflow
    killed = reports["killed"].signal
    assert killed.sender_pid != killed.process_id and not killed.sent_by_itself
    assert [f.number for f in reports["no-callback"].backtrace.frames_in_order()] == [0]
    # The asserting function is among the frames symbolized, and its caller
    # (on MIPS found past the C library's abort and __assert_fail).
    done = run_tool(SYMBOLIZE, "-", input=fault_logs["assert"][0])
    assert done.returncode == 0, done.stderr
    assert re.search(rb"\n    #[0-9]+ app::check_config\(\) at .*fatal_faults\.cpp:[0-9]+[^\n]*\n    #[0-9]+ main at ",
                     done.stdout), done.stdout
    assert b"(scanned)" not in done.stdout
