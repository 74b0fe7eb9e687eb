"""Finding a module's debug file by build ID (on disk or from debuginfod),
and symbolizing addresses in it with llvm-symbolizer processes."""

import collections
import contextlib
import errno
import math
import mmap
import os
import select
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import (BinaryIO, Callable, Deque, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Set,
                    TextIO, Tuple, Union)

from . import crashlog

SYMBOLIZER_PACKAGE = "llvm"


class ToolError(Exception):
    """A failure that leaves the tool nothing useful to print."""


# --- ELF: the GNU build ID and whether the file has anything to symbolize.

NT_GNU_BUILD_ID = 3
SHT_NOTE = 7
PT_NOTE = 4


@dataclass
class ElfFacts:
    build_id: Optional[str]
    has_symbols: bool  # debug information or a symbol table


def _notes(data: bytes, endian: str, start: int, size: int, alignment: int) -> Iterable[Tuple[int, bytes, bytes]]:
    def padded(n: int) -> int:
        return (n + alignment - 1) // alignment * alignment

    at, end = start, min(start + size, len(data))
    while at + 12 <= end:
        name_size, description_size, note_type = struct.unpack_from(endian + "III", data, at)
        name_at = at + 12
        description_at = name_at + padded(name_size)
        yield note_type, data[name_at : name_at + name_size], data[description_at : description_at + description_size]
        at = description_at + padded(description_size)


def read_elf_facts(path: str) -> Optional[ElfFacts]:
    """None where the file is not an ELF file or cannot be read. Mapped,
    not read: a debug file can be hundreds of MiB, of which this needs the
    headers and the notes."""
    try:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return _elf_facts(data)
    except (OSError, ValueError, struct.error):
        return None


def _elf_facts(data) -> Optional[ElfFacts]:
    if data[:4] != b"\x7fELF" or len(data) < 52:
        return None
    is_64 = data[4] == 2
    endian = "<" if data[5] == 1 else ">"
    if is_64:
        phoff, shoff = struct.unpack_from(endian + "QQ", data, 32)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(endian + "HHHHH", data, 54)
    else:
        phoff, shoff = struct.unpack_from(endian + "II", data, 28)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(endian + "HHHHH", data, 42)

    sections = []
    for i in range(shnum if shoff else 0):
        at = shoff + i * shentsize
        if at + shentsize > len(data):
            break
        if is_64:
            name, kind, _, _, offset, size, _, _, align, _ = struct.unpack_from(endian + "IIQQQQIIQQ", data, at)
        else:
            name, kind, _, _, offset, size, _, _, align, _ = struct.unpack_from(endian + "IIIIIIIIII", data, at)
        sections.append((name, kind, offset, size, align))
    names = set()
    if 0 <= shstrndx < len(sections):
        table_at, table_size = sections[shstrndx][2], sections[shstrndx][3]
        table = data[table_at : table_at + table_size]
        for name, *_ in sections:
            names.add(table[name : table.find(b"\0", name)].decode("ascii", "replace"))

    note_areas = [(offset, size, align) for _, kind, offset, size, align in sections if kind == SHT_NOTE]
    if not note_areas:
        for i in range(phnum):
            at = phoff + i * phentsize
            if is_64:
                kind, _, offset, _, _, size, _, align = struct.unpack_from(endian + "IIQQQQQQ", data, at)
            else:
                kind, offset, _, _, size, _, _, align = struct.unpack_from(endian + "IIIIIIII", data, at)
            if kind == PT_NOTE:
                note_areas.append((offset, size, align))
    build_id = None
    for offset, size, align in note_areas:
        for note_type, name, description in _notes(data, endian, offset, size, 8 if align == 8 else 4):
            if note_type == NT_GNU_BUILD_ID and name == b"GNU\0":
                build_id = description.hex()
                break
        if build_id:
            break
    has_symbols = bool(names & {".debug_info", ".symtab", ".gnu_debugdata"})
    return ElfFacts(build_id, has_symbols)


# --- debuginfod: debug files served by build ID over HTTP.

