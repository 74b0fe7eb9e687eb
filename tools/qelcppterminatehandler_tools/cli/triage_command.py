"""qelcppterminatehandler-triage: a fleet's crash reports grouped by
signature, most frequent first."""

import argparse

from . import columns, front_door, triage_table
from ..symbolize import frame_resolver
from ..signing import signatures, symbolized_signing
from ..triage import grouping

PROGRAM = "qelcppterminatehandler-triage"

DESCRIPTION = f"""\
Groups a fleet's crash reports by signature, most frequent first.

Reads crash logs (a directory means every regular file under it, one file
per device being the usual layout; standard input when none is given),
splits them into reports (the terminate handler's and fatal-signal
reports), symbolizes their backtraces as qelcppterminatehandler-symbolize
does, and groups the reports by signature: the exception's type (or the
fatal signal's name), then the first N functions of the backtrace that are
the program's own, with clone suffixes, parameter lists and template
arguments taken out of their names, and the C++ runtime's, the standard
library's and the C library's frames skipped. A frame in no module never
enters a signature; the group then says "{signatures.SYMBOLS_MISSING}". A report
without a backtrace is grouped by its type and what(). Each group has a
short id derived from its signature; the signing rules are version {signatures.SIGNATURE_VERSION}."""

EPILOG = f"""\
output formats:
  (default)              a table for people, as wide as the terminal (COLUMNS), then
                         a summary line
  --json                 JSON Lines, one object per group, most frequent first
  --json --per-report    JSON Lines, one object per report, in input order
  JSON is UTF-8 whatever the locale; a byte of a log that is not UTF-8 (and NUL) is
  written as U+FFFD, and a what() holding one also comes whole in "what_hex".

{front_door.LOOKUP_ENVIRONMENT}
  COLUMNS                the table's width (default: the terminal's, else 120)

{front_door.EXIT_STATUS}"""


def parser() -> front_door.Parser:
    options = front_door.Parser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG)
    options.add_lookup_options()
    options.add_frames_option(signatures.DEFAULT_FRAMES, f"default {signatures.DEFAULT_FRAMES}")
    options.add_skip_options(unset=[])
    options.add_json_option()
    options.add_argument("--per-report", action="store_true", help="with --json: one object per report")
    options.add_argument("logs", nargs="*", metavar="LOG_OR_DIRECTORY",
                         help='crash logs, or directories of them; "-" is standard input (at most once)')
    return options


def run(arguments: argparse.Namespace) -> int:
    if arguments.per_report and not arguments.json:
        raise front_door.UsageError("--per-report needs --json")
    skips = front_door.skip_patterns(arguments.skip, arguments.skip_file) or []
    logs = front_door.log_paths(PROGRAM, arguments.logs or [front_door.STANDARD_INPUT], expand_directories=True)

    opened = front_door.OpenedLogs(PROGRAM, logs)
    each_report = (lambda item: front_door.write_json_lines([item.as_json()])) if arguments.per_report else None
    resolver = frame_resolver.resolver(PROGRAM, arguments.debug_dir, arguments.sysroot)
    try:
        signing = symbolized_signing.SymbolizingSigner(symbolized_signing.Rules(arguments.frames, skips),
                                                       lambda: resolver)
        result = grouping.triage(((log, front_door.lines_of(stream)) for log, stream in opened), signing,
                                 each_report, opened.unreadable)
    finally:
        resolver.symbolizer.close()
    if not result.logs:
        return opened.status

    if arguments.json:
        if not arguments.per_report:
            front_door.write_json_lines(group.as_json() for group in result.groups)
        front_door.note(PROGRAM, triage_table.summary(result))
    else:
        table = triage_table.table(result, columns.terminal_width())
        front_door.write_lines(table + ["", triage_table.summary(result)])
    return opened.status


def main() -> int:
    return front_door.run(PROGRAM, parser(), run)
