"""The crash history's use cases over a store (storage.py): uploads
in, releases named, groups resolved and signed again, and the answers the
commands give (typed results, each with as_json). All of the history's
statements are here (the collector's own tables' in queue_tables.py,
outbox_tables.py and key_tables.py); nothing above the history speaks SQL."""

import dataclasses
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager, Dict, List, Optional, Sequence, Set, Tuple

from . import signed_reports, uploads
from ..signing.symbolized_signing import Rules, SymbolizingSigner
from .manifests import UNKNOWN
from .storage import Store, StoreError

RULES_KEY = "rules"
# Of a statement that records an unchanged log's upload as a row of its
# device's (devices): the release the upload names, or its log's, is one
# the device was seen on already, so that the fleet's figures stay as
# they are. Its one parameter: the release named (or NULL).
RELEASE_SEEN = ("EXISTS (SELECT 1 FROM release_devices s WHERE s.device = devices.device AND s.release = COALESCE(?, "
                f"(SELECT b.release FROM release_builds b WHERE b.build_id = devices.last_build_id), '{UNKNOWN}'))")
# An unchanged log's upload recorded in one statement (the device's state
# does not change): the row of its device's (devices) whose log is the one
# sent, where RELEASE_SEEN. Its parameters: uploaded, release, device, log
# length, log digest, release.
RECORD_UNCHANGED = ("INSERT INTO uploads (device, uploaded, release, build_id, reports_added) "
                    "SELECT device, ?, ?, last_build_id, 0 FROM devices WHERE device = ? AND log_length = ? "
                    "AND log_digest = ? AND " + RELEASE_SEEN)
REPORT_COLUMNS = ("device", "position", "upload_id", "digest", "type", "what", "classifier", "build_id", "frames_id",
                  "group_id", "symbols_missing")


@dataclass
class Upload:
    """What one upload added, and the damage skipped in what was read of it."""

    added: int
    damaged_bytes: int
    groups: List[str] = field(default_factory=list)  # those its reports went to
    log_digest: bytes = b""  # of the log compared (empty where one statement recorded it unchanged)


class Answer:
    """A typed answer, as JSON shows it: its fields."""

    def as_json(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)


@dataclass
class Example:
    device: str
    what: Optional[str]


@dataclass
class GroupSummary(Answer):
    """A group as report, the page and JSON show it."""

    id: str
    signature: str
    count: int
    devices: int
    first_seen: str
    last_seen: str
    first_release: str = UNKNOWN
    releases: Dict[str, int] = field(default_factory=dict)
    classifiers: Dict[str, int] = field(default_factory=dict)
    state: str = "ongoing"
    residue: int = 0
    example: Optional[Example] = None
    symbols_missing: bool = False


@dataclass
class ReleaseFigures(Answer):
    """A release's share of the fleet: devices that ran it at an upload or
    sent a report from it, those that sent one, and its reports."""

    release: str
    devices: int
    crashed_devices: int
    crash_free: Optional[float]  # to four places
    reports: int
    known: bool = True  # named by the manifest


@dataclass
class DeviceUpload:
    id: int
    uploaded: str
    release: Optional[str]  # as the upload named it
    reports_added: int


@dataclass
class DeviceView(Answer):
    """A device as its page and JSON show it: when it was last seen, its
    reports, per release it was seen on its reports from it, per group
    its reports, and its latest uploads."""

    device: str
    last_seen: Optional[str]
    reports: int
    releases: Dict[str, int]
    groups: Dict[str, int]
    uploads: List[DeviceUpload]


@dataclass
class Resolution:
    group: str
    release: str
    # Every report of the group comes from the release it is resolved in.
    all_from_release: bool


@dataclass
class Regrouping:
    groups_before: int
    groups_after: int
    resolutions_kept: int


def signing_rules(store: Store, frames: Optional[int], skips: Optional[List[str]]) -> Rules:
    """The rules the store's reports are signed by: those of its first
    ingest. Other rules given to an ingest, or a signer of another signature
    version, are an error (regroup changes them)."""
    given = Rules(frames if frames is not None else Rules().frames,
                  skips if skips is not None else [])
    with store.store_transaction():
        stored = store.value("SELECT value FROM meta WHERE key = ?", (RULES_KEY,))
        if stored is None:
            store.run("INSERT INTO meta (key, value) VALUES (?, ?)", (RULES_KEY, given.as_json()))
            return given
    rules = Rules.from_json(stored)
    if rules.version != given.version:
        raise StoreError(f"the store's reports are signed by signature version {rules.version}, this tool signs by "
                         f"version {given.version}: regroup signs them again")
    if (frames is not None and frames != rules.frames) or (skips is not None and skips != rules.skips):
        raise StoreError(f"the store groups by --frames {rules.frames} and {len(rules.skips)} skip patterns; "
                         f"regroup changes them")
    return rules


