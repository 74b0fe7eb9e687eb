"""Turns the backtraces in crash logs into function names and source lines.

  qelcppterminatehandler-symbolize [--debug-dir DIR]... [--sysroot DIR]... [LOG]...

Reads each crash log (standard input when none is given, or for "-") and
prints it with every frame line of a backtrace ("    #N MODULE+0xOFFSET")
replaced by one line per function at that address, inlined ones too:

    #0 app::load_settings() at /src/app/settings.cpp:42
    #1 (inlined by) app::start() at /src/app/main.cpp:17

A frame that a stack scan found keeps its "(scanned)" mark at the end of
each of its lines.

Every other line passes through byte for byte, line ends included, whatever
its bytes. Each line is printed as soon as it can be: a backtrace once its
block has ended, or once the input has paused for half a second (a serial
console, tail -f, a pipe that stays open), so no option is needed to follow
a live log. Each module's file is found by the build ID of its "module:"
line: in each --debug-dir (laid out as .build-id/xx/rest.debug), by its
path under each --sysroot, at its own path, then from the debuginfod
servers that DEBUGINFOD_URLS names (kept in DEBUGINFOD_CACHE_PATH). A file
found by path must carry the same build ID. Blocks are symbolized side by
side by up to six processes, each with an llvm-symbolizer (Debian's
package llvm) of its own. A frame that cannot be symbolized is printed as
it came, followed by the reason.
"""

import collections
import os
import pickle
import re
import struct
import sys
import time
from typing import BinaryIO, Deque, Dict, Hashable, List, Optional, Sequence, Set, Tuple, TypeVar, Union

from . import cli, crashlog, symbols

PROGRAM = "qelcppterminatehandler-symbolize"

# Input is read in pieces of this size, and not read on while this much
# output waits for blocks to be symbolized.
READ_SIZE = 1 << 20
HELD_BYTES = 4 << 20
# An open backtrace block is taken as whole once the input has paused this
# long, or at once on a pause when every frame's module line has come.
PAUSE_SECONDS = 0.5
# Output is written in pieces of about this size, and whenever input pauses.
WRITE_SIZE = 1 << 18
# Bytes of distinct blocks, frames and module lines remembered, each kind,
# with what they came out as.
REMEMBERED_BYTES = 4 << 20
# The start of a line longer than this is not held to see whether it turns
# out to be a backtrace block's line.
LONGEST_BLOCK_LINE = 1 << 16

HEADER = crashlog.BACKTRACE_LINE.encode()
HEADER_LINES = (HEADER + b"\n", HEADER + b"\r\n")
DEEPER = crashlog.DEEPER_LINE.encode()
_FRAME = crashlog.FRAME_LINE.pattern.encode()
_MODULE = crashlog.MODULE_LINE.pattern.encode()
# A backtrace block runs on while its lines start as frame lines or module
# lines do (or are the deeper-frames line); among them, the frame lines
# (each without its line end) and the module lines.
BLOCK_LINES = re.compile(rb"(?:(?:    #[0-9]+ |  module: )[^\n]*\n|%s\r?\n)*" % re.escape(DEEPER))
FRAME_LINES = re.compile(rb"^(%s)(?=\r?$)" % _FRAME, re.MULTILINE)
FRAME_REQUESTS = re.compile(rb"^    #[0-9]+ (.*)\+0x([0-9a-f]+)(?: \(scanned\))?\r?$", re.MULTILINE)
MODULE_LINES = re.compile(rb"^%s\r?$" % _MODULE, re.MULTILINE)
BLOCK_LINE_STARTS = (b"    #", b"  module: ", DEEPER)


def may_become(piece: bytes, whole_lines: Sequence[bytes]) -> bool:
    """Whether a line's first bytes may still turn out to start one of the lines."""
    return any(whole.startswith(piece[: len(whole)]) for whole in whole_lines)


# What finding a module's file said: its build ID, the file (None where
# none was found), the note. A plain tuple: blocks carry them to the render
# workers, and a plain tuple pickles several times faster than a named one.
FoundModule = Tuple[Optional[str], Optional[str], str]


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
        if self.size + size > self.limit:
            self.clear()
            self.size = 0
        self[key] = value
        self.size += size


class UnreadableInput(Exception):
    def __init__(self, error: OSError):
        super().__init__(str(error))
        self.error = error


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
        frames = [module for module, _ in FRAME_REQUESTS.findall(text)]
        return bool(frames) and modules.issuperset(frames)


