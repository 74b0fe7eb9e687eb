"""The crash report's lines, as the library writes them, and a log's reports.

A log is what the crash-log file or a console capture holds: any number of
reports with other programs' lines between them, possibly with "\\r\\n" line
ends, possibly cut short, possibly with pieces of reports that several
processes wrote at once interleaved. Lines are text decoded with
surrogateescape, so that every byte passes through unchanged.
"""

import functools
import re
from dataclasses import dataclass, field
from typing import Dict, Iterable, Iterator, List, Optional, Tuple, Union

TYPE_LINE = re.compile(r"terminate called after throwing an instance of '(.*)'")
NO_EXCEPTION_LINE = "terminate called without an active exception"
RECURSIVE_LINE = "terminate called recursively"
WHAT_LINE = re.compile(r"  what\(\): (.*)")
CLASSIFIER_LINE = re.compile(r"  error_classifier: (.*)")
BACKTRACE_LINE = "  backtrace:"
FRAME_LINE = re.compile(r"    #([0-9]+) (.*)\+0x([0-9a-f]+)")
DEEPER_LINE = "    ... deeper frames not shown"
MODULE_LINE = re.compile(r"  module: (.*) build-id=([0-9a-f]+|none)")

# What every report piece starts with: a line that starts so but fits no
# report is a piece out of place (another process's report cut into this one).
PIECE_STARTS = ("terminate called", "  what(): ", "  error_classifier: ", "  backtrace:", "    #", "  module: ")


def decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def split_line_end(line: str) -> Tuple[str, str]:
    """The line's text and its end ("\\r\\n", "\\n" or "" for a last line cut short)."""
    if line.endswith("\r\n"):
        return line[:-2], "\r\n"
    if line.endswith("\n"):
        return line[:-1], "\n"
    return line, ""


@dataclass(frozen=True)
class Frame:
    number: int
    module: str
    offset: int


@dataclass
class Backtrace:
    """A backtrace block: its lines as they came (with their ends), its
    frames by line index, and the build ID of each module it names."""

    lines: List[str]
    frames: Dict[int, Frame]
    build_ids: Dict[str, Optional[str]]
    deeper: bool = False


# A fleet's logs repeat the same frame and module lines many times over:
# each distinct line is parsed once.
@functools.lru_cache(maxsize=1 << 16)
def _block_line(text: str) -> Union[Frame, Tuple[str, Optional[str]], str, None]:
    """A frame, a module's (path, build ID), DEEPER_LINE, or None for a line
    that is not part of a backtrace block."""
    if text.startswith("    #"):
        frame = FRAME_LINE.fullmatch(text)
        return Frame(int(frame.group(1)), frame.group(2), int(frame.group(3), 16)) if frame else None
    if text.startswith("  module: "):
        module = MODULE_LINE.fullmatch(text)
        return (module.group(1), None if module.group(2) == "none" else module.group(2)) if module else None
    return DEEPER_LINE if text == DEEPER_LINE else None


def _make_backtrace(lines: List[str]) -> Backtrace:
    frames: Dict[int, Frame] = {}
    build_ids: Dict[str, Optional[str]] = {}
    deeper = False
    for index, line in enumerate(lines[1:], 1):
        parsed = _block_line(line.rstrip("\r\n"))
        if isinstance(parsed, Frame):
            frames[index] = parsed
        elif isinstance(parsed, tuple):
            build_ids[parsed[0]] = parsed[1]
        else:
            deeper = True
    return Backtrace(lines, frames, build_ids, deeper)


def blocks(lines: Iterable[str]) -> Iterator[Tuple[int, Union[str, Backtrace]]]:
    """Each line (with its end) as it came, except that a backtrace block
    comes whole, once its module lines are known; with the 1-based number of
    its first line."""
    block: List[str] = []
    block_start = 0
    number = 0
    for number, line in enumerate(lines, 1):
        text = line.rstrip("\r\n") if line.startswith("  ") else None
        if block and text is not None and _block_line(text) is not None:
            block.append(line)
            continue
        if block:
            yield block_start, _make_backtrace(block)
            block = []
        if text == BACKTRACE_LINE:
            block = [line]
            block_start = number
        else:
            yield number, line
    if block:
        yield block_start, _make_backtrace(block)


@dataclass
class Report:
    log: str
    line: int
    type: Optional[str]  # None: no active exception
    what: Optional[str] = None
    classifier: Optional[str] = None
    backtrace: Optional[Backtrace] = None
    program_lines: List[str] = field(default_factory=list)
    recursive: bool = False  # a "terminate called recursively" line within it
    recursive_alone: bool = False  # that line with no report before it


@dataclass
class LogContents:
    reports: List[Report]
    lines_outside_reports: int = 0
    pieces_out_of_place: int = 0


def read_reports(log: str, lines: Iterable[str]) -> LogContents:
    """Splits a log into its reports. A report runs from its first line to
    the end of its backtrace block; the program's own lines between its
    standard lines and the block are its too. Where no block follows before
    the next report, those lines count as outside any report."""
    contents = LogContents([])
    current: Optional[Report] = None
    expecting = ""  # "what", "classifier", "program lines" in the current report

    def finish() -> None:
        nonlocal current
        if current is not None:
            if current.backtrace is None:
                contents.lines_outside_reports += len(current.program_lines)
                current.program_lines = []
            contents.reports.append(current)
        current = None

    for number, item in blocks(lines):
        if isinstance(item, Backtrace):
            if current is not None and current.backtrace is None:
                current.backtrace = item
                finish()
            else:
                contents.pieces_out_of_place += len(item.lines)
            continue
        text, _ = split_line_end(item)
        type_line = TYPE_LINE.fullmatch(text)
        what = WHAT_LINE.fullmatch(text)
        classifier = CLASSIFIER_LINE.fullmatch(text)
        if type_line or text == NO_EXCEPTION_LINE:
            finish()
            current = Report(log, number, type_line.group(1) if type_line else None)
            expecting = "what" if type_line else "program lines"
        elif text == RECURSIVE_LINE and current is not None:
            current.recursive = True
        elif text == RECURSIVE_LINE:
            contents.reports.append(Report(log, number, None, recursive=True, recursive_alone=True))
        elif what and current is not None and expecting == "what":
            current.what = what.group(1)
            expecting = "classifier"
        elif classifier and current is not None and expecting == "classifier":
            current.classifier = classifier.group(1)
            expecting = "program lines"
        elif text.startswith(PIECE_STARTS):
            contents.pieces_out_of_place += 1
        elif current is not None:
            current.program_lines.append(text)
            expecting = "program lines"
        else:
            contents.lines_outside_reports += 1
    finish()
    return contents
