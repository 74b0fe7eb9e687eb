"""The tools' command lines: --help, --version, exit statuses, the logs they
are given (standard input at most once, each file once, no hang on a FIFO),
and triage's skip options."""

import json
import os
import subprocess
import sys

import pytest

from conftest import ENV, HISTORY, SYMBOLIZE, TRIAGE, history, run_tool
from qelcppterminatehandler_tools import __version__, errors
from qelcppterminatehandler_tools.cli import front_door, triage_command
from qelcppterminatehandler_tools.history import storage

TOOLS = pytest.mark.parametrize("tool", [SYMBOLIZE, TRIAGE], ids=["symbolize", "triage"])
REPORT = b"terminate called after throwing an instance of 'app::timeout'\n  what(): no answer from peer\n"
ENVIRONMENT = ["DEBUGINFOD_URLS", "DEBUGINFOD_CACHE_PATH", "DEBUGINFOD_TIMEOUT"]


@TOOLS
def test_help_and_version(tool):
    done = run_tool(tool, "--help")
    assert done.returncode == 0 and done.stderr == b""
    text = done.stdout.decode()
    assert all(variable in text for variable in ENVIRONMENT), text
    assert "exit status" in text
    version = run_tool(tool, "--version")
    assert (version.returncode, version.stdout.decode()) == (0, f"{tool.name} {__version__}\n")


def test_triage_help_explains_every_option_and_output_format():
    text = run_tool(TRIAGE, "--help").stdout.decode()
    for action in triage_command.parser()._actions:
        assert all(option in text for option in action.option_strings)
        assert action.help, action.option_strings
    assert "output formats" in text and "JSON Lines" in text and "U+FFFD" in text


@pytest.fixture
def logs(tmp_path):
    (tmp_path / "device.log").write_bytes(REPORT)
    return tmp_path


BUILDS = {"4.1": "41" * 20}
# A wrong command line or input ends with its status and one line on
# standard error that says what is wrong (None: no line), nothing on
# standard output but what the readable logs gave (READS: the report of
# {logs}/device.log). {logs} holds device.log, bad-skips and the history's
# manifests; {missing} names nothing. The history's cases run on both
# stores, in a history that holds no group.
READS = True
ONE_LINE_CASES = [
    ("symbolize-stdin", SYMBOLIZE, ["-"], 0, None, READS),
    ("symbolize-one-log-missing", SYMBOLIZE, ["{logs}/device.log", "{missing}"], 1,
     "cannot read {missing}: No such file or directory", READS),
    ("symbolize-missing", SYMBOLIZE, ["{missing}"], 1, "cannot read {missing}: No such file or directory", False),
    ("symbolize-directory", SYMBOLIZE, ["/"], 1, "cannot read /: Is a directory", False),
    ("symbolize-debug-dir-missing", SYMBOLIZE, ["--debug-dir", "{missing}", "-"], 2, "not a directory: {missing}",
     False),
    ("symbolize-stdin-twice", SYMBOLIZE, ["-", "-"], 2, 'standard input ("-") named more than once', False),
    ("symbolize-unknown-option", SYMBOLIZE, ["--no-such-option"], 2, "unrecognized arguments: --no-such-option",
     False),
    ("triage-stdin", TRIAGE, ["-"], 0, None, READS),
    ("triage-one-log-missing", TRIAGE, ["{logs}/device.log", "{missing}"], 1,
     "cannot read {missing}: No such file or directory", READS),
    ("triage-missing", TRIAGE, ["{missing}"], 1, "cannot read {missing}: No such file or directory", False),
    ("triage-debug-dir-missing", TRIAGE, ["--debug-dir", "{missing}", "/"], 2, "not a directory: {missing}", False),
    ("triage-stdin-twice", TRIAGE, ["-", "-"], 2, 'standard input ("-") named more than once', False),
    ("triage-unknown-option", TRIAGE, ["--no-such-option"], 2, "unrecognized arguments: --no-such-option", False),
    ("triage-empty-skip", TRIAGE, ["--skip", "", "{logs}/device.log"], 2,
     "an empty pattern would match every function", False),
    ("triage-bad-skip", TRIAGE, ["--skip", "(", "/"], 2, "not a regular expression: (", False),
    ("triage-skip-file-missing", TRIAGE, ["--skip-file", "{missing}", "{logs}/device.log"], 2,
     "cannot read skip file {missing}: No such file or directory", False),
    ("triage-bad-skip-file", TRIAGE, ["--skip-file", "{logs}/bad-skips", "{logs}/device.log"], 2,
     "{logs}/bad-skips:2: not a regular expression: (", False),
    ("triage-per-report-without-json", TRIAGE, ["--per-report", "{logs}/device.log"], 2,
     "--per-report needs --json", False),
    ("triage-no-frames", TRIAGE, ["--frames", "0", "{logs}/device.log"], 2, "not a positive number: 0", False),
    ("history-bad-time", HISTORY, ["ingest", "--uploaded", "yesterday", "x.log"], 2,
     "not an ISO 8601 time: yesterday", False),
    ("history-stdin-without-device", HISTORY, ["ingest", "-"], 2, "standard input (-) needs --device", False),
    ("history-no-such-group", HISTORY, ["resolve", "0123456789ab", "4.1"], 1, "no group 0123456789ab", False),
    ("history-bad-manifest", HISTORY, ["releases", "bad-manifest"], 1, "bad-manifest:2: not a build ID: xyz",
     False),
    ("history-manifest-missing", HISTORY, ["releases", "{missing}"], 1,
     "cannot read {missing}: No such file or directory", False),
    ("history-serve-certificate-without-key", HISTORY, ["serve", "--tls-cert", "/etc/hostname"], 2,
     "--tls-cert and --tls-key go together", False),
    ("history-serve-no-port", HISTORY, ["serve", "--listen", "127.0.0.1"], 2, "HOST:PORT", False),
    ("history-serve-rate-of-none", HISTORY, ["serve", "--rate", "0"], 2, "not a positive number: 0", False),
    ("history-serve-webhook-not-http", HISTORY, ["serve", "--webhook", "file:///etc/passwd"], 2, "http", False),
    ("history-serve-timeout-of-none", HISTORY, ["serve", "--upload-timeout", "0"], 2, "seconds", False),
]