class BlockRenderer:
    """Symbolizes blocks' frames with a Symbolizer of its own: each
    distinct address described once (while remembered)."""

    def __init__(self, symbolizer: symbols.Symbolizer):
        self.symbolizer = symbolizer
        self.described: Remembered[Tuple[Optional[str], int], symbols.Description] = Remembered(REMEMBERED_BYTES)

    @staticmethod
    def requests(text: bytes, modules: Dict[bytes, FoundModule]) -> List[Tuple[str, int]]:
        return [(found[1], int(offset, 16)) for module, offset in FRAME_REQUESTS.findall(text)
                for found in [modules.get(module)] if found and found[1]]

    def render(self, text: bytes, modules: Dict[bytes, FoundModule]) -> bytes:
        # The text split at its frame lines: before, then for each frame its
        # line, number, module, offset and scan mark, and what follows it.
        parts = FRAME_LINES.split(text)
        described = self.described
        answer = self.symbolizer.answer
        for at in range(1, len(parts), 6):
            line, number, module, offset, scanned = parts[at : at + 5]
            found = modules.get(module)
            if found is None:
                parts[at] = line + b" (not symbolized: no module line names it)"
            else:
                request = (found[1], int(offset, 16))
                description = described.get(request)
                if description is None:
                    description = self._describe(request, found, answer(*request) if found[1] else None)
                if description.functions:
                    first = b"    #%s " % number
                    ending = (scanned or b"") + (b"\r\n" if parts[at + 5].startswith(b"\r") else b"\n")
                    parts[at] = first + (ending + first + b"(inlined by) ").join(description.functions) + (
                        scanned or b"")
                else:
                    parts[at] = b"%s (not symbolized: %s)" % (line, description.reason)
            parts[at + 1] = parts[at + 2] = parts[at + 3] = parts[at + 4] = b""
        return b"".join(parts)

    def _describe(self, request: Tuple[Optional[str], int], found: FoundModule,
                  answer: Optional[bytes]) -> symbols.Description:
        """The address described (see symbols.describe), remembered."""
        build_id, file, note = found
        if file is None:
            description = symbols.Description([], crashlog.encode(note))
        else:
            if answer is None:
                answer = self.symbolizer.wait_for(file, request[1])
            description = symbols.describe(file, request[1], answer, note, build_id)
        self.described.keep(request, description, sum(map(len, description.functions)) + len(description.reason))
        return description


# Between the tool and its render workers: a block goes as its length and
# the pickle of (text, modules); it comes back as a kind (RENDERED, or
# FAILED with the reason), a length and the bytes.
LENGTH = struct.Struct("!I")
RESULT = struct.Struct("!cI")
RENDERED, FAILED = b"R", b"F"


def write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]


def serve(requests: int, results: int, program: str) -> None:
    """A render worker: renders each block that comes from `requests`
    with llvm-symbolizer processes of its own and sends it back, in the
    order given, to `results`, until `requests` ends."""
    symbolizer = symbols.Symbolizer(program, processes=1)
    renderer = BlockRenderer(symbolizer)
    queue: Deque[Tuple[bytes, Dict[bytes, FoundModule], List[Tuple[str, int]]]] = collections.deque()
    inbox = b""
    open_input = True
    try:
        while True:
            done = []
            while queue and symbolizer.in_flight.isdisjoint(queue[0][2]):
                text, modules, _ = queue.popleft()
                rendered = renderer.render(text, modules)
                done += [RESULT.pack(RENDERED, len(rendered)), rendered]
            if done:
                write_all(results, b"".join(done))
            if not open_input and not queue:
                return
            if requests not in symbolizer.pump(None, [requests] if open_input else []):
                continue
            data = os.read(requests, READ_SIZE)
            open_input = bool(data)
            inbox += data
            at = 0
            while len(inbox) - at >= LENGTH.size:
                (size,) = LENGTH.unpack_from(inbox, at)
                if len(inbox) - at - LENGTH.size < size:
                    break
                text, modules = pickle.loads(inbox[at + LENGTH.size : at + LENGTH.size + size])
                at += LENGTH.size + size
                wanted = renderer.requests(text, modules)
                symbolizer.ask(wanted)
                queue.append((text, modules, wanted))
            inbox = inbox[at:]
    except symbols.ToolError as error:
        reason = str(error).encode()
        write_all(results, RESULT.pack(FAILED, len(reason)) + reason)
    finally:
        symbolizer.close()


