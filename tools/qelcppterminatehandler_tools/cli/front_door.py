"""The commands' front door: their parsers and options, subcommands from a
table, the logs they are given, skip rules, UTF-8 output, and the one
place where failures become exit statuses (run); columns.py fits text to
the terminal.

A command is `main = lambda: front_door.run(PROGRAM, parser(), its_run)`, where
its_run takes the parsed arguments and returns the status. It raises
UsageError (status 2), errors.ToolError (2) or an errors.InputError (1)
for the front door to say on one line of standard error; a reader that
goes away (`| head`) ends it quietly."""

import argparse
import os
import re
import stat
import sys
from typing import (Any, BinaryIO, Callable, Iterable, Iterator, List, NamedTuple, NoReturn, Optional, Sequence, Set,
                    Tuple, Type)

from .. import __version__
from ..errors import InputError, ToolError
from ..report import grammar

# Exit statuses, as the tools' neighbours (grep, diff) use them.
EXIT_OK = 0
EXIT_UNREADABLE = 1  # some input could not be read; the rest was
EXIT_USAGE = 2  # a bad command line, or nothing the tool needs to run
EXIT_INTERRUPTED = 130  # as a shell reports SIGINT

STANDARD_INPUT = "-"

LOOKUP_ENVIRONMENT = """\
environment:
  DEBUGINFOD_URLS        space-separated debuginfod servers (http or https) asked for
                         debug files by build ID when no local file has them
  DEBUGINFOD_CACHE_PATH  where fetched debug files are kept (default:
                         $XDG_CACHE_HOME/debuginfod_client, else ~/.cache/debuginfod_client)
  DEBUGINFOD_TIMEOUT     seconds to wait for a server (default 30)
  PATH                   where llvm-symbolizer (Debian's package llvm) is found"""

EXIT_STATUS = """\
exit status:
  0  every input read
  1  some input could not be read (the others were)
  2  usage error, or llvm-symbolizer missing"""


class UsageError(Exception):
    """A command line that cannot be run as given (exit status 2)."""


# Each failure a command may raise and the status it ends with, first match wins.
EXIT_STATUSES: Sequence[Tuple[Type[Exception], int]] = (
    (UsageError, EXIT_USAGE),
    (ToolError, EXIT_USAGE),
    (InputError, EXIT_UNREADABLE),
)


class Parser(argparse.ArgumentParser):
    """Bad usage is one line on standard error, status 2; --version and a
    --help that keeps the description's and epilog's own line breaks."""

    def __init__(self, *args: Any, **kwargs: Any):
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(*args, **kwargs)
        self.add_argument("--version", action="version", version=f"%(prog)s {__version__}",
                          help="print the version and exit")

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: {message}\n")

    def add_lookup_options(self) -> None:
        """--debug-dir and --sysroot, as frame_resolver.resolver takes them."""
        self.add_argument("--debug-dir", action="append", default=[], type=directory, metavar="DIR",
                          help="a directory of debug files laid out by build ID (.build-id/xx/rest.debug); "
                          "may be given more than once, asked in order")
        self.add_argument("--sysroot", action="append", default=[], type=directory, metavar="DIR",
                          help="a root under which modules are found by their path (the target's "
                          "file system or cross tree); may be given more than once")

    def add_frames_option(self, default: Optional[int], default_help: str) -> None:
        """--frames: the functions a signature keeps."""
        self.add_argument("--frames", type=positive, default=default, metavar="N",
                          help=f"functions in a signature after its type ({default_help})")

    def add_json_option(self) -> None:
        self.add_argument("--json", action="store_true", help="print JSON Lines instead of the table")

    def add_skip_options(self, unset: Optional[List[str]] = None) -> None:
        """--skip and --skip-file, read by skip_patterns; `unset` is what
        --skip holds when not given (None tells "not given" from "none")."""
        self.add_argument("--skip", action="append", default=unset, type=regular_expression, metavar="REGEX",
                          help="also skip the functions whose normalized name this regular expression finds "
                          "anywhere in it (a search, not anchored); may be given more than once")
        self.add_argument("--skip-file", action="append", default=[], metavar="FILE",
                          help="also skip by each regular expression of FILE, one a line (blank lines and "
                          "lines starting with # left out); may be given more than once")


class Subcommand(NamedTuple):
    """A git-style subcommand: its name, one line of help, the options it
    adds to its parser, and what runs it."""

    name: str
    help: str
    options: Callable[[Parser], None]
    run: Callable[[argparse.Namespace], int]


def add_subcommands(parser: Parser, table: Sequence[Subcommand]) -> None:
    """The table's subcommands, one of which the command line must name;
    dispatch runs it."""
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for subcommand in table:
        command = commands.add_parser(subcommand.name, help=subcommand.help)
        subcommand.options(command)
        command.set_defaults(run_subcommand=subcommand.run)


def dispatch(arguments: argparse.Namespace) -> int:
    """Runs the subcommand that the arguments name (see add_subcommands)."""
    run_subcommand: Callable[[argparse.Namespace], int] = arguments.run_subcommand
    return run_subcommand(arguments)