class Ingest:
    """Uploads into a store, each in one transaction."""

    def __init__(self, store: Store, signing: SymbolizingSigner, devices: Sequence[str],
                 warn: Callable[[str], None] = lambda message: None):
        self.store = store
        self.warn = warn
        # Release names uploads gave that no manifest names, each said once.
        self.unknown_releases: Set[str] = set()
        self.signing = signing
        self.rules = signing.rules
        # What each device sent last, as far as this ingest knows: a hint
        # that spares a device's first upload or a grown log a statement.
        self.last_logs: Dict[str, Tuple[int, bytes]] = {}
        for chunk in range(0, len(devices), store.rows_per_insert):
            names = list(dict.fromkeys(devices[chunk : chunk + store.rows_per_insert]))
            marks = ", ".join("?" * len(names))
            for device, length, log_digest in store.execute(
                    f"SELECT device, log_length, log_digest FROM devices WHERE device IN ({marks})", names):
                self.last_logs[device] = (length, bytes(log_digest))
        # Frames and signatures this ingest has stored.
        self.stored: Set[str] = set()
        # The fleet's figures that uploads sharing a transaction changed,
        # written once before its commit (no upload reads them).
        self.later: FigureWrites = {}

    def together(self) -> ContextManager[None]:
        """Uploads that follow, each still all or nothing, in as few
        transactions as the store can share among them."""
        return self.store.uploads_together(self._write_later)

    def _write_later(self) -> None:
        self.store.insert_together(self.later)
        self.later.clear()

    def upload(self, device: str, uploaded: str, release: Optional[str], data: bytes) -> Upload:
        """Stores one upload of a device's log."""
        # The log as it was last time: one statement records the upload (its
        # own transaction or savepoint; the device's state does not change).
        # Hashed here only where it may be that log (the comparison hashes
        # the others).
        known = self.last_logs.get(device)
        if known is not None and known[0] == len(data) and known[1] == uploads.digest(data):
            with self.store.upload_statement():
                recorded = self.store.run(RECORD_UNCHANGED, (uploaded, release, device, *known, release))
            if recorded == 1:
                return Upload(0, 0)
        stored: Set[str] = set()
        with self.store.upload_transaction(device):
            later: Optional[FigureWrites] = {} if self.store.shares_uploads else None
            added = self.upload_in_transaction(device, uploaded, release, data, stored, later)
            for key, rows in (later or {}).items():
                self.later.setdefault(key, []).extend(rows)
        self.last_logs[device] = (len(data), added.log_digest)
        self.stored.update(stored)
        return added

    def _check_release(self, release: Optional[str]) -> None:
        if release is None or release in self.unknown_releases:
            return
        if self.store.value("SELECT 1 FROM releases WHERE name = ?", (release,)) is None:
            self.unknown_releases.add(release)
            self.warn(f"release {release} is not in the manifest (the releases command names them): its figures "
                      "are marked not known")

    def upload_in_transaction(self, device: str, uploaded: str, release: Optional[str], data: bytes,
                              stored: Set[str], later: Optional["FigureWrites"] = None) -> Upload:
        """Stores one upload in the transaction the caller holds (a
        collector's, which marks its queued upload done in it): the ids of
        the frames and signatures stored go to `stored`; the fleet's figures
        go to `later`, to be written before the commit (None: now)."""
        store = self.store
        rows = store.execute("SELECT m.value, d.log_length, d.log_digest, d.tail_offset, d.digests, "
                             "d.last_build_id, d.next_position, d.starts FROM meta m LEFT JOIN devices d "
                             "ON d.device = ? WHERE m.key = ?",
                             (device, RULES_KEY))
        if not rows or rows[0][0] != self.rules.as_json():
            raise StoreError("the store was regrouped by other rules meanwhile: ingest again")
        self._check_release(release)
        _, length, last_digest, tail_offset, digests, last_build_id, next_position, starts = rows[0]
        last = None
        if length is None:
            next_position = 0
        else:
            first = next_position - len(digests) // uploads.DIGEST_SIZE

            def text_at(index: int) -> Optional[bytes]:
                found = store.value("SELECT text FROM report_texts WHERE device = ? AND position = ?",
                                    (device, first + index))
                return None if found is None else bytes(found)

            # The log's last report is always the device's last stored one.
            tail_text = _cached(lambda: text_at(next_position - 1 - first))
            last = uploads.DeviceState(length, bytes(last_digest), tail_offset, uploads.split_digests(bytes(digests)),
                                       tail_text, last_build_id, uploads.split_starts(bytes(starts or b"")), text_at)
        comparison = uploads.compare(device, data, last)
        signed = signed_reports.sign(self.signing,
                                     comparison.new + ([comparison.completed] if comparison.completed else []))
        new = signed[: len(comparison.new)]
        upload_id = store.value(
            "INSERT INTO uploads (device, uploaded, release, build_id, reports_added) VALUES (?, ?, ?, ?, ?) "
            "RETURNING id", (device, uploaded, release, comparison.last_build_id, len(new)))
        figures = Figures(device)
        figures.add_upload(release, comparison.last_build_id)
        figures.add(new, next_position, upload_id, uploaded)
        if comparison.completed:
            for cut_group, cut_classifier, cut_build, cut_upload, cut_uploaded in store.execute(
                    "SELECT r.group_id, r.classifier, r.build_id, r.upload_id, u.uploaded FROM reports r "
                    "JOIN uploads u ON u.id = r.upload_id WHERE r.device = ? AND r.position = ?",
                    (device, next_position - 1)):
                figures.remove(cut_group, cut_classifier, cut_build, cut_upload, cut_uploaded)
                figures.add(signed[-1:], next_position - 1, cut_upload, cut_uploaded)
        if not comparison.older_copy:
            store.run(
                "INSERT INTO devices (device, log_length, log_digest, tail_offset, digests, last_build_id, "
                "next_position, starts) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (device) DO UPDATE SET "
                "log_length = excluded.log_length, log_digest = excluded.log_digest, "
                "tail_offset = excluded.tail_offset, digests = excluded.digests, "
                "last_build_id = excluded.last_build_id, next_position = excluded.next_position, "
                "starts = excluded.starts",
                (device, len(data), comparison.log_digest, comparison.tail_offset,
                 uploads.join_digests(comparison.digests), comparison.last_build_id, next_position + len(new),
                 uploads.join_starts(comparison.starts)))
        # What the figures need to know is read before the reports go: on
        # PostgreSQL a read waits for every statement sent before it.
        figures.read(store)
        if signed:
            stored.update(store_shared(store, [r for r in signed if r.frames_id not in self.stored],
                                       [r for r in signed if r.group_id not in self.stored]))
            store.insert("reports", REPORT_COLUMNS, [
                (device, next_position + i, upload_id, r.digest, r.type, r.what, r.classifier, r.build_id,
                 r.frames_id, r.group_id, int(r.symbols_missing)) for i, r in enumerate(new)])
            store.insert("report_texts", ("device", "position", "text"),
                         [(device, next_position + i, r.text) for i, r in enumerate(new)])
        if comparison.completed:
            whole = signed[-1]
            store.run("UPDATE reports SET digest = ?, type = ?, what = ?, classifier = ?, build_id = ?, frames_id = ?, "
                      "group_id = ?, symbols_missing = ? WHERE device = ? AND position = ?",
                      (whole.digest, whole.type, whole.what, whole.classifier, whole.build_id, whole.frames_id,
                       whole.group_id, int(whole.symbols_missing), device, next_position - 1))
            store.run("UPDATE report_texts SET text = ? WHERE device = ? AND position = ?",
                      (whole.text, device, next_position - 1))
        figures.write(store, later)
        return Upload(len(new), comparison.damaged_bytes, sorted(figures.groups), comparison.log_digest)