# How long a build ID that no server has is not asked again, unless the
# cache says otherwise in its cache_miss_s file (as debuginfod clients keep it).
CACHE_MISS_SECONDS = 600
DEFAULT_TIMEOUT_SECONDS = 30.0
# A download shows its progress on a terminal once it has taken this long.
PROGRESS_AFTER_SECONDS = 0.5
PROGRESS_EVERY_SECONDS = 0.1


def _seconds(environment: Mapping[str, str], name: str, default: float) -> float:
    value = environment.get(name, "")
    if not value.strip():
        return default
    try:
        seconds = float(value)
    except ValueError:
        seconds = math.nan
    if not (0 < seconds < math.inf):
        raise ToolError(f"{name} is not a positive number of seconds: {value!r}")
    return seconds


class TerminalProgress:
    """One line of progress, rewritten in place and erased when done."""

    def __init__(self, stream: TextIO):
        self.stream = stream
        self.width = 0

    def __call__(self, text: Optional[str]) -> None:
        if text is None:
            if self.width:
                self.stream.write("\r" + " " * self.width + "\r")
            self.width = 0
        else:
            self.stream.write("\r" + text + " " * max(self.width - len(text), 0))
            self.width = len(text)
        self.stream.flush()


class _DownloadCut(Exception):
    """The server's answer ended early or broke off."""