def run(program: str, parser: Parser, command: Callable[[argparse.Namespace], int],
        argv: Optional[Sequence[str]] = None) -> int:
    """The command's status over the parsed arguments, each failure of
    EXIT_STATUSES said on one line of standard error; a reader of the
    output that went away (`| head`) ends the command quietly with status
    1, an interrupt with 130."""
    try:
        try:
            return command(parser.parse_args(argv))
        except tuple(kind for kind, _ in EXIT_STATUSES) as error:
            note(program, str(error))
            return next(status for kind, status in EXIT_STATUSES if isinstance(error, kind))
    except BrokenPipeError:
        # Nothing more reaches the reader, nor the interpreter's flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_UNREADABLE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def directory(value: str) -> str:
    if not os.path.isdir(value):
        raise argparse.ArgumentTypeError(f"not a directory: {value}")
    return value


def regular_expression(value: str) -> str:
    """A non-empty regular expression (an empty one matches everything)."""
    if not value:
        raise argparse.ArgumentTypeError("an empty pattern would match every function")
    try:
        re.compile(value)
    except re.error as error:
        raise argparse.ArgumentTypeError(f"not a regular expression: {value} ({error})")
    return value


def positive(value: str) -> int:
    if not value.isdigit() or int(value) < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {value}")
    return int(value)


def seconds(value: str) -> float:
    try:
        found = float(value)
    except ValueError:
        found = -1.0
    if not 0 < found < 1e6:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {value}")
    return found


def skip_patterns(patterns: Optional[Sequence[str]], files: Sequence[str]) -> Optional[List[str]]:
    """The --skip patterns, then each --skip-file's: one regular expression
    a line, blank lines and lines starting with "#" left out. None where
    neither option was given and `patterns` is None. Raises UsageError for
    a file that cannot be read or a line that is not a regular expression."""
    if patterns is None and not files:
        return None
    found = list(patterns or [])
    for path in files:
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as lines:
                for number, line in enumerate(lines, 1):
                    pattern = line.strip()
                    if pattern and not pattern.startswith("#"):
                        found.append(_skip_file_pattern(path, number, pattern))
        except OSError as error:
            raise UsageError(f"cannot read skip file {path}: {error.strerror}")
    return found


def _skip_file_pattern(path: str, number: int, pattern: str) -> str:
    try:
        re.compile(pattern)
    except re.error as error:
        raise UsageError(f"{path}:{number}: not a regular expression: {pattern} ({error})")
    return pattern


def note(program: str, message: str) -> None:
    print(f"{program}: {message}", file=sys.stderr)


def write_lines(lines: Iterable[str], out: Optional[BinaryIO] = None) -> None:
    """The lines to standard output (or `out`), UTF-8 whatever the locale."""
    stream = out or sys.stdout.buffer
    stream.write("".join(line + "\n" for line in lines).encode("utf-8"))
    stream.flush()


def write_json_lines(items: Iterable[Any], out: Optional[BinaryIO] = None) -> None:
    """JSON Lines, one value a line, UTF-8 whatever the locale."""
    from ..json_lines import json_lines  # only here: the symbolizer writes no JSON and starts sooner without it

    stream = out or sys.stdout.buffer
    stream.write(json_lines(items))
    stream.flush()


def _identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino) if stat.S_ISREG(status.st_mode) else None


def log_paths(program: str, paths: Iterable[str], expand_directories: bool) -> List[str]:
    """The logs to read, in order: "-" (standard input, at most once), each
    file once however it is named, and with expand_directories every
    regular file under a directory (sorted). Other files inside a directory
    (FIFOs, sockets, devices) are skipped with a note, since reading one
    could wait for ever. Raises UsageError for "-" named twice."""
    found: List[str] = []
    seen: Set[Tuple[int, int]] = set()
    standard_input = False

    def add(path: str) -> None:
        identity = _identity(path)
        if identity is not None:
            if identity in seen:
                return
            seen.add(identity)
        found.append(path)

    for path in paths:
        if path == STANDARD_INPUT:
            if standard_input:
                raise UsageError('standard input ("-") named more than once')
            standard_input = True
            found.append(path)
        elif expand_directories and os.path.isdir(path):
            for parent, subdirectories, files in os.walk(path):
                subdirectories.sort()
                for name in sorted(files):
                    inside = os.path.join(parent, name)
                    if _identity(inside) is None and os.path.lexists(inside):
                        note(program, f"skipped {inside}: not a regular file")
                    else:
                        add(inside)
        else:
            add(path)
    return found


def open_log(program: str, log: str) -> Optional[BinaryIO]:
    """The log's bytes as a stream ("-": standard input), or None after
    saying on standard error why it cannot be read."""
    if log == STANDARD_INPUT:
        return sys.stdin.buffer
    if os.path.isdir(log):
        note(program, f"cannot read {log}: Is a directory")
        return None
    try:
        return open(log, "rb")
    except OSError as error:
        note(program, f"cannot read {log}: {error.strerror}")
        return None


class OpenedLogs:
    """The logs, each opened in turn (and closed after), as (path, stream);
    one that cannot be opened is said on standard error and makes status
    EXIT_UNREADABLE."""

    def __init__(self, program: str, paths: Iterable[str]):
        self.program = program
        self.paths = paths
        self.status = EXIT_OK

    def unreadable(self, path: str, error: OSError) -> None:
        """A log that failed while it was read."""
        note(self.program, f"cannot read {path}: {error.strerror}")
        self.status = EXIT_UNREADABLE

    def __iter__(self) -> Iterator[Tuple[str, BinaryIO]]:
        for path in self.paths:
            stream = open_log(self.program, path)
            if stream is None:
                self.status = EXIT_UNREADABLE
                continue
            with stream:
                yield path, stream


def lines_of(stream: BinaryIO) -> Iterator[str]:
    """The stream's lines, decoded as the log's grammar does."""
    return map(grammar.decode, stream)
