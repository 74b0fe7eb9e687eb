"""Turns the backtraces in crash logs into function names and source lines.

  qelcppterminatehandler-symbolize [--debug-dir DIR]... [--sysroot DIR]... [LOG]...

Reads each crash log (standard input when none is given, or for "-") and
prints it with every frame line of a backtrace ("    #N MODULE+0xOFFSET")
replaced by one line per function at that address, inlined ones too:

    #0 app::load_settings() at /src/app/settings.cpp:42
    #1 (inlined by) app::start() at /src/app/main.cpp:17

Every other line passes through byte for byte, line ends included, whatever
its bytes. Each line is printed as soon as it can be: a backtrace once its
block has ended, or once the input has paused for half a second (a serial
console, tail -f, a pipe that stays open), so no option is needed to follow
a live log. Each module's file is found by the build ID of its "module:"
line: in each --debug-dir (laid out as .build-id/xx/rest.debug), by its
path under each --sysroot, at its own path, then from the debuginfod
servers that DEBUGINFOD_URLS names (kept in DEBUGINFOD_CACHE_PATH). A file
found by path must carry the same build ID. Blocks are symbolized by an
llvm-symbolizer (Debian's package llvm) where the process may use one or
two CPUs, else side by side by up to six processes (a CPU left for the
rest), each with an llvm-symbolizer of its own. A frame that cannot be
symbolized is printed as it came, followed by the reason.
"""

import argparse
import sys

from . import front_door
from ..symbolize import frame_resolver
from ..symbolize.llvm_symbolizer import usable_cpus
from ..symbolize.live_symbolizer import LiveSymbolizer, UnreadableInput, renderers

PROGRAM = "qelcppterminatehandler-symbolize"
# glibc's mallopt parameters, and what they are set to: blocks up to this
# size are taken from the heap, and this much freed memory at its top kept.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
HEAP_BLOCKS_UP_TO = 2 << 20
FREED_KEPT = 4 << 20


def keep_freed_memory() -> None:
    """The engines' answers are read and rendered in pieces of up to a
    mebibyte, each copied a few times. By default glibc gives each freed
    block over 128 KiB back to the kernel at once (and trims the heap past
    128 KiB free), so that the next piece's pages fault in again: a tenth
    of the tool's own time on 34,000 distinct addresses. Where the C
    library has no mallopt, its defaults stay."""
    try:
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (ImportError, OSError, AttributeError):
        return
    mallopt(M_MMAP_THRESHOLD, HEAP_BLOCKS_UP_TO)
    mallopt(M_TRIM_THRESHOLD, FREED_KEPT)


def parser() -> front_door.Parser:
    paragraphs = __doc__.split("\n\n")
    options = front_door.Parser(prog=PROGRAM, description="\n\n".join(paragraphs[:1] + paragraphs[2:]),
                                epilog=front_door.LOOKUP_ENVIRONMENT + "\n\n" + front_door.EXIT_STATUS)
    options.add_lookup_options()
    options.add_argument("logs", nargs="*", metavar="LOG", help='a crash log; "-" or none: standard input')
    return options


def run(arguments: argparse.Namespace) -> int:
    logs = front_door.log_paths(PROGRAM, arguments.logs or [front_door.STANDARD_INPUT], expand_directories=False)
    keep_freed_memory()
    resolver = frame_resolver.resolver(PROGRAM, arguments.debug_dir, arguments.sysroot)
    opened = front_door.OpenedLogs(PROGRAM, logs)
    pool = renderers(resolver.symbolizer.program, usable_cpus())
    try:
        symbolizer = LiveSymbolizer(resolver, sys.stdout.buffer, pool)
        for log, stream in opened:
            try:
                symbolizer.run(stream.fileno())
            except UnreadableInput as failure:
                opened.unreadable(log, failure.error)
    finally:
        pool.close()
        resolver.symbolizer.close()
    return opened.status


def main() -> int:
    return front_door.run(PROGRAM, parser(), run)
