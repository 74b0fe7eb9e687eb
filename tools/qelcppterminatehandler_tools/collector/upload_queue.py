"""The collector's queue in the history's store: uploads as they came (their
bytes in parts, so that no statement holds a whole large log), their state,
and the webhook events still to deliver.

An upload is stored and committed before it is answered; it is processed
later, in one transaction with the history's ingest of it, so that it is
processed exactly once whatever process does it and whenever one dies.
"""

import contextlib
import time
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional, Protocol, Sequence, Tuple

from . import device_keys
from ..history import storage, use_cases

QUEUED = "queued"
DONE = "done"
REFUSED = "refused"
PART_SIZE = 1 << 20

TABLES = [
    device_keys.TABLE,
    device_keys.INDEX,
    """CREATE TABLE IF NOT EXISTS collector_uploads (
         id {id}, device TEXT NOT NULL, release TEXT, received TEXT NOT NULL, received_at {real} NOT NULL,
         size BIGINT NOT NULL, state TEXT NOT NULL, reason TEXT, reports_added INTEGER, processed TEXT)""",
    """CREATE TABLE IF NOT EXISTS collector_upload_parts (
         upload_id BIGINT NOT NULL, part INTEGER NOT NULL, data {blob} NOT NULL, PRIMARY KEY (upload_id, part))""",
    # The queue's questions: a device's oldest queued upload, a device's
    # uploads of the last minute.
    "CREATE INDEX IF NOT EXISTS collector_uploads_by_state ON collector_uploads (state, device, id)",
    "CREATE INDEX IF NOT EXISTS collector_uploads_by_device ON collector_uploads (device, received_at)",
    "CREATE TABLE IF NOT EXISTS collector_notified (group_id TEXT PRIMARY KEY, state TEXT NOT NULL)",
    """CREATE TABLE IF NOT EXISTS collector_webhooks (
         id {id}, body TEXT NOT NULL, attempts INTEGER NOT NULL, next_attempt {real} NOT NULL,
         delivered TEXT, last_error TEXT)""",
]


def is_postgres(store: storage.Store) -> bool:
    return isinstance(store, storage.PostgresStore)


def create_tables(store: storage.Store) -> None:
    real = "DOUBLE PRECISION" if is_postgres(store) else "REAL"
    with store.store_transaction():
        for statement in TABLES:
            store.run(statement.format(id=store.generated_key, blob=store.blob, real=real))


@contextlib.contextmanager
def transaction(store: storage.Store) -> Iterator[None]:
    """A transaction that waits for no upload's processing (on PostgreSQL;
    SQLite has one writer at a time)."""
    if is_postgres(store):
        with store.connection.transaction():
            yield
        return
    store.run("BEGIN IMMEDIATE")
    try:
        yield
    except BaseException:
        if store.connection.in_transaction:
            store.run("ROLLBACK")
        raise
    store.run("COMMIT")


def close_quietly(store: Optional[storage.Store]) -> None:
    """Lets a connection go that failed: its own close may fail too."""
    if store is not None:
        try:
            store.close()
        except Exception:
            pass


def make_durable(store: storage.Store) -> None:
    """Every commit on this connection reaches the disk before it returns:
    the history's own commits need not, an upload answered 202 must."""
    if is_postgres(store):
        store.run("SET synchronous_commit = on")
    else:
        store.run("PRAGMA synchronous = FULL")


class Body(Protocol):
    """An upload's bytes, read from the start again."""

    def seek(self, offset: int) -> int: ...

    def read(self, size: int = -1) -> bytes: ...


@dataclass
class Received:
    """An upload read whole, its bytes (decompressed) in a file."""

    device: str
    release: Optional[str]
    body: Body
    size: int
    digest: bytes  # history.digest of the bytes


# A log as the device sent it last time, with nothing of the device
# queued: recorded in the history as ingest records it.
RECORD_UNCHANGED = (
    "INSERT INTO uploads (device, uploaded, release, build_id, reports_added) "
    "SELECT device, ?, ?, last_build_id, 0 FROM devices WHERE device = ? AND log_length = ? AND log_digest = ? "
    f"AND {use_cases.RELEASE_SEEN} "
    "AND NOT EXISTS (SELECT 1 FROM collector_uploads WHERE device = ? AND state = 'queued') RETURNING id")
RECORD_UPLOAD = ("INSERT INTO collector_uploads (device, release, received, received_at, size, state, reports_added, "
                 "processed) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id")
