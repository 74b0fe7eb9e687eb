"""The collector's process, as history serve runs it: the HTTP routes on
uvicorn, the intake, the processing and the webhook's delivery, each on
threads of its own. Loaded only by serve: the HTTP stack would make every
other history command start the slower."""

import argparse
import asyncio
import collections
import os
import resource
import shutil
import socket
import sqlite3
import sys
import tempfile
from typing import Callable, List, Optional

import uvicorn  # type: ignore[import]

from . import (cli, collector_app, collector_command, collector_intake, collector_metrics, collector_queue,
               collector_retention,
               collector_webhook, collector_worker, history, history_queries, history_store, lookup)

STORE_THREADS = 4
RETRY_AFTER_SECONDS = 5
# Connections at once, of all clients: each costs a file descriptor and
# some 6 KiB (measured); past them a new one is closed at once.
MAX_CONNECTIONS = 4096
# Uploads read or stored at once, each with up to collector_app's
# SPOOL_IN_MEMORY bytes held in memory.
MAX_IN_FLIGHT = 64
KEYLESS_PER_SECOND = 20
# SIGTERM: the uploads still being read are answered 503 at once, and
# whatever answer is still being written has this long.
STOP_SECONDS = 3.0
EXIT_PROCESSING_GONE = 1


def _store_opener(db: str, store_timeout: float) -> Callable[[], history_store.Store]:
    # The schema was made when serve started: a connection made again
    # (after the store failed) only connects.
    def open_store() -> history_store.Store:
        if history_store.is_url(db):
            return history_store.PostgresStore(db)
        store = history_store.SqliteStore(db, history_store.Access.CHANGE)
        store.prepare_writing()
        store.run(f"PRAGMA busy_timeout = {int(store_timeout * 1000)}")
        return store

    return open_store


def _loop_reader_opener(db: str) -> Optional[Callable[[], history_store.Store]]:
    """The event loop's own connection (collector_app.StorePool), on SQLite:
    one that reads only and waits for no lock. None for a server's store."""
    if history_store.is_url(db):
        return None

    def open_reader() -> history_store.Store:
        store = history_store.SqliteStore(db, history_store.Access.CHANGE)
        store.run("PRAGMA busy_timeout = 0")
        store.run("PRAGMA query_only = ON")
        return store

    return open_reader


def _errors() -> tuple:
    found: List[type] = [sqlite3.Error]
    try:
        import psycopg
    except ImportError:
        return tuple(found)
    return (*found, psycopg.Error)


class StoreWatch:
    """Whether the SQLite store serve opened is still the file at its path
    (unlinked or replaced, what is written to it is lost)."""

    def __init__(self, db: str):
        self.db = None if history_store.is_url(db) else db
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


def serve(arguments: argparse.Namespace, program: str) -> int:
    if bool(arguments.tls_cert) != bool(arguments.tls_key):
        raise cli.UsageError("--tls-cert and --tls-key go together")
    db = arguments.db
    skips = cli.skip_patterns(arguments.skip, arguments.skip_file)
    if arguments.create:
        collector_command.create_private(db)
    elif not history_store.is_url(db) and not os.path.exists(db):
        raise history_store.StoreError(f"no store at {db}: make it with keys add, or serve --create")
    access = history_store.Access.CREATE if arguments.create else history_store.Access.CHANGE
    store = history_store.open_store(db, access)
    with store.session():
        collector_queue.create_tables(store)
        rules = history_queries.signing_rules(store, arguments.frames, skips)
    errors = _errors()
    open_store = _store_opener(db, arguments.store_timeout)

    def warn(message: str) -> None:
        cli.note(program, message)

    uploads, processed = collector_metrics.Counters(), collector_metrics.Counters()
    delivery = None
    if arguments.webhook:
        delivery = collector_webhook.Delivery(arguments.webhook, open_store, errors, arguments.webhook_retry,
                                              arguments.poll, warn)

    def processed_one(outcome: str) -> None:
        processed.add(outcome)
        if delivery is not None:
            delivery.wake.set()

    def processing_threads(tell: Callable[[str], None]) -> List[collector_worker.ProcessingThread]:
        # Each with its own connection and symbolizer (on SQLite, one writes at a time).
        return [collector_worker.ProcessingThread(collector_worker.Processor(
            open_store, history.Signing(rules, lambda: lookup.resolver(program, arguments.debug_dir,
                                                                       arguments.sysroot)),
            delivery is not None, tell, warn), arguments.poll, errors) for _ in range(arguments.workers)]

    exit_status = [cli.EXIT_OK]
    server: List[uvicorn.Server] = []

    def processing_gone(how: str) -> None:
        # Its threads, caches and connections are gone with it: the service
        # manager starts the whole anew, the queue kept in the store.
        warn(f"processing {how}: stopping")
        exit_status[0] = EXIT_PROCESSING_GONE
        if server:
            server[0].should_exit = True

    retention = collector_retention.Retention(open_store, arguments.keep_days, errors, warn) \
        if arguments.keep_days else None
    processing = collector_worker.ProcessingProcess(processing_threads, processed_one, processing_gone)
    processing.start()

    watch = StoreWatch(db)

    def down() -> Optional[str]:
        if not processing.running:
            return "processing is not running"
        return watch.gone()

    intake = collector_intake.Intake(open_store, errors, processing.wake, watch.gone, warn)
    pool = collector_app.StorePool(open_store, errors, STORE_THREADS, RETRY_AFTER_SECONDS, _loop_reader_opener(db))
    limits = collector_app.Limits(arguments.max_upload, arguments.rate, arguments.upload_timeout,
                                  RETRY_AFTER_SECONDS, MAX_IN_FLIGHT, arguments.max_spool, KEYLESS_PER_SECOND)
    # Readable by the collector only (mkdtemp's mode), removed at the end.
    spool = collector_app.Spool(tempfile.mkdtemp(prefix="qelcppterminatehandler-collector-"), arguments.max_spool,
                                RETRY_AFTER_SECONDS)
    collector = collector_app.Collector(pool, intake, limits, spool, uploads, processed, down)
    app = collector_app.application(collector)

    host, port = arguments.listen
    try:
        listener = _listen(host, port)
    except OSError as error:
        raise history_store.StoreError(f"cannot listen on {host}:{port}: {error.strerror}")
    head_seconds = min(arguments.head_timeout, arguments.upload_timeout)
    # The event loop is uvicorn's choice: uvloop's (in C) where Debian's
    # python3-uvloop is installed, else asyncio's.
    config = uvicorn.Config(app, ssl_certfile=arguments.tls_cert, ssl_keyfile=arguments.tls_key,
                            http=_timed_protocol(head_seconds, arguments.connections_per_address), lifespan="off",
                            access_log=False, log_level="warning", timeout_keep_alive=5)
    try:
        config.load()
    except (OSError, ValueError) as error:
        listener.close()
        raise cli.UsageError(f"cannot use the TLS certificate and key: {error}")
    _raise_file_limit()
    server.append(_stopping_server(config, collector.stop))
    for thread in (intake, delivery, retention):
        if thread is not None:
            thread.start()
    bound = listener.getsockname()
    scheme = "https" if arguments.tls_cert else "http"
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
