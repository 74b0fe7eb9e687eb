"""The crash history's use cases over a store (history_store.py): uploads
in, releases named, groups resolved and signed again, and the answers the
commands give (typed results, each with as_json). All of the history's
statements are here; nothing above this module speaks SQL."""

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

from . import history
from .history import UNKNOWN
from .history_store import Store, StoreError

RULES_KEY = "rules"
REPORT_COLUMNS = ("device", "position", "upload_id", "digest", "type", "what", "classifier", "build_id", "frames_id",
                  "group_id", "symbols_missing")


@dataclass
class Upload:
    """What one upload added, and the damage skipped in what was read of it."""

    added: int
    damaged_bytes: int


@dataclass
class Example:
    device: str
    what: Optional[str]


@dataclass
class GroupSummary:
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

    def as_json(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)


@dataclass
class ReleaseFigures:
    """A release's share of the fleet: devices that ran it at an upload or
    sent a report from it, those that sent one, and its reports."""

    release: str
    devices: int
    crashed_devices: int
    crash_free: Optional[float]
    reports: int

    def as_json(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)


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


def signing_rules(store: Store, frames: Optional[int], skips: Optional[List[str]]) -> history.Rules:
    """The rules the store's reports are signed by: those of its first
    ingest. Other rules given to an ingest, or a signer of another signature
    version, are an error (regroup changes them)."""
    given = history.Rules(frames if frames is not None else history.Rules().frames,
                          skips if skips is not None else [])
    with store.store_transaction():
        stored = store.value("SELECT value FROM meta WHERE key = ?", (RULES_KEY,))
        if stored is None:
            store.run("INSERT INTO meta (key, value) VALUES (?, ?)", (RULES_KEY, given.as_json()))
            return given
    rules = history.Rules.from_json(stored)
    if rules.version != given.version:
        raise StoreError(f"the store's reports are signed by signature version {rules.version}, this tool signs by "
                         f"version {given.version}: regroup signs them again")
    if (frames is not None and frames != rules.frames) or (skips is not None and skips != rules.skips):
        raise StoreError(f"the store groups by --frames {rules.frames} and {len(rules.skips)} skip patterns; "
                         f"regroup changes them")
    return rules


class Ingest:
    """Uploads into a store, each in one transaction."""

    def __init__(self, store: Store, signing: history.Signing, devices: Sequence[str]):
        self.store = store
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

    def upload(self, device: str, uploaded: str, release: Optional[str], data: bytes) -> Upload:
        """Stores one upload of a device's log."""
        log = (len(data), history.digest(data))
        # The log as it was last time: one statement records the upload (its
        # own transaction; the device's state does not change).
        if self.last_logs.get(device) == log and self.store.run(
                "INSERT INTO uploads (device, uploaded, release, build_id, reports_added) "
                "SELECT device, ?, ?, last_build_id, 0 FROM devices WHERE device = ? AND log_length = ? "
                "AND log_digest = ?", (uploaded, release, device, *log)) == 1:
            return Upload(0, 0)
        stored: Set[str] = set()
        with self.store.upload_transaction(device):
            added = self._upload(device, uploaded, release, data, log[1], stored)
        self.last_logs[device] = log
        self.stored.update(stored)
        return added

    def _upload(self, device: str, uploaded: str, release: Optional[str], data: bytes, log_digest: bytes,
                stored: Set[str]) -> Upload:
        store = self.store
        rows = store.execute("SELECT m.value, d.log_length, d.log_digest, d.tail_offset, d.digests, d.last_build_id, "
                             "d.next_position FROM meta m LEFT JOIN devices d ON d.device = ? WHERE m.key = ?",
                             (device, RULES_KEY))
        if not rows or rows[0][0] != self.rules.as_json():
            raise StoreError("the store was regrouped by other rules meanwhile: ingest again")
        _, length, last_digest, tail_offset, digests, last_build_id, next_position = rows[0]
        last = None
        if length is None:
            next_position = 0
        else:
            # The log's last report is always the device's last stored one.
            tail = next_position - 1
            tail_text = _cached(lambda: bytes(store.value(
                "SELECT text FROM report_texts WHERE device = ? AND position = ?", (device, tail))))
            last = history.DeviceState(length, bytes(last_digest), tail_offset, history.split_digests(bytes(digests)),
                                       tail_text, last_build_id)
        comparison = history.compare(device, data, last)
        signed = self.signing.sign(comparison.new + ([comparison.completed] if comparison.completed else []))
        new = signed[: len(comparison.new)]
        upload = ("INSERT INTO uploads (device, uploaded, release, build_id, reports_added) VALUES (?, ?, ?, ?, ?)",
                  (device, uploaded, release, comparison.last_build_id, len(new)))
        if not signed:
            store.run(*upload)
        else:
            upload_id = store.value(upload[0] + " RETURNING id", upload[1])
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
        store.run(
            "INSERT INTO devices (device, log_length, log_digest, tail_offset, digests, last_build_id, next_position) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (device) DO UPDATE SET "
            "log_length = excluded.log_length, log_digest = excluded.log_digest, tail_offset = excluded.tail_offset, "
            "digests = excluded.digests, last_build_id = excluded.last_build_id, "
            "next_position = excluded.next_position",
            (device, len(data), log_digest, comparison.tail_offset, history.join_digests(comparison.digests),
             comparison.last_build_id, next_position + len(new)))
        return Upload(len(new), comparison.damaged_bytes)


