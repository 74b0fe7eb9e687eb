"""The collector's queue in the history's store: uploads as they came (their
bytes in parts, so that no statement holds a whole large log) and their
state; and the collector's tables made (these, outbox_tables' and
key_tables').

An upload is stored and committed before it is answered; it is processed
later, in one transaction with the history's ingest of it, so that it is
processed exactly once whatever process does it and whenever one dies.
"""

import time
from dataclasses import dataclass
from typing import Any, List, Optional, Protocol, Sequence, Tuple

from . import key_tables, outbox_tables, use_cases
from .storage import Store, StoreError

QUEUED = "queued"
DONE = "done"
REFUSED = "refused"
PART_SIZE = 1 << 20

TABLES = [
    key_tables.TABLE,
    key_tables.INDEX,
    """CREATE TABLE IF NOT EXISTS collector_uploads (
         id {id}, device TEXT NOT NULL, release TEXT, received TEXT NOT NULL, received_at {real} NOT NULL,
         size BIGINT NOT NULL, state TEXT NOT NULL, reason TEXT, reports_added INTEGER, processed TEXT)""",
    """CREATE TABLE IF NOT EXISTS collector_upload_parts (
         upload_id BIGINT NOT NULL, part INTEGER NOT NULL, data {blob} NOT NULL, PRIMARY KEY (upload_id, part))""",
    # The queue's questions: a device's oldest queued upload, a device's
    # uploads of the last minute.
    "CREATE INDEX IF NOT EXISTS collector_uploads_by_state ON collector_uploads (state, device, id)",
    "CREATE INDEX IF NOT EXISTS collector_uploads_by_device ON collector_uploads (device, received_at)",
    *outbox_tables.TABLES,
]


def create_tables(store: Store) -> None:
    with store.store_transaction():
        for statement in TABLES:
            store.run(statement.format(id=store.generated_key, blob=store.blob, real=store.real))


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
RECORD_UNCHANGED = (f"{use_cases.RECORD_UNCHANGED} AND NOT EXISTS (SELECT 1 FROM collector_uploads WHERE device = ? "
                    "AND state = 'queued') RETURNING id")
RECORD_UPLOAD = ("INSERT INTO collector_uploads (device, release, received, received_at, size, state, reports_added, "
                 "processed) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id")
# Both in one round trip (a pipelined store's).
RECORD_BOTH = (
    f"WITH unchanged AS ({RECORD_UNCHANGED}) INSERT INTO collector_uploads (device, release, received, received_at, "
    "size, state, reports_added, processed) SELECT ?, ?, ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM unchanged) "
    "THEN 'done' ELSE 'queued' END, CASE WHEN EXISTS (SELECT 1 FROM unchanged) THEN 0 END, "
    "CASE WHEN EXISTS (SELECT 1 FROM unchanged) THEN ? END RETURNING id, state")


def _record_all(store: Store, uploads: Sequence[Received], received: str,
                at: float) -> List[Tuple[int, bool]]:
    """Each upload's id, and whether it waits for processing (else it was
    processed at once)."""
    def unchanged(upload: Received) -> Tuple[Any, ...]:
        return (received, upload.release, upload.device, upload.size, upload.digest, upload.release, upload.device)

    if store.pipelined:
        # All sent before any answer is read: one round trip.
        return [(int(upload_id), state == QUEUED) for upload_id, state in store.first_rows(RECORD_BOTH, [
            unchanged(upload) + (upload.device, upload.release, received, at, upload.size, received)
            for upload in uploads])]
    recorded = []
    for upload in uploads:
        queued = store.value(RECORD_UNCHANGED, unchanged(upload)) is None
        recorded.append((int(store.value(RECORD_UPLOAD, (upload.device, upload.release, received, at, upload.size,
                                                         QUEUED if queued else DONE, None if queued else 0,
                                                         None if queued else received))), queued))
    return recorded


def store_uploads(store: Store, uploads: Sequence[Received],
                  received: str) -> List[Tuple[int, bool]]:
    """Stores the uploads in one transaction (one flush to disk for all);
    each one's id, and whether it waits for processing. An unchanged log
    (RECORD_UNCHANGED) is processed at once and stored done; another is stored queued, its bytes in parts. On a
    pipelined store the transaction's beginning and its records go in one
    round trip, its parts with the commit."""
    at = time.time()
    with store.transaction():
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


def upload_state(store: Store, upload_id: int) -> Optional[UploadState]:
    rows = store.execute("SELECT device, state, reason, reports_added, received, processed FROM collector_uploads "
                         "WHERE id = ?", (upload_id,))
    return UploadState(*rows[0]) if rows else None


def devices_waiting(store: Store, limit: int) -> List[str]:
    """Devices with queued uploads, the longest waiting first."""
    return [device for device, _ in store.execute(
        "SELECT device, MIN(id) FROM collector_uploads WHERE state = ? GROUP BY device ORDER BY MIN(id) LIMIT ?",
        (QUEUED, limit))]


def oldest_queued(store: Store, device: str) -> Optional[Tuple[int, Optional[str], str]]:
    """The device's oldest queued upload as (id, release, received), its
    row locked until the transaction ends (where writers lock rows)."""
    rows = store.execute("SELECT id, release, received FROM collector_uploads WHERE device = ? AND state = ? "
                         "ORDER BY id LIMIT 1" + store.row_lock, (device, QUEUED))
    return (int(rows[0][0]), rows[0][1], rows[0][2]) if rows else None


def upload_bytes(store: Store, upload_id: int) -> bytes:
    return b"".join(bytes(data) for (data,) in store.execute(
        "SELECT data FROM collector_upload_parts WHERE upload_id = ? ORDER BY part", (upload_id,)))


def finish(store: Store, upload_id: int, state: str, reports_added: Optional[int],
           reason: Optional[str], processed: str) -> None:
    """Marks a queued upload processed and lets its bytes go (the history
    keeps its reports). Raises StoreError where another
    process finished it first."""
    done = store.value("UPDATE collector_uploads SET state = ?, reports_added = ?, reason = ?, processed = ? "
                       "WHERE id = ? AND state = ? RETURNING id",
                       (state, reports_added, reason, processed, upload_id, QUEUED))
    if done is None:
        raise StoreError(f"upload {upload_id} was processed meanwhile")
    store.run("DELETE FROM collector_upload_parts WHERE upload_id = ?", (upload_id,))


@dataclass
class QueueFigures:
    depth: int
    oldest_age: float
    webhooks_waiting: int


def figures(store: Store) -> QueueFigures:
    depth, oldest = store.execute("SELECT COUNT(*), MIN(received_at) FROM collector_uploads WHERE state = ?",
                                  (QUEUED,))[0]
    return QueueFigures(int(depth), max(0.0, time.time() - float(oldest)) if oldest is not None else 0.0,
                        outbox_tables.webhooks_waiting(store))
