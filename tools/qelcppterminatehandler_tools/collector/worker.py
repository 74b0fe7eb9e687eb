"""The collector's processing: each queued upload ingested into the history
in the same transaction that marks it processed, a device's uploads in the
order they came, each once, whichever serve process takes it.

A device is one process's at a time: on PostgreSQL a session lock taken
without waiting (another process takes another device meanwhile) and the
ingest's own lock of the device; on SQLite the one writer. The upload's row
is checked queued under its row lock before it is marked processed.
"""

import collections
import ctypes
import gc
import json
import os
import re
import signal
import threading
import time
from typing import Callable, Deque, Dict, List, NoReturn, Optional, Set, Tuple

from ..history import outbox_tables, queue_tables, storage, uploads, use_cases
from ..report import crashlog
from ..signing import symbolized_signing
from ..utc_time import utc_now
from . import polling
from .polling import PollingThread

BATCH = 64
ONE_WRITER_BATCH = 16
TOGETHER_SECONDS = 0.05

# What one upload may hold: a device's log is a few dozen reports of at most
# the library's 64 frames each. Parsing costs about 1.5 KiB a frame: these
# bound the processing's memory whatever a device sends.
MAX_REPORTS_PER_UPLOAD = 1000
MAX_FRAMES_PER_REPORT = 256
MAX_FRAMES_PER_UPLOAD = 40000
# The groups among the reports one device adds in an hour: a device crashes
# in a few ways, one that sends thousands of new signatures fills the history.
MAX_GROUPS_PER_WINDOW = 1000
GROUP_WINDOW_SECONDS = 3600.0
# Frames and signatures known stored, kept to skip their inserts.
STORED_KEPT = 1 << 16
REPORT_START = re.compile(rb"terminate called (?:after throwing an instance of|without an active exception)"
                          rb"|fatal signal SIG")
FRAME_START = re.compile(rb"\n    #")


class Beyond(Exception):
    """An upload past a limit: refused, with why."""


def beyond_limits(data: memoryview) -> Optional[str]:
    """Why the log is past what one upload may hold, or None; counted on
    the bytes, before any parsing."""
    starts = []
    for found in REPORT_START.finditer(data):
        starts.append(found.start())
        if len(starts) > MAX_REPORTS_PER_UPLOAD:
            return f"more than {MAX_REPORTS_PER_UPLOAD} reports in one upload"
    total = 0
    for start, end in zip(starts, starts[1:] + [len(data)]):
        frames = len(FRAME_START.findall(data, start, end))
        if frames > MAX_FRAMES_PER_REPORT:
            return f"a report of more than {MAX_FRAMES_PER_REPORT} frames"
        total += frames
    if total > MAX_FRAMES_PER_UPLOAD:
        return f"more than {MAX_FRAMES_PER_UPLOAD} frames in one upload"
    return None


class GroupWindow:
    """The groups among each device's added reports in the last window."""

    def __init__(self) -> None:
        self.made: Dict[str, Deque[Tuple[float, int]]] = {}

    def take(self, device: str, groups: int) -> None:
        now = time.monotonic()
        made = self.made.setdefault(device, collections.deque())
        while made and made[0][0] < now - GROUP_WINDOW_SECONDS:
            made.popleft()
        if groups and sum(count for _, count in made) + groups > MAX_GROUPS_PER_WINDOW:
            raise Beyond(f"more than {MAX_GROUPS_PER_WINDOW} groups from one device in "
                         f"{GROUP_WINDOW_SECONDS / 3600:g} hour")
        if groups:
            made.append((now, groups))
        elif not made:
            del self.made[device]


