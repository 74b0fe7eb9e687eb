"""Triage and the symbolizer on crash logs of one program built at -O0 and
-O2 (tests/tools/throw_sites.cpp): the same bug signs the same in both
builds, whatever bytes and lines its texts hold, whole or cut short."""

import json
import os
import re

from conftest import SYMBOLIZE, TRIAGE, build_dir, run_tool
from qelcppterminatehandler_tools.report import crashlog
from qelcppterminatehandler_tools import sample_fleet

BUGS = {
    "slot": "std::out_of_range | read_slot | main",
    "empty": "std::runtime_error | read_slot | main",
    "compare": "std::logic_error | operator< | newest | main",
    "terminate": "(no active exception) | main",
}
FRAME = re.compile(rb"    #[0-9]+ ")


def triage_json(*arguments, input=None, env=None):
    done = run_tool(TRIAGE, "--json", *arguments, input=input, env=env)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()], done.stderr.decode()


def test_one_bug_one_group_across_builds(build_logs, tmp_path):
    # A fleet of both builds' reports; two bugs in store::read_slot stay two.
    plan = [(site, 4, 3) for site in build_logs]
    for device, text in sample_fleet.generate(build_logs, plan).items():
        (tmp_path / device).write_bytes(text)
    groups, summary = triage_json(tmp_path)
    assert sorted((g["signature"], g["count"]) for g in groups) == sorted((s, 8) for s in BUGS.values())
    assert all(not g["symbols_missing"] and len(g["signature_id"]) == 10 for g in groups)
    records, _ = triage_json("--per-report", tmp_path)
    builds = {}
    for record in records:
        builds.setdefault(record["signature_id"], set()).add(os.path.basename(record["frames"][0]["module"]))
    assert all(modules == {"throw_sites_O0", "throw_sites_O2"} for modules in builds.values()), builds
    assert f"{len(records)} reports from 3 logs in 4 groups" in summary


def test_the_table_shows_names_whole(build_logs):
    log = build_logs[("compare", 2)] + build_logs[("terminate", 0)]
    done = run_tool(TRIAGE, "-", input=log, env=dict(os.environ, COLUMNS="200"))
    assert done.returncode == 0, done.stderr
    rows = done.stdout.decode()
    assert "std::logic_error | operator< | newest | main" in rows
    assert "(no active exception) | main" in rows


WHAT = b"send failed for id 3\nretry later \xff\xfe"


def test_any_bytes_and_lines_in_what(crash, throw_sites):
    log = crash(throw_sites[2], "message", crashlog.decode(WHAT), "net/send")
    assert WHAT in log
    # Whatever the locale and the output encoding asked for.
    for env in [None, dict(os.environ, LC_ALL="C", LANG="C", PYTHONIOENCODING="ascii:strict")]:
        (record,), summary = triage_json("--per-report", input=log, env=env)
        assert record["what"] == "send failed for id 3\nretry later \ufffd\ufffd"
        assert bytes.fromhex(record["what_hex"]) == WHAT
        assert record["classifier"] == "net/send"
        assert record["signature"] == "std::runtime_error | fail_with | main"
        assert "0 report pieces out of place" in summary
        table = run_tool(TRIAGE, "-", input=log, env=dict(env or os.environ, COLUMNS="250"))
        assert table.returncode == 0 and table.stderr == b"", table.stderr
        assert "send failed for id 3 ⏎ retry" in table.stdout.decode("utf-8")
    symbolized = run_tool(SYMBOLIZE, "-", input=log)
    assert symbolized.returncode == 0, symbolized.stderr
    assert [line for line in symbolized.stdout.splitlines(keepends=True) if not FRAME.match(line)] == \
        [line for line in log.splitlines(keepends=True) if not FRAME.match(line)]


def test_a_report_cut_short_then_a_whole_one(build_logs):
    whole = build_logs[("empty", 2)]
    cut_logs = {
        "mid-frame": build_logs[("slot", 0)][: build_logs[("slot", 0)].index(b"\n    #2 ") + 10],
        "inside what()": build_logs[("slot", 0)][: build_logs[("slot", 0)].index(b"(which is 5)")],
    }
    for cut in cut_logs.values():
        records, summary = triage_json("--per-report", input=cut + whole)
        assert [(r["signature"], r["cut_short"]) for r in records][1:] == [(BUGS["empty"], False)]
        assert records[0]["type"] == "std::out_of_range" and records[0]["cut_short"]
        assert "1 reports cut short" in summary
        symbolized = run_tool(SYMBOLIZE, "-", input=cut + whole)
        assert symbolized.returncode == 0, symbolized.stderr
        second = symbolized.stdout[symbolized.stdout.index(b"terminate called", 1):]
        assert re.search(rb"\n    #0 store::read_slot\(.* at .*throw_sites.cpp:[0-9]+", second), second.decode()


def test_a_fatal_signal_report_symbolized_and_signed(crash):
    # The example writes through a null pointer in app::store on a worker thread.
    log = crash(build_dir() / "examples" / "fatal_signal")
    assert log.startswith(b"fatal signal SIGSEGV: SEGV_MAPERR at 0x0"), log
    symbolized = run_tool(SYMBOLIZE, "-", input=log)
    assert symbolized.returncode == 0, symbolized.stderr
    assert re.search(rb"\n    #0 app::store\(int\) at .*fatal_signal\.cpp:\d+", symbolized.stdout), symbolized.stdout
    # Two frames: the thread's lambda below them is named differently by each compiler.
    (group,), _ = triage_json("--frames", "2", "-", input=log)
    assert group["signature"] == "SIGSEGV | store | work", group