class Debuginfod:
    """A client of the servers that DEBUGINFOD_URLS names, keeping what it
    fetches where DEBUGINFOD_CACHE_PATH says, as other clients do: a file as
    CACHE/BUILD_ID/debuginfo, a build ID that no server has as an empty file
    there, not asked again for CACHE/cache_miss_s seconds (600 by default).
    A download goes to a temporary file renamed into place once whole and
    of the build ID asked for. Raises ToolError for a DEBUGINFOD_TIMEOUT
    that is not a positive number of seconds."""

    def __init__(self, environment: Mapping[str, str] = os.environ, warn: Optional[Callable[[str], None]] = None,
                 progress: Optional[Callable[[Optional[str]], None]] = None):
        self.urls = environment.get("DEBUGINFOD_URLS", "").split()
        cache = environment.get("DEBUGINFOD_CACHE_PATH")
        if not cache:
            base = environment.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
            cache = os.path.join(base, "debuginfod_client")
        self.cache = cache
        self.timeout = _seconds(environment, "DEBUGINFOD_TIMEOUT", DEFAULT_TIMEOUT_SECONDS) if self.urls else 0.0
        self.warn = warn or (lambda message: print(message, file=sys.stderr))
        if progress is None and sys.stderr is not None and sys.stderr.isatty():
            progress = TerminalProgress(sys.stderr)
        self.progress = progress
        self.unanswering: Set[str] = set()
        self.unusable_cache = ""
        self.found: Dict[str, Tuple[Optional[str], str]] = {}

    def __bool__(self) -> bool:
        return bool(self.urls)

    def debuginfo(self, build_id: str) -> Tuple[Optional[str], str]:
        """The debug file's path in the cache, or None and why not."""
        if build_id not in self.found:
            self.found[build_id] = self._fetch(build_id)
        return self.found[build_id]

    def _cache_miss_seconds(self) -> float:
        try:
            with open(os.path.join(self.cache, "cache_miss_s"), encoding="ascii") as f:
                return float(f.read().strip())
        except (OSError, ValueError):
            return CACHE_MISS_SECONDS

    def _fetch(self, build_id: str) -> Tuple[Optional[str], str]:
        directory = os.path.join(self.cache, build_id)
        cached = os.path.join(directory, "debuginfo")
        try:
            status: Optional[os.stat_result] = os.stat(cached)
        except OSError:
            status = None
        if status is not None and stat.S_ISREG(status.st_mode):
            if status.st_size > 0:
                return cached, ""
            if time.time() - status.st_mtime < self._cache_miss_seconds():
                return None, f"debuginfod: no server had build ID {build_id} when last asked"
        if not self.unusable_cache:
            self._check_cache()
        if self.unusable_cache:
            return None, self.unusable_cache

        # Loaded when first needed: they take longer to load than a small log
        # takes to symbolize.
        import http.client
        import urllib.error
        import urllib.parse
        import urllib.request

        reasons = []
        misses = 0
        for url in self.urls:
            if url in self.unanswering:
                reasons.append(f"{url}: does not answer")
                continue
            if urllib.parse.urlparse(url).scheme not in ("http", "https"):
                self.unanswering.add(url)
                self.warn(f"debuginfod: not an http or https server, left out: {url}")
                continue
            request = url.rstrip("/") + f"/buildid/{build_id}/debuginfo"
            try:
                answer = urllib.request.urlopen(request, timeout=self.timeout)
            except urllib.error.HTTPError as error:
                error.close()
                if error.code == 404:
                    misses += 1
                reasons.append(f"{url}: " + ("does not have it" if error.code == 404 else f"HTTP {error.code}"))
                continue
            except (OSError, http.client.HTTPException) as error:
                self.unanswering.add(url)
                reason = getattr(error, "reason", error)
                self.warn(f"debuginfod: server {url} does not answer ({reason}); not asked again")
                reasons.append(f"{url}: does not answer")
                continue
            with answer:
                try:
                    fetched = self._keep(build_id, directory, answer, url)
                except _DownloadCut as cut:
                    reasons.append(f"{url}: download cut short ({cut})")
                    continue
                except OSError as error:
                    self._cache_unusable(error)
                    return None, self.unusable_cache
            if fetched:
                return fetched, ""
            reasons.append(f"{url}: served a file of another build ID")
        if reasons and misses == len(reasons):
            self._remember_miss(directory, cached)
        return None, "debuginfod: " + ("; ".join(reasons) if reasons else "no server answers")

    def _check_cache(self) -> None:
        """Where the cache cannot be made or written, says so once, before
        anything is fetched into it."""
        existing = os.path.abspath(self.cache)
        while not os.path.lexists(existing):
            existing = os.path.dirname(existing)
        if not os.path.isdir(existing):
            self._cache_unusable(NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR)))
        elif not os.access(existing, os.W_OK | os.X_OK):
            self._cache_unusable(PermissionError(errno.EACCES, os.strerror(errno.EACCES)))

    def _cache_unusable(self, error: OSError) -> None:
        self.unusable_cache = f"debuginfod: cache {self.cache} cannot be written ({error.strerror or error})"
        self.warn(self.unusable_cache + "; nothing fetched")

    def _remember_miss(self, directory: str, cached: str) -> None:
        try:
            os.makedirs(directory, exist_ok=True)
            descriptor, partial = tempfile.mkstemp(dir=directory, prefix=".debuginfo.")
            os.close(descriptor)
            os.replace(partial, cached)
        except OSError as error:
            self._cache_unusable(error)

    def _keep(self, build_id: str, directory: str, answer, server: str) -> Optional[str]:
        """The fetched file's path once whole and of the build ID asked for,
        else None. Raises _DownloadCut, or OSError where the cache cannot be
        written; either way nothing is left behind."""
        length = answer.headers.get("Content-Length", "")
        expected = int(length) if length.isdigit() else None
        os.makedirs(directory, exist_ok=True)
        descriptor, partial = tempfile.mkstemp(dir=directory, prefix=".debuginfo.")
        try:
            with os.fdopen(descriptor, "wb") as out:
                received = self._copy(answer, out, expected, build_id, server)
            if expected is not None and received != expected:
                raise _DownloadCut(f"{received} of {expected} bytes")
            facts = read_elf_facts(partial)
            if facts is None or facts.build_id != build_id:
                return None
            final = os.path.join(directory, "debuginfo")
            os.replace(partial, final)
            partial = ""
            return final
        finally:
            if partial:
                with contextlib.suppress(OSError):
                    os.unlink(partial)

    def _copy(self, answer, out: BinaryIO, expected: Optional[int], build_id: str, server: str) -> int:
        import http.client

        started = time.monotonic()
        shown = 0.0
        received = 0
        try:
            while True:
                try:
                    chunk = answer.read(1 << 16)
                except (OSError, http.client.HTTPException) as error:
                    raise _DownloadCut(str(error) or type(error).__name__) from None
                if not chunk:
                    return received
                out.write(chunk)
                received += len(chunk)
                now = time.monotonic()
                if self.progress and now - started >= PROGRESS_AFTER_SECONDS and now - shown >= PROGRESS_EVERY_SECONDS:
                    shown = now
                    whole = f" of {expected / 2**20:.1f}" if expected else ""
                    self.progress(f"debuginfod: {build_id[:16]}... from {server}: {received / 2**20:.1f}{whole} MiB")
        finally:
            if self.progress and shown:
                self.progress(None)


