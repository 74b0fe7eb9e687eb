"""The crash report's lines, as the library writes them, and a log's reports.

A log is what the crash-log file or a console capture holds: any number of
reports with other programs' lines between them, possibly with "\\r\\n" line
ends, possibly cut short, possibly with pieces of reports that several
processes wrote at once interleaved. Lines are text decoded with
surrogateescape, so that every byte passes through unchanged; text_for_json
turns such text into real Unicode.

Two kinds of report: the terminate handler's (an exception's type line or
"terminate called without an active exception", its what() and classifier
lines) and the fatal-signal report ("fatal signal SIGSEGV: ...", its
process, thread, registers and fault-context lines). Both may go on with the
program's own lines and a backtrace block (in logs of older libraries, the
frames a stack scan found on MIPS are marked "(scanned)"; a block may end
with "    ... caller not found").
"""

import dataclasses
import enum
import functools
import itertools
import re
from dataclasses import dataclass, field
from typing import Dict, Iterable, Iterator, List, Optional, Tuple, Union, overload

# The backtrace block's lines and the bytes' text, here too for this
# module's users (the symbolizer takes them from grammar alone).
from .grammar import (BACKTRACE_LINE, END_LINES, FRAME_LINE, FRAME_START, MODULE_LINE, MODULE_START,  # noqa: F401
                      decode, encode)

TYPE_LINE = re.compile(r"terminate called after throwing an instance of '(.*)'")
NO_EXCEPTION_LINE = "terminate called without an active exception"
RECURSIVE_LINE = "terminate called recursively"
WHAT_LINE = re.compile(r"  what\(\): (.*)")
CLASSIFIER_LINE = re.compile(r"  error_classifier: (.*)")
FATAL_SIGNAL_LINE = re.compile(
    r"fatal signal (SIG[A-Z0-9]+): (code -?[0-9]+|[A-Z_0-9]+)"
    r"(?: at 0x([0-9a-f]+)| from pid ([0-9]+)(?: uid ([0-9]+))?( \(self\))?)?")
PROCESS_LINE = re.compile(r"  process: ([0-9]+) '(.*)'(?: up ([0-9]+\.[0-9]+) s)?")
THREAD_LINE = re.compile(r"  thread: ([0-9]+) '(.*)'")
REGISTERS_LINE = re.compile(r"  registers: ((?:[a-z0-9]+=0x[0-9a-f]+ ?)+)")
PC_MAPPING_LINE = re.compile(r"  pc in: (.*)")
FAULT_MAPPING_LINE = re.compile(r"  fault address in: (.*?)( \(stack overflow\))?")
ABORT_MESSAGE_LINE = re.compile(r"  abort message: (.*)")
# The module print_backtrace names for an address in no loaded module.
UNKNOWN_MODULE = "[unknown]"

# A report's first line, which may also come glued to the end of a line cut
# short (a device that lost power mid-report appends its next report there).
START_LINE = re.compile(
    r"terminate called (?:after throwing an instance of '.*'|without an active exception)"
    r"|fatal signal SIG[A-Z0-9]+: .*"
)
START_WORDS = ("terminate called ", "fatal signal SIG")

# What every report piece starts with: a line that starts so but fits no
# report is a piece out of place (another process's report cut into this one).
PIECE_STARTS = ("terminate called", "fatal signal ", "  what(): ", "  error_classifier: ", "  process: ",
                "  thread: ", "  registers: ", "  pc in: ", "  fault address in: ", "  abort message: ",
                BACKTRACE_LINE, FRAME_START, MODULE_START)


# A byte that is not UTF-8 (decoded as a lone surrogate) and NUL, which
# PostgreSQL refuses in text: each written as U+FFFD in JSON.
_NOT_FOR_JSON = re.compile("[\udc80-\udcff\x00]")


def text_for_json(text: str) -> str:
    """The text as real Unicode: each byte that is not UTF-8, and NUL, as
    U+FFFD; valid in JSON and accepted by data engines that refuse lone
    surrogates."""
    return text if text.isascii() and "\x00" not in text else _NOT_FOR_JSON.sub("\ufffd", text)


@overload
def clean_text(text: str) -> str: ...


@overload
def clean_text(text: None) -> None: ...


@overload
def clean_text(text: Optional[str]) -> Optional[str]: ...


def clean_text(text: Optional[str]) -> Optional[str]:
    """Text as the history's store and every output hold it: text_for_json's,
    None kept."""
    return None if text is None else text_for_json(text)


def hex_if_inexact(text: Optional[str]) -> Optional[str]:
    """The text's exact bytes in hex where text_for_json would change it,
    else None."""
    if text is None or text_for_json(text) == text:
        return None
    return encode(text).hex()


