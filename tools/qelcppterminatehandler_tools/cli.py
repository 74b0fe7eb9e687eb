"""What the tools' command lines share: one-line errors, option types, the
resolver their options describe, reading a log."""

import argparse
import os
import re
import sys
from typing import Iterator, List

from . import crashlog, symbols


class Parser(argparse.ArgumentParser):
    """Bad usage is one line on standard error, status 2."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message}\n")

    def add_lookup_options(self) -> None:
        self.add_argument("--debug-dir", action="append", default=[], type=directory, metavar="DIR")
        self.add_argument("--sysroot", action="append", default=[], type=directory, metavar="DIR")


def directory(value: str) -> str:
    if not os.path.isdir(value):
        raise argparse.ArgumentTypeError(f"not a directory: {value}")
    return value


def regular_expression(value: str) -> str:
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


def open_log(program: str, log: str):
    """The log's bytes as a stream ("-": standard input), or None after
    saying on standard error why it cannot be read."""
    if log == "-":
        return sys.stdin.buffer
    if os.path.isdir(log):
        print(f"{program}: cannot read {log}: Is a directory", file=sys.stderr)
        return None
    try:
        return open(log, "rb")
    except OSError as error:
        print(f"{program}: cannot read {log}: {error.strerror}", file=sys.stderr)
        return None


def lines_of(stream) -> Iterator[str]:
    for raw in stream:
        yield crashlog.decode(raw)


def fail(program: str, error: Exception) -> int:
    print(f"{program}: {error}", file=sys.stderr)
    return 2