# --- Finding the file to symbolize a module with.


class ModuleFinder:
    """Finds a module's file: by build ID in each debug directory
    (.build-id/xx/rest.debug), by its path under each sysroot, at its own
    path, then from debuginfod. A file found by path must carry the crash
    log's build ID (where the log names one; with none, its own path is
    trusted only when no sysroot is given). A stripped file (no debug
    information, no symbol table) is used only where nothing better is
    found; then the second value says what was tried."""

    def __init__(self, debug_dirs: List[str], sysroots: List[str], debuginfod: Optional[Debuginfod]):
        self.debug_dirs = debug_dirs
        self.sysroots = sysroots
        self.debuginfod = debuginfod
        self.cache: Dict[Tuple[str, Optional[str]], Tuple[Optional[str], str]] = {}
        self.facts: Dict[str, Optional[ElfFacts]] = {}

    def _facts(self, path: str) -> Optional[ElfFacts]:
        if path not in self.facts:
            self.facts[path] = read_elf_facts(path)
        return self.facts[path]

    def find(self, module: str, build_id: Optional[str]) -> Tuple[Optional[str], str]:
        key = (module, build_id)
        if key not in self.cache:
            self.cache[key] = self._find(module, build_id)
        return self.cache[key]

    def _find(self, module: str, build_id: Optional[str]) -> Tuple[Optional[str], str]:
        tried = []
        if build_id:
            for directory in self.debug_dirs:
                candidate = os.path.join(directory, ".build-id", build_id[:2], build_id[2:] + ".debug")
                if os.path.isfile(candidate):
                    return candidate, ""
                tried.append(candidate)
        candidates = [root.rstrip("/") + module for root in self.sysroots]
        if build_id or not self.sysroots:
            candidates.append(module)
        stripped = None
        for candidate in dict.fromkeys(candidates):
            if not os.path.isfile(candidate):
                tried.append(candidate)
                continue
            facts = self._facts(candidate)
            if facts is None:
                tried.append(f"{candidate} (not an ELF file)")
            elif build_id and facts.build_id != build_id:
                tried.append(f"{candidate} (build ID {facts.build_id or 'none'}, the crash log's {build_id})")
            elif not facts.has_symbols:
                tried.append(f"{candidate} (stripped)")
                stripped = stripped or candidate
            else:
                return candidate, ""
        if build_id and self.debuginfod:
            found, reason = self.debuginfod.debuginfo(build_id)
            if found:
                return found, ""
            tried.append(reason)
        return stripped, f"no file for build ID {build_id or 'none'}, tried: " + "; ".join(tried)


# --- Symbolizing with llvm-symbolizer.


class Location(NamedTuple):
    function: str
    file: str
    line: int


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


def location(entry: Entry) -> "Location":
    function, place = entry
    file, _, line = place.split(b" (discriminator ")[0].rpartition(b":")
    return Location("" if function == UNKNOWN else crashlog.decode(function),
                    "" if file == UNKNOWN else crashlog.decode(file), int(line) if line.isdigit() else 0)


def default_processes() -> int:
    """Processes side by side, each over a share of the distinct addresses:
    as many as leave a core for the rest, up to six. Measured on 34,000
    distinct addresses (5,000 reports): one takes 2.5 times one
    llvm-symbolizer's time, four 1.15 times, six 0.95 times; more gain
    nothing."""
    return max(1, min(6, (os.cpu_count() or 1) - 1))