# Rows to insert by table, columns and conflict clause (storage.Inserts).
FigureWrites = Dict[Tuple[str, Tuple[str, ...], str], List[tuple]]
# The figures of one device, which its next upload reads.
DEVICE_FIGURES = ("group_devices", "release_devices")


def _insert(writes: FigureWrites, table: str, columns: Tuple[str, ...], rows: Sequence[tuple],
            conflict: str) -> None:
    writes.setdefault((table, columns, conflict), []).extend(rows)


def _in(values: Sequence[Any]) -> str:
    return ", ".join("?" * len(values))


class Figures:
    """What one upload changes in the figures the answers read: gathered,
    then written in a few statements of the upload's transaction."""

    def __init__(self, device: str):
        self.device = device
        self.upload_releases: List[Tuple[Optional[str], Optional[str]]] = []  # (release named, build ID)
        # (group, build ID, classifier, day, after the group's resolution's upload?) by report.
        self.reports: List[Tuple[str, Optional[str], Optional[str], str, int, int]] = []
        # Of each group a report went to: its first one's what(), when it
        # came, whether its symbols were missing.
        self.examples: Dict[str, Tuple[Optional[str], str, int, int]] = {}  # and its position
        self.groups: Set[str] = set()
        self.release_of: Dict[str, str] = {}
        self.resolved_after: Dict[str, int] = {}
        self.had_groups: Dict[str, int] = {}  # the device's reports in each group
        self.had_releases: Dict[str, int] = {}  # the device's reports from each release it was seen on

    def add_upload(self, release: Optional[str], build_id: Optional[str]) -> None:
        self.upload_releases.append((release, build_id))

    def add(self, reports: Sequence[signed_reports.SignedReport], first_position: int, upload_id: int,
            uploaded: str) -> None:
        """Reports of one upload, at positions from first_position on."""
        for position, report in enumerate(reports, first_position):
            self.reports.append((report.group_id, report.build_id, report.classifier, uploaded, upload_id, 1))
            self.examples.setdefault(report.group_id, (report.what, uploaded, int(report.symbols_missing), position))
            self.groups.add(report.group_id)

    def remove(self, group: str, classifier: Optional[str], build_id: Optional[str], upload_id: int,
               uploaded: str) -> None:
        self.reports.append((group, build_id, classifier, uploaded, upload_id, -1))

    def read(self, store: Store) -> None:
        """What the store holds of the upload's device, groups and builds."""
        device = self.device
        builds = sorted({b for _, b, _, _, _, _ in self.reports if b} |
                        {b for r, b in self.upload_releases if b and r is None})
        groups = sorted({g for g, *_ in self.reports})
        # One statement (on PostgreSQL one round trip).
        kinds = [self.had_groups, self.had_releases, self.resolved_after]
        for kind, name, number, release in store.execute(
                "SELECT 0, group_id, count, CAST(NULL AS TEXT) FROM group_devices WHERE device = ? UNION ALL "
                "SELECT 1, release, crashed, NULL FROM release_devices WHERE device = ? UNION ALL "
                f"SELECT 2, group_id, after_upload, NULL FROM resolutions WHERE group_id IN ({_in(groups) or 'NULL'}) "
                f"UNION ALL SELECT 3, build_id, 0, release FROM release_builds WHERE build_id IN "
                f"({_in(builds) or 'NULL'})", [device, device, *groups, *builds]):
            if kind == 3:
                self.release_of[name] = release
            else:
                kinds[kind][name] = int(number)

    def write(self, store: Store, later: Optional[FigureWrites] = None) -> None:
        """later: where the figures of groups and releases go to be written
        before the commit (None: now); the device's own are written now,
        for its next upload to read."""
        device = self.device
        release_of, resolved_after = self.release_of, self.resolved_after
        had_groups, had_releases = self.had_groups, self.had_releases

        by_group: Dict[str, int] = {}
        by_release: Dict[Tuple[str, str], List[int]] = {}
        by_classifier: Dict[Tuple[str, str], int] = {}
        by_day: Dict[Tuple[str, str], int] = {}
        crashed: Dict[str, int] = {}
        # An upload's reports repeat a few of these: each counted once.
        for (group, build_id, classifier, uploaded, upload_id, sign), times in Counter(self.reports).items():
            release = release_of.get(build_id or "", UNKNOWN)
            change = sign * times
            by_group[group] = by_group.get(group, 0) + change
            counts = by_release.setdefault((group, release), [0, 0])
            counts[0] += change
            counts[1] += change if group in resolved_after and upload_id > resolved_after[group] else 0
            if classifier is not None:
                by_classifier[(group, classifier)] = by_classifier.get((group, classifier), 0) + change
            by_day[(group, uploaded[:10])] = by_day.get((group, uploaded[:10]), 0) + change
            crashed[release] = crashed.get(release, 0) + change
        for named, build_id in self.upload_releases:
            crashed.setdefault(named if named is not None else release_of.get(build_id or "", UNKNOWN), 0)

        writes: FigureWrites = {}
        figures = []
        for group, delta in sorted(by_group.items()):
            before = had_groups.get(group, 0)
            # A group that only lost a report keeps its own first and last seen.
            what, seen, missing, position = self.examples.get(group, (None, "", 0, -1))
            figures.append((group, delta, (before + delta > 0) - (before > 0), seen or "9999", seen, missing,
                            device if seen else None, position if seen else None, what))
        _insert(writes, "group_figures", ("group_id", "count", "devices", "first_seen", "last_seen", "symbols_missing",
                                          "example_device", "example_position", "example_what"), figures,
                "ON CONFLICT (group_id) DO UPDATE SET count = group_figures.count + excluded.count, "
                "devices = group_figures.devices + excluded.devices, first_seen = CASE WHEN "
                "excluded.first_seen < group_figures.first_seen THEN excluded.first_seen ELSE "
                "group_figures.first_seen END, last_seen = CASE WHEN excluded.last_seen > group_figures.last_seen "
                "THEN excluded.last_seen ELSE group_figures.last_seen END, symbols_missing = CASE WHEN "
                "excluded.symbols_missing > group_figures.symbols_missing THEN excluded.symbols_missing ELSE "
                "group_figures.symbols_missing END, example_what = CASE WHEN group_figures.example_device IS NULL "
                "THEN excluded.example_what ELSE group_figures.example_what END, example_position = CASE WHEN "
                "group_figures.example_device IS NULL THEN excluded.example_position ELSE "
                "group_figures.example_position END, example_device = "
                "COALESCE(group_figures.example_device, excluded.example_device)")
        self._add(writes, "group_devices", ("group_id", "device"), [((g, device), d) for g, d in by_group.items()])
        _insert(writes, "group_releases", ("group_id", "release", "count", "after_resolve"),
                [(g, r, n, after) for (g, r), (n, after) in sorted(by_release.items())],
                "ON CONFLICT (group_id, release) DO UPDATE SET count = group_releases.count + excluded.count, "
                "after_resolve = group_releases.after_resolve + excluded.after_resolve")
        self._add(writes, "group_classifiers", ("group_id", "classifier"), list(by_classifier.items()))
        self._add(writes, "group_days", ("group_id", "day"), list(by_day.items()))
        _insert(writes, "release_devices", ("release", "device", "crashed"),
                [(r, device, n) for r, n in sorted(crashed.items())],
                "ON CONFLICT (release, device) DO UPDATE SET crashed = release_devices.crashed + excluded.crashed")
        _insert(writes, "release_figures", ("release", "devices", "crashed_devices", "reports"), [
            (r, int(r not in had_releases), (had_releases.get(r, 0) + n > 0) - (had_releases.get(r, 0) > 0), n)
            for r, n in sorted(crashed.items())],
            "ON CONFLICT (release) DO UPDATE SET devices = release_figures.devices + excluded.devices, "
            "crashed_devices = release_figures.crashed_devices + excluded.crashed_devices, "
            "reports = release_figures.reports + excluded.reports")
        if later is None:
            store.insert_together(writes)
        else:
            store.insert_together({key: rows for key, rows in writes.items() if key[0] in DEVICE_FIGURES})
            for key, rows in writes.items():
                if key[0] not in DEVICE_FIGURES:
                    later.setdefault(key, []).extend(rows)
        if any(sign < 0 for *_, sign in self.reports):
            store.run("DELETE FROM group_devices WHERE device = ? AND count <= 0", (device,))

    @staticmethod
    def _add(writes: FigureWrites, table: str, key: Tuple[str, str],
             counts: List[Tuple[Tuple[str, str], int]]) -> None:
        _insert(writes, table, (*key, "count"), [(*k, n) for k, n in sorted(counts)],
                f"ON CONFLICT ({', '.join(key)}) DO UPDATE SET count = {table}.count + excluded.count")