def _release_memory() -> None:
    """What a large upload's parsing took back to the system: the
    interpreter's arenas are freed, glibc keeps their pages otherwise."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not glibc


class Processor:
    """Processes queued uploads on a connection of its own."""

    def __init__(self, open_store: Callable[[], storage.Store], signing: symbolized_signing.SymbolizingSigner,
                 with_events: bool, on_processed: Callable[[str], None], warn: Callable[[str], None]):
        self.signing = signing
        self.with_events = with_events
        self.on_processed = on_processed
        self.warn = warn
        self.ingest: Optional[use_cases.Ingest] = None
        self.connection = storage.Reconnecting(open_store, self._start_ingest)
        self.groups = GroupWindow()

    def _start_ingest(self, store: storage.Store) -> None:
        self.ingest = use_cases.Ingest(store, self.signing, [], self.warn)

    def drop_connection(self) -> None:
        self.connection.drop()
        self.ingest = None

    def process_waiting(self) -> int:
        """Processes what is queued now; the uploads processed."""
        processed = 0
        while True:
            store = self.connection.get()
            devices = queue_tables.devices_waiting(store, BATCH)
            if not devices:
                return processed
            if store.one_writer:
                done = self._process_together(store, devices[:ONE_WRITER_BATCH])
            else:
                done = sum(map(self._process_device, devices))
            if not done:
                # Every waiting device is another process's just now.
                return processed
            processed += done
            store.give_back_free_pages()

    def _process_device(self, device: str) -> bool:
        store = self.connection.get()
        with store.try_lock(device) as locked:
            return locked and self._process_together(store, [device]) == 1

    def _process_together(self, store: storage.Store, devices: List[str]) -> int:
        """Each device's oldest queued upload, in one transaction (of one
        device where writers lock rows; of one writer at a time, taking
        turns with the intake per upload would cost both its waits)."""
        assert self.ingest is not None
        stored: Set[str] = set()
        outcomes = []
        # What waits for the next try: the store, or the symbolizer missing.
        passing = polling.WITH_TOOLS
        try:
            with store.upload_transaction(devices[0]):
                until = time.monotonic() + TOGETHER_SECONDS
                for device in devices:
                    outcome = self._process_oldest(store, device, stored)
                    if outcome is not None:
                        outcomes.append(outcome)
                    # Large logs: the intake waits for no long transaction.
                    if time.monotonic() > until:
                        break
        except passing:
            raise
        except Exception as error:
            # A log this tool fails on must not hold back the others: each
            # device alone, and the one that fails refused with why.
            if len(devices) > 1:
                return sum(self._process_together(store, [device]) for device in devices)
            self._refuse_oldest(store, devices[0], str(error) if isinstance(error, Beyond) else
                                f"could not be processed: {type(error).__name__}: {error}")
            outcomes = [queue_tables.REFUSED]
        if len(self.ingest.stored) + len(stored) > STORED_KEPT:
            self.ingest.stored.clear()
        self.ingest.stored.update(stored)
        for outcome in outcomes:
            self.on_processed(outcome)
        return len(outcomes)

    def _refuse_oldest(self, store: storage.Store, device: str, reason: str) -> None:
        self.warn(f"an upload of {device} refused: {reason}")
        with store.upload_transaction(device):
            upload = queue_tables.oldest_queued(store, device)
            if upload is not None:
                queue_tables.finish(store, upload[0], queue_tables.REFUSED, None, reason, utc_now())

    def _process_oldest(self, store: storage.Store, device: str, stored: Set[str]) -> Optional[str]:
        """The outcome of the device's oldest queued upload (None: none)."""
        assert self.ingest is not None
        upload = queue_tables.oldest_queued(store, device)
        if upload is None:
            return None
        upload_id, release, received = upload
        data = queue_tables.upload_bytes(store, upload_id)
        length, digest = use_cases.last_log(store, device) or (0, None)
        # Only what follows the log the device sent before is parsed again.
        if digest is None or len(data) < length or uploads.digest(data[:length]) != digest:
            length = 0
        refused = crashlog.NOT_A_LOG if crashlog.is_not_a_log(data) else \
            beyond_limits(memoryview(data)[length:])
        if refused is not None:
            queue_tables.finish(store, upload_id, queue_tables.REFUSED, None, refused, utc_now())
            return queue_tables.REFUSED
        done = self.ingest.upload_in_transaction(device, received, release, data, stored)
        if done.added:
            # Rolled back with the whole transaction when past the window.
            self.groups.take(device, len(set(done.groups)))
        queue_tables.finish(store, upload_id, queue_tables.DONE, done.added, None, utc_now())
        if self.with_events and done.added:
            self._queue_events(store, done.groups)
        return queue_tables.DONE

    def _queue_events(self, store: storage.Store, touched: List[str]) -> None:
        """The webhook's events for the groups this upload made new or
        regressed, kept with the upload's own commit: the touched groups'
        figures only."""
        found = use_cases.groups(store, use_cases.GroupFilter(ids=touched))
        events = outbox_tables.notify_changes(store, [g.as_json() for g in found], touched)
        outbox_tables.queue_webhooks(store, [json.dumps(event, ensure_ascii=False) for event in events])