def one_line_cases():
    for name, tool, arguments, status, line, reads in ONE_LINE_CASES:
        stores = ["sqlite", "postgresql"] if tool == HISTORY else ["sqlite"]
        for store in stores:
            shown = f"{name}-{store}" if tool == HISTORY else name
            yield pytest.param(tool, arguments, status, line, reads, store, id=shown)


@pytest.mark.parametrize("tool, arguments, status, line, reads, db", one_line_cases(), indirect=["db"])
def test_a_wrong_command_line_or_input_is_one_clear_line(tool, arguments, status, line, reads, db, logs):
    (logs / "bad-skips").write_text("read_slot\n(\n")
    (logs / "bad-manifest").write_text(f"4.1 {BUILDS['4.1']}\n4.2 xyz\n")
    places = {"logs": logs, "missing": logs / "missing"}
    arguments = [argument.format(**places) for argument in arguments]
    if tool == HISTORY:
        (logs / "no-releases.txt").write_text("")
        history(db, "releases", logs / "no-releases.txt")  # a history, with no group in it
        arguments = ["--db", db, *arguments]
    done = run_tool(tool, *arguments, input=REPORT, cwd=logs, env=ENV)
    assert done.returncode == status, done.stderr
    errors = [said for said in done.stderr.decode().splitlines() if not said.startswith(f"{tool.name}: 1 reports")]
    assert b"Traceback" not in done.stderr
    if line is None:
        assert errors == []
    else:
        assert [line.format(**places) in said for said in errors] == [True], errors
    assert (b"no answer from peer" in done.stdout) == reads
    if not reads:
        assert done.stdout == b""


@TOOLS
def test_a_file_named_twice_is_read_once(tool, logs, tmp_path):
    os.symlink(logs / "device.log", tmp_path / "link.log")
    done = run_tool(tool, "device.log", "./device.log", tmp_path / "link.log", logs / "device.log", cwd=logs)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count(b"no answer from peer") == 1


