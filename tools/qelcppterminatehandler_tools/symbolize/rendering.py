"""Backtrace blocks rendered to function names and source lines in this
process, with an llvm-symbolizer of its own asked about each frame."""

import collections
import os
import re
import time
from typing import Callable, Deque, Dict, Iterator, List, NamedTuple, Optional, Sequence, Set, Tuple

from ..bounded_cache import BoundedCache
from ..report import grammar
from .llvm_symbolizer import INLINED_BY, PRETTY_OPTIONS, Engine, pump, unaskable
from ..errors import ToolError

# Pipes are read in pieces of this size.
READ_SIZE = 1 << 20
# While this many blocks' answers are due, they are read at most once in
# this long: the engine answers many in the meantime.
BATCH_BLOCKS = 8
BATCH_SECONDS = 0.001
# The lines that are no requests, which the engine writes back as they
# came: before each frame's answer, and after each block's answers.
# Matched after the line feed before them (see numbered_answers): a literal
# start is searched for several times faster than a line's start.
FRAME_START = grammar.FRAME_START.encode()
_LINE_FEED_FRAME = b"\n" + FRAME_START
# A frame's request: its number line, then the address asked.
_REQUEST = FRAME_START + b"%s \x01\n%s%s\n"
FRAME_NUMBER_LINES = re.compile(rb"%s([0-9]+) \x01\n" % re.escape(_LINE_FEED_FRAME))
BLOCK_END = b"\x02\n"

_FRAME = grammar.FRAME_PATTERN.encode()
_SCANNED = grammar.SCANNED_PATTERN.encode()
# The mark of a frame that a stack scan found: kept on each line written
# for it, and left after the frame line in FRAME_LINES' parts.
SCANNED_MARK = grammar.SCANNED_MARK.encode()
# A block's frame lines (each without its mark and line end), and its module lines.
FRAME_LINES = re.compile(rb"^(%s)(?=(?:%s)?\r?$)" % (_FRAME, _SCANNED), re.MULTILINE)
FRAME_REQUESTS = re.compile(rb"^%s(?:%s)?\r?$" % (_FRAME, _SCANNED), re.MULTILINE)
MODULE_LINES = re.compile(rb"^%s\r?$" % grammar.MODULE_LINE.pattern.encode(), re.MULTILINE)
# Modules whose frame lines' patterns are kept (the oldest forgotten past that).
FRAME_LINE_PATTERNS = 64

# What finding a module's file said: its build ID, the file (None where
# none was found), the note. A plain tuple: blocks carry them to the render
# workers, and a plain tuple pickles several times faster than a named one.
FoundModule = Tuple[Optional[str], Optional[str], str]


class Block:
    """A backtrace block's lines after its "  backtrace:" line, as they
    came; once whole, what finding each module its module lines name said,
    and once symbolized, the lines to write out."""

    __slots__ = ("pieces", "text", "modules", "rendered")

    def __init__(self) -> None:
        self.pieces: List[bytes] = []
        self.text = b""
        self.modules: Dict[bytes, FoundModule] = {}
        self.rendered: Optional[bytes] = None

    def names_every_module(self) -> bool:
        """Whether every frame so far has its module line."""
        text = b"".join(self.pieces)
        modules = {path for path, _ in MODULE_LINES.findall(text)}
        frames = [module for _, module, _ in FRAME_REQUESTS.findall(text)]
        return bool(frames) and modules.issuperset(frames)


# An answer's function of which nothing is known, as the engine prints it.
NOTHING_KNOWN = b"?? at ??:0"
NO_MODULE_LINE = b" (not symbolized: no module line names it)"
# A request the engine could not read (an offset past any address), which
# it writes back as it came instead of an answer.
ECHOED_REQUEST = b'\x01\n"'
# A frame's first line where its number line was joined to it (see
# RenderHere._read), to part them again.
PRINTED_FRAME_LINES = re.compile(rb"^(%s[0-9]+) " % re.escape(FRAME_START), re.MULTILINE)


