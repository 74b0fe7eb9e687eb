"""The crash history's store: an SQLite file (Python's own module) or a
PostgreSQL database (psycopg 3, imported only for a postgresql:// URL),
with one schema and the same statements on both; what differs between the
two (placeholders, transactions, locks, keys, bytes and numbers, opening
for reading, making commits durable) is here, the history's statements are
in use_cases.py and the collector's in queue_tables.py, outbox_tables.py
and key_tables.py. A database's own error is a StoreError: the layers above
catch that one type. Every value is a
bound parameter; the database's URL is never shown, only where it points.
A store is opened for reading (nothing created, nothing written: it may be
read-only), for changing a history, or for filling one (the schema made on
first use); a database that holds other tables and no history is left as
it is.
"""

import contextlib
import enum
import hashlib
import os
import sqlite3
import urllib.parse
from typing import Any, Callable, ContextManager, Iterator, List, Mapping, Optional, Sequence, Tuple, Type

from ..errors import InputError

SCHEMA_VERSION = 2
PSYCOPG_PACKAGE = "python3-psycopg"
UNKNOWN_RELEASE = "unknown"
# A second writer waits for the first rather than failing.
LOCK_WAIT_SECONDS = 600.0

# {id}: a generated key; {blob}: bytes; {without_rowid}: of a table whose
# primary key is its key (SQLite keeps the table as that key's index alone:
# one b-tree to write, not two).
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
    # Narrow; the texts apart.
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

# What version 2 adds: where each report starts in its device's log (to
# tell an older copy of a log), the indexes the per-device questions and
# retention need, and the answers' figures (each group's example by its
# device and position, so that no index of the reports by group is needed), kept
# up to date in each upload's transaction so that no answer reads the
# reports: per group, per group and device, release, classifier and
# upload day, and per release and device.
SCHEMA_2 = [
    "ALTER TABLE devices ADD COLUMN starts {blob}",
    "CREATE INDEX IF NOT EXISTS uploads_by_device ON uploads (device, id)",
    "CREATE INDEX IF NOT EXISTS uploads_by_time ON uploads (uploaded)",
    """CREATE TABLE IF NOT EXISTS group_figures (
         group_id TEXT PRIMARY KEY, count BIGINT NOT NULL, devices BIGINT NOT NULL, first_seen TEXT NOT NULL,
         last_seen TEXT NOT NULL, symbols_missing INTEGER NOT NULL, example_device TEXT, example_position BIGINT,
         example_what TEXT)""",
    """CREATE TABLE IF NOT EXISTS group_devices (
         group_id TEXT NOT NULL, device TEXT NOT NULL, count BIGINT NOT NULL,
         PRIMARY KEY (group_id, device)){without_rowid}""",
    "CREATE INDEX IF NOT EXISTS group_devices_by_device ON group_devices (device)",
    "CREATE INDEX IF NOT EXISTS group_devices_by_count ON group_devices (group_id, count)",
    """CREATE TABLE IF NOT EXISTS group_releases (
         group_id TEXT NOT NULL, release TEXT NOT NULL, count BIGINT NOT NULL, after_resolve BIGINT NOT NULL,
         PRIMARY KEY (group_id, release)){without_rowid}""",
    """CREATE TABLE IF NOT EXISTS group_classifiers (
         group_id TEXT NOT NULL, classifier TEXT NOT NULL, count BIGINT NOT NULL,
         PRIMARY KEY (group_id, classifier)){without_rowid}""",
    """CREATE TABLE IF NOT EXISTS group_days (
         group_id TEXT NOT NULL, day TEXT NOT NULL, count BIGINT NOT NULL,
         PRIMARY KEY (group_id, day)){without_rowid}""",
    # crashed: the device's reports from the release.
    """CREATE TABLE IF NOT EXISTS release_devices (
         release TEXT NOT NULL, device TEXT NOT NULL, crashed BIGINT NOT NULL,
         PRIMARY KEY (release, device)){without_rowid}""",
    "CREATE INDEX IF NOT EXISTS release_devices_by_device ON release_devices (device)",
    """CREATE TABLE IF NOT EXISTS release_figures (
         release TEXT PRIMARY KEY, devices BIGINT NOT NULL, crashed_devices BIGINT NOT NULL,
         reports BIGINT NOT NULL)""",
]

