"""Finding a module's debug file by build ID, and symbolizing addresses in
it with one long-lived llvm-symbolizer process."""

import json
import mmap
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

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


class Debuginfod:
    """A client of the servers that DEBUGINFOD_URLS names, keeping what it
    fetches where DEBUGINFOD_CACHE_PATH says (as other clients do)."""

    def __init__(self, environment=os.environ, warn=None):
        self.urls = [url for url in environment.get("DEBUGINFOD_URLS", "").split() if url]
        cache = environment.get("DEBUGINFOD_CACHE_PATH")
        if not cache:
            base = environment.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
            cache = os.path.join(base, "debuginfod_client")
        self.cache = cache
        self.timeout = float(environment.get("DEBUGINFOD_TIMEOUT", "30"))
        self.warn = warn or (lambda message: print(message, file=sys.stderr))
        self.unanswering: set = set()
        self.found: Dict[str, Tuple[Optional[str], str]] = {}

    def __bool__(self) -> bool:
        return bool(self.urls)

    def debuginfo(self, build_id: str) -> Tuple[Optional[str], str]:
        """The debug file's path in the cache, or None and why not."""
        if build_id not in self.found:
            self.found[build_id] = self._fetch(build_id)
        return self.found[build_id]

    def _fetch(self, build_id: str) -> Tuple[Optional[str], str]:
        cached = os.path.join(self.cache, build_id, "debuginfo")
        if os.path.isfile(cached):
            return cached, ""
        reasons = []
        for url in self.urls:
            if url in self.unanswering:
                continue
            if urllib.parse.urlparse(url).scheme not in ("http", "https"):
                self.unanswering.add(url)
                self.warn(f"debuginfod: not an http or https server, left out: {url}")
                continue
            request = url.rstrip("/") + f"/buildid/{build_id}/debuginfo"
            try:
                with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                    fetched = self._keep(build_id, answer)
            except urllib.error.HTTPError as error:
                reasons.append(f"{url}: HTTP {error.code}")
                continue
            except (urllib.error.URLError, OSError) as error:
                self.unanswering.add(url)
                reason = getattr(error, "reason", error)
                self.warn(f"debuginfod: server {url} does not answer ({reason}); not asked again")
                reasons.append(f"{url}: does not answer")
                continue
            if fetched:
                return fetched, ""
            reasons.append(f"{url}: served a file of another build ID")
        return None, "debuginfod: " + ("; ".join(reasons) if reasons else "no server answers")

    def _keep(self, build_id: str, answer) -> Optional[str]:
        directory = os.path.join(self.cache, build_id)
        os.makedirs(directory, exist_ok=True)
        descriptor, partial = tempfile.mkstemp(dir=directory, prefix=".debuginfo.")
        with os.fdopen(descriptor, "wb") as out:
            shutil.copyfileobj(answer, out)
        facts = read_elf_facts(partial)
        # Only a file that is what was asked for is kept and used.
        if facts is None or facts.build_id != build_id:
            os.unlink(partial)
            return None
        final = os.path.join(directory, "debuginfo")
        os.replace(partial, final)
        return final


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


@dataclass
class Location:
    function: str
    file: str
    line: int
    column: int
    discriminator: int


def find_llvm_symbolizer() -> str:
    found = shutil.which("llvm-symbolizer")
    if found:
        return found
    raise ToolError(f"llvm-symbolizer not found: install Debian's package {SYMBOLIZER_PACKAGE}")


class Symbolizer:
    """One llvm-symbolizer process for the whole run; each distinct (file,
    offset) is asked once. Requests go in batches small enough for the pipe
    to hold, so that writing them never waits for answers being read."""

    batch_bytes = 32 * 1024

    def __init__(self, program: Optional[str] = None):
        self.program = program or find_llvm_symbolizer()
        self.process: Optional[subprocess.Popen] = None
        self.answers: Dict[Tuple[str, int], object] = {}

    def _start(self) -> subprocess.Popen:
        if self.process is None:
            self.process = subprocess.Popen(
                [self.program, "--output-style=JSON", "--functions=linkage", "--demangle", "--inlines"],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
            )
        return self.process

    def close(self) -> None:
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait()
            self.process = None

    def resolve(self, requests: Iterable[Tuple[str, int]]) -> None:
        wanted = [r for r in dict.fromkeys(requests) if r not in self.answers]
        batch: List[Tuple[str, int]] = []
        size = 0
        for file, offset in wanted:
            if '"' in file or "\n" in file:
                self.answers[(file, offset)] = "a path with a quote or line end cannot be asked for"
                continue
            line = f'"{file}" 0x{offset:x}\n'.encode("utf-8", "surrogateescape")
            if batch and size + len(line) > self.batch_bytes:
                self._ask(batch)
                batch, size = [], 0
            batch.append((file, offset))
            size += len(line)
        if batch:
            self._ask(batch)

    def _ask(self, batch: List[Tuple[str, int]]) -> None:
        process = self._start()
        text = "".join(f'"{file}" 0x{offset:x}\n' for file, offset in batch)
        process.stdin.write(text.encode("utf-8", "surrogateescape"))
        process.stdin.flush()
        for request in batch:
            answer = process.stdout.readline()
            if not answer:
                raise ToolError(f"{self.program} ended while answering")
            self.answers[request] = self._parse(json.loads(answer))

    @staticmethod
    def _parse(answer: dict):
        if "Error" in answer:
            return answer["Error"].get("Message", "error")
        locations = [
            Location(s.get("FunctionName", ""), s.get("FileName", ""), s.get("Line", 0), s.get("Column", 0),
                     s.get("Discriminator", 0))
            for s in answer.get("Symbol", [])
            if s.get("FunctionName") or s.get("FileName")
        ]
        return locations

    def locations(self, file: str, offset: int):
        """The locations at the address, innermost (inlined) first, or a
        text that says why there are none."""
        answer = self.answers.get((file, offset))
        if answer is None:
            self.resolve([(file, offset)])
            answer = self.answers[(file, offset)]
        if isinstance(answer, list) and not answer:
            return f"{file} has no symbols for 0x{offset:x}"
        return answer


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

    def pending_count(self) -> int:
        return len(self.pending)

    def resolve_pending(self) -> None:
        self.symbolizer.resolve(self.pending)
        self.pending = {}

    def fallback_note(self, module: str, build_id: Optional[str]) -> str:
        """Where the module's file is a stripped one, what was tried for a
        better one; else nothing."""
        return self.finder.find(module, build_id)[1]

    def locations(self, module: str, build_id: Optional[str], offset: int):
        """The locations, innermost first, or the reason there are none."""
        file, note = self.finder.find(module, build_id)
        if file is None:
            return note
        found = self.symbolizer.locations(file, offset)
        if isinstance(found, str) and note:
            return f"{found}; {note}"
        return found


def describe(location: Location) -> str:
    """As addr2line prints a location: function at file:line."""
    text = f"{location.function or '??'} at {location.file or '??'}:{location.line or '?'}"
    return text + (f" (discriminator {location.discriminator})" if location.discriminator else "")