def render(parts: List[bytes], modules: Dict[bytes, FoundModule], askable: Dict[bytes, bytes],
           answers: Iterator[bytes]) -> bytes:
    """A block's text from its parts (see FRAME_LINES.split) with each
    frame of an askable module replaced by the next of its answers, which
    the engine wrote as the frames are printed (PRETTY_OPTIONS): most go
    out as they came."""
    out = [parts[0]]
    for at in range(1, len(parts), 5):
        line, number, module, offset, after = parts[at : at + 5]
        mark = b""
        if after.startswith(SCANNED_MARK):
            mark, after = SCANNED_MARK, after[len(SCANNED_MARK):]
        if module in askable:
            answer = next(answers)
            first = FRAME_START + number + b" "
            if b"??" in answer or b":0" in answer or answer[:1] in (b"", b'"'):
                out.append(_unusual(line, first, after, mark, modules[module], int(offset, 16), answer))
            elif b"\n" in answer:
                ending = b"\r\n" if after.startswith(b"\r") else b"\n"
                out.append(first + answer.replace(b"\n" + INLINED_BY, mark + ending + first + INLINED_BY[1:]) + mark)
            else:
                out.append(first + answer + mark)
        elif module in modules:
            out.append(_unusual(line, b"", after, mark, modules[module], int(offset, 16), b""))
        else:
            out.append(line + mark + NO_MODULE_LINE)
        out.append(after)
    return b"".join(out)


def numbered_answers(answers: bytes) -> List[bytes]:
    """A block's answers split at its frame number lines: what came before
    them, then each frame's number and its answer, without their line
    ends."""
    return FRAME_NUMBER_LINES.split(b"\n" + answers[:-1])


def _as_printed(answers: bytes) -> bytes:
    """A block's frame lines from its answers, where each is as printed
    (every function known, with its line, and each line ending in a line
    feed)."""
    if INLINED_BY not in answers:
        return answers.replace(b" \x01\n", b" ")
    pieces = numbered_answers(answers)
    return b"".join([FRAME_START + number + b" "
                     + answer.replace(b"\n" + INLINED_BY, _LINE_FEED_FRAME + number + INLINED_BY) + b"\n"
                     for number, answer in zip(pieces[1::2], pieces[2::2])])


def _with_inlined_numbered(printed: bytes) -> bytes:
    """A block's frame lines from its answers as printed with their frame
    number lines joined to the lines after them (as RenderHere._read makes
    them): each inlined function's line given its frame's number too."""
    if INLINED_BY not in printed:
        return printed
    frames = printed.split(_LINE_FEED_FRAME)
    for at, frame in enumerate(frames):
        if INLINED_BY in frame:
            start = len(FRAME_START) if at == 0 else 0
            number = frame[start : frame.find(b" ", start)]
            frames[at] = frame.replace(b"\n" + INLINED_BY, _LINE_FEED_FRAME + number + INLINED_BY)
    return _LINE_FEED_FRAME.join(frames)


def _numbered_again(frame: "re.Match[bytes]") -> bytes:
    return frame[1] + b" \x01\n"


def _unusual(line: bytes, first: bytes, after: bytes, mark: bytes, found: FoundModule, offset: int,
             answer: bytes) -> bytes:
    """A frame whose answer has functions of which nothing is known, an
    unknown line, or no function: those of which nothing is known left
    out, an unknown line as "?", or why there are none. Where a stripped
    file named them without source lines (found's note says what was
    tried), the first says so. A scan's mark stays on each line."""
    build_id, file, note = found
    line += mark
    if file is None:
        return b"%s (not symbolized: %s)" % (line, grammar.encode(note))
    functions = [function for function in answer.replace(b"\n" + INLINED_BY, b"\n").split(b"\n")
                 if function and function != NOTHING_KNOWN and not function.startswith(b'"')]
    if not functions:
        reason = unaskable(file) or f"{file} has no symbols for 0x{offset:x}"
        return b"%s (not symbolized: %s)" % (line, grammar.encode(f"{reason}; {note}" if note else reason))
    functions = [function[:-1] + b"?" if function.endswith(b":0") else function for function in functions]
    if note and all(b" at ??:" in function for function in functions):
        functions[0] += f" (no debug file for build ID {build_id or 'none'})".encode()
    ending = b"\r\n" if after.startswith(b"\r") else b"\n"
    return first + (mark + ending + first + INLINED_BY[1:]).join(functions) + mark


