"""The live symbolizer: a log's lines written out as they come, each
backtrace block once its render workers have symbolized it."""

import collections
import itertools
import os
import re
import time
from typing import (TYPE_CHECKING, BinaryIO, Deque, Dict, Hashable, Iterable, List, Optional, Sequence, Tuple,
                    TypeVar, Union)

from . import frame_resolver
from ..report import grammar
from .llvm_symbolizer import side_by_side
from .rendering import MODULE_LINES, PLAIN_BLOCKS, Block, BlockRun, FoundModule, RenderHere

if TYPE_CHECKING:
    from .render_workers import RenderPool

# Input is read in pieces of this size (so that the engines are given
# work while the rest is read), and not read on while this much output
# waits for blocks to be symbolized.
READ_SIZE = 1 << 16
HELD_BYTES = 4 << 20
# Bytes of distinct blocks and module lines remembered, each kind,
# with what they came out as.
REMEMBERED_BYTES = 4 << 20
# Blocks are taken together in runs of up to this much input (see
# _plain_run). A run is rendered once all its answers (about ten times its
# input) have come: the part of them carried from one read to the next
# stays small, and the first lines go out soon. Where blocks are not
# taken so, the next this much of input is taken block by block.
RUN_BYTES = 8 << 10
# An open backtrace block is taken as whole once the input has paused this
# long, or at once on a pause when every frame's module line has come.
PAUSE_SECONDS = 0.5
# Output is written in pieces of about this size, and whenever input pauses.
WRITE_SIZE = 1 << 18
# The start of a line longer than this is not held to see whether it turns
# out to be a backtrace block's line.
LONGEST_BLOCK_LINE = 1 << 16

HEADER = grammar.BACKTRACE_LINE.encode()
HEADER_LINES = (HEADER + b"\n", HEADER + b"\r\n")
END_LINES = tuple(line.encode() for line in grammar.END_LINES)
# A backtrace block runs on while its lines start as frame lines or module
# lines do (or are the deeper-frames or caller-not-found line).
FRAME_START = grammar.FRAME_START.encode()
MODULE_START = grammar.MODULE_START.encode()
BLOCK_LINES = re.compile(rb"(?:(?:%s[0-9]+ |%s)[^\n]*\n|(?:%s)\r?\n)*"
                         % (re.escape(FRAME_START), re.escape(MODULE_START), b"|".join(map(re.escape, END_LINES))))
BLOCK_LINE_STARTS = (FRAME_START, MODULE_START, *END_LINES)


def may_become(piece: bytes, whole_lines: Sequence[bytes]) -> bool:
    """Whether a line's first bytes may still turn out to start one of the lines."""
    return any(whole.startswith(piece[: len(whole)]) for whole in whole_lines)


Key = TypeVar("Key", bound=Hashable)
Value = TypeVar("Value")


class Remembered(Dict[Key, Value]):
    """What was worked out once, all forgotten when it would hold more
    than `limit` bytes."""

    def __init__(self, limit: int):
        super().__init__()
        self.limit = limit
        self.size = 0

    def keep(self, key: Key, value: Value, size: int) -> None:
        self.keep_all([(key, value)], size)

    def keep_all(self, pairs: Iterable[Tuple[Key, Value]], size: int) -> None:
        if self.size + size > self.limit:
            self.clear()
            self.size = 0
        self.update(pairs)
        self.size += size


# Up to this many usable CPUs, blocks are rendered in the tool's own process.
RENDER_HERE_UP_TO_CPUS = 2


def renderers(program: str, cpus: int) -> Union[RenderHere, "RenderPool"]:
    """What renders the blocks on this many usable CPUs (the workers' pipe
    protocol is loaded only where they are used)."""
    if cpus <= RENDER_HERE_UP_TO_CPUS:
        return RenderHere(program)
    from .render_workers import RenderPool

    return RenderPool(program, side_by_side(cpus))


class UnreadableInput(Exception):
    def __init__(self, error: OSError):
        super().__init__(str(error))
        self.error = error