FIGURE_TABLES = ("group_devices", "group_releases", "group_classifiers", "group_days", "release_devices",
                 "release_figures")
# The figures from the reports and uploads themselves (a new store's
# version, a manifest, regroup, retention). {unknown}: the release of a
# build ID no manifest names.
REBUILD_FIGURES = [
    "INSERT INTO group_devices (group_id, device, count) SELECT group_id, device, COUNT(*) FROM reports "
    "GROUP BY group_id, device",
    "INSERT INTO group_releases (group_id, release, count, after_resolve) SELECT r.group_id, "
    "COALESCE(b.release, '{unknown}'), COUNT(*), SUM(CASE WHEN s.after_upload IS NOT NULL AND "
    "r.upload_id > s.after_upload THEN 1 ELSE 0 END) FROM reports r LEFT JOIN release_builds b ON "
    "b.build_id = r.build_id LEFT JOIN resolutions s ON s.group_id = r.group_id "
    "GROUP BY r.group_id, COALESCE(b.release, '{unknown}')",
    "INSERT INTO group_classifiers (group_id, classifier, count) SELECT group_id, classifier, COUNT(*) "
    "FROM reports WHERE classifier IS NOT NULL GROUP BY group_id, classifier",
    "INSERT INTO group_days (group_id, day, count) SELECT r.group_id, SUBSTR(u.uploaded, 1, 10), COUNT(*) "
    "FROM reports r JOIN uploads u ON u.id = r.upload_id GROUP BY r.group_id, SUBSTR(u.uploaded, 1, 10)",
    "INSERT INTO release_devices (release, device, crashed) SELECT release, device, SUM(reports) FROM ("
    "SELECT COALESCE(u.release, b.release, '{unknown}') AS release, u.device AS device, 0 AS reports FROM uploads u "
    "LEFT JOIN release_builds b ON b.build_id = u.build_id UNION ALL "
    "SELECT COALESCE(b.release, '{unknown}'), r.device, 1 FROM reports r LEFT JOIN release_builds b "
    "ON b.build_id = r.build_id) seen WHERE 1 = 1 GROUP BY release, device",
    "INSERT INTO release_figures (release, devices, crashed_devices, reports) SELECT release, COUNT(*), "
    "SUM(CASE WHEN crashed > 0 THEN 1 ELSE 0 END), SUM(crashed) FROM release_devices GROUP BY release",
    # A group keeps its row (its first seen) when retention takes all its reports.
    "UPDATE group_figures SET count = 0, devices = 0",
    "INSERT INTO group_figures (group_id, count, devices, first_seen, last_seen, symbols_missing) "
    "SELECT r.group_id, COUNT(*), COUNT(DISTINCT r.device), MIN(u.uploaded), MAX(u.uploaded), "
    "MAX(r.symbols_missing) FROM reports r JOIN uploads u ON u.id = r.upload_id WHERE 1 = 1 GROUP BY r.group_id "
    "ON CONFLICT (group_id) DO UPDATE SET count = excluded.count, devices = excluded.devices, "
    "first_seen = CASE WHEN excluded.first_seen < group_figures.first_seen THEN excluded.first_seen "
    "ELSE group_figures.first_seen END, last_seen = excluded.last_seen, symbols_missing = excluded.symbols_missing",
    # Each group's first report its example (no index of the reports by group: one pass).
    "UPDATE group_figures SET example_device = e.device, example_position = e.position, example_what = e.what "
    "FROM (SELECT r.group_id, r.device, r.position, r.what FROM reports r JOIN (SELECT MIN(id) AS id FROM reports "
    "GROUP BY group_id) earliest ON earliest.id = r.id) e WHERE e.group_id = group_figures.group_id",
]