def store_shared(store: Store, frames: Sequence[history.SignedReport],
                 groups: Sequence[history.SignedReport]) -> Set[str]:
    """The reports' frames and signatures where not stored yet; their ids."""
    by_frames = {r.frames_id: r.frames for r in frames}
    by_group = {r.group_id: r.signature for r in groups}
    store.insert("frames", ("id", "frames"), sorted(by_frames.items()), "ON CONFLICT (id) DO NOTHING")
    store.insert("signatures", ("id", "signature"), sorted(by_group.items()), "ON CONFLICT (id) DO NOTHING")
    return set(by_frames) | set(by_group)


def _cached(read: Callable[[], bytes]) -> Callable[[], bytes]:
    found: List[bytes] = []

    def once() -> bytes:
        if not found:
            found.append(read())
        return found[0]

    return once


def ingest_log(store: Store, device: str, data: bytes, release: Optional[str], signing: history.Signing,
               uploaded: str) -> Upload:
    """One upload of a device's whole log, in one transaction: ingest's use
    case for a caller that holds the log's bytes (a collector service).
    signing: by the store's rules (signing_rules). Raises StoreError, also
    for bytes that are no crash log, the store's errors, and
    errors.ToolError where llvm-symbolizer is missing."""
    if history.is_not_a_log(data):
        raise StoreError("not a crash log (binary data and no report): nothing of it stored")
    return Ingest(store, signing, [device]).upload(device, uploaded, release, data)


def stored_rules(store: Store) -> history.Rules:
    """The rules the store's reports are signed by (the defaults for a
    store with no report yet)."""
    stored = store.value("SELECT value FROM meta WHERE key = ?", (RULES_KEY,))
    return history.Rules.from_json(stored) if stored is not None else history.Rules()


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
    return len(known)


def release_order(store: Store) -> Dict[str, int]:
    return dict(store.execute("SELECT name, position FROM releases"))


def groups(store: Store) -> List[GroupSummary]:
    """Every group, most frequent first, as the report command shows it."""
    order = release_order(store)
    found: Dict[str, GroupSummary] = {}
    for group, signature, count, devices, first, last, missing in store.execute(
            "SELECT r.group_id, g.signature, COUNT(*), COUNT(DISTINCT r.device), MIN(u.uploaded), MAX(u.uploaded), "
            "MAX(r.symbols_missing) FROM reports r JOIN uploads u ON u.id = r.upload_id JOIN signatures g "
            "ON g.id = r.group_id GROUP BY r.group_id, g.signature"):
        found[group] = GroupSummary(group, signature, count, devices, first, last, symbols_missing=bool(missing))
    after_resolve: Dict[str, Dict[str, int]] = {}
    for group, release, count, later in store.execute(
            "SELECT r.group_id, b.release, COUNT(*), SUM(CASE WHEN s.after_upload IS NOT NULL AND "
            "r.upload_id > s.after_upload THEN 1 ELSE 0 END) FROM reports r "
            "LEFT JOIN release_builds b ON b.build_id = r.build_id LEFT JOIN resolutions s ON s.group_id = r.group_id "
            "GROUP BY r.group_id, b.release"):
        found[group].releases[release or UNKNOWN] = count
        after_resolve.setdefault(group, {})[release or UNKNOWN] = later
    for group, classifier, count in store.execute(
            "SELECT group_id, classifier, COUNT(*) FROM reports WHERE classifier IS NOT NULL "
            "GROUP BY group_id, classifier"):
        found[group].classifiers[classifier] = count
    for group, device, what in store.execute(
            "SELECT r.group_id, r.device, r.what FROM reports r JOIN "
            "(SELECT MIN(id) AS id FROM reports GROUP BY group_id) e ON e.id = r.id"):
        found[group].example = Example(device, what)
    resolutions = dict(store.execute("SELECT group_id, release FROM resolutions"))

    def place(release: str) -> float:
        return order.get(release, float("inf"))

    newest = max((place(r) for g in found.values() for r in g.releases if r in order), default=None)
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
    return sorted(found.values(), key=lambda g: (-g.count, g.signature))