# Both in one round trip.
RECORD_ON_POSTGRES = (
    f"WITH unchanged AS ({RECORD_UNCHANGED}) INSERT INTO collector_uploads (device, release, received, received_at, "
    "size, state, reports_added, processed) SELECT ?, ?, ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM unchanged) "
    "THEN 'done' ELSE 'queued' END, CASE WHEN EXISTS (SELECT 1 FROM unchanged) THEN 0 END, "
    "CASE WHEN EXISTS (SELECT 1 FROM unchanged) THEN ? END RETURNING id, state")


def _record_all(store: storage.Store, uploads: Sequence[Received], received: str,
                at: float) -> List[Tuple[int, bool]]:
    """Each upload's id, and whether it waits for processing (else it was
    processed at once)."""
    def unchanged(upload: Received) -> Tuple[Any, ...]:
        return (received, upload.release, upload.device, upload.size, upload.digest, upload.release, upload.device)

    if is_postgres(store):
        # All sent before any answer is read: one round trip in the pipeline.
        cursors = []
        for upload in uploads:
            cursor = store.connection.cursor()
            cursor.execute(store.sql(RECORD_ON_POSTGRES), unchanged(upload) + (
                upload.device, upload.release, received, at, upload.size, received))
            cursors.append(cursor)
        recorded = []
        for cursor in cursors:
            upload_id, state = cursor.fetchone()
            cursor.close()
            recorded.append((int(upload_id), state == QUEUED))
        return recorded
    recorded = []
    for upload in uploads:
        queued = store.value(RECORD_UNCHANGED, unchanged(upload)) is None
        recorded.append((int(store.value(RECORD_UPLOAD, (upload.device, upload.release, received, at, upload.size,
                                                         QUEUED if queued else DONE, None if queued else 0,
                                                         None if queued else received))), queued))
    return recorded


def store_uploads(store: storage.Store, uploads: Sequence[Received],
                  received: str) -> List[Tuple[int, bool]]:
    """Stores the uploads in one transaction (one flush to disk for all);
    each one's id, and whether it waits for processing. An unchanged log (RECORD_UNCHANGED) is processed at once and
    stored done; another is stored queued, its bytes in parts. On
    PostgreSQL the statements are pipelined: the transaction's beginning
    and its records go in one round trip, its parts with the commit."""
    at = time.time()
    with store.connection.pipeline() if is_postgres(store) else contextlib.nullcontext(), transaction(store):
        recorded = _record_all(store, uploads, received, at)
        for upload, (upload_id, queued) in zip(uploads, recorded):
            if not queued:
                continue
            upload.body.seek(0)
            part = 0
            while True:
                data = upload.body.read(PART_SIZE)
                if not data and part > 0:
                    break
                store.run("INSERT INTO collector_upload_parts (upload_id, part, data) VALUES (?, ?, ?)",
                          (upload_id, part, data))
                part += 1
                if len(data) < PART_SIZE:
                    break
    return recorded


def rate_used_since(device: str, window: float, rate: int) -> Tuple[str, Tuple[Any, ...]]:
    """A scalar SQL expression and its parameters: when the rate-th latest
    of the device's uploads of the last window seconds came, NULL where it
    sent fewer (so that it may send more now)."""
    return ("(SELECT received_at FROM collector_uploads WHERE device = ? AND received_at > ? "
            "ORDER BY received_at DESC LIMIT 1 OFFSET ?)", (device, time.time() - window, rate - 1))


@dataclass
class UploadState:
    device: str
    state: str
    reason: Optional[str]
    reports_added: Optional[int]
    received: str
    processed: Optional[str]

    def as_json(self, upload_id: int) -> dict:
        answer: dict = {"upload": upload_id, "device": self.device, "state": self.state, "received": self.received}
        if self.state == DONE:
            answer.update(reports_added=self.reports_added, processed=self.processed)
        elif self.state == REFUSED:
            answer.update(reason=self.reason, processed=self.processed)
        return answer


def upload_state(store: storage.Store, upload_id: int) -> Optional[UploadState]:
    rows = store.execute("SELECT device, state, reason, reports_added, received, processed FROM collector_uploads "
                         "WHERE id = ?", (upload_id,))
    return UploadState(*rows[0]) if rows else None


def devices_waiting(store: storage.Store, limit: int) -> List[str]:
    """Devices with queued uploads, the longest waiting first."""
    return [device for device, _ in store.execute(
        "SELECT device, MIN(id) FROM collector_uploads WHERE state = ? GROUP BY device ORDER BY MIN(id) LIMIT ?",
        (QUEUED, limit))]