class Access(enum.Enum):
    """How a command uses the store."""

    READ = "read"  # it must hold a history; nothing is written, it may be read-only
    CHANGE = "change"  # it must hold a history
    CREATE = "create"  # the schema is made where the database has none


class StoreError(InputError):
    """The store cannot be opened or used: one line says why."""


class DriverError(StoreError):
    """A database's own error, as its driver tells it (Store.session and
    open_store say which store it is)."""


class UploadsLost(StoreError):
    """The database rolled back a transaction that several uploads shared
    (a full disk, an I/O error): those it held since its last commit are
    not stored, and nothing after them can go on."""


# Rows to insert by table, columns and conflict clause.
Inserts = Mapping[Tuple[str, Tuple[str, ...], str], Sequence[tuple]]


def lock_key(name: str) -> int:
    """A name as a 64-bit advisory lock key."""
    return int.from_bytes(hashlib.blake2b(name.encode("utf-8", "surrogateescape"), digest_size=8).digest(), "big",
                          signed=True)


class Store:
    """A connection and what differs between the two databases."""

    # The driver's errors, each raised as a DriverError.
    driver_errors: Tuple[Type[Exception], ...] = ()
    generated_key = ""
    blob = ""
    without_rowid = ""
    real = ""
    # Appended to a SELECT: its rows locked until the transaction ends.
    row_lock = ""
    # One writer at a time (the transaction is a lock of the whole store),
    # or many, each locking what it writes.
    one_writer = True
    # Statements sent before the answers to those before them are read
    # (several in one round trip), and an INSERT in a WITH.
    pipelined = False
    # Within both databases' limits on a statement's parameters.
    rows_per_insert = 500

    def __init__(self, connection: Any, where: str):
        self.connection = connection
        self.where = where

    # --- Per database.

    def sql(self, statement: str) -> str:
        return statement

    def transaction(self) -> ContextManager[None]:
        """A transaction that waits for no upload of the history's (on
        PostgreSQL, pipelined; SQLite has one writer at a time)."""
        raise NotImplementedError

    def upload_transaction(self, device: str) -> ContextManager[None]:
        """A transaction in which no other upload of the device runs (within
        uploads_together: all or nothing still, as a savepoint of the
        shared transaction)."""
        raise NotImplementedError

    def upload_statement(self) -> ContextManager[None]:
        """Where one statement alone records an upload: on its own, or in
        the transaction uploads_together shares."""
        return contextlib.nullcontext()

    def uploads_together(self, before_commit: Callable[[], None]) -> ContextManager[None]:
        """Uploads of one run in a few transactions, where the store can
        share one among uploads (shares_uploads): before_commit writes
        what they left for the commit; on exit (an error too) those done
        are committed. UploadsLost where the store rolled back a shared
        transaction."""
        return contextlib.nullcontext()

    @property
    def shares_uploads(self) -> bool:
        return False

    def store_transaction(self) -> ContextManager[None]:
        """A transaction in which no upload runs."""
        raise NotImplementedError

    def try_lock(self, name: str) -> ContextManager[bool]:
        """A lock of the name held by this connection until the block ends,
        taken without waiting (False: another holds it). Of a store with
        many writers only."""
        raise NotImplementedError

    def make_commits_durable(self) -> None:
        """Every commit on this connection reaches the disk before it
        returns: the history's own commits need not."""
        raise NotImplementedError

    def give_back_free_pages(self) -> None:
        """Out of a transaction: the space deleted rows took goes back to
        the file system where the database does not reuse it itself."""

    def insert(self, table: str, columns: Sequence[str], rows: Sequence[tuple], conflict: str = "") -> None:
        """Many rows a statement: one round trip, one parameter list."""
        for statement, parameters in self._inserts(table, columns, rows, conflict):
            self.run(statement, parameters)

    def _inserts(self, table: str, columns: Sequence[str], rows: Sequence[tuple],
                 conflict: str) -> Iterator[Tuple[str, List[Any]]]:
        row = f"({', '.join('?' * len(columns))})"
        for start in range(0, len(rows), self.rows_per_insert):
            chunk = rows[start : start + self.rows_per_insert]
            yield (f"INSERT INTO {table} ({', '.join(columns)}) VALUES {', '.join([row] * len(chunk))} {conflict}",
                   [value for values in chunk for value in values])

    def insert_together(self, inserts: "Inserts") -> None:
        """Rows into several tables (by table, columns and conflict
        clause), each table's as insert puts them."""
        for (table, columns, conflict), rows in inserts.items():
            if rows:
                self.insert(table, columns, rows, conflict)

    def close(self) -> None:
        self.connection.close()

    def close_quietly(self) -> None:
        """Lets a connection go that failed: its own close may fail too."""
        try:
            self.close()
        except Exception:
            pass

    @contextlib.contextmanager
    def session(self) -> Iterator[None]:
        """The store in use, closed after; a database's error becomes a
        StoreError that names the store."""
        try:
            yield
        except DriverError as error:
            raise StoreError(f"cannot use {self.where}: {error}")
        finally:
            self.close()

    @contextlib.contextmanager
    def _driver_failing(self) -> Iterator[None]:
        try:
            yield
        except self.driver_errors as error:
            raise DriverError(str(error)) from error

    # --- Shared.

    def execute(self, statement: str, parameters: Sequence[Any] = ()) -> List[Any]:
        try:
            cursor = self.connection.cursor()
            try:
                cursor.execute(self.sql(statement), tuple(parameters))
                return list(cursor.fetchall())
            finally:
                cursor.close()
        except self.driver_errors as error:
            raise DriverError(str(error)) from error

    def executemany(self, statement: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            try:
                cursor = self.connection.cursor()
                try:
                    cursor.executemany(self.sql(statement), rows)
                finally:
                    cursor.close()
            except self.driver_errors as error:
                raise DriverError(str(error)) from error

    def run(self, statement: str, parameters: Sequence[Any] = ()) -> int:
        """A statement that returns no rows; the rows it changed (-1 in a
        pipeline, where the count is not known yet)."""
        try:
            cursor = self.connection.cursor()
            try:
                cursor.execute(self.sql(statement), tuple(parameters))
                return cursor.rowcount
            finally:
                cursor.close()
        except self.driver_errors as error:
            raise DriverError(str(error)) from error

    def first_rows(self, statement: str, parameter_lists: Sequence[Sequence[Any]]) -> List[Any]:
        """Of the statement run with each parameter list, its first row; in
        a pipeline all are sent before any answer is read (one round trip)."""
        with self._driver_failing():
            cursors = []
            for parameters in parameter_lists:
                cursor = self.connection.cursor()
                cursor.execute(self.sql(statement), tuple(parameters))
                cursors.append(cursor)
            rows = []
            for cursor in cursors:
                rows.append(cursor.fetchone())
                cursor.close()
            return rows

    def value(self, statement: str, parameters: Sequence[Any] = ()) -> Any:
        rows = self.execute(statement, parameters)
        return rows[0][0] if rows else None

    def ping(self) -> None:
        """The store answers (else a StoreError)."""
        self.value("SELECT 1")

    def tables(self) -> List[str]:
        """The names of the database's tables (in its current schema)."""
        raise NotImplementedError

    def prepare_writing(self) -> None:
        """Settles how the connection writes, once the database is known to
        be a history or empty."""

    def check_is_history(self) -> bool:
        """Whether the database holds a history (False: nothing at all).
        Raises StoreError for one that holds other tables, or a newer
        schema than this tool knows."""
        tables = self.tables()
        if "meta" not in tables:
            if tables:
                raise StoreError(f"{self.where} is not a crash history (it holds other tables): left as it is")
            return False
        version = self.value("SELECT value FROM meta WHERE key = ?", ("schema_version",))
        if version is None:
            raise StoreError(f"{self.where} is not a crash history (it holds other tables): left as it is")
        if int(version) > SCHEMA_VERSION:
            raise StoreError(f"{self.where} holds a newer schema (version {version}) than this tool knows "
                             f"({SCHEMA_VERSION}): use a newer release of the tool")
        return True

    def check_is_current(self) -> None:
        """A reader never writes: a store of an older version waits for a
        command that changes it to be upgraded."""
        version = self.schema_version()
        if version < SCHEMA_VERSION:
            raise StoreError(f"{self.where} holds an older schema (version {version}): any command that writes "
                             "(ingest, releases, resolve, serve) upgrades it")

    def schema_version(self) -> int:
        return int(self.value("SELECT value FROM meta WHERE key = ?", ("schema_version",)))

    def create_schema(self) -> None:
        with self.store_transaction():
            for statement in SCHEMA:
                self.run(statement.format(id=self.generated_key, blob=self.blob, without_rowid=self.without_rowid))
            self.run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING",
                     ("schema_version", "1"))
        self.upgrade()

    def upgrade(self) -> None:
        """Brings a store of an older version to this one, once: version 2's
        figures are made from the reports there are."""
        with self.store_transaction():
            if self.schema_version() >= SCHEMA_VERSION:
                return
            for statement in SCHEMA_2:
                self.run(statement.format(id=self.generated_key, blob=self.blob, without_rowid=self.without_rowid))
            self.rebuild_figures()
            self.run("UPDATE meta SET value = ? WHERE key = ?", (str(SCHEMA_VERSION), "schema_version"))

    def rebuild_figures(self) -> None:
        """Every figure again from the reports and uploads (in the caller's
        transaction); each group's first seen kept."""
        for table in FIGURE_TABLES:
            self.run(f"DELETE FROM {table}")
        for statement in REBUILD_FIGURES:
            self.run(statement.format(unknown=UNKNOWN_RELEASE))


