"""A device's cumulative crash log against its last upload: which reports are
new, and what each new report is (parsed, symbolized and signed as triage
does).

Everything this history takes from the parser and the signer goes through
this module: reports of a log with their text, a report's symbolized
frames, its signature and group id.
"""

import functools
import hashlib
import io
import itertools
import json
from dataclasses import dataclass, field
import os
import re
from typing import Callable, Dict, List, Optional, Sequence, Tuple, overload

from ..report import crashlog
from ..signing import signatures
from ..errors import InputError
from ..symbolize.frame_resolver import FrameResolver

DIGEST_SIZE = 16


def digest(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=DIGEST_SIZE).digest()


@overload
def clean_text(text: str) -> str: ...


@overload
def clean_text(text: None) -> None: ...


@overload
def clean_text(text: Optional[str]) -> Optional[str]: ...


def clean_text(text: Optional[str]) -> Optional[str]:
    """Text as the store and every output hold it: real Unicode, a byte that
    is not UTF-8 (and NUL, which PostgreSQL refuses) as U+FFFD."""
    return None if text is None else crashlog.text_for_json(text)


@dataclass
class LogReport:
    """A report of a log: its bytes as the log holds them (first line to its
    last own line), where it starts, and the parsed report."""

    text: bytes
    parsed: crashlog.Report
    offset: int  # where its first line starts in the log

    @functools.cached_property
    def digest(self) -> bytes:
        return digest(self.text)

    @property
    def program_build_id(self) -> Optional[str]:
        """The build ID of the first module line: the program's."""
        backtrace = self.parsed.backtrace
        return next(iter(backtrace.build_ids.values()), None) if backtrace is not None else None


@dataclass
class LogPart:
    """The reports of a log from some point on, and the damage skipped there."""

    reports: List[LogReport]
    damaged_bytes: int


def log_reports(device: str, data: bytes, start: int = 0) -> LogPart:
    """The reports of data[start:], each with its own lines' bytes (damage
    left out) and where it starts."""
    raw = io.BytesIO(data[start:]).readlines()
    contents = crashlog.read_reports(device, map(crashlog.decode, raw))
    line_starts = list(itertools.accumulate(map(len, raw), initial=start))
    found = [LogReport(report.raw(), report, line_starts[report.line - 1]) for report in contents.reports]
    return LogPart(found, contents.damaged_bytes)


# A report's start in a log, and the digest of the log before it: what
# tells an older copy of the log from one that started over.
Start = Tuple[int, bytes]
START_SIZE = 8 + DIGEST_SIZE


def join_starts(starts: Sequence[Start]) -> bytes:
    return b"".join(offset.to_bytes(8, "big") + before for offset, before in starts)


def split_starts(joined: bytes) -> List[Start]:
    return [(int.from_bytes(joined[i : i + 8], "big"), joined[i + 8 : i + START_SIZE])
            for i in range(0, len(joined), START_SIZE)]


def _starts(data: bytes, offsets: Sequence[int]) -> List[Start]:
    """The digest of data before each offset (ascending), hashed once."""
    running = hashlib.blake2b(digest_size=DIGEST_SIZE)
    hashed = 0
    found = []
    for offset in offsets:
        running.update(data[hashed:offset])
        hashed = offset
        found.append((offset, running.copy().digest()))
    return found


@dataclass
class DeviceState:
    """What the store keeps of a device's last upload to compare the next
    one with."""

    log_length: int
    log_digest: bytes
    tail_offset: int  # where the last report of the log starts (0: none)
    digests: List[bytes]  # every report's, in log order
    tail_text: Callable[[], Optional[bytes]]  # the last report's text, read when needed (None: pruned)
    last_build_id: Optional[str]
    starts: List[Start]  # every report's (none in a store from before they were kept)
    text_at: Callable[[int], Optional[bytes]]  # the text of the log's report at an index (None: pruned)


@dataclass
class Comparison:
    """A new upload against the last one."""

    new: List[LogReport]
    completed: Optional[LogReport]  # the last one's cut tail report, now whole
    digests: List[bytes]
    tail_offset: int
    last_build_id: Optional[str]
    starts: List[Start]
    damaged_bytes: int = 0  # in the part of the log that was read
    # An older copy of the last upload's log (sent late, or again): it adds
    # nothing, and the device's state stays the newer log's.
    older_copy: bool = False


def join_digests(digests: Sequence[bytes]) -> bytes:
    return b"".join(digests)


def split_digests(joined: bytes) -> List[bytes]:
    return [joined[i : i + DIGEST_SIZE] for i in range(0, len(joined), DIGEST_SIZE)]


