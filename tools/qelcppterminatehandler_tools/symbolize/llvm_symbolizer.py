"""A pool of llvm-symbolizer processes over shares of the distinct
addresses asked, driven without blocking beside the caller's own input."""

import collections
import contextlib
import fcntl
import os
import select
import shutil
import subprocess
from typing import Callable, Deque, Dict, Generic, Iterable, List, Optional, Sequence, Set, Tuple, TypeVar

from ..report import grammar
from ..errors import ToolError

SYMBOLIZER_PACKAGE = "llvm"


def find_llvm_symbolizer() -> str:
    found = shutil.which("llvm-symbolizer")
    if found:
        return found
    raise ToolError(f"llvm-symbolizer not found: install Debian's package {SYMBOLIZER_PACKAGE}")


# The plain output style, as addr2line writes it, is cheap to write and to
# read back: per address, a function line and a "file:line" line (with
# " (discriminator N)" where there is one) for each function at it,
# inlined ones first, "??" for what is unknown. A request line that is not
# one is written back as it came: such a line after each request ends its
# answer.
ENGINE_OPTIONS = ["--output-style=GNU", "--functions=linkage", "--demangle", "--inlines"]
# The same, each function on one line as addr2line -p prints it ("function
# at file:line", the inlined ones after it as " (inlined by) function at
# file:line"): the lines the symbolizer prints, as they come.
PRETTY_OPTIONS = ENGINE_OPTIONS + ["--pretty-print"]
INLINED_BY = b" (inlined by) "
ANSWER_END = b"="
UNKNOWN = b"??"
UNKNOWN_PLACE = b"??:0"

# A function in an answer, as the engine wrote it: (function, place).
Entry = Tuple[bytes, bytes]


def answer_entries(raw: bytes) -> List[Entry]:
    """The functions of one address's answer (without its end line),
    innermost first, leaving out those of which nothing is known."""
    lines = raw.split(b"\n")
    return [(function, place) for function, place in zip(lines[0::2], lines[1::2])
            if function != UNKNOWN or place != UNKNOWN_PLACE]


def usable_cpus() -> int:
    """The CPUs this process may run on (taskset, a container's cpuset),
    not the machine's."""
    return len(os.sched_getaffinity(0)) or 1


def side_by_side(cpus: int) -> int:
    """Processes to run side by side, each over a share of the work, on
    this many usable CPUs: as many as leave a core for the rest, up to six
    (more gain nothing)."""
    return max(1, min(6, cpus - 1))


Key = TypeVar("Key")
Value = TypeVar("Value")


class RecentMap(Generic[Key, Value]):
    """A bounded map that keeps at least the last `size` keys put or got
    (and at most twice that, and the last update)."""

    def __init__(self, size: int):
        self.size = size
        self.new: Dict[Key, Value] = {}
        self.old: Dict[Key, Value] = {}

    def get(self, key: Key) -> Optional[Value]:
        value = self.new.get(key)
        if value is None and key in self.old:
            value = self.old.pop(key)
            self.put(key, value)
        return value

    def put(self, key: Key, value: Value) -> None:
        self.update([(key, value)])

    def update(self, pairs: Iterable[Tuple[Key, Value]]) -> None:
        if len(self.new) >= self.size:
            self.old = self.new
            self.new = {}
        self.new.update(pairs)


# The size asked for of the pipes to and from each process (the most an
# unprivileged process may ask for, by default).
PIPE_BYTES = 1 << 20
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's; Python names it from 3.10 on


class Pipes:
    """A process given requests through one pipe, written as it takes
    them without blocking, and read from another."""

    def __init__(self, requests: int, answers: int):
        self.requests = requests
        self.answers = answers
        os.set_blocking(requests, False)
        for descriptor in (requests, answers):
            # Room for many answers: the process runs on while they wait
            # to be read (and on one CPU, they are read many at a time).
            with contextlib.suppress(OSError):
                fcntl.fcntl(descriptor, F_SETPIPE_SZ, PIPE_BYTES)
        self.outgoing = bytearray()

    def expecting(self) -> bool:
        """Whether answers are still to come."""
        raise NotImplementedError


Process = TypeVar("Process", bound=Pipes)


def pump(processes: Sequence[Process], timeout: Optional[float], watched: Sequence[int],
         read: Callable[[Process], None], ended: str) -> Set[int]:
    """Writes what the processes take, reads (`read`) what they answer,
    for up to timeout seconds (None: until something moves) or until one of
    the watched descriptors can be read; returns those that can. Raises
    ToolError(ended) where a process no longer takes requests."""
    poller = select.poll()
    by_descriptor: Dict[int, Process] = {}
    for process in processes:
        if process.expecting():
            poller.register(process.answers, select.POLLIN)
            by_descriptor[process.answers] = process
        if process.outgoing:
            poller.register(process.requests, select.POLLOUT)
            by_descriptor[process.requests] = process
    for descriptor in watched:
        poller.register(descriptor, select.POLLIN)
    ready: Set[int] = set()
    for descriptor, _ in poller.poll(None if timeout is None else timeout * 1000):
        moving = by_descriptor.get(descriptor)
        if moving is None:
            ready.add(descriptor)
        elif descriptor == moving.requests:
            try:
                written = os.write(moving.requests, moving.outgoing)
            except BlockingIOError:
                continue
            except BrokenPipeError:
                raise ToolError(ended) from None
            del moving.outgoing[:written]
        else:
            read(moving)
    return ready