def split_line_end(line: str) -> Tuple[str, str]:
    """The line's text and its end ("\\r\\n", "\\n" or "" for a last line cut short)."""
    if line.endswith("\r\n"):
        return line[:-2], "\r\n"
    if line.endswith("\n"):
        return line[:-1], "\n"
    return line, ""


def split_glued_start(line: str) -> Tuple[str, str]:
    """A line cut short with the next report's first line glued to it: the
    cut piece (without a line end) and the first line; else ("", line)."""
    if "terminate called " not in line and "fatal signal SIG" not in line:
        return "", line
    text, _ = split_line_end(line)
    for word in START_WORDS:
        at = text.find(word, 1)
        while at > 0:
            if START_LINE.fullmatch(text, at):
                return line[:at], line[at:]
            at = text.find(word, at + 1)
    return "", line


@dataclass(frozen=True)
class Frame:
    number: int
    module: str
    offset: int
    scanned: bool = False  # found by an older library's stack scan, not by the unwinder


@dataclass(frozen=True)
class ModuleLine:
    path: str
    build_id: Optional[str]


@dataclass
class Backtrace:
    """A backtrace block: its lines as they came (with their ends), its
    frames by line index, and the build ID of each module it names."""

    lines: List[str]
    frames: Dict[int, Frame]
    build_ids: Dict[str, Optional[str]]

    def frames_in_order(self) -> List[Frame]:
        return sorted(self.frames.values(), key=lambda f: f.number)


class _EndLine:
    """A line that ends a block's frames (END_LINES)."""


_END_LINE = _EndLine()


# A fleet's logs repeat the same frame and module lines many times over:
# each distinct line is parsed once.
@functools.lru_cache(maxsize=1 << 16)
def _block_line(text: str) -> Union[Frame, ModuleLine, _EndLine, None]:
    """What a line of a backtrace block holds, or None for a line that is
    not part of one."""
    if text.startswith(FRAME_START):
        frame = FRAME_LINE.fullmatch(text)
        return Frame(int(frame.group(1)), frame.group(2), int(frame.group(3), 16),
                     frame.group(4) is not None) if frame else None
    if text.startswith(MODULE_START):
        module = MODULE_LINE.fullmatch(text)
        return ModuleLine(module.group(1), None if module.group(2) == "none" else module.group(2)) if module else None
    return _END_LINE if text in END_LINES else None


def _make_backtrace(lines: List[str], parsed: List[Union[Frame, ModuleLine, _EndLine]]) -> Backtrace:
    """The block of the lines, the lines after its first as _block_line parsed them."""
    frames = {index: line for index, line in enumerate(parsed, 1) if isinstance(line, Frame)}
    modules = [line for line in parsed if isinstance(line, ModuleLine)]
    build_ids = {module.path: module.build_id for module in modules}
    return Backtrace(lines, frames, build_ids)


# What blocks() yields: a line as it came (with its end), or a whole
# backtrace block. A line stays the string it came as: no wrapper for each
# line of a log.
LogItem = Union[str, Backtrace]


def blocks(lines: Iterable[str]) -> Iterator[Tuple[int, LogItem]]:
    """Each line (with its end) as it came, except that a backtrace block
    comes whole, once its module lines are known; with the 1-based number of
    its first line. A line cut short by the next report's first line comes
    as the two, with the same number: joined, they are the line as it came."""
    block: List[str] = []
    parsed: List[Union[Frame, ModuleLine, _EndLine]] = []
    block_start = 0
    number = 0
    for line in lines:
        number += 1
        if "terminate called " in line or "fatal signal SIG" in line:
            cut, line = split_glued_start(line)
            if cut:
                if block:
                    yield block_start, _make_backtrace(block, parsed)
                    block, parsed = [], []
                yield number, cut
        text = line.rstrip("\r\n") if line.startswith("  ") else None
        if block and text is not None and line.endswith("\n"):
            block_line = _block_line(text)
            if block_line is not None:
                block.append(line)
                parsed.append(block_line)
                continue
        if block:
            yield block_start, _make_backtrace(block, parsed)
            block, parsed = [], []
        if text == BACKTRACE_LINE:
            block = [line]
            block_start = number
        else:
            yield number, line
    if block:
        yield block_start, _make_backtrace(block, parsed)


class ReportKind(enum.Enum):
    EXCEPTION = "exception"  # "terminate called after throwing an instance of '...'"
    NO_EXCEPTION = "no exception"  # "terminate called without an active exception"
    RECURSIVE = "recursive"  # a lone "terminate called recursively" line
    FATAL_SIGNAL = "fatal signal"  # "fatal signal SIG...: ..."