def compare(device: str, data: bytes, last: Optional[DeviceState]) -> Comparison:
    """The upload's new reports. The log that came before, again or grown,
    costs no parsing of what it shared; otherwise the reports are matched by
    the digests of their texts: the longest run at the end of the last
    upload that the new log starts with is known, and what follows is new
    (a log whose beginning is gone shares a run; one that started over
    shares none). A log that the last one began with is an older copy of
    it: it adds nothing."""
    if last is not None and len(data) >= last.log_length and digest(data[: last.log_length]) == last.log_digest:
        if len(data) == last.log_length:
            return Comparison([], None, last.digests, last.tail_offset, last.last_build_id, last.starts)
        tail = log_reports(device, data, last.tail_offset)
        if not last.digests:
            return _comparison(data, tail, [], 0, None)
        if tail.reports and _continues(last, tail.reports[0]):
            return _comparison(data, tail, last.digests[:-1], 1, last)
    if last is not None and _is_older_copy(device, data, last):
        return Comparison([], None, last.digests, last.tail_offset, last.last_build_id, last.starts,
                          older_copy=True)
    whole = log_reports(device, data)
    digests = [r.digest for r in whole.reports]
    shared = _shared_run(last, whole.reports, digests) if last is not None else 0
    return _comparison(data, whole, [], shared, last)


def _is_older_copy(device: str, data: bytes, last: DeviceState) -> bool:
    """Whether the last upload's log began with data: the same bytes up to
    the start of its last report in data, and from there at most that
    report (whole or cut short)."""
    if len(data) >= last.log_length or len(last.starts) != len(last.digests):
        return False
    before = [i for i, (offset, _) in enumerate(last.starts) if offset <= len(data)]
    if not before:
        return False
    at = before[-1]
    offset, prefix = last.starts[at]
    if digest(data[:offset]) != prefix:
        return False
    rest = log_reports(device, data, offset).reports
    if not rest or len(rest) == 1 and rest[0].digest == last.digests[at]:
        return True
    whole = last.text_at(at) if len(rest) == 1 else None
    return whole is not None and whole.startswith(rest[0].text)


def _continues(last: DeviceState, report: LogReport) -> bool:
    """The report is the last upload's last one: the same, or that one cut
    short and now whole."""
    if report.digest == last.digests[-1]:
        return True
    tail = last.tail_text()
    return tail is not None and report.text.startswith(tail)


def _shared_run(last: DeviceState, reports: List[LogReport], digests: List[bytes]) -> int:
    old = last.digests
    if not old or not reports:
        return 0
    # A run longer than one starts where the old log holds the new log's
    # first report; one of one may be the cut tail now whole.
    starts = [len(old) - at for at, known in enumerate(old[:-1]) if known == digests[0]] + [1]
    for shared in starts:
        if shared <= len(reports) and old[len(old) - shared : -1] == digests[: shared - 1] and _continues(
                last, reports[shared - 1]):
            return shared
    return 0


def _comparison(data: bytes, part: LogPart, kept: List[bytes], shared: int,
                last: Optional[DeviceState]) -> Comparison:
    """part: the log's reports from some point on, of which the first
    `shared` are the last upload's last ones; kept: the digests of the
    reports before that point (then the last upload's starts of them are
    kept too)."""
    reports = part.reports
    completed = None
    if shared and last is not None and reports[shared - 1].digest != last.digests[-1]:
        completed = reports[shared - 1]
    digests = kept + [r.digest for r in reports]
    if not reports:
        return Comparison([], None, [], 0, None, [], part.damaged_bytes)
    known = last.starts[: len(kept)] if last is not None else []
    starts = known + _starts(data, [r.offset for r in reports]) if len(known) == len(kept) else []
    tail = reports[-1]
    return Comparison(reports[shared:], completed, digests, tail.offset, tail.program_build_id, starts,
                      part.damaged_bytes)


@dataclass
class SignedReport:
    """A report as the store keeps it."""

    text: bytes
    digest: bytes
    type: Optional[str]
    what: Optional[str]
    classifier: Optional[str]
    build_id: Optional[str]
    frames: str  # JSON: the symbolized frames, innermost first
    frames_id: str  # the digest of frames
    signature: str
    group_id: str
    symbols_missing: bool


@dataclass
class Rules:
    """How reports are signed: the functions kept and the ones skipped, by
    the signer of a signature version."""

    frames: int = signatures.DEFAULT_FRAMES
    skips: List[str] = field(default_factory=list)
    version: int = signatures.SIGNATURE_VERSION

    def as_json(self) -> str:
        return json.dumps({"frames": self.frames, "skips": self.skips, "signature_version": self.version})

    @staticmethod
    def from_json(text: str) -> "Rules":
        value = json.loads(text)
        return Rules(int(value["frames"]), list(value["skips"]), int(value["signature_version"]))


