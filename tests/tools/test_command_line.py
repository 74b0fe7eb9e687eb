"""The tools' command lines: --help, --version, exit statuses, the logs they
are given (standard input at most once, each file once, no hang on a FIFO),
and triage's skip options."""

import json
import os
import subprocess
import sys

import pytest

from conftest import HISTORY, SYMBOLIZE, TRIAGE, run_tool
from qelcppterminatehandler_tools import __version__, cli, errors, history_store, triage_command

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


@TOOLS
@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["-"], 0, None),
        (["{logs}/device.log", "{logs}/missing.log"], 1, "cannot read {logs}/missing.log: No such file or directory"),
        (["{logs}/missing.log"], 1, "cannot read {logs}/missing.log: No such file or directory"),
        (["-", "-"], 2, 'standard input ("-") named more than once'),
        (["--no-such-option"], 2, "unrecognized arguments: --no-such-option"),
    ],
)
def test_exit_statuses(tool, logs, arguments, status, message):
    done = run_tool(tool, *(argument.format(logs=logs) for argument in arguments), input=REPORT)
    assert done.returncode == status, done.stderr
    errors = [line for line in done.stderr.decode().splitlines() if not line.startswith(f"{tool.name}: 1 reports")]
    if message is None:
        assert b"Traceback" not in done.stderr
    else:
        assert [message.format(logs=logs) in line for line in errors] == [True], errors
    if status == 1 and "device.log" in arguments[0]:
        assert b"no answer from peer" in done.stdout  # the readable log still read


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--skip", ""], "an empty pattern would match every function"),
        (["--skip-file", "{logs}/missing"], "cannot read skip file {logs}/missing: No such file or directory"),
        (["--skip-file", "{logs}/bad-skips"], "{logs}/bad-skips:2: not a regular expression: ("),
        (["--per-report"], "--per-report needs --json"),
        (["--frames", "0"], "not a positive number: 0"),
    ],
)
def test_triage_usage_errors(logs, arguments, message):
    (logs / "bad-skips").write_text("read_slot\n(\n")
    done = run_tool(TRIAGE, *(argument.format(logs=logs) for argument in arguments), logs / "device.log")
    assert done.returncode == 2 and done.stdout == b""
    assert [message.format(logs=logs) in line for line in done.stderr.decode().splitlines()] == [True]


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
    assert cli.skip_patterns(["main"], [str(skips)]) == ["main", "read_slot", "^app::"]
    assert cli.skip_patterns(None, []) is None
    skips.write_text("read_slot\n(\n")
    with pytest.raises(cli.UsageError, match=r"skips:2: not a regular expression: \("):
        cli.skip_patterns([], [str(skips)])


def raising(failure: BaseException):
    def run(arguments):
        raise failure

    return run


@pytest.mark.parametrize(
    "failure, status, said",
    [
        (cli.UsageError("--per-report needs --json"), cli.EXIT_USAGE, "tool: --per-report needs --json\n"),
        (errors.ToolError("llvm-symbolizer not found"), cli.EXIT_USAGE, "tool: llvm-symbolizer not found\n"),
        (history_store.StoreError("cannot use crash-history.sqlite"), cli.EXIT_UNREADABLE,
         "tool: cannot use crash-history.sqlite\n"),
        (KeyboardInterrupt(), cli.EXIT_INTERRUPTED, ""),
    ],
    ids=["usage", "tool", "store", "interrupt"],
)
def test_the_front_door_maps_failures_to_statuses(failure, status, said, capsys):
    assert cli.run("tool", cli.Parser(prog="tool"), raising(failure), []) == status
    assert capsys.readouterr().err == said


def test_subcommands_come_from_a_table(capsys):
    ran = []

    def options(parser):
        parser.add_argument("--json", action="store_true")

    table = [cli.Subcommand(name, f"the {name} command", options,
                            lambda arguments, name=name: ran.append((name, arguments.json)) or 0)
             for name in ("report", "fleet")]
    parser = cli.Parser(prog="tool")
    cli.add_subcommands(parser, table)
    assert cli.run("tool", parser, cli.dispatch, ["fleet", "--json"]) == 0
    assert ran == [("fleet", True)]
    with pytest.raises(SystemExit) as exited:
        cli.run("tool", parser, cli.dispatch, [])
    assert exited.value.code == cli.EXIT_USAGE and "tool: " in capsys.readouterr().err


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
NOT_FOR_THE_SYMBOLIZER = ["qelcppterminatehandler_tools.crashlog", "dataclasses", "json", "tempfile", "pickle"]
# What only the collector (history serve) uses: its process and HTTP stack.
ONLY_FOR_THE_COLLECTOR = ["qelcppterminatehandler_tools.collector_serve", "qelcppterminatehandler_tools.collector_app",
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