@dataclass(frozen=True)
class FatalSignal:
    """A fatal-signal report's first lines."""

    name: str  # "SIGSEGV"
    code: str  # "SEGV_MAPERR", or "code N" for a code without a name
    fault_address: Optional[int] = None  # " at 0x..."
    sender_pid: Optional[int] = None  # " from pid N"
    thread_id: Optional[int] = None
    thread_name: Optional[str] = None
    registers: Tuple[Tuple[str, int], ...] = ()  # ("pc", 0x400a10), ...
    sender_uid: Optional[int] = None  # " uid N"
    sent_by_itself: bool = False  # " (self)"
    process_id: Optional[int] = None
    executable: Optional[str] = None
    seconds_up: Optional[float] = None
    pc_mapping: Optional[str] = None  # "start-end perms offset path", or "no mapping"
    fault_mapping: Optional[str] = None
    stack_overflow: bool = False
    abort_message: Optional[str] = None


@dataclass
class Report:
    log: str
    line: int  # of its first line, 1-based
    kind: ReportKind
    type: Optional[str] = None  # the exception's type (EXCEPTION only)
    what: Optional[str] = None  # every line of it, joined by "\n"
    classifier: Optional[str] = None
    signal: Optional[FatalSignal] = None
    backtrace: Optional[Backtrace] = None
    program_lines: List[str] = field(default_factory=list)
    cut_short: bool = False  # its last line has no line end, or its frames name no module line
    lines: List[str] = field(default_factory=list)  # its lines as they came, with their ends

    @property
    def head(self) -> str:
        """What the report is about, before any frame: the exception's type,
        "(no active exception)", the recursive line, or the signal's name."""
        if self.kind is ReportKind.EXCEPTION:
            return self.type or ""
        if self.kind is ReportKind.FATAL_SIGNAL:
            return self.signal.name if self.signal else ""
        if self.kind is ReportKind.RECURSIVE:
            return RECURSIVE_LINE
        return "(no active exception)"

    def raw(self) -> bytes:
        return encode("".join(self.lines))


@dataclass
class LogContents:
    reports: List[Report]
    lines_outside_reports: int = 0
    pieces_out_of_place: int = 0
    damaged_bytes: int = 0  # skipped as DAMAGE


# What no program writes into a log: NUL (a power loss leaves runs of it
# where the file system had allocated blocks not yet written) and the
# control characters other than tab, line ends and escape. Skipped, so that
# the reports around damage are read as if it were not there.
DAMAGE_CHARACTERS = "".join(map(chr, [*range(0x00, 0x09), 0x0B, 0x0C, *range(0x0E, 0x1B), *range(0x1C, 0x20), 0x7F]))
DAMAGE = re.compile("[%s]+" % re.escape(DAMAGE_CHARACTERS))
_DAMAGE_BYTES = DAMAGE_CHARACTERS.encode()
_WITHOUT_DAMAGE = str.maketrans("", "", DAMAGE_CHARACTERS)
# Lines tested for damage at once: almost no log has any, and one pass of
# the C level over many lines costs a fraction of a test of each line.
# Longer batches are searched line by line (the pass copies what it tests).
DAMAGE_TEST_LINES = 256
DAMAGE_TEST_BYTES = 1 << 20


def has_damage(data: bytes) -> bool:
    """Whether the bytes hold DAMAGE, in one pass over them."""
    return len(data.translate(None, _DAMAGE_BYTES)) != len(data)


# Why bytes that is_not_a_log finds are refused.
NOT_A_LOG = "not a crash log (binary data and no report)"


def is_not_a_log(data: bytes) -> bool:
    """Bytes that no log holds, and no report's first line: another kind
    of file (a log that is damaged still holds its reports)."""
    return not any(word.encode() in data for word in START_WORDS) and has_damage(data)


def _undamaged(lines: Iterable[str], contents: LogContents) -> Iterator[str]:
    return itertools.chain.from_iterable(_undamaged_batches(iter(lines), contents))


def _undamaged_batches(lines: Iterator[str], contents: LogContents) -> Iterator[List[str]]:
    """The lines in batches, each line without its damage (counted); a
    batch read up to a failure goes on before the failure does."""
    while True:
        batch: List[str] = []
        try:
            batch.extend(itertools.islice(lines, DAMAGE_TEST_LINES))
        except OSError:
            yield _cleaned(batch, contents)
            raise
        if not batch:
            return
        yield _cleaned(batch, contents)