class Signing:
    """Symbolizes and signs reports by the rules: the resolver (one
    llvm-symbolizer process) made by make_resolver when a first frame needs
    it, each address asked once."""

    def __init__(self, rules: Rules, make_resolver: Callable[[], FrameResolver]):
        self.rules = rules
        self.make_resolver = make_resolver
        self.signer = signatures.Signer(rules.frames, rules.skips)
        self.resolver: Optional[FrameResolver] = None
        self.known: Dict[signatures.FrameKey, List[signatures.SymbolizedFrame]] = {}
        # By backtrace: its frames (JSON), their digest, the signature.
        self.backtraces: Dict[tuple, Tuple[str, str, signatures.Signature]] = {}

    def close(self) -> None:
        if self.resolver is not None:
            self.resolver.symbolizer.close()

    def sign(self, reports: Sequence[LogReport]) -> List[SignedReport]:
        """Raises errors.ToolError where llvm-symbolizer is missing."""
        # A fleet's reports repeat the same few backtraces: each is
        # symbolized, rendered and signed once.
        keys = [(r.parsed.head, tuple(r.parsed.backtrace.lines)) if r.parsed.backtrace is not None else None
                for r in reports]
        unknown = [r for r, key in zip(reports, keys) if key is not None and key not in self.backtraces]
        if unknown:
            resolver = self._resolver()
            for report in unknown:
                backtrace = report.parsed.backtrace
                if backtrace is not None:
                    for frame in backtrace.frames.values():
                        if frame.module in backtrace.build_ids:
                            resolver.want(frame.module, backtrace.build_ids[frame.module], frame.offset)
            resolver.resolve_pending()
        return [self._signed(report, key) for report, key in zip(reports, keys)]

    def _resolver(self) -> FrameResolver:
        if self.resolver is None:
            self.resolver = self.make_resolver()
        return self.resolver

    def _signed(self, report: LogReport, key: Optional[tuple]) -> SignedReport:
        parsed = report.parsed
        if key is None:
            signature = self.signer.sign(parsed, [])
            frames_json, frames_id = "[]", digest(b"[]").hex()
        else:
            if key not in self.backtraces:
                frames = signatures.symbolized_frames(parsed, self._resolver(), self.known)
                rendered = json.dumps([_clean_frame(f.as_json()) for f in frames], ensure_ascii=False)
                self.backtraces[key] = (rendered, digest(rendered.encode()).hex(), self.signer.sign(parsed, frames))
            frames_json, frames_id, signature = self.backtraces[key]
        return SignedReport(
            report.text,
            report.digest,
            clean_text(parsed.type),
            clean_text(parsed.what),
            clean_text(parsed.classifier),
            report.program_build_id,
            frames_json,
            frames_id,
            crashlog.text_for_json(signature.text),
            signature.id,
            signature.symbols_missing,
        )


def _clean_frame(frame: dict) -> dict:
    return {key: clean_text(value) if isinstance(value, str) else value for key, value in frame.items()}


def stored_report(device: str, text: bytes) -> Optional[LogReport]:
    """A stored report's text, parsed again (to sign it by other rules)."""
    found = log_reports(device, text).reports
    return found[0] if found else None


def is_not_a_log(data: bytes) -> bool:
    """Bytes that no log holds, and no report's first line: another kind
    of file (a log that is damaged still holds its reports)."""
    return not any(word.encode() in data for word in crashlog.START_WORDS) and crashlog.has_damage(data)


DEVICE_FROM = ("name", "dir")


def device_name(log: str, device_from: str) -> str:
    """The device a log comes from: its file's name without .log ("name")
    or the name of the folder that holds it ("dir"), the name's bytes kept
    apart (see device_text)."""
    if device_from == "dir":
        name = os.path.basename(os.path.dirname(os.path.abspath(log)))
    else:
        name = os.path.basename(log)
        if name.endswith(".log") and len(name) > len(".log"):
            name = name[: -len(".log")]
    return device_text(name)


def device_text(name: str) -> str:
    """A device's name (as the file system or the command line gave it) as
    text that tells every two names apart: each byte that is not UTF-8 as
    \\xNN, and so each backslash doubled."""
    raw = os.fsencode(name)
    out = []
    for piece in re.split(rb"(\\)", raw):
        if piece == b"\\":
            out.append("\\\\")
        else:
            out.append(piece.decode("utf-8", "backslashreplace"))
    return "".join(out)


class ManifestError(InputError):
    """A manifest with a mistake: its file and line say where."""


BUILD_ID = re.compile(r"[0-9a-fA-F]+")
UNKNOWN = "unknown"


def parse_manifest(path: str, text: str) -> List[Tuple[str, List[str]]]:
    """Releases oldest first: a name, then its binaries' build IDs, a line
    each; blank lines and lines starting with # are left out. A release
    named twice, and a build ID under two releases, are mistakes."""
    manifest: List[Tuple[str, List[str]]] = []
    release_lines: Dict[str, int] = {}
    build_lines: Dict[str, Tuple[str, int]] = {}
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        name, build_ids = clean_text(words[0]) or "", words[1:]
        where = f"{path}:{number}"
        bad = [word for word in build_ids if not BUILD_ID.fullmatch(word)]
        if bad:
            raise ManifestError(f"{where}: not a build ID: {clean_text(bad[0])}")
        if name == UNKNOWN:
            raise ManifestError(f"{where}: {name} names the reports of no release")
        if name in release_lines:
            raise ManifestError(f"{where}: {name} is named twice (first on line {release_lines[name]})")
        release_lines[name] = number
        lowered = [word.lower() for word in build_ids]
        for build_id in lowered:
            earlier = build_lines.setdefault(build_id, (name, number))
            if earlier[0] != name:
                raise ManifestError(f"{where}: build ID {build_id} is under {earlier[0]} (line {earlier[1]}) "
                                    f"and {name}")
        manifest.append((name, lowered))
    return manifest
