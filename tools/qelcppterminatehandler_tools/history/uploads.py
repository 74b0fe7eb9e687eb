"""A device's cumulative crash log against its last upload: which reports are
new (compare), each with its own bytes and where it starts in the log, and
what the store keeps of a log to compare the next upload with."""

import hashlib
import io
import itertools
from dataclasses import dataclass
from typing import Callable, List, Optional, Sequence, Tuple

from ..digests import DIGEST_SIZE, digest
from ..report import crashlog


@dataclass
class LogReport:
    """A report of a log: its bytes as the log holds them (first line to its
    last own line), where it starts, the parsed report, and the digest of
    its bytes (every comparison and every stored report needs it)."""

    text: bytes
    parsed: crashlog.Report
    offset: int  # where its first line starts in the log
    digest: bytes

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
    found = []
    for report in contents.reports:
        text = report.raw()
        found.append(LogReport(text, report, line_starts[report.line - 1], digest(text)))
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


def _starts(data: bytes, offsets: Sequence[int]) -> Tuple[List[Start], bytes]:
    """The digest of data before each offset (ascending), and of the whole:
    the log hashed once."""
    running = hashlib.blake2b(digest_size=DIGEST_SIZE)
    hashed = 0
    found = []
    # Hashed where it lies: no copy of the log piece by piece.
    view = memoryview(data)
    for offset in offsets:
        running.update(view[hashed:offset])
        hashed = offset
        found.append((offset, running.copy().digest()))
    running.update(view[hashed:])
    return found, running.digest()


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
    log_digest: bytes  # of the whole new log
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
            return Comparison([], None, last.digests, last.tail_offset, last.last_build_id, last.starts,
                              last.log_digest)
        tail = log_reports(device, data, last.tail_offset)
        if not last.digests:
            return _comparison(data, tail, [], 0, None)
        if tail.reports and _continues(last, tail.reports[0]):
            return _comparison(data, tail, last.digests[:-1], 1, last)
    if last is not None and _is_older_copy(device, data, last):
        return Comparison([], None, last.digests, last.tail_offset, last.last_build_id, last.starts, digest(data),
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
        return Comparison([], None, [], 0, None, [], digest(data), part.damaged_bytes)
    known = last.starts[: len(kept)] if last is not None else []
    if len(known) == len(kept):
        found, log_digest = _starts(data, [r.offset for r in reports])
        starts = known + found
    else:
        starts, log_digest = [], digest(data)
    tail = reports[-1]
    return Comparison(reports[shared:], completed, digests, tail.offset, tail.program_build_id, starts, log_digest,
                      part.damaged_bytes)


def stored_report(device: str, text: bytes) -> Optional[LogReport]:
    """A stored report's text, parsed again (to sign it by other rules)."""
    found = log_reports(device, text).reports
    return found[0] if found else None