def _cleaned(batch: List[str], contents: LogContents) -> List[str]:
    length = sum(map(len, batch))
    if length <= DAMAGE_TEST_BYTES:
        joined = "".join(batch)
        if len(joined.translate(_WITHOUT_DAMAGE)) == length:
            return batch
    elif not any(map(DAMAGE.search, batch)):
        return batch
    cleaned = [DAMAGE.sub("", line) for line in batch]
    contents.damaged_bytes += length - sum(map(len, cleaned))
    return cleaned


class _Phase(enum.Enum):
    WHAT = 1  # after an exception's type line: its what() line may come
    WHAT_GOES_ON = 2  # after the what() line: more of it, up to a classifier line
    SIGNAL = 3  # after a fatal-signal line: its process, thread, registers and fault-context lines
    PROGRAM = 4  # the program's own lines and the backtrace block


def _start(log: str, number: int, text: str) -> Optional[Report]:
    """The report the line starts, for a line that starts with one of START_WORDS."""
    type_line = TYPE_LINE.fullmatch(text)
    if type_line:
        return Report(log, number, ReportKind.EXCEPTION, type=type_line.group(1))
    if text == NO_EXCEPTION_LINE:
        return Report(log, number, ReportKind.NO_EXCEPTION)
    signal = FATAL_SIGNAL_LINE.fullmatch(text)
    if signal:
        address, pid, uid = signal.group(3), signal.group(4), signal.group(5)
        return Report(log, number, ReportKind.FATAL_SIGNAL,
                      signal=FatalSignal(signal.group(1), signal.group(2), int(address, 16) if address else None,
                                         int(pid) if pid else None, sender_uid=int(uid) if uid else None,
                                         sent_by_itself=signal.group(6) is not None))
    return None