class RecentMap:
    """A bounded map that keeps at least the last `size` keys put or got
    (and at most twice that, and the last update)."""

    def __init__(self, size: int):
        self.size = size
        self.new: Dict = {}
        self.old: Dict = {}

    def get(self, key):
        value = self.new.get(key)
        if value is None and key in self.old:
            value = self.old.pop(key)
            self.put(key, value)
        return value

    def put(self, key, value) -> None:
        self.update([(key, value)])

    def update(self, pairs: Iterable[Tuple]) -> None:
        if len(self.new) >= self.size:
            self.old = self.new
            self.new = {}
        self.new.update(pairs)


class Pipes:
    """A process given requests through one pipe, written as it takes
    them without blocking, and read from another."""

    def __init__(self, requests: int, answers: int):
        self.requests = requests
        self.answers = answers
        os.set_blocking(requests, False)
        self.outgoing = bytearray()

    def expecting(self) -> bool:
        """Whether answers are still to come."""
        raise NotImplementedError


def pump(processes: Sequence[Pipes], timeout: Optional[float], watched: Sequence[int],
         read: Callable[[Pipes], None], ended: str) -> Set[int]:
    """Writes what the processes take, reads (`read`) what they answer,
    for up to timeout seconds (None: until something moves) or until one of
    the watched descriptors can be read; returns those that can. Raises
    ToolError(ended) where a process no longer takes requests."""
    poller = select.poll()
    by_descriptor: Dict[int, Pipes] = {}
    for process in processes:
        if process.expecting():
            poller.register(process.answers, select.POLLIN)
            by_descriptor[process.answers] = process
        if process.outgoing:
            poller.register(process.requests, select.POLLOUT)
            by_descriptor[process.requests] = process
    for descriptor in watched:
        poller.register(descriptor, select.POLLIN)
    ready = set()
    for descriptor, _ in poller.poll(None if timeout is None else timeout * 1000):
        process = by_descriptor.get(descriptor)
        if process is None:
            ready.add(descriptor)
        elif descriptor == process.requests:
            try:
                written = os.write(process.requests, process.outgoing)
            except BlockingIOError:
                continue
            except BrokenPipeError:
                raise ToolError(ended) from None
            del process.outgoing[:written]
        else:
            read(process)
    return ready