class Engine(Pipes):
    """One llvm-symbolizer process; answers come in the order asked. It
    does not fetch from debuginfod itself: the tool does, once per file."""

    def __init__(self, program: str, options: Sequence[str]):
        environment = {name: value for name, value in os.environ.items() if name != "DEBUGINFOD_URLS"}
        self.process = subprocess.Popen([program, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=environment)
        stdin, stdout = self.process.stdin, self.process.stdout
        assert stdin is not None and stdout is not None  # both asked for as pipes
        self.stdin, self.stdout = stdin, stdout
        super().__init__(stdin.fileno(), stdout.fileno())
        self.asked: Deque[Tuple[str, int]] = collections.deque()
        self.partial = b""

    def expecting(self) -> bool:
        return bool(self.asked)

    def close(self) -> None:
        self.stdin.close()
        self.stdout.close()
        self.process.wait()


def unaskable(file: str) -> Optional[str]:
    """Why the engines cannot be asked about the file's addresses, or None:
    a request line holds the path between quotes."""
    if '"' in file or "\n" in file:
        return "a path with a quote or line end cannot be asked for"
    return None


class Symbolizer:
    """llvm-symbolizer processes over shares of the distinct (file, offset)
    requests: one to start with, another each time the next in turn has
    `spawn_depth` requests outstanding, up to `processes`. Each distinct
    request is asked once (while its answer is among the last `remembered`).
    Nothing blocks while requests and answers flow: pump() moves them and
    watches the caller's own input beside them. An answer is the engine's
    lines for the address (without the end line); an address of a file
    that cannot be asked for (unaskable) is answered with none."""

    spawn_depth = 256
    remembered = 1 << 14

    def __init__(self, program: Optional[str] = None, processes: Optional[int] = None,
                 options: Sequence[str] = ENGINE_OPTIONS):
        self.program = program or find_llvm_symbolizer()
        self.options = options
        self.processes = processes or side_by_side(usable_cpus())
        self.engines: List[Engine] = []
        self.answers: RecentMap[Tuple[str, int], bytes] = RecentMap(self.remembered)
        self.in_flight: Set[Tuple[str, int]] = set()
        self.answered = 0  # answers read so far
        self.turn = 0
        self.quoted: Dict[str, bytes] = {}

    def ask(self, requests: Iterable[Tuple[str, int]]) -> None:
        """Sends each (file, offset) request unless it is answered or on its
        way: up to spawn_depth of them to one engine, the next ones to the
        next engine in turn."""
        in_flight, quotes = self.in_flight, self.quoted
        recent, older = self.answers.new, self.answers.old
        keys: List[Tuple[str, int]] = []
        lines: List[bytes] = []
        for key in requests:
            if key in in_flight or key in recent:
                continue
            if key in older:
                self.answers.get(key)  # among the recent ones again
                continue
            quoted = quotes.get(key[0])
            if quoted is None:
                if unaskable(key[0]):
                    self.answers.put(key, b"")
                    continue
                quoted = quotes[key[0]] = b'"%s" 0x' % grammar.encode(key[0])
            lines.append(b"%s%x\n%s\n" % (quoted, key[1], ANSWER_END))
            keys.append(key)
            in_flight.add(key)
        for start in range(0, len(keys), self.spawn_depth):
            engine = self._engine()
            engine.asked.extend(keys[start : start + self.spawn_depth])
            engine.outgoing += b"".join(lines[start : start + self.spawn_depth])

    def _engine(self) -> Engine:
        """The next engine in turn; a new one where it is busy and there is room."""
        self.turn += 1
        engine = self.engines[self.turn % len(self.engines)] if self.engines else None
        if engine is None or (len(engine.asked) >= self.spawn_depth and len(self.engines) < self.processes):
            engine = Engine(self.program, self.options)
            self.engines.append(engine)
        return engine

    def answer(self, file: str, offset: int) -> Optional[bytes]:
        """The answer for the address; None while there is none."""
        return self.answers.get((file, offset))

    def pump(self, timeout: Optional[float], watched: Sequence[int] = ()) -> Set[int]:
        """Moves requests and answers (see pump()); returns the watched
        descriptors that can be read."""
        return pump(self.engines, timeout, watched, self._read, f"{self.program} ended while answering")

    def _read(self, engine: Engine) -> None:
        data = os.read(engine.answers, 1 << 20)
        if not data:
            raise ToolError(f"{self.program} ended while answering")
        answers = (engine.partial + data).split(b"\n%s\n" % ANSWER_END)
        engine.partial = answers.pop()
        asked = engine.asked
        keys = [asked.popleft() for _ in answers]
        self.in_flight.difference_update(keys)
        self.answers.update(zip(keys, answers))
        self.answered += len(answers)

    def resolve(self, requests: Iterable[Tuple[str, int]]) -> None:
        """Asks for each request and waits until all are answered."""
        self.ask(requests)
        while self.in_flight:
            self.pump(None)

    def wait_for(self, file: str, offset: int) -> bytes:
        """The answer for the address, asked and waited for if need be."""
        found = self.answer(file, offset)
        while found is None:
            self.resolve([(file, offset)])
            found = self.answer(file, offset)
        return found

    def close(self) -> None:
        for engine in self.engines:
            engine.close()
        self.engines = []
