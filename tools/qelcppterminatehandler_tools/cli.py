"""What the tools' command lines share: --help and --version, exit statuses,
one-line errors, option types, the resolver their options describe, and the
logs they are given."""

import argparse
import os
import re
import stat
import sys
from typing import BinaryIO, Callable, Iterable, Iterator, List, Optional, Set, Tuple

from . import __version__, symbols

# Exit statuses, as the tools' neighbours (grep, diff) use them.
EXIT_OK = 0
EXIT_UNREADABLE = 1  # some input could not be read; the rest was
EXIT_USAGE = 2  # a bad command line, or nothing the tool needs to run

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


class Parser(argparse.ArgumentParser):
    """Bad usage is one line on standard error, status 2; --version and a
    --help that keeps the description's and epilog's own line breaks."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(*args, **kwargs)
        self.add_argument("--version", action="version", version=f"%(prog)s {__version__}",
                          help="print the version and exit")

    def error(self, message: str):
        self.exit(EXIT_USAGE, f"{self.prog}: {message}\n")

    def add_lookup_options(self) -> None:
        self.add_argument("--debug-dir", action="append", default=[], type=directory, metavar="DIR",
                          help="a directory of debug files laid out by build ID (.build-id/xx/rest.debug); "
                          "may be given more than once, asked in order")
        self.add_argument("--sysroot", action="append", default=[], type=directory, metavar="DIR",
                          help="a root under which modules are found by their path (the target's "
                          "file system or cross tree); may be given more than once")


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


def resolver(program: str, debug_dirs: List[str], sysroots: List[str]) -> symbols.FrameResolver:
    """Raises symbols.ToolError where llvm-symbolizer is missing."""
    debuginfod = symbols.Debuginfod(warn=lambda message: print(f"{program}: {message}", file=sys.stderr))
    return symbols.FrameResolver(symbols.ModuleFinder(debug_dirs, sysroots, debuginfod), symbols.Symbolizer())


def note(program: str, message: str) -> None:
    print(f"{program}: {message}", file=sys.stderr)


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
    """The stream's lines, decoded as crashlog.decode does."""
    for raw in stream:
        yield raw.decode("utf-8", "surrogateescape")


def run_command(run: Callable[[], int]) -> int:
    """run's status; a reader of the output that went away (`| head`) ends
    the command quietly with status 1, an interrupt with 130."""
    try:
        return run()
    except BrokenPipeError:
        # Nothing more reaches the reader, nor the interpreter's flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130


def fail(program: str, error: Exception) -> int:
    note(program, str(error))
    return EXIT_USAGE