def oldest_queued(store: storage.Store, device: str) -> Optional[Tuple[int, Optional[str], str]]:
    """The device's oldest queued upload as (id, release, received), its
    row locked until the transaction ends (PostgreSQL)."""
    lock = " FOR UPDATE" if is_postgres(store) else ""
    rows = store.execute("SELECT id, release, received FROM collector_uploads WHERE device = ? AND state = ? "
                         "ORDER BY id LIMIT 1" + lock, (device, QUEUED))
    return (int(rows[0][0]), rows[0][1], rows[0][2]) if rows else None


def upload_bytes(store: storage.Store, upload_id: int) -> bytes:
    return b"".join(bytes(data) for (data,) in store.execute(
        "SELECT data FROM collector_upload_parts WHERE upload_id = ? ORDER BY part", (upload_id,)))


def finish(store: storage.Store, upload_id: int, state: str, reports_added: Optional[int],
           reason: Optional[str], processed: str) -> None:
    """Marks a queued upload processed and lets its bytes go (the history
    keeps its reports). Raises storage.StoreError where another
    process finished it first."""
    done = store.value("UPDATE collector_uploads SET state = ?, reports_added = ?, reason = ?, processed = ? "
                       "WHERE id = ? AND state = ? RETURNING id",
                       (state, reports_added, reason, processed, upload_id, QUEUED))
    if done is None:
        raise storage.StoreError(f"upload {upload_id} was processed meanwhile")
    store.run("DELETE FROM collector_upload_parts WHERE upload_id = ?", (upload_id,))


def give_back_space(store: storage.Store) -> None:
    """After processing, out of its transaction: on SQLite the processed
    uploads' bytes go back to the file system (PostgreSQL's own vacuum
    reuses them)."""
    if isinstance(store, storage.SqliteStore):
        store.give_back_free_pages()


@dataclass
class QueueFigures:
    depth: int
    oldest_age: float
    webhooks_waiting: int


def figures(store: storage.Store) -> QueueFigures:
    depth, oldest = store.execute("SELECT COUNT(*), MIN(received_at) FROM collector_uploads WHERE state = ?",
                                  (QUEUED,))[0]
    waiting = store.value("SELECT COUNT(*) FROM collector_webhooks WHERE delivered IS NULL")
    return QueueFigures(int(depth), max(0.0, time.time() - float(oldest)) if oldest is not None else 0.0,
                        int(waiting))


# --- The webhook's outbox.

def notify_changes(store: storage.Store, groups: Sequence[dict], touched: Sequence[str]) -> List[dict]:
    """Of the touched groups, those now new or regressed that were not so
    when last told; records what each touched group is now."""
    by_id = {group["id"]: group for group in groups}
    told = dict(store.execute(f"SELECT group_id, state FROM collector_notified WHERE group_id IN "
                              f"({', '.join('?' * len(touched))})", touched)) if touched else {}
    events = []
    for group_id in touched:
        group = by_id.get(group_id)
        if group is None:
            continue
        state = group["state"]
        if state in ("new", "regressed") and told.get(group_id) != state:
            events.append({"event": state, "group": group})
        if told.get(group_id) != state:
            store.run("INSERT INTO collector_notified (group_id, state) VALUES (?, ?) ON CONFLICT (group_id) "
                      "DO UPDATE SET state = excluded.state", (group_id, state))
    return events


def queue_webhooks(store: storage.Store, bodies: Sequence[str]) -> None:
    for body in bodies:
        store.run("INSERT INTO collector_webhooks (body, attempts, next_attempt) VALUES (?, 0, ?)",
                  (body, time.time()))


def webhooks_due(store: storage.Store, limit: int) -> List[Tuple[int, str, int, float]]:
    return [(int(i), body, int(attempts), float(due)) for i, body, attempts, due in store.execute(
        "SELECT id, body, attempts, next_attempt FROM collector_webhooks WHERE delivered IS NULL AND "
        "next_attempt <= ? ORDER BY id LIMIT ?", (time.time(), limit))]


def claim_webhook(store: storage.Store, event_id: int, due: float, lease: float) -> bool:
    """The event is this process's to deliver for lease seconds (another
    process that read it due too finds it taken)."""
    return store.value("UPDATE collector_webhooks SET next_attempt = ? WHERE id = ? AND next_attempt = ? "
                       "AND delivered IS NULL RETURNING id", (time.time() + lease, event_id, due)) is not None


def webhook_delivered(store: storage.Store, event_id: int, when: str) -> None:
    store.run("UPDATE collector_webhooks SET delivered = ?, attempts = attempts + 1 WHERE id = ?", (when, event_id))


def webhook_failed(store: storage.Store, event_id: int, retry_in: float, error: str) -> None:
    store.run("UPDATE collector_webhooks SET attempts = attempts + 1, next_attempt = ?, last_error = ? WHERE id = ?",
              (time.time() + retry_in, error, event_id))