def store_shared(store: Store, frames: Sequence[signed_reports.SignedReport],
                 groups: Sequence[signed_reports.SignedReport]) -> Set[str]:
    """The reports' frames and signatures where not stored yet; their ids."""
    by_frames = {r.frames_id: r.frames for r in frames}
    by_group = {r.group_id: r.signature for r in groups}
    store.insert("frames", ("id", "frames"), sorted(by_frames.items()), "ON CONFLICT (id) DO NOTHING")
    store.insert("signatures", ("id", "signature"), sorted(by_group.items()), "ON CONFLICT (id) DO NOTHING")
    return set(by_frames) | set(by_group)


def _cached(read: Callable[[], Optional[bytes]]) -> Callable[[], Optional[bytes]]:
    found: List[Optional[bytes]] = []

    def once() -> Optional[bytes]:
        if not found:
            found.append(read())
        return found[0]

    return once


def last_log(store: Store, device: str) -> Optional[Tuple[int, bytes]]:
    """The length and digest of the log the device sent last (None: it
    sent none)."""
    rows = store.execute("SELECT log_length, log_digest FROM devices WHERE device = ?", (device,))
    return (int(rows[0][0]), bytes(rows[0][1])) if rows else None


def group_example(store: Store, group_id: str) -> Optional[Tuple[str, bytes, str]]:
    """The group's first report: its device, its text and its symbolized
    frames (JSON)."""
    rows = store.execute(
        "SELECT r.device, t.text, f.frames FROM group_figures g JOIN reports r ON r.device = g.example_device AND "
        "r.position = g.example_position JOIN report_texts t ON t.device = r.device AND t.position = r.position "
        "JOIN frames f ON f.id = r.frames_id WHERE g.group_id = ?", (group_id,))
    return (rows[0][0], bytes(rows[0][1]), rows[0][2]) if rows else None