class _Reader:
    """The state of read_reports between one item of the log and the next."""

    def __init__(self, log: str, contents: LogContents):
        self.log = log
        # Its reports list: those finished and not yet taken by iter_reports.
        self.contents = contents
        self.current: Optional[Report] = None
        self.phase = _Phase.PROGRAM
        # After a what() line: the lines that are more of it if a
        # classifier line follows, else the program's.
        self.held: List[Tuple[int, LogItem]] = []
        self.first_line_held: Optional[Tuple[int, str]] = None

    def finish(self) -> None:
        self._release_held()
        report = self.current
        if report is not None:
            if report.backtrace is None:
                self.contents.lines_outside_reports += len(report.program_lines)
                report.program_lines = []
            last = report.lines[-1] if report.lines else "\n"
            named = report.backtrace.build_ids if report.backtrace else {}
            report.cut_short = report.cut_short or not last.endswith("\n") or any(
                f.module not in named and f.module != UNKNOWN_MODULE
                for f in (report.backtrace.frames.values() if report.backtrace else ()))
            self.contents.reports.append(report)
        self.current = None
        self.phase = _Phase.PROGRAM

    def _release_held(self) -> None:
        held, self.held = self.held, []
        if self.phase is _Phase.WHAT_GOES_ON:
            self.phase = _Phase.PROGRAM
        for number, item in held:
            self.take(number, item)

    def close(self) -> None:
        if self.first_line_held is not None:
            self._start_held()
        self.finish()

    def _start_held(self) -> None:
        """The report's first line held is one: the report before it is
        cut short."""
        held = self.first_line_held
        assert held is not None  # said by its callers
        number, line = held
        self.first_line_held = None
        self._release_held()
        self.take(number, line)

    def take(self, number: int, item: LogItem) -> None:
        if self.first_line_held is not None:
            if isinstance(item, str) and CLASSIFIER_LINE.fullmatch(split_line_end(item)[0]):
                # No report's first line is followed by a classifier line:
                # this one is part of what().
                self.held.append(self.first_line_held)
                self.first_line_held = None
            else:
                self._start_held()
        report = self.current
        if isinstance(item, Backtrace):
            if self.phase is _Phase.WHAT_GOES_ON:
                self.held.append((number, item))
            elif report is not None and report.backtrace is None:
                report.backtrace = item
                report.lines.extend(item.lines)
                self.finish()
            else:
                self.contents.pieces_out_of_place += len(item.lines)
            return
        end = item.endswith("\n")
        text = (item[:-2] if item.endswith("\r\n") else item[:-1]) if end else item
        started = _start(self.log, number, text) if text.startswith(START_WORDS) else None
        if started is not None and self.phase is _Phase.WHAT_GOES_ON:
            # A report's first line, or a line of what(): the next line tells.
            self.first_line_held = (number, item)
            return
        if started is not None:
            self.finish()
            started.lines.append(item)
            self.current = started
            self.phase = {ReportKind.EXCEPTION: _Phase.WHAT,
                          ReportKind.FATAL_SIGNAL: _Phase.SIGNAL}.get(started.kind, _Phase.PROGRAM)
            return
        if text == RECURSIVE_LINE:
            if report is not None:
                report.lines.append(item)
            else:
                self.contents.reports.append(Report(self.log, number, ReportKind.RECURSIVE, lines=[item]))
            return
        if report is None:
            if text.startswith(PIECE_STARTS) and end:
                self.contents.pieces_out_of_place += 1
            else:
                self.contents.lines_outside_reports += 1
            return
        if self.phase is _Phase.WHAT:
            what = WHAT_LINE.fullmatch(text)
            if what:
                report.what = what.group(1)
                report.lines.append(item)
                self.phase = _Phase.WHAT_GOES_ON
                return
            self.phase = _Phase.PROGRAM
        elif self.phase is _Phase.WHAT_GOES_ON:
            classifier = CLASSIFIER_LINE.fullmatch(text)
            if classifier:
                for _, held in self.held:
                    held_lines = held.lines if isinstance(held, Backtrace) else [held]
                    report.what = (report.what or "") + "".join("\n" + split_line_end(line)[0] for line in held_lines)
                    report.lines.extend(held_lines)
                self.held = []
                report.classifier = classifier.group(1)
                report.lines.append(item)
                self.phase = _Phase.PROGRAM
            else:
                self.held.append((number, item))
            return
        elif self.phase is _Phase.SIGNAL:
            if self._signal_line(report, text):
                report.lines.append(item)
                return
            self.phase = _Phase.PROGRAM
        if text.startswith(PIECE_STARTS) and end:
            self.contents.pieces_out_of_place += 1
            return
        report.program_lines.append(text)
        report.lines.append(item)

    @staticmethod
    def _signal_line(report: Report, text: str) -> bool:
        """Takes one of the lines after a fatal-signal line, each once."""
        signal = report.signal
        if signal is None:
            return False
        changes: Dict[str, object] = {}
        process = PROCESS_LINE.fullmatch(text)
        thread = THREAD_LINE.fullmatch(text)
        registers = REGISTERS_LINE.fullmatch(text)
        pc_mapping = PC_MAPPING_LINE.fullmatch(text)
        fault_mapping = FAULT_MAPPING_LINE.fullmatch(text)
        abort_message = ABORT_MESSAGE_LINE.fullmatch(text)
        if process and signal.process_id is None:
            up = process.group(3)
            changes = dict(process_id=int(process.group(1)), executable=process.group(2),
                           seconds_up=float(up) if up else None)
        elif thread and signal.thread_id is None:
            changes = dict(thread_id=int(thread.group(1)), thread_name=thread.group(2))
        elif registers and not signal.registers:
            changes = dict(registers=tuple((name, int(value, 16)) for name, value in
                                           (pair.split("=0x") for pair in registers.group(1).split())))
        elif pc_mapping and signal.pc_mapping is None:
            changes = dict(pc_mapping=pc_mapping.group(1))
        elif fault_mapping and signal.fault_mapping is None:
            changes = dict(fault_mapping=fault_mapping.group(1), stack_overflow=fault_mapping.group(2) is not None)
        elif abort_message and signal.abort_message is None:
            changes = dict(abort_message=abort_message.group(1))
        if not changes:
            return False
        report.signal = dataclasses.replace(signal, **changes)
        return True


def read_reports(log: str, lines: Iterable[str]) -> LogContents:
    """Splits a log into its reports. A report runs from its first line to
    the end of its backtrace block; the program's own lines between its
    standard lines and the block are its too. Where no block follows before
    the next report, those lines count as outside any report. A what() goes
    on over several lines up to the classifier line, report lines within it
    too (a report's first line followed by the classifier line is one of
    them); with no classifier line it is its first line. A report cut short
    ends where the next one starts, even within a line. DAMAGE is skipped
    and counted; a line keeps its number whatever it lost."""
    contents = LogContents([])
    contents.reports = list(iter_reports(log, lines, contents))
    return contents


def iter_reports(log: str, lines: Iterable[str], contents: LogContents) -> Iterator[Report]:
    """The reports of read_reports, each as soon as it has ended; contents
    counts what is not in them, and holds no report."""
    reader = _Reader(log, contents)
    for number, item in blocks(_undamaged(lines, contents)):
        reader.take(number, item)
        if contents.reports:
            yield from contents.reports
            contents.reports.clear()
    reader.close()
    yield from contents.reports
    contents.reports.clear()
