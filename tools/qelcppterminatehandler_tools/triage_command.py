"""Groups a fleet's crash reports by signature, most frequent first.

  qelcppterminatehandler-triage [--debug-dir DIR]... [--sysroot DIR]... [--frames N]
                                [--skip REGEX]... [--json] [--per-report] LOG_OR_DIRECTORY...

Reads crash logs (a directory means every file under it, one file per
device being the usual layout; standard input when none is given), splits
them into reports, symbolizes their backtraces as
qelcppterminatehandler-symbolize does, and groups the reports by signature:
the exception type, then the first N (--frames, 3) functions of the
backtrace after the C++ runtime's and the C library's frames and inlined
standard-library frames are skipped (--skip adds a regular expression for
function names to skip). The what() text is not part of it; a report
without a backtrace is grouped by type and what().

Prints a table for people; --json prints JSON Lines, one object per group;
--per-report --json one object per report, in input order.
"""

import json
import shutil
import sys

from . import cli, crashlog, symbols, triage

PROGRAM = "qelcppterminatehandler-triage"


def run() -> int:
    parser = cli.Parser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    parser.add_lookup_options()
    parser.add_argument("--frames", type=cli.positive, default=3, metavar="N")
    parser.add_argument("--skip", action="append", default=[], type=cli.regular_expression, metavar="REGEX")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--per-report", action="store_true")
    parser.add_argument("logs", nargs="*", metavar="LOG_OR_DIRECTORY")
    arguments = parser.parse_args()
    if arguments.per_report and not arguments.json:
        parser.error("--per-report needs --json")

    try:
        logs = cli.log_paths(PROGRAM, arguments.logs or [cli.STANDARD_INPUT], expand_directories=True)
    except cli.UsageError as error:
        parser.error(str(error))
    status = cli.EXIT_OK
    contents = {}
    for log in logs:
        stream = cli.open_log(PROGRAM, log)
        if stream is None:
            status = cli.EXIT_UNREADABLE
            continue
        with stream:
            contents[log] = crashlog.read_reports(log, cli.lines_of(stream))
    if not contents:
        return status

    try:
        resolver = cli.resolver(PROGRAM, arguments.debug_dir, arguments.sysroot)
        try:
            result = triage.triage(contents, resolver, triage.Signer(arguments.frames, arguments.skip))
        finally:
            resolver.symbolizer.close()
    except symbols.ToolError as error:
        return cli.fail(PROGRAM, error)

    if arguments.json:
        items = result.reports if arguments.per_report else result.groups
        for item in items:
            print(json.dumps(item.as_json(), ensure_ascii=False))
        print(f"{PROGRAM}: {triage.summary(result)}", file=sys.stderr)
    else:
        width = shutil.get_terminal_size((120, 24)).columns
        for line in triage.table(result, width):
            print(line)
        print()
        print(triage.summary(result))
    return status


def main() -> int:
    try:
        return run()
    except BrokenPipeError:
        return 1