class _Engine(Pipes):
    """One llvm-symbolizer process; answers come in the order asked."""

    def __init__(self, program: str, environment: Mapping[str, str]):
        self.process = subprocess.Popen([program, *ENGINE_OPTIONS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=environment)
        super().__init__(self.process.stdin.fileno(), self.process.stdout.fileno())
        self.asked: Deque[Tuple[str, int]] = collections.deque()
        self.partial = b""

    def expecting(self) -> bool:
        return bool(self.asked)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait()


# What the engines answered for an address (bytes), or why it was not asked.
Answer = Union[bytes, str]


class Symbolizer:
    """llvm-symbolizer processes over shares of the distinct (file, offset)
    requests: one to start with, another each time the next in turn has
    `spawn_depth` requests outstanding, up to `processes`. Each distinct
    request is asked once (while its answer is among the last `remembered`).
    Nothing blocks while requests and answers flow: pump() moves them and
    watches the caller's own input beside them. The engines do not fetch
    from debuginfod themselves: the tool does, once per file."""

    spawn_depth = 256
    remembered = 1 << 14

    def __init__(self, program: Optional[str] = None, processes: Optional[int] = None):
        self.program = program or find_llvm_symbolizer()
        self.processes = processes or default_processes()
        self.environment = {name: value for name, value in os.environ.items() if name != "DEBUGINFOD_URLS"}
        self.engines: List[_Engine] = []
        self.answers = RecentMap(self.remembered)
        self.in_flight: Set[Tuple[str, int]] = set()
        self.answered = 0  # answers read so far
        self.turn = 0
        self.quoted: Dict[str, bytes] = {}

    def ask(self, requests: Iterable[Tuple[str, int]]) -> None:
        """Sends each (file, offset) request unless it is answered or on its
        way: up to spawn_depth of them to one engine, the next ones to the
        next engine in turn."""
        in_flight = self.in_flight
        answer = self.answers.get
        engine = None
        lines: List[bytes] = []
        for key in requests:
            if key in in_flight or answer(key) is not None:
                continue
            file, offset = key
            quoted = self.quoted.get(file)
            if quoted is None:
                if '"' in file or "\n" in file:
                    self.answers.put(key, "a path with a quote or line end cannot be asked for")
                    continue
                quoted = self.quoted[file] = b'"%s" 0x' % crashlog.encode(file)
            if len(lines) >= self.spawn_depth:
                engine.outgoing += b"".join(lines)
                lines = []
            if not lines:
                engine = self._engine()
            lines.append(b"%s%x\n%s\n" % (quoted, offset, ANSWER_END))
            engine.asked.append(key)
            in_flight.add(key)
        if lines:
            engine.outgoing += b"".join(lines)

    def _engine(self) -> _Engine:
        """The next engine in turn; a new one where it is busy and there is room."""
        self.turn += 1
        engine = self.engines[self.turn % len(self.engines)] if self.engines else None
        if engine is None or (len(engine.asked) >= self.spawn_depth and len(self.engines) < self.processes):
            engine = _Engine(self.program, self.environment)
            self.engines.append(engine)
        return engine

    def answer(self, file: str, offset: int) -> Optional[Answer]:
        """The answer for the address; None while there is none."""
        return self.answers.get((file, offset))

    def pump(self, timeout: Optional[float], watched: Sequence[int] = ()) -> Set[int]:
        """Moves requests and answers (see pump()); returns the watched
        descriptors that can be read."""
        return pump(self.engines, timeout, watched, self._read, f"{self.program} ended while answering")

    def _read(self, engine) -> None:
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

    def wait_for(self, file: str, offset: int) -> Answer:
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


class FrameResolver:
    """A frame's module and offset to its source locations: the module's
    file found once, the address asked once, many frames asked together."""

    def __init__(self, finder: ModuleFinder, symbolizer: Symbolizer):
        self.finder = finder
        self.symbolizer = symbolizer
        self.pending: Dict[Tuple[str, int], None] = {}

    def want(self, module: str, build_id: Optional[str], offset: int) -> None:
        file, _ = self.finder.find(module, build_id)
        if file is not None:
            self.pending[(file, offset)] = None

    def resolve_pending(self) -> None:
        self.symbolizer.resolve(self.pending)
        self.pending = {}

    def entries(self, module: str, build_id: Optional[str], offset: int) -> Tuple[List[Entry], str]:
        """The functions at the address, innermost first, and a note: why
        there are none, or where a stripped file named them what was tried
        for a better one."""
        file, note = self.finder.find(module, build_id)
        if file is None:
            return [], note
        return explain(file, offset, self.symbolizer.wait_for(file, offset), note)

    def locations(self, module: str, build_id: Optional[str], offset: int) -> Union[List[Location], str]:
        """The locations, innermost first, or the reason there are none."""
        found, note = self.entries(module, build_id, offset)
        if not found:
            return note
        return [location(entry) for entry in found]


def explain(file: str, offset: int, answer: Answer, note: str) -> Tuple[List[Entry], str]:
    """The answer's functions and the note that goes with them (see
    FrameResolver.entries); `note` is what finding the file said."""
    found = answer_entries(answer) if isinstance(answer, bytes) else []
    if found:
        return found, note
    reason = answer if isinstance(answer, str) else f"{file} has no symbols for 0x{offset:x}"
    return [], f"{reason}; {note}" if note else reason


def describe(file: str, offset: int, answer: Answer, note: str, build_id: Optional[str]) -> Union[List[bytes], str]:
    """Each function of the answer as addr2line prints it ("function at
    file:line"), innermost first, or the reason there are none. Where a
    stripped file named them without source lines (`note` says what was
    tried), the first says so."""
    found, note = explain(file, offset, answer, note)
    if not found:
        return note
    described = [b"%s at %s" % (function, place[:-1] + b"?" if place.endswith(b":0") else place)
                 for function, place in found]
    if note and all(place.startswith(b"??:") for _, place in found):
        described[0] += f" (no debug file for build ID {build_id or 'none'})".encode()
    return described