class _InOrder(Engine):
    """An llvm-symbolizer asked about every frame, its answers taken in
    the order asked: `due` blocks' answers are still to come."""

    def __init__(self, program: str):
        super().__init__(program, PRETTY_OPTIONS)
        self.due = 0
        self.reading = True  # False: its answers are left to pile up

    def expecting(self) -> bool:
        return self.due > 0 and self.reading


class _Asked(NamedTuple):
    block: Block
    parts: Optional[List[bytes]]  # its text split by FRAME_LINES, where that was needed to ask
    askable: Dict[bytes, bytes]  # the start of the requests of each module asked about
    frames: int  # frames asked about
    # The text after its frames, where they all come first, are asked
    # about and end with "\n"; else None.
    after_frames: Optional[bytes]


class RenderHere:
    """Blocks rendered in this process, in the order given, with one
    llvm-symbolizer asked about each of their frames as they come (which
    costs less than telling the addresses asked before apart: the engine
    remembers its files, and a fleet's repeated blocks are each rendered
    once), beside the caller's input (pump). Where the process may use one
    or two CPUs, workers would only take turns with it and with their
    engines.

    Each request is preceded by its frame's number as a line that is no
    request ("    #N \x01"), which the engine writes back before the
    answer, and a block's requests are followed by BLOCK_END: most blocks'
    answers are then their frames' lines as printed, with no work done on
    each frame."""

    def __init__(self, program: str, finished: Callable[[Block], None] = lambda block: None):
        self.engine = _InOrder(program)
        self.ended = f"{program} ended while answering"
        self.finished = finished
        self.prefixes: Dict[str, Optional[bytes]] = {}  # a file's request lines' start, None: unaskable
        # A module's leading frame lines.
        self.frame_lines_of: BoundedCache[bytes, "re.Pattern[bytes]"] = BoundedCache(FRAME_LINE_PATTERNS)

        self.asked: Deque[_Asked] = collections.deque()
        self.answered: Deque[bytes] = collections.deque()  # blocks' answers, in the order asked
        # Beside each, whether its frame number lines were made its frames'
        # lines already (every answer in its batch as printed).
        self.printed: Deque[bool] = collections.deque()
        self.rendered = 0  # blocks rendered so far
        self.last_read = 0.0  # when answers were last read

    def submit(self, block: Block) -> None:
        askable = {module: prefix for module, found in block.modules.items()
                   for prefix in [self._prefix(found[1])] if prefix is not None}
        asked = self._one_module_frames_first(block, askable) or self._any_frames(block, askable)
        if asked.frames:
            self.engine.due += 1
        self.asked.append(asked)

    def _one_module_frames_first(self, block: Block, askable: Dict[bytes, bytes]) -> Optional[_Asked]:
        """A block as most are, asked about with one regular expression and
        one replace: its frames come first, each of the one askable module
        and ending in "\n"; else None."""
        text = block.text
        if len(askable) != 1 or b"\r" in text:
            return None
        ((module, prefix),) = askable.items()
        frame_lines = self.frame_lines_of.get(module)
        if frame_lines is None:
            frame_lines = self.frame_lines_of[module] = re.compile(
                rb"(?:%s[0-9]+ %s\+0x[0-9a-f]+\n)+" % (re.escape(FRAME_START), re.escape(module)))
        leading = frame_lines.match(text)
        if leading is None or text.find(FRAME_START, leading.end()) >= 0:
            return None
        frames_text = text[: leading.end()]
        frames = frames_text.count(b"\n")
        # With one "+0x" on each line, the module's name before it is found
        # nowhere else in the line.
        if frames_text.count(b"+0x") != frames:
            return None
        self.engine.outgoing += frames_text.replace(b" %s+0x" % module, b" \x01\n" + prefix) + BLOCK_END
        return _Asked(block, None, askable, frames, text[leading.end():])

    def _any_frames(self, block: Block, askable: Dict[bytes, bytes]) -> _Asked:
        parts = FRAME_LINES.split(block.text)
        requests = [_REQUEST % (number, askable[module], offset)
                    for number, module, offset in zip(parts[2::5], parts[3::5], parts[4::5]) if module in askable]
        frames = len(requests)
        after_frames = None
        if not parts[0] and frames == len(parts) // 5 and parts[-1].startswith(b"\n") and b"\r" not in block.text:
            if all(after == b"\n" for after in parts[5:-1:5]):
                after_frames = parts[-1][1:]
        if frames:
            requests.append(BLOCK_END)
            self.engine.outgoing += b"".join(requests)
        return _Asked(block, parts, askable, frames, after_frames)

    def _prefix(self, file: Optional[str]) -> Optional[bytes]:
        """The start of the requests about the file's addresses; None where
        there is no file or it cannot be asked about."""
        if file is None:
            return None
        prefix = self.prefixes.get(file, b"")
        if prefix == b"":
            prefix = self.prefixes[file] = None if unaskable(file) else b'"%s" 0x' % grammar.encode(file)
        return prefix

    def waiting(self) -> bool:
        """Whether blocks wait to be rendered."""
        return bool(self.asked)

    def pump(self, timeout: Optional[float], watched: Sequence[int] = ()) -> Set[int]:
        """Moves requests and answers and renders the blocks answered;
        returns the watched descriptors that can be read."""
        if self._render():
            timeout = 0
        # The engine answers each address as it comes: read at once, answers
        # would come one a read, at a system call and a wake-up each, which
        # on one CPU cost more than the answers themselves. While many are
        # due they are read once in a while, and requests written meanwhile.
        wait = self.last_read + BATCH_SECONDS - time.monotonic()
        if self.engine.due >= BATCH_BLOCKS and wait > 0:
            self.engine.reading = False
            if timeout != 0:
                timeout = wait if timeout is None else min(timeout, wait)
            try:
                return pump([self.engine], timeout, watched, self._read, self.ended)
            finally:
                self.engine.reading = True
        ready = pump([self.engine], timeout, watched, self._read, self.ended)
        self.last_read = time.monotonic()
        self._render()
        return ready

    def _read(self, engine: Engine) -> None:
        data = os.read(engine.answers, READ_SIZE)
        if not data:
            raise ToolError(self.ended)
        answers = self.engine.partial + data
        end = answers.rfind(BLOCK_END)
        if end < 0:
            self.engine.partial = answers
            return
        self.engine.partial = answers[end + len(BLOCK_END):]
        answers = answers[:end]
        # Where no block of the batch has an unusual answer, its frames'
        # lines as printed are made for all of them at once.
        usual = b"??" not in answers and b":0" not in answers and ECHOED_REQUEST not in answers
        if usual:
            answers = answers.replace(b" \x01\n", b" ")
        answered = answers.split(BLOCK_END)
        self.engine.due -= len(answered)
        self.answered += answered
        self.printed += [usual] * len(answered)

    def _render(self) -> bool:
        """Renders the blocks at the head whose answers have all come."""
        asked, answered, printed = self.asked, self.answered, self.printed
        waiting = len(asked)
        while asked and (answered or not asked[0].frames):
            block, parts, askable, frames, after_frames = asked.popleft()
            if frames:
                answers = answered.popleft()
                if printed.popleft():
                    if after_frames is not None:
                        block.rendered = _with_inlined_numbered(answers) + after_frames
                        self.finished(block)
                        continue
                    answers = PRINTED_FRAME_LINES.sub(_numbered_again, answers)
            else:
                answers = b""
            if (after_frames is not None and b"??" not in answers and b":0" not in answers
                    and ECHOED_REQUEST not in answers):
                block.rendered = _as_printed(answers) + after_frames
            else:
                each = numbered_answers(answers)[2::2]
                if parts is None:
                    parts = FRAME_LINES.split(block.text)
                block.rendered = render(parts, block.modules, askable, iter(each))
            self.finished(block)
        self.rendered += waiting - len(asked)
        return len(asked) != waiting

    def close(self) -> None:
        self.engine.close()
