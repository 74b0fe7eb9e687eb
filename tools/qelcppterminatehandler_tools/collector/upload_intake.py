"""The collector's intake: uploads read whole are stored by one thread on a
connection of its own whose commits reach the disk, as many as are waiting
in one transaction (one flush for all of them), and each request learns its
upload's id only once that commit returned."""

import concurrent.futures
import queue
import threading
from typing import Callable, List, Optional, Tuple

from ..history import queue_tables, storage
from ..utc_time import utc_now

# A batch's parts stay on disk until written; this bounds a transaction.
BATCH = 64


class Unavailable(Exception):
    """The store cannot take writes now."""


class Intake(threading.Thread):
    def __init__(self, open_store: Callable[[], storage.Store], stored: Callable[[], None],
                 store_gone: Callable[[], Optional[str]], warn: Callable[[str], None]):
        super().__init__(name="intake", daemon=True)
        # An upload answered 202 is on the disk.
        self.connection = storage.Reconnecting(open_store, lambda store: store.make_commits_durable())
        self.stored = stored
        self.store_gone = store_gone
        self.warn = warn
        self.waiting: "queue.Queue[Optional[Tuple[queue_tables.Received, concurrent.futures.Future]]]" = \
            queue.Queue()

    def submit(self, upload: queue_tables.Received) -> "concurrent.futures.Future[int]":
        """The upload's id once it is stored; Unavailable if it could not be."""
        future: "concurrent.futures.Future[int]" = concurrent.futures.Future()
        self.waiting.put((upload, future))
        return future

    def stop(self) -> None:
        self.waiting.put(None)

    def run(self) -> None:
        while True:
            first = self.waiting.get()
            if first is None:
                return
            batch = [first]
            while len(batch) < BATCH:
                try:
                    more = self.waiting.get_nowait()
                except queue.Empty:
                    break
                if more is None:
                    self.waiting.put(None)
                    break
                batch.append(more)
            self._store(batch)

    def _store(self, batch: List[Tuple[queue_tables.Received, "concurrent.futures.Future[int]"]]) -> None:
        received = utc_now()
        gone = self.store_gone()
        if gone is not None:
            # Written to a file nobody will open again, they would be lost.
            self.connection.drop()
            for _, future in batch:
                future.set_exception(Unavailable(gone))
            return
        try:
            recorded = queue_tables.store_uploads(self.connection.get(), [upload for upload, _ in batch], received)
        except storage.StoreError as error:
            self.warn(f"uploads refused for now: {error}")
            self.connection.drop()
            for _, future in batch:
                future.set_exception(Unavailable(str(error)))
            return
        for (_, future), (upload_id, _) in zip(batch, recorded):
            future.set_result(upload_id)
        # Unchanged logs were processed as they were stored.
        if any(queued for _, queued in recorded):
            try:
                self.stored()
            except Exception as error:
                # They are stored: the processing finds them when it polls.
                self.warn(f"processing not told of new uploads: {error}")