def group_devices(store: Store, group_id: str, limit: int) -> List[Tuple[str, int]]:
    """The devices with most of the group's reports, and their reports."""
    return [(device, int(count)) for device, count in store.execute(
        "SELECT device, count FROM group_devices WHERE group_id = ? ORDER BY count DESC, device LIMIT ?",
        (group_id, limit))]


def stored_rules(store: Store) -> Rules:
    """The rules the store's reports are signed by (the defaults for a
    store with no report yet)."""
    stored = store.value("SELECT value FROM meta WHERE key = ?", (RULES_KEY,))
    return Rules.from_json(stored) if stored is not None else Rules()


def set_releases(store: Store, manifest: List[Tuple[str, List[str]]]) -> int:
    """Releases oldest first with their binaries' build IDs: known releases
    keep their place, new ones follow; a build ID names the release the
    manifest puts it under now. The number of releases known."""
    with store.store_transaction():
        known = dict(store.execute("SELECT name, position FROM releases"))
        position = max(known.values(), default=-1) + 1
        added = []
        for name, _ in manifest:
            if name not in known:
                known[name] = position
                added.append((name, position))
                position += 1
        store.executemany("INSERT INTO releases (name, position) VALUES (?, ?)", added)
        store.executemany("INSERT INTO release_builds (build_id, release) VALUES (?, ?) "
                          "ON CONFLICT (build_id) DO UPDATE SET release = excluded.release",
                          [(build_id, name) for name, build_ids in manifest for build_id in build_ids])
        # Stored reports take the release their build ID names now.
        store.rebuild_figures()
    return len(known)