class LiveSymbolizer:
    """Symbolizes inputs one after the other into one output. Lines that
    are not frames go out as they came, as soon as every line before them
    has; a block waits only for its frames to be symbolized, which render
    workers do side by side while input goes on being read. What is held
    is bounded (HELD_BYTES, and what the caches keep), not the input. A
    fleet's logs repeat the same blocks: each distinct one is symbolized
    once."""

    def __init__(self, resolver: frame_resolver.FrameResolver, out: BinaryIO, pool: Union[RenderHere, "RenderPool"]):
        self.finder = resolver.finder
        self.pool = pool
        self.out = out
        self.waiting: Deque[Union[bytes, Block]] = collections.deque()
        self.held_bytes = 0
        self.ready: List[bytes] = []
        self.ready_bytes = 0
        # A block symbolized alone, or the run that holds it and where.
        self.known_blocks: Remembered[bytes, Union[Block, Tuple[BlockRun, int]]] = Remembered(REMEMBERED_BYTES)
        # One renderer in this process takes runs of blocks (see _plain_run).
        self.runs = isinstance(pool, RenderHere)
        self.modules: Remembered[Tuple[bytes, bytes], FoundModule] = Remembered(REMEMBERED_BYTES)
        self.modules_after: Remembered[bytes, Dict[bytes, FoundModule]] = Remembered(REMEMBERED_BYTES)
        self._start_input()

    def _start_input(self) -> None:
        self.tail = b""  # the start of a line that may still become a block's
        self.inside_line = False  # the current line's start went out already
        self.block: Optional[Block] = None

    def run(self, descriptor: int) -> None:
        """Symbolizes one input to its end, every line of it written out.
        Raises UnreadableInput, after writing out what was read, where
        reading fails."""
        self._start_input()
        last_input = time.monotonic()
        at_end = False
        failure: Optional[OSError] = None
        while True:
            self._release()
            if at_end and not self.waiting:
                break
            reading = not at_end and self.held_bytes < HELD_BYTES
            watched = [descriptor] if reading else []
            rendered = self.pool.rendered
            if descriptor in self.pool.pump(0, watched):
                try:
                    data = os.read(descriptor, READ_SIZE)
                except OSError as error:
                    failure, data = error, b""
                if data:
                    self._feed(data)
                    last_input = time.monotonic()
                else:
                    self._end_input()
                    at_end = True
                continue
            if self.pool.rendered != rendered:
                continue
            # Nothing to read or release at this moment: the input has paused.
            timeout = None
            if reading and self.block is not None:
                timeout = last_input + PAUSE_SECONDS - time.monotonic()
                if timeout <= 0 or self.block.names_every_module():
                    self._close_block(self.block)
                    continue
            self._write()
            self.pool.pump(timeout, watched)
        self._write()
        if failure is not None:
            raise UnreadableInput(failure)

    def _feed(self, data: bytes) -> None:
        if self.tail:
            data = self.tail + data
            self.tail = b""
        at = 0
        while at < len(data):
            at = self._outside(data, at) if self.block is None else self._inside(self.block, data, at)

    def _outside(self, data: bytes, at: int) -> int:
        """Passes lines through up to the next block's "  backtrace:" line
        (itself passed too), and the blocks that end before the input's
        last whole line with them; returns where it stopped."""
        if self.inside_line:
            newline = data.find(b"\n", at)
            self.inside_line = newline < 0
            end = len(data) if newline < 0 else newline + 1
            self._pass(data[at:end])
            return end
        whole = data.rfind(b"\n", at) + 1
        at = self._runs(data, at, whole)
        runs_again = at + RUN_BYTES
        found = at
        while True:
            found = data.find(HEADER, found, whole)
            if found < 0:
                break
            if found == at or data[found - 1] == 0x0A:
                for header in HEADER_LINES:
                    if data.startswith(header, found):
                        end = found + len(header)
                        self._pass(data[at:end])
                        lines = BLOCK_LINES.match(data, end)  # none at all, at least
                        lines_end = lines.end() if lines else end
                        if lines_end >= whole:
                            # The block may go on in the input to come.
                            self.block = Block()
                            return end
                        # The line after the block is whole and not one of its own.
                        self._close_text(data[end:lines_end])
                        at = found = lines_end
                        if at >= runs_again:
                            at = found = self._runs(data, at, whole)
                            runs_again = at + RUN_BYTES
                        break
                else:
                    found += 1
                continue
            found += 1
        whole = max(whole, at)
        if whole < len(data) and may_become(data[whole:], HEADER_LINES):
            self.tail = data[whole:]
            self._pass(data[at:whole])
        else:
            self.inside_line = whole < len(data)
            self._pass(data[at:])
        return len(data)

    def _runs(self, data: bytes, at: int, whole: int) -> int:
        """Takes runs of blocks from `at` on while there are (see
        _plain_run); returns where they stopped."""
        while self.runs:
            run_end = self._plain_run(data, at, whole)
            if run_end == at:
                break
            at = run_end
        return at

    def _plain_run(self, data: bytes, at: int, whole: int) -> int:
        """Takes the whole lines from `at` up to the last block's header
        line as one BlockRun, sent to be symbolized with a few calls for
        all its blocks, where each is as most are (PLAIN_BLOCKS), all of
        one module, none known or repeated; returns where it stopped."""
        last = data.rfind(b"\n" + HEADER, at, min(whole, at + RUN_BYTES)) + 1
        if last == 0:
            return at
        text = data[at:last]
        # One module line for each header line, or no run (found faster so
        # than by the split, where there is none, as in most fleets' logs).
        if text.count(b"\n" + MODULE_START) != text.count(b"\n" + HEADER):
            return at
        parts = PLAIN_BLOCKS.split(text)
        module_lines = set(parts[4::5])
        if len(module_lines) != 1 or b"+0x" in parts[3] or HEADER in b"".join(parts[0::5]):
            return at
        # Each header line found is at a line's start (no other is left
        # in the lines between blocks).
        if text.count(b"\n" + HEADER_LINES[0]) + text.startswith(HEADER_LINES[0]) != len(parts) // 5:
            return at
        run = BlockRun(text, parts, self._modules_of(module_lines.pop()))
        texts = run.block_texts
        if len(set(texts)) != len(texts) or not self.known_blocks.keys().isdisjoint(texts):
            return at
        assert isinstance(self.pool, RenderHere)  # as self.runs says
        if not self.pool.submit_run(run):
            return at
        self.waiting.append(run)
        self.held_bytes += len(text)
        return last

    def _inside(self, block: Block, data: bytes, at: int) -> int:
        """Takes the block's lines; where a line is not one, the block has
        ended there."""
        lines = BLOCK_LINES.match(data, at)  # none at all, at least
        end = lines.end() if lines else at
        if end > at:
            block.pieces.append(data[at:end])
        if end == len(data):
            return end
        if data.find(b"\n", end) < 0:
            piece = data[end:]
            if len(piece) < LONGEST_BLOCK_LINE and may_become(piece, BLOCK_LINE_STARTS):
                self.tail = piece
                return len(data)
        self._close_block(block)
        return end

    def _end_input(self) -> None:
        """A last line without its end is not trusted to be a block's."""
        if self.block is not None:
            self._close_block(self.block)
        if self.tail:
            self._pass(self.tail)
        self._start_input()

    def _close_block(self, closed: Block) -> None:
        """Sends the block to be symbolized (unless the same block was) and
        queues it behind the lines before it."""
        self._close_text(b"".join(closed.pieces), closed)
        if self.tail and not may_become(self.tail, HEADER_LINES):
            self.inside_line = True
            self._pass(self.tail)
            self.tail = b""

    def _close_text(self, text: bytes, closed: Optional[Block] = None) -> None:
        """Sends the block of the text to be symbolized (unless the same
        block was) and queues it behind the lines before it; `closed` is
        the block that held its lines, if any."""
        block = self.known_blocks.get(text)
        if isinstance(block, tuple):
            run, index = block
            self.block = None
            self._pass(run.parts[5 * index + 2] + run.parts[5 * index + 4])
            return
        if block is None:
            block = Block() if closed is None else closed
            block.text = text
            block.pieces = []
            block.modules = self._modules_of(text)
            self.pool.submit(block)
            self.known_blocks.keep(text, block, 2 * len(text))
        self.block = None
        self.waiting.append(block)
        self.held_bytes += len(text)

    def _modules_of(self, text: bytes) -> Dict[bytes, FoundModule]:
        """What finding each module the block's module lines name said;
        the same for blocks whose text from their first module line on is
        the same (most of a program's), which are not read again."""
        modules_from = 0 if text.startswith(MODULE_START) else text.find(b"\n" + MODULE_START) + 1
        lines = text[modules_from:]
        modules = self.modules_after.get(lines)
        if modules is None:
            modules = {}
            for module, build_id in MODULE_LINES.findall(lines):
                found = self.modules.get((module, build_id))
                if found is None:
                    found = self._find(module, build_id)
                modules[module] = found
            self.modules_after.keep(lines, modules, len(lines))
        return modules

    def _find(self, module: bytes, build_id: bytes) -> FoundModule:
        """The module's file, found once for each distinct module line."""
        known = None if build_id == b"none" else build_id.decode()
        found = (known, *self.finder.find(grammar.decode(module), known))
        self.modules.keep((module, build_id), found, len(module) + len(build_id) + len(found[2]))
        return found

    def _remember(self, run: BlockRun) -> None:
        """Remembers the run's blocks as symbolized (its parts), and lets go
        of the rest of it."""
        where = zip(itertools.repeat(run), itertools.count())
        self.known_blocks.keep_all(zip(run.block_texts, where), 2 * len(run.text))
        run.text = b""

    def _pass(self, data: bytes) -> None:
        if not data:
            return
        if self.waiting:
            self.waiting.append(data)
            self.held_bytes += len(data)
        else:
            self._ready(data)

    def _ready(self, data: bytes) -> None:
        self.ready.append(data)
        self.ready_bytes += len(data)
        if self.ready_bytes >= WRITE_SIZE:
            self._write()

    def _ready_all(self, pieces: List[bytes]) -> None:
        self.ready += pieces
        self.ready_bytes += sum(map(len, pieces))
        if self.ready_bytes >= WRITE_SIZE:
            self._write()

    def _write(self) -> None:
        if self.ready:
            self.out.write(b"".join(self.ready))
            self.ready = []
            self.ready_bytes = 0
        self.out.flush()

    def _release(self) -> None:
        """Moves what no longer waits to the output, in input order."""
        waiting = self.waiting
        while waiting:
            head = waiting[0]
            if isinstance(head, Block):
                if head.rendered is None:
                    return
                self.held_bytes -= len(head.text)
                if isinstance(head, BlockRun):
                    self._ready_all(head.parts)
                    self._remember(head)
                else:
                    self._ready(head.rendered)
            else:
                self._ready(head)
                self.held_bytes -= len(head)
            waiting.popleft()