class _Worker(symbols.Pipes):
    """A render worker, as the tool sees it: blocks come back in the order sent."""

    def __init__(self, pid: int, requests: int, results: int):
        super().__init__(requests, results)
        self.pid = pid
        self.pending: Deque[Block] = collections.deque()
        self.inbox = b""

    def expecting(self) -> bool:
        return bool(self.pending)


class RenderPool:
    """Render workers side by side, each a process of this program with an
    llvm-symbolizer of its own: one to start with, another each time the
    next in turn has `spawn_depth` blocks outstanding, up to `processes`.
    Blocks go out and come back rendered without blocking, beside the
    tool's input (pump)."""

    spawn_depth = 16

    def __init__(self, program: str, processes: int):
        self.program = program
        self.processes = processes
        self.workers: List[_Worker] = []
        self.rendered = 0  # blocks come back so far
        self.turn = 0

    def submit(self, block: Block) -> None:
        self.turn += 1
        worker = self.workers[self.turn % len(self.workers)] if self.workers else None
        if worker is None or (len(worker.pending) >= self.spawn_depth and len(self.workers) < self.processes):
            worker = self._start()
        message = pickle.dumps((block.text, block.modules), pickle.HIGHEST_PROTOCOL)
        worker.outgoing += LENGTH.pack(len(message)) + message
        worker.pending.append(block)

    def _start(self) -> _Worker:
        requests, to_worker = os.pipe()
        from_worker, results = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                nowhere = os.open(os.devnull, os.O_RDWR)
                os.dup2(nowhere, 0)
                os.dup2(nowhere, 1)
                for descriptor in [to_worker, from_worker] + [d for w in self.workers for d in (w.requests, w.answers)]:
                    os.close(descriptor)
                serve(requests, results, self.program)
            finally:
                os._exit(0)
        os.close(requests)
        os.close(results)
        worker = _Worker(pid, to_worker, from_worker)
        self.workers.append(worker)
        return worker

    def pump(self, timeout: Optional[float], watched: Sequence[int] = ()) -> Set[int]:
        """Moves blocks out and back (see symbols.pump); returns the watched
        descriptors that can be read."""
        return symbols.pump(self.workers, timeout, watched, self._take, "a symbolizing process ended")

    def _take(self, worker: _Worker) -> None:
        data = os.read(worker.answers, READ_SIZE)
        if not data:
            raise symbols.ToolError("a symbolizing process ended")
        inbox = worker.inbox + data
        at = 0
        while len(inbox) - at >= RESULT.size:
            kind, size = RESULT.unpack_from(inbox, at)
            if len(inbox) - at - RESULT.size < size:
                break
            payload = inbox[at + RESULT.size : at + RESULT.size + size]
            at += RESULT.size + size
            if kind == FAILED:
                raise symbols.ToolError(crashlog.decode(payload))
            worker.pending.popleft().rendered = payload
            self.rendered += 1
        worker.inbox = inbox[at:]

    def close(self) -> None:
        for worker in self.workers:
            os.close(worker.requests)
            os.close(worker.answers)
        for worker in self.workers:
            os.waitpid(worker.pid, 0)
        self.workers = []