def release_order(store: Store) -> Dict[str, int]:
    return dict(store.execute("SELECT name, position FROM releases"))


@dataclass
class GroupFilter:
    """Which groups an answer shows: each given condition narrows it."""

    release: Optional[str] = None  # with reports from the release
    state: Optional[str] = None
    device: Optional[str] = None  # with reports from the device
    match: Optional[str] = None  # signature text, in any case
    ids: Optional[Sequence[str]] = None

    def keeps(self, summary: GroupSummary) -> bool:
        return (self.release is None or self.release in summary.releases) and (
            self.state is None or summary.state == self.state) and (
            self.match is None or self.match.casefold() in summary.signature.casefold())


STATES = ("new", "regressed", "resolved", "ongoing")


def groups(store: Store, only: GroupFilter = GroupFilter()) -> List[GroupSummary]:
    """The groups, most frequent first, as the report command shows them;
    from the figures kept per group (no report is read)."""
    order = release_order(store)
    where, parameters = "f.count > 0", []
    if only.ids is not None:
        if not only.ids:
            return []
        where += f" AND f.group_id IN ({_in(only.ids)})"
        parameters += list(only.ids)
    if only.device is not None:
        where += " AND f.group_id IN (SELECT group_id FROM group_devices WHERE device = ?)"
        parameters.append(only.device)
    found: Dict[str, GroupSummary] = {}
    for group, signature, count, devices, first, last, missing, device, what in store.execute(
            "SELECT f.group_id, g.signature, f.count, f.devices, f.first_seen, f.last_seen, f.symbols_missing, "
            "f.example_device, f.example_what FROM group_figures f JOIN signatures g ON g.id = f.group_id "
            f"WHERE {where}", parameters):
        found[group] = GroupSummary(group, signature, int(count), int(devices), first, last,
                                    symbols_missing=bool(missing),
                                    example=Example(device, what) if device is not None else None)
    narrowed = only.ids is not None or only.device is not None
    if narrowed and not found:
        return []
    named = list(found) if narrowed else []
    of_groups = f" WHERE group_id IN ({_in(named)})" if narrowed else ""
    after_resolve: Dict[str, Dict[str, int]] = {}
    for group, release, count, later in store.execute(
            "SELECT group_id, release, count, after_resolve FROM group_releases" + (
                of_groups + " AND" if narrowed else " WHERE") + " count > 0", named):
        if group in found:
            found[group].releases[release] = int(count)
            after_resolve.setdefault(group, {})[release] = int(later)
    for group, classifier, count in store.execute(
            "SELECT group_id, classifier, count FROM group_classifiers" + (
                of_groups + " AND" if narrowed else " WHERE") + " count > 0", named):
        if group in found:
            found[group].classifiers[classifier] = int(count)
    resolutions = dict(store.execute("SELECT group_id, release FROM resolutions" + of_groups, named))

    def place(release: str) -> float:
        return order.get(release, float("inf"))

    newest = max((place(r) for (r,) in store.execute("SELECT release FROM release_figures WHERE reports > 0")
                  if r in order), default=None)
    for summary in found.values():
        summary.releases = dict(sorted(summary.releases.items(), key=lambda item: (place(item[0]), item[0])))
        summary.classifiers = dict(sorted(summary.classifiers.items(), key=lambda item: (-item[1], item[0])))
        releases = [r for r in summary.releases if r in order]
        if releases:
            summary.first_release = releases[0]
        fixed_in = resolutions.get(summary.id)
        if fixed_in is not None and fixed_in in order:
            later = after_resolve.get(summary.id, {})
            regressing = sum(n for r, n in later.items() if r in order and order[r] >= order[fixed_in])
            summary.residue = sum(n for r, n in later.items() if r in order and order[r] < order[fixed_in])
            summary.state = "regressed" if regressing else "resolved"
        elif releases and order[releases[0]] == newest:
            summary.state = "new"
    kept = [g for g in found.values() if only.keeps(g)]
    return sorted(kept, key=lambda g: (-g.count, g.signature))