class ProcessingThread(PollingThread):
    """Processes uploads when told some came, and every poll seconds (for
    those another process stored, or that a store failure left)."""

    passing = polling.WITH_TOOLS

    def __init__(self, processor: Processor, poll: float):
        super().__init__("processing", poll, processor.warn, "processing paused")
        self.processor = processor

    def round(self) -> None:
        if self.processor.process_waiting():
            _release_memory()

    def failed(self, error: BaseException) -> None:
        if isinstance(error, storage.StoreError):
            self.processor.drop_connection()

    def finish(self) -> None:
        self.processor.drop_connection()
        self.processor.signing.close()


class ProcessingProcess:
    """The processing threads in a child process of their own, so that the
    HTTP side keeps its own core (each interpreter runs one thread at a
    time). The parent wakes the child through a pipe and learns each
    outcome through another; the child ends when the parent's end closes,
    however the parent ended."""

    OUTCOMES = {b"d"[0]: queue_tables.DONE, b"r"[0]: queue_tables.REFUSED}

    def __init__(self, make_threads: Callable[[Callable[[str], None]], List[ProcessingThread]],
                 on_processed: Callable[[str], None], on_gone: Callable[[str], None]):
        self.make_threads = make_threads
        self.on_processed = on_processed
        self.on_gone = on_gone
        self.pid = 0
        self.wake_end = -1
        self.running = False
        self.stopping = False

    def start(self) -> None:
        """Forks: call it before the parent starts any thread."""
        wake_in, wake_out = os.pipe()
        told_in, told_out = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(wake_out)
            os.close(told_in)
            self._child(wake_in, told_out)
        os.close(wake_in)
        os.close(told_out)
        os.set_blocking(wake_out, False)
        self.wake_end = wake_out
        self.running = True
        threading.Thread(target=self._learn, args=(told_in,), name="outcomes", daemon=True).start()

    def _child(self, wake_in: int, told_out: int) -> NoReturn:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        status = 0
        try:
            def tell(outcome: str) -> None:
                os.write(told_out, outcome[:1].encode())

            threads = self.make_threads(tell)
            for thread in threads:
                thread.start()
            while os.read(wake_in, 4096):
                for thread in threads:
                    thread.wake.set()
            for thread in threads:
                thread.stop()
            for thread in threads:
                thread.join()
        except BaseException:
            status = 1
        finally:
            os._exit(status)

    def _learn(self, told_in: int) -> None:
        while True:
            outcomes = os.read(told_in, 4096)
            if not outcomes:
                break
            for outcome in outcomes:
                self.on_processed(self.OUTCOMES[outcome])
        # The child's end closed: it ended, asked to or not.
        self.running = False
        if not self.stopping:
            try:
                _, status = os.waitpid(self.pid, 0)
            except ChildProcessError:
                return  # stop() reaped it: it was asked to end
            self.on_gone(_how_it_ended(status))

    def wake(self) -> None:
        try:
            os.write(self.wake_end, b"w")
        except BlockingIOError:
            pass  # a wake-up is waiting already
        except OSError:
            pass  # the child is gone: _learn tells of it

    def stop(self) -> None:
        self.stopping = True
        os.close(self.wake_end)
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass  # reaped when it ended on its own


def _how_it_ended(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"ended with status {os.waitstatus_to_exitcode(status)}"