class LiveSymbolizer:
    """Symbolizes inputs one after the other into one output. Lines that
    are not frames go out as they came, as soon as every line before them
    has; a block waits only for its frames to be symbolized, which render
    workers do side by side while input goes on being read. What is held
    is bounded (HELD_BYTES, and what the caches keep), not the input. A
    fleet's logs repeat the same blocks: each distinct one is symbolized
    once."""

    def __init__(self, resolver: symbols.FrameResolver, out: BinaryIO, pool: RenderPool):
        self.finder = resolver.finder
        self.pool = pool
        self.out = out
        self.waiting: Deque[Union[bytes, Block]] = collections.deque()
        self.held_bytes = 0
        self.ready: List[bytes] = []
        self.ready_bytes = 0
        self.known_blocks: Remembered[bytes, Block] = Remembered(REMEMBERED_BYTES)
        self.modules: Remembered[Tuple[bytes, bytes], FoundModule] = Remembered(REMEMBERED_BYTES)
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
                    self._close_block()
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
            at = self._inside(data, at) if self.block is not None else self._outside(data, at)

    def _outside(self, data: bytes, at: int) -> int:
        """Passes lines through up to the next block's "  backtrace:" line
        (itself passed too); returns where it stopped."""
        if self.inside_line:
            newline = data.find(b"\n", at)
            self.inside_line = newline < 0
            end = len(data) if newline < 0 else newline + 1
            self._pass(data[at:end])
            return end
        whole = data.rfind(b"\n", at) + 1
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
                        self.block = Block()
                        return end
            found += 1
        whole = max(whole, at)
        if whole < len(data) and may_become(data[whole:], HEADER_LINES):
            self.tail = data[whole:]
            self._pass(data[at:whole])
        else:
            self.inside_line = whole < len(data)
            self._pass(data[at:])
        return len(data)

    def _inside(self, data: bytes, at: int) -> int:
        """Takes the block's lines; where a line is not one, the block has
        ended there."""
        end = BLOCK_LINES.match(data, at).end()
        if end > at:
            self.block.pieces.append(data[at:end])
        if end == len(data):
            return end
        if data.find(b"\n", end) < 0:
            piece = data[end:]
            if len(piece) < LONGEST_BLOCK_LINE and may_become(piece, BLOCK_LINE_STARTS):
                self.tail = piece
                return len(data)
        self._close_block()
        return end

    def _end_input(self) -> None:
        """A last line without its end is not trusted to be a block's."""
        if self.block is not None:
            self._close_block()
        if self.tail:
            self._pass(self.tail)
        self._start_input()

    def _close_block(self) -> None:
        """Sends the block to be symbolized (unless the same block was) and
        queues it behind the lines before it."""
        text = b"".join(self.block.pieces)
        block = self.known_blocks.get(text)
        if block is None:
            block = self.block
            block.text = text
            block.pieces = []
            for module, build_id in MODULE_LINES.findall(text):
                found = self.modules.get((module, build_id))
                if found is None:
                    found = self._find(module, build_id)
                block.modules[module] = found
            self.pool.submit(block)
            self.known_blocks.keep(text, block, 2 * len(text))
        self.block = None
        self.waiting.append(block)
        self.held_bytes += len(text)
        if self.tail and not may_become(self.tail, HEADER_LINES):
            self.inside_line = True
            self._pass(self.tail)
            self.tail = b""

    def _find(self, module: bytes, build_id: bytes) -> FoundModule:
        """The module's file, found once for each distinct module line."""
        known = None if build_id == b"none" else build_id.decode()
        found = (known, *self.finder.find(crashlog.decode(module), known))
        self.modules.keep((module, build_id), found, len(module) + len(build_id) + len(found[2]))
        return found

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
                self._ready(head.rendered)
                self.held_bytes -= len(head.text)
            else:
                self._ready(head)
                self.held_bytes -= len(head)
            waiting.popleft()


def parser() -> cli.Parser:
    paragraphs = __doc__.split("\n\n")
    options = cli.Parser(prog=PROGRAM, description="\n\n".join(paragraphs[:1] + paragraphs[2:]),
                         epilog=cli.LOOKUP_ENVIRONMENT + "\n\n" + cli.EXIT_STATUS)
    options.add_lookup_options()
    options.add_argument("logs", nargs="*", metavar="LOG", help='a crash log; "-" or none: standard input')
    return options


def run() -> int:
    options = parser()
    arguments = options.parse_args()
    try:
        logs = cli.log_paths(PROGRAM, arguments.logs or [cli.STANDARD_INPUT], expand_directories=False)
    except cli.UsageError as error:
        options.error(str(error))
    try:
        resolver = cli.resolver(PROGRAM, arguments.debug_dir, arguments.sysroot)
    except symbols.ToolError as error:
        return cli.fail(PROGRAM, error)
    opened = cli.OpenedLogs(PROGRAM, logs)
    pool = RenderPool(resolver.symbolizer.program, symbols.default_processes())
    try:
        symbolizer = LiveSymbolizer(resolver, sys.stdout.buffer, pool)
        for log, stream in opened:
            try:
                symbolizer.run(stream.fileno())
            except UnreadableInput as failure:
                opened.unreadable(log, failure.error)
    except symbols.ToolError as error:
        return cli.fail(PROGRAM, error)
    finally:
        pool.close()
        resolver.symbolizer.close()
    return opened.status


def main() -> int:
    return cli.run_command(run)
