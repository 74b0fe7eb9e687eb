"""qelcppterminatehandler-triage over a generated fleet of real reports."""

import json
import os

import pytest

from conftest import TRIAGE, run_tool
from qelcppterminatehandler_tools import sample_fleet

SITES = {
    "program": "std::runtime_error | throw_here | call_thrower | enter",
    "library": "std::runtime_error | throw_in_library | call_thrower | enter",
    # std::vector::at and the runtime's throw are skipped.
    "vector_at": "std::out_of_range | read_past_end | call_thrower | enter",
}
PLAN = [("program", 9, 4), ("library", 5, 3), ("vector_at", 2, 2)]
NO_BACKTRACE = b"terminate called after throwing an instance of 'app::timeout'\n  what(): no answer from peer\n"


@pytest.fixture
def fleet_dir(tmp_path, probe_logs):
    logs = sample_fleet.generate(probe_logs, PLAN)
    for device, text in logs.items():
        (tmp_path / device).write_bytes(text)
    # A report without a backtrace, twice on one device; a piece of a report
    # that another process cut into this log.
    with open(tmp_path / "device-000.log", "ab") as log:
        log.write(NO_BACKTRACE + b"  what(): stray piece\n" + NO_BACKTRACE)
    return tmp_path


def groups_of(*arguments):
    done = run_tool(TRIAGE, "--json", *arguments)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr.decode()


def test_groups_by_crash_site_most_frequent_first(fleet_dir):
    groups, summary = groups_of(fleet_dir)
    assert [(g["signature"], g["count"], g["devices"]) for g in groups] == [
        (SITES["program"], 9, 4),
        (SITES["library"], 5, 3),
        ("app::timeout | what(): no answer from peer", 2, 1),
        (SITES["vector_at"], 2, 2),
    ]
    program = groups[0]
    assert program["type"] == "std::runtime_error"
    assert program["classifiers"] == {"net/request": 3, "storage/flush": 2, "ui/render": 2, "config/load": 2}
    assert program["example"]["what"].startswith("thrown here (request ")
    assert program["example"]["log"].endswith("device-000.log") and program["example"]["line"] > 0
    first = program["frames"][0]
    # Frames come whole, as the symbolizer names them (a clone's suffix too).
    assert first["function"].startswith("probe::throw_here()") and first["file"].endswith("backtrace_probe.cpp")
    assert first["line"] > 0 and first["offset"].startswith("0x") and len(first["build_id"]) == 40
    assert groups[1]["frames"][0]["module"].endswith("libprobe_library.so")
    assert "18 reports from 4 logs in 4 groups; 16 lines outside any report" in summary
    assert "1 report pieces out of place" in summary


def test_skip_adds_to_the_skip_list(fleet_dir):
    groups, _ = groups_of("--skip", r"probe::throw_here", "--frames", "1", fleet_dir)
    assert groups[0]["signature"] == "std::runtime_error | call_thrower"
    assert groups[0]["count"] == 9


def test_per_report_records_in_input_order(fleet_dir):
    records, _ = groups_of("--per-report", fleet_dir / "device-001.log")
    assert [r["line"] for r in records] == sorted(r["line"] for r in records)
    assert {r["signature"] for r in records} <= set(SITES.values())
    assert all(r["log"].endswith("device-001.log") and r["classifier"] and r["frames"] for r in records)


def test_reports_without_an_exception_and_a_lone_recursive_line():
    # A second entry's line alone, then a report whose callback terminated.
    log = b"terminate called recursively\nterminate called without an active exception\nterminate called recursively\n"
    done = run_tool(TRIAGE, "--json", "--per-report", input=log)
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["signature"] for line in done.stdout.splitlines()] == [
        "terminate called recursively", "(no active exception)"]


@pytest.mark.parametrize("columns", [80, 160])
def test_the_table_fits_the_terminal(fleet_dir, columns):
    done = run_tool(TRIAGE, fleet_dir, env=dict(os.environ, COLUMNS=str(columns)))
    assert done.returncode == 0, done.stderr
    rows = done.stdout.decode().splitlines()
    assert rows[0].split()[:5] == ["#", "id", "count", "devices", "signature"]
    assert rows[1].split()[2:4] == ["9", "4"]
    assert all(len(row) <= columns for row in rows[:5]), rows
    assert "std::runtime_error | throw_here" in rows[1]
    if columns == 160:
        assert "call_thrower | enter" in rows[1]
