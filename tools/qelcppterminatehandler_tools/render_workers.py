"""Backtrace blocks rendered to function names and source lines, in
forked render workers side by side, each with an llvm-symbolizer of its
own; blocks go to them and come back over pipes without blocking."""

import collections
import os
import pickle
import re
import struct
from typing import Deque, Dict, Hashable, List, Optional, Sequence, Set, Tuple, TypeVar

from . import crashlog, lookup
from .engines import Pipes, Symbolizer, pump
from .errors import ToolError

# Pipes are read in pieces of this size.
READ_SIZE = 1 << 20
# Bytes of distinct blocks, frames and module lines remembered, each kind,
# with what they came out as.
REMEMBERED_BYTES = 4 << 20

_FRAME = crashlog.FRAME_LINE.pattern.encode()
_MODULE = crashlog.MODULE_LINE.pattern.encode()
# A block's frame lines (each without its line end), and its module lines.
FRAME_LINES = re.compile(rb"^(%s)(?=\r?$)" % _FRAME, re.MULTILINE)
FRAME_REQUESTS = re.compile(rb"^    #[0-9]+ (.*)\+0x([0-9a-f]+)\r?$", re.MULTILINE)
MODULE_LINES = re.compile(rb"^%s\r?$" % _MODULE, re.MULTILINE)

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

    def __init__(self, symbolizer: Symbolizer):
        self.symbolizer = symbolizer
        self.described: Remembered[Tuple[Optional[str], int], lookup.Description] = Remembered(REMEMBERED_BYTES)

    @staticmethod
    def requests(text: bytes, modules: Dict[bytes, FoundModule]) -> List[Tuple[str, int]]:
        return [(found[1], int(offset, 16)) for module, offset in FRAME_REQUESTS.findall(text)
                for found in [modules.get(module)] if found and found[1]]

    def render(self, text: bytes, modules: Dict[bytes, FoundModule]) -> bytes:
        # The text split at its frame lines: before, then for each frame its
        # line, number, module and offset, and what follows it.
        parts = FRAME_LINES.split(text)
        described = self.described
        answer = self.symbolizer.answer
        for at in range(1, len(parts), 5):
            line, number, module, offset = parts[at : at + 4]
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
                    ending = b"\r\n" if parts[at + 4].startswith(b"\r") else b"\n"
                    parts[at] = first + (ending + first + b"(inlined by) ").join(description.functions)
                else:
                    parts[at] = b"%s (not symbolized: %s)" % (line, description.reason)
            parts[at + 1] = parts[at + 2] = parts[at + 3] = b""
        return b"".join(parts)

    def _describe(self, request: Tuple[Optional[str], int], found: FoundModule,
                  answer: Optional[bytes]) -> lookup.Description:
        """The address described (see lookup.describe), remembered."""
        build_id, file, note = found
        if file is None:
            description = lookup.Description([], crashlog.encode(note))
        else:
            if answer is None:
                answer = self.symbolizer.wait_for(file, request[1])
            description = lookup.describe(file, request[1], answer, note, build_id)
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
    symbolizer = Symbolizer(program, processes=1)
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
    except ToolError as error:
        reason = str(error).encode()
        write_all(results, RESULT.pack(FAILED, len(reason)) + reason)
    finally:
        symbolizer.close()


class _Worker(Pipes):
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
        return pump(self.workers, timeout, watched, self._take, "a symbolizing process ended")

    def _take(self, worker: _Worker) -> None:
        data = os.read(worker.answers, READ_SIZE)
        if not data:
            raise ToolError("a symbolizing process ended")
        inbox = worker.inbox + data
        at = 0
        while len(inbox) - at >= RESULT.size:
            kind, size = RESULT.unpack_from(inbox, at)
            if len(inbox) - at - RESULT.size < size:
                break
            payload = inbox[at + RESULT.size : at + RESULT.size + size]
            at += RESULT.size + size
            if kind == FAILED:
                raise ToolError(crashlog.decode(payload))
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
