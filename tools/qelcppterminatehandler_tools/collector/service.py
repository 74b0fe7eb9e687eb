"""The collector's process, as history serve runs it: the HTTP routes on
uvicorn, the intake, the processing and the webhook's delivery, each on
threads of its own. Loaded only by serve: the HTTP stack would make every
other history command start the slower."""

import asyncio
import collections
import os
import resource
import shutil
import socket
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

import uvicorn  # type: ignore[import]

from ..errors import ToolError
from . import metrics, pruning, routes, upload_intake, webhook, worker
from ..history import queue_tables, storage, use_cases
from ..signing import symbolized_signing
from ..symbolize import frame_resolver

STORE_THREADS = 4
RETRY_AFTER_SECONDS = 5
# Connections at once, of all clients: each costs a file descriptor and
# some 6 KiB (measured); past them a new one is closed at once.
MAX_CONNECTIONS = 4096
# Uploads read or stored at once, each with up to routes'
# SPOOL_IN_MEMORY bytes held in memory.
MAX_IN_FLIGHT = 64
# SIGTERM: the uploads still being read are answered 503 at once, and
# whatever answer is still being written has this long.
STOP_SECONDS = 3.0
EXIT_PROCESSING_GONE = 1


class StoreWatch:
    """Whether the SQLite store serve opened is still the file at its path
    (unlinked or replaced, what is written to it is lost)."""

    def __init__(self, db: str):
        self.db = None if storage.is_url(db) else db
        self.identity = self._identity()

    def _identity(self) -> Optional[tuple]:
        if self.db is None:
            return None
        try:
            found = os.stat(self.db)
        except OSError:
            return None
        return found.st_dev, found.st_ino

    def gone(self) -> Optional[str]:
        if self.db is not None and self._identity() != self.identity:
            return "the store's file is gone"
        return None


def _http_protocol() -> type:
    """uvicorn's HTTP/1.1 protocol on httptools' parser (in C) where Debian's
    python3-httptools is installed, else on h11's (pure Python, a few times
    the cost of a request's head)."""
    try:
        from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol  # type: ignore[import]
    except ImportError:
        from uvicorn.protocols.http.h11_impl import H11Protocol  # type: ignore[import]

        return H11Protocol
    return HttpToolsProtocol


def _timed_protocol(head_seconds: float, per_address: int) -> type:
    """uvicorn's HTTP/1.1 protocol, that closes a connection whose request's
    head has not come whole within head_seconds (the body has its own
    deadline in the route), and a connection past per_address from one
    client address or past MAX_CONNECTIONS in all."""
    open_from: "collections.Counter[str]" = collections.Counter()

    class HeadTimedProtocol(_http_protocol()):  # type: ignore[misc]
        head_timer: Optional[asyncio.TimerHandle] = None
        address: Optional[str] = None

        def connection_made(self, transport: asyncio.BaseTransport) -> None:
            super().connection_made(transport)
            self.address = self.client[0] if self.client else ""
            open_from[self.address] += 1
            if open_from[self.address] > per_address or len(self.connections) > MAX_CONNECTIONS:
                transport.close()
                return
            self._arm_head_timer()

        def connection_lost(self, exc: Optional[Exception]) -> None:
            self._cancel_head_timer()
            if self.address is not None:
                open_from[self.address] -= 1
                if not open_from[self.address]:
                    del open_from[self.address]
                self.address = None
            super().connection_lost(exc)

        def data_received(self, data: bytes) -> None:
            cycle_then = self.cycle
            super().data_received(data)
            if self.cycle is not cycle_then:
                self._cancel_head_timer()  # a new request's head came whole

        def on_response_complete(self) -> None:
            super().on_response_complete()
            # Unless a pipelined request's head came whole already: h11's
            # protocol reads it only now, httptools' read it before and holds
            # it as the current cycle while the answer before it is written.
            if not self.transport.is_closing() and (self.cycle is None or self.cycle.response_complete):
                self._arm_head_timer()

        def _arm_head_timer(self) -> None:
            # One timer a connection: a pipelined request's answer arms it anew.
            self._cancel_head_timer()
            self.head_timer = self.loop.call_later(head_seconds, self._cut_off_late_head, self.cycle)

        def _cancel_head_timer(self) -> None:
            if self.head_timer is not None:
                self.head_timer.cancel()
                self.head_timer = None

        def _cut_off_late_head(self, cycle_then: object) -> None:
            self.head_timer = None
            # Still no new request since the timer was set: cut off.
            if self.cycle is cycle_then and not self.transport.is_closing():
                self.transport.close()

    return HeadTimedProtocol


def _stopping_server(config: "uvicorn.Config", on_stop: Callable[[], None]) -> "uvicorn.Server":
    """uvicorn's server, that on SIGTERM answers what is being uploaded with
    a 503 and gives the answers still being written STOP_SECONDS."""

    class StoppingServer(uvicorn.Server):
        async def shutdown(self, sockets: Optional[List[socket.socket]] = None) -> None:
            on_stop()
            asyncio.get_running_loop().call_later(STOP_SECONDS, setattr, self, "force_exit", True)
            await super().shutdown(sockets)

    return StoppingServer(config)