def test_a_directory_with_a_fifo_is_read_without_it(logs):
    os.mkfifo(logs / "console.fifo")
    try:
        done = subprocess.run([sys.executable, str(TRIAGE), "--json", str(logs)], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("triage waited on the FIFO")
    assert done.returncode == 0, done.stderr
    assert f"skipped {logs}/console.fifo: not a regular file" in done.stderr.decode()
    assert [json.loads(line)["count"] for line in done.stdout.splitlines()] == [1]


@pytest.mark.parametrize("how", ["--skip", "--skip-file"])
def test_skipped_functions_are_found_anywhere_in_the_name(build_logs, tmp_path, how):
    skips = tmp_path / "skips"
    skips.write_text("# the store's frames\nread_slot\n")
    done = run_tool(TRIAGE, "--json", how, "read_slot" if how == "--skip" else skips, "-",
                    input=build_logs[("slot", 2)])
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["signature"] == "std::out_of_range | main"


def test_a_reader_that_goes_away_ends_triage_quietly(logs):
    with open(logs / "many.log", "wb") as log:
        log.write(b"".join(REPORT.replace(b"peer", b"peer %d" % i) for i in range(20000)))
    command = f"'{sys.executable}' '{TRIAGE}' --json '{logs}/many.log' | head -c 10 >/dev/null"
    reader = subprocess.Popen(command, shell=True, stderr=subprocess.PIPE)
    _, errors = reader.communicate(timeout=120)
    assert b"Traceback" not in errors and b"Exception ignored" not in errors, errors.decode()


def test_skip_file(tmp_path):
    skips = tmp_path / "skips"
    skips.write_text("# the parser library's own frames\n\nread_slot\n  ^app::  \n")
    assert front_door.skip_patterns(["main"], [str(skips)]) == ["main", "read_slot", "^app::"]
    assert front_door.skip_patterns(None, []) is None
    skips.write_text("read_slot\n(\n")
    with pytest.raises(front_door.UsageError, match=r"skips:2: not a regular expression: \("):
        front_door.skip_patterns([], [str(skips)])


def raising(failure: BaseException):
    def run(arguments):
        raise failure

    return run


@pytest.mark.parametrize(
    "failure, status, said",
    [
        (front_door.UsageError("--per-report needs --json"), front_door.EXIT_USAGE,
         "tool: --per-report needs --json\n"),
        (errors.ToolError("llvm-symbolizer not found"), front_door.EXIT_USAGE, "tool: llvm-symbolizer not found\n"),
        (storage.StoreError("cannot use crash-history.sqlite"), front_door.EXIT_UNREADABLE,
         "tool: cannot use crash-history.sqlite\n"),
        (KeyboardInterrupt(), front_door.EXIT_INTERRUPTED, ""),
    ],
    ids=["usage", "tool", "store", "interrupt"],
)
def test_the_front_door_maps_failures_to_statuses(failure, status, said, capsys):
    assert front_door.run("tool", front_door.Parser(prog="tool"), raising(failure), []) == status
    assert capsys.readouterr().err == said


def test_subcommands_come_from_a_table(capsys):
    ran = []

    def options(parser):
        parser.add_argument("--json", action="store_true")

    table = [front_door.Subcommand(name, f"the {name} command", options,
                                   lambda arguments, name=name: ran.append((name, arguments.json)) or 0)
             for name in ("report", "fleet")]
    parser = front_door.Parser(prog="tool")
    front_door.add_subcommands(parser, table)
    assert front_door.run("tool", parser, front_door.dispatch, ["fleet", "--json"]) == 0
    assert ran == [("fleet", True)]
    with pytest.raises(SystemExit) as exited:
        front_door.run("tool", parser, front_door.dispatch, [])
    assert exited.value.code == front_door.EXIT_USAGE and "tool: " in capsys.readouterr().err


def modules_imported(tool, arguments, on_one_cpu=False):
    """The modules a run of the tool from the source tree imported, its status and output."""
    script = ("import atexit, runpy, sys\n"
              "atexit.register(lambda: print(*sorted(sys.modules), file=sys.stderr))\n"
              f"sys.path.insert(0, {str(tool.parent)!r})\n"
              f"sys.argv = [{str(tool)!r}, *{[str(argument) for argument in arguments]!r}]\n"
              f"runpy.run_path({str(tool)!r}, run_name='__main__')\n")
    environment = {name: value for name, value in os.environ.items() if name not in ENVIRONMENT}
    one_cpu = {min(os.sched_getaffinity(0))}  # as on the small machines it starts most on
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, env=environment,
                          preexec_fn=(lambda: os.sched_setaffinity(0, one_cpu)) if on_one_cpu else None)
    return set(done.stderr.decode().split()), done


# What the symbolizer would import only to start slower: the reading of
# whole reports, and what only other commands, a debuginfod fetch or the
# render workers (on more than two CPUs) use.
NOT_FOR_THE_SYMBOLIZER = ["qelcppterminatehandler_tools.report.crashlog", "dataclasses", "json", "tempfile", "pickle"]
# What only the collector (history serve) uses: its process and HTTP stack.
ONLY_FOR_THE_COLLECTOR = ["qelcppterminatehandler_tools.collector.service",
                          "qelcppterminatehandler_tools.collector.routes",
                          "asyncio", "starlette", "uvicorn", "httpx", "anyio"]


def test_the_symbolizer_starts_without_what_it_does_not_use(tmp_path):
    log = tmp_path / "crash.log"
    log.write_bytes(REPORT + b"  backtrace:\n    #0 /nowhere/app+0x10\n  module: /nowhere/app build-id=none\n")
    modules, done = modules_imported(SYMBOLIZE, [log], on_one_cpu=True)
    assert done.returncode == 0 and b"(not symbolized: " in done.stdout, done.stderr
    assert set(NOT_FOR_THE_SYMBOLIZER).isdisjoint(modules)


@pytest.mark.parametrize("arguments", [["ingest", "--uploaded", "2026-12-01"], ["report", "--json"],
                                       ["keys", "list"]], ids=["ingest", "report", "keys"])
def test_history_commands_start_without_the_collectors_http_stack(arguments, tmp_path):
    log = tmp_path / "device-1.log"
    log.write_bytes(REPORT)
    store = tmp_path / "history.sqlite"
    assert run_tool(HISTORY, "--db", store, "ingest", "--uploaded", "2026-12-01", log).returncode == 0
    modules, done = modules_imported(HISTORY, ["--db", store, *arguments, *([log] if arguments[0] == "ingest" else [])])
    assert done.returncode == 0, done.stderr
    assert set(ONLY_FOR_THE_COLLECTOR).isdisjoint(modules)