def fleet(store: Store) -> List[ReleaseFigures]:
    """Per release, oldest first (then releases only uploads named, then
    unknown): its devices, those that crashed on it, and its reports; from
    the figures kept per release."""
    order = release_order(store)
    figures = {release: (int(devices), int(crashed), int(reports)) for release, devices, crashed, reports in
               store.execute("SELECT release, devices, crashed_devices, reports FROM release_figures "
                             "WHERE devices > 0")}
    names = sorted(order, key=order.__getitem__) + sorted(set(figures) - set(order) - {UNKNOWN}) + (
        [UNKNOWN] if UNKNOWN in figures else [])
    rows = []
    for name in names:
        devices, crashed_devices, reports = figures.get(name, (0, 0, 0))
        rows.append(ReleaseFigures(name, devices, crashed_devices,
                                   round(1 - crashed_devices / devices, 4) if devices else None, reports,
                                   known=name in order))
    return rows


DEVICE_UPLOADS_SHOWN = 50


def device_view(store: Store, device: str) -> Optional[DeviceView]:
    """The device's own view (None: it never uploaded); from the figures
    kept per device and its latest uploads."""
    uploads = [DeviceUpload(int(i), uploaded, release, int(added)) for i, uploaded, release, added in store.execute(
        "SELECT id, uploaded, release, reports_added FROM uploads WHERE device = ? ORDER BY id DESC LIMIT ?",
        (device, DEVICE_UPLOADS_SHOWN))]
    releases = {release: int(n) for release, n in store.execute(
        "SELECT release, crashed FROM release_devices WHERE device = ? ORDER BY release", (device,))}
    if not uploads and not releases:
        return None
    order = release_order(store)
    groups = {group: int(n) for group, n in store.execute(
        "SELECT group_id, count FROM group_devices WHERE device = ? ORDER BY count DESC, group_id", (device,))}
    last_seen = store.value("SELECT MAX(uploaded) FROM uploads WHERE device = ?", (device,))
    return DeviceView(device, last_seen, sum(groups.values()),
                      dict(sorted(releases.items(), key=lambda item: (order.get(item[0], len(order)), item[0]))),
                      groups, uploads)


def resolve(store: Store, groups: Sequence[str], release: str) -> List[Resolution]:
    """From now on a report of each group from the release or a later one
    makes it regressed; all or none. Group ids in any case."""
    done = []
    with store.store_transaction():
        named = list(dict.fromkeys(g.lower() for g in groups))
        for group in named:
            _known_group(store, group)
        if store.value("SELECT 1 FROM releases WHERE name = ?", (release,)) is None:
            raise StoreError(f"no release {release} in {store.where} (the releases command names them)")
        for group in named:
            elsewhere = store.value("SELECT COALESCE(SUM(count), 0) FROM group_releases WHERE group_id = ? "
                                    "AND release <> ?", (group, release))
            store.run("INSERT INTO resolutions (group_id, release, after_upload) "
                      "VALUES (?, ?, (SELECT COALESCE(MAX(id), 0) FROM uploads)) ON CONFLICT (group_id) DO UPDATE "
                      "SET release = excluded.release, after_upload = excluded.after_upload", (group, release))
            # Every report so far came before the resolution.
            store.run("UPDATE group_releases SET after_resolve = 0 WHERE group_id = ?", (group,))
            done.append(Resolution(group, release, int(elsewhere) == 0))
    return done


def _known_group(store: Store, group: str) -> None:
    # A group whose reports retention took is still known by its figures;
    # one that only the reports name (figures being made again) by those.
    if store.value("SELECT 1 FROM group_figures WHERE group_id = ?", (group,)) is None and store.value(
            "SELECT 1 FROM reports WHERE group_id = ? LIMIT 1", (group,)) is None:
        raise StoreError(f"no group {group} in {store.where}")


def unresolve(store: Store, groups: Sequence[str]) -> List[Tuple[str, bool]]:
    """The groups' resolutions taken back (each state as if it never was);
    each group with whether it had one. Group ids in any case."""
    done = []
    with store.store_transaction():
        for group in dict.fromkeys(g.lower() for g in groups):
            _known_group(store, group)
            done.append((group, store.value("DELETE FROM resolutions WHERE group_id = ? RETURNING group_id",
                                            (group,)) is not None))
    return done