def _raise_file_limit() -> None:
    """The soft limit up to what MAX_CONNECTIONS needs, as the hard limit
    allows (a unit's soft default is 1024)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = MAX_CONNECTIONS + 256
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard),
                                                    hard))


def _listen(host: str, port: int) -> socket.socket:
    # Named TCP (not protocol 0), so that asyncio sets TCP_NODELAY on each
    # connection: else an answer's body waits for the client's delayed ACK.
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM,
                             socket.IPPROTO_TCP)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(1024)
    except OSError:
        listener.close()
        raise
    return listener


@dataclass(frozen=True)
class Options:
    """What serve's command line chose."""

    db: str
    create: bool
    frames: Optional[int]
    skips: Optional[List[str]]
    debug_dir: List[str]
    sysroot: List[str]
    listen: Tuple[str, int]
    tls_cert: Optional[str]
    tls_key: Optional[str]
    max_upload: int
    rate: int
    upload_timeout: float
    head_timeout: float
    max_spool: int
    connections_per_address: int
    keyless_rate: int
    store_timeout: float
    poll: float
    workers: int
    webhook: Optional[str]
    webhook_retry: float
    keep_days: Optional[int]


def run_collector(options: Options, program: str) -> int:
    """Serves until SIGTERM or SIGINT, or until processing ends; the exit
    status. Its messages go to standard error, after the program's name."""
    db = options.db
    if options.create:
        storage.create_private(db)
    elif not storage.is_url(db) and not os.path.exists(db):
        raise storage.StoreError(f"no store at {db}: make it with keys add, or serve --create")
    access = storage.Access.CREATE if options.create else storage.Access.CHANGE
    store = storage.open_store(db, access)
    with store.session():
        queue_tables.create_tables(store)
        rules = use_cases.signing_rules(store, options.frames, options.skips)
    # The schema was made above: a connection made again (after the store
    # failed) only connects.
    open_store = storage.connector(db, options.store_timeout)

    def warn(message: str) -> None:
        print(f"{program}: {message}", file=sys.stderr)

    uploads, processed = metrics.Counters(), metrics.Counters()
    delivery = None
    if options.webhook:
        delivery = webhook.Delivery(options.webhook, open_store, options.webhook_retry, options.poll, warn)

    def processed_one(outcome: str) -> None:
        processed.add(outcome)
        if delivery is not None:
            delivery.wake.set()

    def processing_threads(tell: Callable[[str], None]) -> List[worker.ProcessingThread]:
        # Each with its own connection and symbolizer (on SQLite, one writes at a time).
        return [worker.ProcessingThread(worker.Processor(
            open_store, symbolized_signing.SymbolizingSigner(
                rules, lambda: frame_resolver.resolver(program, options.debug_dir, options.sysroot)),
            delivery is not None, tell, warn), options.poll) for _ in range(options.workers)]

    exit_status = [0]
    server: List[uvicorn.Server] = []

    def processing_gone(how: str) -> None:
        # Its threads, caches and connections are gone with it: the service
        # manager starts the whole anew, the queue kept in the store.
        warn(f"processing {how}: stopping")
        exit_status[0] = EXIT_PROCESSING_GONE
        if server:
            server[0].should_exit = True

    retention = pruning.Retention(open_store, options.keep_days, warn) if options.keep_days else None
    processing = worker.ProcessingProcess(processing_threads, processed_one, processing_gone)
    processing.start()

    watch = StoreWatch(db)

    def down() -> Optional[str]:
        if not processing.running:
            return "processing is not running"
        return watch.gone()

    intake = upload_intake.Intake(open_store, processing.wake, watch.gone, warn)
    pool = routes.StorePool(open_store, STORE_THREADS, RETRY_AFTER_SECONDS, storage.loop_reader_connector(db))
    limits = routes.Limits(options.max_upload, options.rate, options.upload_timeout,
                           RETRY_AFTER_SECONDS, MAX_IN_FLIGHT, options.max_spool, options.keyless_rate)
    # Readable by the collector only (mkdtemp's mode), removed at the end.
    spool = routes.Spool(tempfile.mkdtemp(prefix="qelcppterminatehandler-collector-"), options.max_spool,
                         RETRY_AFTER_SECONDS)
    collector = routes.Collector(pool, intake, limits, spool, uploads, processed, down)
    app = routes.application(collector)

    host, port = options.listen
    try:
        listener = _listen(host, port)
    except OSError as error:
        raise storage.StoreError(f"cannot listen on {host}:{port}: {error.strerror}")
    head_seconds = min(options.head_timeout, options.upload_timeout)
    # The event loop is uvicorn's choice: uvloop's (in C) where Debian's
    # python3-uvloop is installed, else asyncio's.
    config = uvicorn.Config(app, ssl_certfile=options.tls_cert, ssl_keyfile=options.tls_key,
                            http=_timed_protocol(head_seconds, options.connections_per_address), lifespan="off",
                            access_log=False, log_level="warning", timeout_keep_alive=5)
    try:
        config.load()
    except (OSError, ValueError) as error:
        listener.close()
        raise ToolError(f"cannot use the TLS certificate and key: {error}")
    _raise_file_limit()
    server.append(_stopping_server(config, collector.stop))
    for thread in (intake, delivery, retention):
        if thread is not None:
            thread.start()
    bound = listener.getsockname()
    scheme = "https" if options.tls_cert else "http"
    shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
    print(f"{program}: listening on {scheme}://{shown}:{bound[1]}", file=sys.stderr, flush=True)
    try:
        server[0].run(sockets=[listener])
    finally:
        intake.stop()
        if delivery is not None:
            delivery.stop()
        if retention is not None:
            retention.stop()
        intake.join(timeout=10)
        processing.stop()
        pool.close()
        shutil.rmtree(spool.directory, ignore_errors=True)
    return exit_status[0]
