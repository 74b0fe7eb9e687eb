"""The crash history's store: an SQLite file (Python's own module) or a
PostgreSQL database (psycopg 3, imported only for a postgresql:// URL),
with one schema and the same statements on both. Every value is a bound
parameter; the database's URL is never shown, only where it points.
"""

import contextlib
import hashlib
import sqlite3
import urllib.parse
from typing import Any, Callable, ContextManager, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Type

from . import history
from .errors import InputError

SCHEMA_VERSION = 1
PSYCOPG_PACKAGE = "python3-psycopg"

# {id}: a generated key; {blob}: bytes.
SCHEMA = [
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS releases (name TEXT PRIMARY KEY, position INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS release_builds (build_id TEXT PRIMARY KEY, release TEXT NOT NULL)",
    """CREATE TABLE IF NOT EXISTS uploads (
         id {id}, device TEXT NOT NULL, uploaded TEXT NOT NULL, release TEXT, build_id TEXT,
         reports_added INTEGER NOT NULL)""",
    """CREATE TABLE IF NOT EXISTS devices (
         device TEXT PRIMARY KEY, log_length BIGINT NOT NULL, log_digest {blob} NOT NULL,
         tail_offset BIGINT NOT NULL, digests {blob} NOT NULL, last_build_id TEXT,
         next_position INTEGER NOT NULL)""",
    # Narrow, for the queries that read all of it; the texts apart.
    """CREATE TABLE IF NOT EXISTS reports (
         id {id}, device TEXT NOT NULL, position INTEGER NOT NULL, upload_id BIGINT NOT NULL,
         digest {blob} NOT NULL, type TEXT, what TEXT, classifier TEXT, build_id TEXT, frames_id TEXT NOT NULL,
         group_id TEXT NOT NULL, symbols_missing INTEGER NOT NULL, UNIQUE (device, position))""",
    """CREATE TABLE IF NOT EXISTS report_texts (
         device TEXT NOT NULL, position INTEGER NOT NULL, text {blob} NOT NULL, PRIMARY KEY (device, position))""",
    # Kept once for all the reports that share them: a backtrace's
    # symbolized frames (JSON), a group's signature.
    "CREATE TABLE IF NOT EXISTS frames (id TEXT PRIMARY KEY, frames TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS signatures (id TEXT PRIMARY KEY, signature TEXT NOT NULL)",
    """CREATE TABLE IF NOT EXISTS resolutions (
         group_id TEXT PRIMARY KEY, release TEXT NOT NULL, after_upload BIGINT NOT NULL)""",
]
# No index beyond the keys: every query but the upload's own reads whole
# tables, and each index is pages more for every upload to write.

REPORT_COLUMNS = ("device", "position", "upload_id", "digest", "type", "what", "classifier", "build_id", "frames_id",
                  "group_id", "symbols_missing")


class StoreError(InputError):
    """The store cannot be opened or used: one line says why."""


def lock_key(name: str) -> int:
    """A name as a 64-bit advisory lock key."""
    return int.from_bytes(hashlib.blake2b(name.encode("utf-8", "surrogateescape"), digest_size=8).digest(), "big",
                          signed=True)


class Store:
    """A connection and what differs between the two databases."""

    errors: Tuple[Type[Exception], ...] = ()
    generated_key = ""
    blob = ""
    # Within both databases' limits on a statement's parameters.
    rows_per_insert = 500

    def __init__(self, connection: Any, where: str):
        self.connection = connection
        self.where = where

    # --- Per database.

    def sql(self, statement: str) -> str:
        return statement

    def upload_transaction(self, device: str) -> ContextManager[None]:
        """A transaction in which no other upload of the device runs."""
        raise NotImplementedError

    def store_transaction(self) -> ContextManager[None]:
        """A transaction in which no upload runs."""
        raise NotImplementedError

    def insert(self, table: str, columns: Sequence[str], rows: Sequence[tuple], conflict: str = "") -> None:
        """Many rows a statement: one round trip, one parameter list."""
        row = f"({', '.join('?' * len(columns))})"
        for start in range(0, len(rows), self.rows_per_insert):
            chunk = rows[start : start + self.rows_per_insert]
            self.run(f"INSERT INTO {table} ({', '.join(columns)}) VALUES {', '.join([row] * len(chunk))} {conflict}",
                     [value for values in chunk for value in values])

    def close(self) -> None:
        self.connection.close()

    # --- Shared.

    def execute(self, statement: str, parameters: Sequence[Any] = ()) -> List[Any]:
        cursor = self.connection.cursor()
        try:
            cursor.execute(self.sql(statement), tuple(parameters))
            return list(cursor.fetchall())
        finally:
            cursor.close()

    def executemany(self, statement: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            cursor = self.connection.cursor()
            try:
                cursor.executemany(self.sql(statement), rows)
            finally:
                cursor.close()

    def run(self, statement: str, parameters: Sequence[Any] = ()) -> int:
        """A statement that returns no rows; the rows it changed (-1 in a
        pipeline, where the count is not known yet)."""
        cursor = self.connection.cursor()
        try:
            cursor.execute(self.sql(statement), tuple(parameters))
            return cursor.rowcount
        finally:
            cursor.close()

    def value(self, statement: str, parameters: Sequence[Any] = ()) -> Any:
        rows = self.execute(statement, parameters)
        return rows[0][0] if rows else None

    def create_schema(self) -> None:
        with self.store_transaction():
            for statement in SCHEMA:
                self.run(statement.format(id=self.generated_key, blob=self.blob))
            version = self.value("SELECT value FROM meta WHERE key = ?", ("schema_version",))
            if version is None:
                self.run("INSERT INTO meta (key, value) VALUES (?, ?)", ("schema_version", str(SCHEMA_VERSION)))
            elif int(version) > SCHEMA_VERSION:
                raise StoreError(f"{self.where} holds a newer schema (version {version}) than this tool knows "
                                 f"({SCHEMA_VERSION}): use a newer release of the tool")


class SqliteStore(Store):
    errors = (sqlite3.Error,)
    generated_key = "INTEGER PRIMARY KEY"
    blob = "BLOB"
    # A second writer waits for the first rather than failing.
    busy_seconds = 600

    def __init__(self, path: str):
        try:
            connection = sqlite3.connect(path, timeout=self.busy_seconds, isolation_level=None)
            connection.execute("PRAGMA journal_mode = WAL")
            # With WAL, a commit is atomic and survives the program; only a
            # power loss may take the last ones back (never half of one).
            connection.execute("PRAGMA synchronous = NORMAL")
            # A checkpoint costs two flushes to disk: one every few hundred
            # uploads, not every few dozen.
            connection.execute("PRAGMA wal_autocheckpoint = 16384")
        except sqlite3.Error as error:
            raise StoreError(f"cannot open {path}: {error}")
        super().__init__(connection, path)

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[None]:
        self.connection.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            if self.connection.in_transaction:
                self.connection.execute("ROLLBACK")
            raise
        self.connection.execute("COMMIT")

    def upload_transaction(self, device: str) -> ContextManager[None]:
        return self._transaction()

    def store_transaction(self) -> ContextManager[None]:
        return self._transaction()


class PostgresStore(Store):
    generated_key = "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
    blob = "BYTEA"
    store_lock = lock_key("qelcppterminatehandler-history store")

    def __init__(self, url: str):
        try:
            import psycopg
        except ImportError:
            raise StoreError(f"a postgresql:// database needs psycopg 3: install Debian's package {PSYCOPG_PACKAGE}")
        self.errors = (psycopg.Error,)
        where = describe_url(url)
        try:
            connection = psycopg.connect(url, autocommit=True)
            # A commit still is all or nothing; only a crash of the server
            # may take the last ones back, and then the device's next
            # upload, compared with what it sent before those, adds them.
            connection.execute("SET synchronous_commit = off")
        except psycopg.Error as error:
            reason = "; ".join(line.strip() for line in str(error).splitlines() if line.strip())
            raise StoreError(f"cannot connect to {where}: {redacted(reason, url)}")
        super().__init__(connection, where)

    def sql(self, statement: str) -> str:
        return statement.replace("?", "%s")

    @contextlib.contextmanager
    def _transaction(self, locking: str, keys: Tuple[int, ...]) -> Iterator[None]:
        with self.connection.transaction():
            self.execute(locking, keys)
            yield

    @contextlib.contextmanager
    def upload_transaction(self, device: str) -> Iterator[None]:
        # Pipelined: statements whose results are not read go with the next
        # one that is, or with the commit.
        with self.connection.pipeline(), self.connection.transaction():
            self.run("SELECT pg_advisory_xact_lock_shared(?), pg_advisory_xact_lock(?)",
                     (self.store_lock, lock_key(device)))
            yield

    def store_transaction(self) -> ContextManager[None]:
        return self._transaction("SELECT pg_advisory_xact_lock(?)", (self.store_lock,))


def describe_url(url: str) -> str:
    """Where a URL points, without its user's password."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or dict(urllib.parse.parse_qsl(parts.query)).get("host", "")
    return f"the PostgreSQL database {parts.path.lstrip('/') or '(default)'} on {host or 'the local server'}"


def redacted(text: str, url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    secrets = [parts.password or ""] + [v for k, v in urllib.parse.parse_qsl(parts.query) if k == "password"]
    for secret in filter(None, secrets):
        text = text.replace(secret, "***").replace(urllib.parse.quote(secret, safe=""), "***")
    return text


def is_url(db: str) -> bool:
    return db.startswith(("postgresql://", "postgres://"))


def open_store(db: str) -> Store:
    store: Store = PostgresStore(db) if is_url(db) else SqliteStore(db)
    try:
        store.create_schema()
    except store.errors as error:
        store.close()
        raise StoreError(f"cannot use {store.where}: {error}")
    return store


# --- What the commands do with a store.

RULES_KEY = "rules"
UNKNOWN = "unknown"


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

    def __init__(self, store: Store, signing: history.Signing, rules: history.Rules, devices: Sequence[str]):
        self.store = store
        self.signing = signing
        self.rules = rules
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

    def upload(self, device: str, uploaded: str, release: Optional[str], data: bytes) -> int:
        """Stores one upload of a device's log; the number of reports it
        added."""
        log = (len(data), history.digest(data))
        # The log as it was last time: one statement records the upload (its
        # own transaction; the device's state does not change).
        if self.last_logs.get(device) == log and self.store.run(
                "INSERT INTO uploads (device, uploaded, release, build_id, reports_added) "
                "SELECT device, ?, ?, last_build_id, 0 FROM devices WHERE device = ? AND log_length = ? "
                "AND log_digest = ?", (uploaded, release, device, *log)) == 1:
            return 0
        stored: Set[str] = set()
        with self.store.upload_transaction(device):
            added = self._upload(device, uploaded, release, data, log[1], stored)
        self.last_logs[device] = log
        self.stored.update(stored)
        return added

    def _upload(self, device: str, uploaded: str, release: Optional[str], data: bytes, log_digest: bytes,
                stored: Set[str]) -> int:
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
        return len(new)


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


def set_releases(store: Store, manifest: List[Tuple[str, List[str]]]) -> None:
    """Releases oldest first with their binaries' build IDs: known releases
    keep their place, new ones follow; a build ID belongs to the first
    release that names it."""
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
        builds: Dict[str, str] = {}
        for name, build_ids in manifest:
            for build_id in build_ids:
                builds.setdefault(build_id, name)
        store.executemany("INSERT INTO release_builds (build_id, release) VALUES (?, ?) "
                          "ON CONFLICT (build_id) DO UPDATE SET release = excluded.release", list(builds.items()))


def release_order(store: Store) -> Dict[str, int]:
    return dict(store.execute("SELECT name, position FROM releases"))


def groups(store: Store) -> List[dict]:
    """Every group, most frequent first, as the report command shows it."""
    order = release_order(store)
    found: Dict[str, dict] = {}
    for group, signature, count, devices, first, last, missing in store.execute(
            "SELECT r.group_id, g.signature, COUNT(*), COUNT(DISTINCT r.device), MIN(u.uploaded), MAX(u.uploaded), "
            "MAX(r.symbols_missing) FROM reports r JOIN uploads u ON u.id = r.upload_id JOIN signatures g "
            "ON g.id = r.group_id GROUP BY r.group_id, g.signature"):
        found[group] = {"id": group, "signature": signature, "count": count, "devices": devices, "first_seen": first,
                        "last_seen": last, "first_release": UNKNOWN, "releases": {}, "classifiers": {},
                        "state": "ongoing", "residue": 0, "example": None, "symbols_missing": bool(missing)}
    after_resolve: Dict[str, Dict[str, int]] = {}
    for group, release, count, later in store.execute(
            "SELECT r.group_id, b.release, COUNT(*), SUM(CASE WHEN s.after_upload IS NOT NULL AND "
            "r.upload_id > s.after_upload THEN 1 ELSE 0 END) FROM reports r "
            "LEFT JOIN release_builds b ON b.build_id = r.build_id LEFT JOIN resolutions s ON s.group_id = r.group_id "
            "GROUP BY r.group_id, b.release"):
        found[group]["releases"][release or UNKNOWN] = count
        after_resolve.setdefault(group, {})[release or UNKNOWN] = later
    for group, classifier, count in store.execute(
            "SELECT group_id, classifier, COUNT(*) FROM reports WHERE classifier IS NOT NULL "
            "GROUP BY group_id, classifier"):
        found[group]["classifiers"][classifier] = count
    for group, device, what in store.execute(
            "SELECT r.group_id, r.device, r.what FROM reports r JOIN "
            "(SELECT MIN(id) AS id FROM reports GROUP BY group_id) e ON e.id = r.id"):
        found[group]["example"] = {"device": device, "what": what}
    resolutions = {group: release for group, release in store.execute("SELECT group_id, release FROM resolutions")}

    def place(release: str) -> float:
        return order.get(release, float("inf"))

    newest = max((place(r) for g in found.values() for r in g["releases"] if r in order), default=None)
    for group in found.values():
        group["releases"] = dict(sorted(group["releases"].items(), key=lambda item: (place(item[0]), item[0])))
        group["classifiers"] = dict(sorted(group["classifiers"].items(), key=lambda item: (-item[1], item[0])))
        releases = [r for r in group["releases"] if r in order]
        if releases:
            group["first_release"] = releases[0]
        fixed_in = resolutions.get(group["id"])
        if fixed_in is not None and fixed_in in order:
            later = after_resolve.get(group["id"], {})
            regressing = sum(n for r, n in later.items() if r in order and order[r] >= order[fixed_in])
            group["residue"] = sum(n for r, n in later.items() if r in order and order[r] < order[fixed_in])
            group["state"] = "regressed" if regressing else "resolved"
        elif releases and order[releases[0]] == newest:
            group["state"] = "new"
    return sorted(found.values(), key=lambda g: (-g["count"], g["signature"]))


def fleet(store: Store) -> List[dict]:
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
        rows.append({"release": name, "devices": devices, "crashed_devices": crashed_devices,
                     "crash_free": 1 - crashed_devices / devices if devices else None, "reports": reports})
    return rows


def resolve(store: Store, group: str, release: str) -> None:
    """From now on a report of the group from the release or a later one
    makes it regressed."""
    with store.store_transaction():
        if store.value("SELECT 1 FROM reports WHERE group_id = ? LIMIT 1", (group,)) is None:
            raise StoreError(f"no group {group} in {store.where}")
        if store.value("SELECT 1 FROM releases WHERE name = ?", (release,)) is None:
            raise StoreError(f"no release {release} in {store.where} (the releases command names them)")
        store.run("INSERT INTO resolutions (group_id, release, after_upload) "
                  "VALUES (?, ?, (SELECT COALESCE(MAX(id), 0) FROM uploads)) ON CONFLICT (group_id) DO UPDATE "
                  "SET release = excluded.release, after_upload = excluded.after_upload", (group, release))


def regroup(store: Store, signing: history.Signing, rules: history.Rules) -> Tuple[int, int]:
    """Signs every stored report again (other rules, new debug files); the
    number of groups before and after."""
    with store.store_transaction():
        before = store.value("SELECT COUNT(DISTINCT group_id) FROM reports")
        batch = 2000
        last_id = 0
        while True:
            rows = store.execute("SELECT r.id, r.device, t.text FROM reports r JOIN report_texts t "
                                 "ON t.device = r.device AND t.position = r.position WHERE r.id > ? ORDER BY r.id "
                                 "LIMIT ?", (last_id, batch))
            if not rows:
                break
            last_id = rows[-1][0]
            parsed = [(row[0], report) for row in rows for report in [history.stored_report(row[1], bytes(row[2]))]
                      if report is not None]
            signed = signing.sign([report for _, report in parsed])
            store_shared(store, signed, signed)
            store.executemany("UPDATE reports SET type = ?, what = ?, classifier = ?, build_id = ?, frames_id = ?, "
                              "group_id = ?, symbols_missing = ? WHERE id = ?",
                              [(s.type, s.what, s.classifier, s.build_id, s.frames_id, s.group_id,
                                int(s.symbols_missing), report_id) for (report_id, _), s in zip(parsed, signed)])
        store.run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                  (RULES_KEY, rules.as_json()))
        after = store.value("SELECT COUNT(DISTINCT group_id) FROM reports")
    return before, after


def daily_counts(store: Store) -> Dict[str, Dict[str, int]]:
    """Per group, its reports per upload day."""
    days: Dict[str, Dict[str, int]] = {}
    for group, day, count in store.execute(
            "SELECT r.group_id, SUBSTR(u.uploaded, 1, 10), COUNT(*) FROM reports r "
            "JOIN uploads u ON u.id = r.upload_id GROUP BY r.group_id, SUBSTR(u.uploaded, 1, 10)"):
        days.setdefault(group, {})[day] = count
    return days