@dataclass
class Pruning:
    uploads: int
    reports: int


PRUNED_KEY = "pruned_before"


def prune(store: Store, before: str) -> Pruning:
    """Deletes the uploads before the time and the reports they added;
    each group keeps its first seen and its resolution, each device what
    its next upload is compared with (its last report's text among it)."""
    old_uploads = "SELECT id FROM uploads WHERE uploaded < ?"
    with store.store_transaction():
        reports = int(store.value(f"SELECT COUNT(*) FROM reports WHERE upload_id IN ({old_uploads})", (before,)))
        store.run("DELETE FROM report_texts WHERE EXISTS (SELECT 1 FROM reports r WHERE r.device = "
                  f"report_texts.device AND r.position = report_texts.position AND r.upload_id IN ({old_uploads})) "
                  "AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.device = report_texts.device "
                  "AND d.next_position - 1 = report_texts.position)", (before,))
        store.run(f"DELETE FROM reports WHERE upload_id IN ({old_uploads})", (before,))
        uploads = int(store.value("SELECT COUNT(*) FROM uploads WHERE uploaded < ?", (before,)))
        store.run("DELETE FROM uploads WHERE uploaded < ?", (before,))
        earlier = window(store)
        if earlier is None or before > earlier:
            store.run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE "
                      "SET value = excluded.value", (PRUNED_KEY, before))
        store.rebuild_figures()
    return Pruning(uploads, reports)


def window(store: Store) -> Optional[str]:
    """Since when the figures count (None: since the first upload)."""
    found = store.value("SELECT value FROM meta WHERE key = ?", (PRUNED_KEY,))
    return None if found is None else str(found)


def _newer_resolution(order: Dict[str, int]) -> Callable[[Tuple[str, int]], Tuple[int, int]]:
    return lambda resolution: (order.get(resolution[0], -1), resolution[1])


def regroup(store: Store, signing: SymbolizingSigner) -> Regrouping:
    """Signs every stored report again (other rules, a new signature
    version, new debug files), keeping the rules for the uploads that
    follow. A group that takes reports of a resolved group is resolved as
    that one was (of several, as the one resolved in the newest release):
    its state goes on from there, regressed where reports came after it."""
    with store.store_transaction():
        before = store.value("SELECT COUNT(DISTINCT group_id) FROM reports")
        newer = _newer_resolution(release_order(store))
        resolved = {group: (release, after) for group, release, after in store.execute(
            "SELECT group_id, release, after_upload FROM resolutions")}
        carried: Dict[str, Tuple[str, int]] = {}
        batch = 2000
        last_id = 0
        while True:
            rows = store.execute("SELECT r.id, r.device, t.text, r.group_id FROM reports r JOIN report_texts t "
                                 "ON t.device = r.device AND t.position = r.position WHERE r.id > ? ORDER BY r.id "
                                 "LIMIT ?", (last_id, batch))
            if not rows:
                break
            last_id = rows[-1][0]
            parsed = [(row[0], row[3], uploads.stored_report(row[1], bytes(row[2]))) for row in rows]
            kept = [(report_id, old, report) for report_id, old, report in parsed if report is not None]
            signed = signed_reports.sign(signing, [report for _, _, report in kept])
            store_shared(store, signed, signed)
            store.executemany("UPDATE reports SET type = ?, what = ?, classifier = ?, build_id = ?, frames_id = ?, "
                              "group_id = ?, symbols_missing = ? WHERE id = ?",
                              [(s.type, s.what, s.classifier, s.build_id, s.frames_id, s.group_id,
                                int(s.symbols_missing), report_id) for (report_id, _, _), s in zip(kept, signed)])
            for (_, old, _), s in zip(kept, signed):
                if old in resolved:
                    carried[s.group_id] = max(carried.get(s.group_id, resolved[old]), resolved[old], key=newer)
        store.run("DELETE FROM resolutions")
        store.executemany("INSERT INTO resolutions (group_id, release, after_upload) VALUES (?, ?, ?)",
                          [(group, release, after) for group, (release, after) in sorted(carried.items())])
        store.run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  (RULES_KEY, signing.rules.as_json()))
        after = store.value("SELECT COUNT(DISTINCT group_id) FROM reports")
        store.run("DELETE FROM group_figures")
        store.rebuild_figures()
    return Regrouping(before, after, len(carried))


def daily_counts(store: Store, group: Optional[str] = None) -> Dict[str, Dict[str, int]]:
    """Per group (or of one), its reports per upload day."""
    days: Dict[str, Dict[str, int]] = {}
    for found, day, count in store.execute(
            "SELECT group_id, day, count FROM group_days WHERE count > 0" + (" AND group_id = ?" if group else ""),
            (group,) if group else ()):
        days.setdefault(found, {})[day] = int(count)
    return days
