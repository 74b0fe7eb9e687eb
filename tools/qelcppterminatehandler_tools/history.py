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
import json
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple, overload

from . import crashlog, lookup, triage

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
    offset: int = -1  # known for a log's last report

    @functools.cached_property
    def digest(self) -> bytes:
        return digest(self.text)

    @property
    def program_build_id(self) -> Optional[str]:
        """The build ID of the first module line: the program's."""
        backtrace = self.parsed.backtrace
        return next(iter(backtrace.build_ids.values()), None) if backtrace is not None else None


def log_reports(device: str, data: bytes, start: int = 0) -> List[LogReport]:
    """The reports of data[start:], each with its own lines' bytes; where
    the last one starts."""
    raw = io.BytesIO(data[start:]).readlines()
    reports = crashlog.read_reports(device, map(crashlog.decode, raw)).reports
    found = [LogReport(report.raw(), report) for report in reports]
    if found:
        found[-1].offset = start + sum(map(len, raw[: reports[-1].line - 1]))
    return found


@dataclass
class DeviceState:
    """What the store keeps of a device's last upload to compare the next
    one with."""

    log_length: int
    log_digest: bytes
    tail_offset: int  # where the last report of the log starts (0: none)
    digests: List[bytes]  # every report's, in log order
    tail_text: Callable[[], bytes]  # the last report's text, read when needed
    last_build_id: Optional[str]


@dataclass
class Comparison:
    """A new upload against the last one."""

    new: List[LogReport]
    completed: Optional[LogReport]  # the last one's cut tail report, now whole
    digests: List[bytes]
    tail_offset: int
    last_build_id: Optional[str]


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
    shares none)."""
    if last is not None and len(data) >= last.log_length and digest(data[: last.log_length]) == last.log_digest:
        if len(data) == last.log_length:
            return Comparison([], None, last.digests, last.tail_offset, last.last_build_id)
        tail = log_reports(device, data, last.tail_offset)
        if not last.digests:
            return _comparison(tail, [], 0, None)
        if tail and _continues(last, tail[0]):
            return _comparison(tail, last.digests[:-1], 1, last)
    reports = log_reports(device, data)
    digests = [r.digest for r in reports]
    shared = _shared_run(last, reports, digests) if last is not None else 0
    return _comparison(reports, [], shared, last)


def _continues(last: DeviceState, report: LogReport) -> bool:
    """The report is the last upload's last one: the same, or that one cut
    short and now whole."""
    return report.digest == last.digests[-1] or report.text.startswith(last.tail_text())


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


def _comparison(reports: List[LogReport], kept: List[bytes], shared: int, last: Optional[DeviceState]) -> Comparison:
    """reports: the log's reports from some point on, of which the first
    `shared` are the last upload's last ones; kept: the digests of the
    reports before that point."""
    completed = None
    if shared and last is not None and reports[shared - 1].digest != last.digests[-1]:
        completed = reports[shared - 1]
    digests = kept + [r.digest for r in reports]
    if not reports:
        return Comparison([], None, [], 0, None)
    tail = reports[-1]
    return Comparison(reports[shared:], completed, digests, tail.offset, tail.program_build_id)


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

    frames: int = triage.DEFAULT_FRAMES
    skips: List[str] = field(default_factory=list)
    version: int = triage.SIGNATURE_VERSION

    def as_json(self) -> str:
        return json.dumps({"frames": self.frames, "skips": self.skips, "signature_version": self.version})

    @staticmethod
    def from_json(text: str) -> "Rules":
        value = json.loads(text)
        return Rules(int(value["frames"]), list(value["skips"]), int(value["signature_version"]))


class Signing:
    """Symbolizes and signs reports: one llvm-symbolizer process, started
    when a first frame needs it, each address asked once."""

    def __init__(self, program: str, debug_dirs: List[str], sysroots: List[str], rules: Rules):
        self.program = program
        self.debug_dirs = debug_dirs
        self.sysroots = sysroots
        self.signer = triage.Signer(rules.frames, rules.skips)
        self.resolver: Optional[lookup.FrameResolver] = None
        self.known: Dict[triage.FrameKey, List[triage.SymbolizedFrame]] = {}
        # By backtrace: its frames (JSON), their digest, the signature.
        self.backtraces: Dict[tuple, Tuple[str, str, triage.Signature]] = {}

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
            if self.resolver is None:
                self.resolver = lookup.resolver(self.program, self.debug_dirs, self.sysroots)
            for report in unknown:
                backtrace = report.parsed.backtrace
                assert backtrace is not None  # only reports with a backtrace have a key
                for frame in backtrace.frames.values():
                    if frame.module in backtrace.build_ids:
                        self.resolver.want(frame.module, backtrace.build_ids[frame.module], frame.offset)
            self.resolver.resolve_pending()
        return [self._signed(report, key) for report, key in zip(reports, keys)]

    def _signed(self, report: LogReport, key: Optional[tuple]) -> SignedReport:
        parsed = report.parsed
        if key is None:
            signature = self.signer.sign(parsed, [])
            frames_json, frames_id = "[]", digest(b"[]").hex()
        else:
            if key not in self.backtraces:
                assert self.resolver is not None  # made by sign() for each backtrace not seen before
                frames = triage.symbolized_frames(parsed, self.resolver, self.known)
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
            clean_text(signature.text),
            signature.id,
            signature.symbols_missing,
        )


def _clean_frame(frame: dict) -> dict:
    return {key: clean_text(value) if isinstance(value, str) else value for key, value in frame.items()}


def stored_report(device: str, text: bytes) -> Optional[LogReport]:
    """A stored report's text, parsed again (to sign it by other rules)."""
    found = log_reports(device, text)
    return found[0] if found else None


def is_binary(data: bytes) -> bool:
    """A crash log is text: a NUL byte says the file is something else."""
    return b"\0" in data