def fleet(store: Store) -> List[ReleaseFigures]:
    """Per release, oldest first (then releases only uploads named, then
    unknown): its devices, those that crashed on it, and its reports."""
    order = release_order(store)
    seen = dict(store.execute(
        "SELECT release, COUNT(DISTINCT device) FROM ("
        "SELECT COALESCE(u.release, b.release, ?) AS release, u.device FROM uploads u "
        "LEFT JOIN release_builds b ON b.build_id = u.build_id UNION "
        "SELECT COALESCE(b.release, ?), r.device FROM reports r LEFT JOIN release_builds b ON b.build_id = r.build_id"
        ") seen GROUP BY release", (UNKNOWN, UNKNOWN)))
    crashed = {release: (devices, reports) for release, devices, reports in store.execute(
        "SELECT release, COUNT(DISTINCT device), COUNT(*) FROM (SELECT COALESCE(b.release, ?) AS release, r.device "
        "FROM reports r LEFT JOIN release_builds b ON b.build_id = r.build_id) sent GROUP BY release", (UNKNOWN,))}
    names = sorted(order, key=order.__getitem__) + sorted(set(seen) - set(order) - {UNKNOWN}) + (
        [UNKNOWN] if UNKNOWN in seen else [])
    rows = []
    for name in names:
        devices = seen.get(name, 0)
        crashed_devices, reports = crashed.get(name, (0, 0))
        rows.append(ReleaseFigures(name, devices, crashed_devices, 1 - crashed_devices / devices if devices else None,
                                   reports))
    return rows


def resolve(store: Store, group: str, release: str) -> Resolution:
    """From now on a report of the group from the release or a later one
    makes it regressed. A group id in any case."""
    group = group.lower()
    with store.store_transaction():
        if store.value("SELECT 1 FROM reports WHERE group_id = ? LIMIT 1", (group,)) is None:
            raise StoreError(f"no group {group} in {store.where}")
        if store.value("SELECT 1 FROM releases WHERE name = ?", (release,)) is None:
            raise StoreError(f"no release {release} in {store.where} (the releases command names them)")
        elsewhere = store.value("SELECT COUNT(*) FROM reports r LEFT JOIN release_builds b ON b.build_id = r.build_id "
                                "WHERE r.group_id = ? AND (b.release IS NULL OR b.release <> ?)", (group, release))
        store.run("INSERT INTO resolutions (group_id, release, after_upload) "
                  "VALUES (?, ?, (SELECT COALESCE(MAX(id), 0) FROM uploads)) ON CONFLICT (group_id) DO UPDATE "
                  "SET release = excluded.release, after_upload = excluded.after_upload", (group, release))
    return Resolution(group, release, elsewhere == 0)


def _newer_resolution(order: Dict[str, int]) -> Callable[[Tuple[str, int]], Tuple[int, int]]:
    return lambda resolution: (order.get(resolution[0], -1), resolution[1])


def regroup(store: Store, signing: history.Signing) -> Regrouping:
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
            parsed = [(row[0], row[3], history.stored_report(row[1], bytes(row[2]))) for row in rows]
            kept = [(report_id, old, report) for report_id, old, report in parsed if report is not None]
            signed = signing.sign([report for _, _, report in kept])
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
    return Regrouping(before, after, len(carried))


def daily_counts(store: Store) -> Dict[str, Dict[str, int]]:
    """Per group, its reports per upload day."""
    days: Dict[str, Dict[str, int]] = {}
    for group, day, count in store.execute(
            "SELECT r.group_id, SUBSTR(u.uploaded, 1, 10), COUNT(*) FROM reports r "
            "JOIN uploads u ON u.id = r.upload_id GROUP BY r.group_id, SUBSTR(u.uploaded, 1, 10)"):
        days.setdefault(group, {})[day] = count
    return days
