"""Backtrace blocks rendered in forked render workers side by side, each
rendering as the tool's own process would (rendering.RenderHere) with an
llvm-symbolizer of its own; blocks go to them and come back over pipes
without blocking."""

import collections
import os
import pickle
import struct
from typing import Deque, List, Optional, Sequence, Set

from ..report import grammar
from .llvm_symbolizer import Pipes, pump
from ..errors import ToolError
from .rendering import READ_SIZE, Block, RenderHere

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


def run_render_worker(requests: int, results: int, program: str) -> None:
    """A render worker: renders each block that comes from `requests`
    with an llvm-symbolizer of its own and sends it back, in the order
    given, to `results`, until `requests` ends."""
    finished: List[Block] = []
    here = RenderHere(program, finished.append)
    inbox = b""
    open_input = True
    try:
        while True:
            if finished:
                write_all(results, b"".join(RESULT.pack(RENDERED, len(block.rendered or b"")) + (block.rendered or b"")
                                            for block in finished))
                finished.clear()
            if not open_input and not here.waiting():
                return
            if requests not in here.pump(None, [requests] if open_input else []):
                continue
            data = os.read(requests, READ_SIZE)
            open_input = bool(data)
            inbox += data
            at = 0
            while len(inbox) - at >= LENGTH.size:
                (size,) = LENGTH.unpack_from(inbox, at)
                if len(inbox) - at - LENGTH.size < size:
                    break
                block = Block()
                block.text, block.modules = pickle.loads(inbox[at + LENGTH.size : at + LENGTH.size + size])
                at += LENGTH.size + size
                here.submit(block)
            inbox = inbox[at:]
    except ToolError as error:
        reason = str(error).encode()
        write_all(results, RESULT.pack(FAILED, len(reason)) + reason)
    finally:
        here.close()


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
                run_render_worker(requests, results, self.program)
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
                raise ToolError(grammar.decode(payload))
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