class SqliteStore(Store):
    driver_errors = (sqlite3.Error,)
    generated_key = "INTEGER PRIMARY KEY"
    blob = "BLOB"
    without_rowid = " WITHOUT ROWID"
    real = "REAL"
    # Of uploads_together: about a tenth of a second of uploads.
    uploads_per_commit = 100
    # Uploads in the open shared transaction; None: each upload its own.
    _uploads_shared: Optional[int] = None
    _before_commit: Optional[Callable[[], None]] = None

    def __init__(self, path: str, access: Access, lock_wait: float = LOCK_WAIT_SECONDS):
        """lock_wait: how long a statement waits for another connection's
        lock before it fails."""
        if access is not Access.CREATE and not os.path.isfile(path):
            raise StoreError(f"no crash history at {path}")
        writing = access is not Access.READ
        try:
            connection = sqlite3.connect(path if writing else self._reading_uri(path), uri=not writing,
                                         timeout=lock_wait, isolation_level=None)
        except sqlite3.Error as error:
            raise StoreError(f"cannot open {path}: {error}")
        super().__init__(connection, path)

    def prepare_writing(self) -> None:
        if not self.tables():
            # Pages that deleted rows leave (the collector's queued uploads
            # once processed, pruned reports) can then go back to the file
            # system: set before the first table, and before WAL.
            self.run("PRAGMA auto_vacuum = INCREMENTAL")
        # With WAL, a commit is atomic and survives the program; only a
        # power loss may take the last ones back (never half of one).
        self.run("PRAGMA journal_mode = WAL")
        self.run("PRAGMA synchronous = NORMAL")
        # A checkpoint costs two flushes to disk: one every few hundred
        # uploads, not every few dozen.
        self.run("PRAGMA wal_autocheckpoint = 16384")

    def make_commits_durable(self) -> None:
        self.run("PRAGMA synchronous = FULL")

    def read_only(self) -> None:
        """This connection writes nothing from now on."""
        self.run("PRAGMA query_only = ON")

    @staticmethod
    def _reading_uri(path: str) -> str:
        """Read-only. A reader takes part in the writers' locking through the
        WAL's shared-memory file: where none is there (no writer has the
        store open) and the reader may not make one, it reads the file as
        it is."""
        uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.exists(path + "-shm") and not os.access(folder, os.W_OK):
            uri += "&immutable=1"
        return uri

    def tables(self) -> List[str]:
        return [name for (name,) in self.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        # The one writer's lock, taken at the start: a transaction that
        # read first and wrote later could not wait for it.
        self.run("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            if self.connection.in_transaction:
                self.run("ROLLBACK")
            raise
        self.run("COMMIT")

    def upload_transaction(self, device: str) -> ContextManager[None]:
        return self.transaction() if self._uploads_shared is None else self._upload_savepoint()

    def upload_statement(self) -> ContextManager[None]:
        return contextlib.nullcontext() if self._uploads_shared is None else self._upload_savepoint()

    def store_transaction(self) -> ContextManager[None]:
        return self.transaction()

    @property
    def shares_uploads(self) -> bool:
        return self._uploads_shared is not None

    @contextlib.contextmanager
    def uploads_together(self, before_commit: Callable[[], None]) -> Iterator[None]:
        # A commit writes every table's and index's changed pages to the
        # WAL again: one for each upload costs more than its statements.
        # Other writers (a collector on the same file) wait for one commit
        # of uploads at most.
        self._uploads_shared, self._before_commit = 0, before_commit
        try:
            yield
        finally:
            if self.connection.in_transaction:
                self._commit_shared()
            self._uploads_shared, self._before_commit = None, None

    def _commit_shared(self) -> None:
        try:
            if self._before_commit is not None:
                self._before_commit()
            self.run("COMMIT")
        except BaseException as error:
            if self.connection.in_transaction:
                self.run("ROLLBACK")
            raise self._lost() from error

    def _lost(self) -> "UploadsLost":
        return UploadsLost(f"{self.where} rolled back the last {self._uploads_shared} uploads stored together: "
                           "ingest them again")

    @contextlib.contextmanager
    def _upload_savepoint(self) -> Iterator[None]:
        connection = self.connection
        if not connection.in_transaction:
            self.run("BEGIN IMMEDIATE")
            self._uploads_shared = 0
        self.run("SAVEPOINT upload")
        try:
            yield
        except BaseException:
            if not connection.in_transaction:
                raise self._lost()
            self.run("ROLLBACK TO upload")
            self.run("RELEASE upload")
            raise
        self.run("RELEASE upload")
        self._uploads_shared = (self._uploads_shared or 0) + 1
        if self._uploads_shared >= self.uploads_per_commit:
            self._commit_shared()

    def give_back_free_pages(self) -> None:
        """The file shrinks by its free pages (a store made with
        auto_vacuum; others keep them for later rows)."""
        # Each step frees one page: a script steps to the end.
        with self._driver_failing():
            self.connection.executescript("PRAGMA incremental_vacuum;")


class PostgresStore(Store):
    generated_key = "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
    blob = "BYTEA"
    real = "DOUBLE PRECISION"
    row_lock = " FOR UPDATE"
    one_writer = False
    pipelined = True
    store_lock = lock_key("qelcppterminatehandler-history store")

    def __init__(self, url: str):
        try:
            import psycopg
        except ImportError:
            raise StoreError(f"a postgresql:// database needs psycopg 3: install Debian's package {PSYCOPG_PACKAGE}")
        self.driver_errors = (psycopg.Error,)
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

    # Well within the protocol's 65,535 parameters of a statement.
    parameters_together = 20000

    def insert_together(self, inserts: Inserts) -> None:
        # One statement of data-modifying WITH parts: each statement costs
        # the pure-Python driver as much as the server's work on a few rows.
        parts: List[str] = []
        parameters: List[Any] = []
        for (table, columns, conflict), rows in inserts.items():
            for statement, values in self._inserts(table, columns, rows, conflict):
                parts.append(f"i{len(parts)} AS ({statement})")
                parameters += values
                if len(parameters) > self.parameters_together:
                    self.run(f"WITH {', '.join(parts)} SELECT 1", parameters)
                    parts, parameters = [], []
        if parts:
            self.run(f"WITH {', '.join(parts)} SELECT 1", parameters)

    def tables(self) -> List[str]:
        return [name for (name,) in self.execute("SELECT tablename FROM pg_tables WHERE schemaname = current_schema()")]

    @contextlib.contextmanager
    def _transaction(self, pipelined: bool, locking: str = "", keys: Tuple[int, ...] = ()) -> Iterator[None]:
        """Pipelined: statements whose results are not read go with the
        next one that is, or with the commit."""
        with self._driver_failing():
            with self.connection.pipeline() if pipelined else contextlib.nullcontext(), \
                    self.connection.transaction():
                if locking:
                    self.run(locking, keys)
                yield

    def transaction(self) -> ContextManager[None]:
        return self._transaction(True)

    def upload_transaction(self, device: str) -> ContextManager[None]:
        return self._transaction(True, "SELECT pg_advisory_xact_lock_shared(?), pg_advisory_xact_lock(?)",
                                 (self.store_lock, lock_key(device)))

    def store_transaction(self) -> ContextManager[None]:
        return self._transaction(False, "SELECT pg_advisory_xact_lock(?)", (self.store_lock,))

    @contextlib.contextmanager
    def try_lock(self, name: str) -> Iterator[bool]:
        key = lock_key(name)
        if not self.value("SELECT pg_try_advisory_lock(?)", (key,)):
            yield False
            return
        try:
            yield True
        finally:
            self.value("SELECT pg_advisory_unlock(?)", (key,))

    def make_commits_durable(self) -> None:
        self.run("SET synchronous_commit = on")

    # uploads_together as the base class: one transaction each. An upload
    # holds its device's lock until its commit, where the collector's
    # uploads of that device wait; one transaction for many would keep
    # them waiting for the whole run, and two runs that take the same
    # devices in other orders would deadlock.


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


def open_store(db: str, access: Access) -> Store:
    store: Store = PostgresStore(db) if is_url(db) else SqliteStore(db, access)
    try:
        is_history = store.check_is_history()
        if not is_history and access is not Access.CREATE:
            raise StoreError(f"no crash history at {store.where}")
        if access is Access.READ:
            store.check_is_current()
        else:
            store.prepare_writing()
            if not is_history:
                store.create_schema()
            else:
                store.upgrade()
    except DriverError as error:
        store.close()
        raise StoreError(f"cannot use {store.where}: {error}")
    except StoreError:
        store.close()
        raise
    return store


def connector(db: str, lock_wait: float) -> Callable[[], Store]:
    """Connections to a store open_store made or upgraded already, for
    writing: each only connects. On SQLite a statement waits lock_wait
    seconds for another connection's lock."""
    def connect() -> Store:
        if is_url(db):
            return PostgresStore(db)
        store = SqliteStore(db, Access.CHANGE, lock_wait)
        store.prepare_writing()
        return store

    return connect


def loop_reader_connector(db: str) -> Optional[Callable[[], Store]]:
    """Connections cheap enough to ask on an event loop, on SQLite: they
    read only and wait for no lock (a reader of a WAL store waits for no
    writer). None for a server's store, where a question is a round trip."""
    if is_url(db):
        return None

    def connect() -> Store:
        store = SqliteStore(db, Access.CHANGE, lock_wait=0)
        store.read_only()
        return store

    return connect


class Reconnecting:
    """A store's connection made on first use (then set up by on_connect)
    and dropped when it failed, so that the next use connects again."""

    def __init__(self, connect: Callable[[], Store], on_connect: Callable[[Store], None] = lambda store: None):
        self.connect = connect
        self.on_connect = on_connect
        self.store: Optional[Store] = None

    def get(self) -> Store:
        if self.store is None:
            store = self.connect()
            try:
                self.on_connect(store)
            except BaseException:
                store.close_quietly()
                raise
            self.store = store
        return self.store

    def drop(self) -> None:
        if self.store is not None:
            self.store.close_quietly()
            self.store = None


def create_private(db: str) -> None:
    """An SQLite store not there yet made readable by its owner only (its
    journal files take the store's mode)."""
    if is_url(db):
        return
    try:
        os.close(os.open(db, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        pass
    except OSError as error:
        raise StoreError(f"cannot make {db}: {error.strerror}")
