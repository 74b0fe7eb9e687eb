"""The collector's process, as history serve runs it: the HTTP routes on
uvicorn, the intake, the processing and the webhook's delivery, each on
threads of its own. Loaded only by serve: the HTTP stack would make every
other history command start the slower."""

import argparse
import asyncio
import socket
import sqlite3
import sys
from typing import Callable, List

import uvicorn  # type: ignore[import]

from . import (cli, collector_app, collector_intake, collector_metrics, collector_queue, collector_retention,
               collector_webhook, collector_worker, history, history_queries, history_store, lookup)

STORE_THREADS = 4
RETRY_AFTER_SECONDS = 5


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


def _errors() -> tuple:
    found: List[type] = [sqlite3.Error]
    try:
        import psycopg
    except ImportError:
        return tuple(found)
    return (*found, psycopg.Error)


def _timed_protocol(head_seconds: float) -> type:
    """uvicorn's HTTP/1.1 protocol, that closes a connection whose request's
    head has not come whole within head_seconds (the body has its own
    deadline in the route)."""
    from uvicorn.protocols.http.h11_impl import H11Protocol  # type: ignore[import]

    class HeadTimedProtocol(H11Protocol):
        def connection_made(self, transport: asyncio.BaseTransport) -> None:
            super().connection_made(transport)
            self._arm_head_timer()

        def on_response_complete(self) -> None:
            super().on_response_complete()
            self._arm_head_timer()

        def _arm_head_timer(self) -> None:
            self.loop.call_later(head_seconds, self._cut_off_late_head, self.cycle)

        def _cut_off_late_head(self, cycle_then: object) -> None:
            # Still no new request since the timer was set: cut off.
            if self.cycle is cycle_then and not self.transport.is_closing():
                self.transport.close()

    return HeadTimedProtocol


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
    store = history_store.open_store(db, history_store.Access.CREATE)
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

    retention = collector_retention.Retention(open_store, arguments.keep_days, errors, warn) \
        if arguments.keep_days else None
    processing = collector_worker.ProcessingProcess(processing_threads, processed_one)
    processing.start()

    intake = collector_intake.Intake(open_store, errors, processing.wake, warn)
    pool = collector_app.StorePool(open_store, errors, STORE_THREADS, RETRY_AFTER_SECONDS)
    limits = collector_app.Limits(arguments.max_upload, arguments.rate, arguments.upload_timeout,
                                  RETRY_AFTER_SECONDS)
    app = collector_app.application(collector_app.Collector(pool, intake, limits, uploads, processed))

    host, port = arguments.listen
    try:
        listener = _listen(host, port)
    except OSError as error:
        raise history_store.StoreError(f"cannot listen on {host}:{port}: {error.strerror}")
    config = uvicorn.Config(app, ssl_certfile=arguments.tls_cert, ssl_keyfile=arguments.tls_key,
                            http=_timed_protocol(arguments.upload_timeout), lifespan="off", access_log=False,
                            log_level="warning", timeout_keep_alive=5)
    try:
        config.load()
    except (OSError, ValueError) as error:
        listener.close()
        raise cli.UsageError(f"cannot use the TLS certificate and key: {error}")
    server = uvicorn.Server(config)
    for thread in (intake, delivery, retention):
        if thread is not None:
            thread.start()
    bound = listener.getsockname()
    scheme = "https" if arguments.tls_cert else "http"
    shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
    print(f"{program}: listening on {scheme}://{shown}:{bound[1]}", file=sys.stderr, flush=True)
    try:
        server.run(sockets=[listener])
    finally:
        intake.stop()
        if delivery is not None:
            delivery.stop()
        if retention is not None:
            retention.stop()
        intake.join(timeout=10)
        processing.stop()
        pool.close()
    return cli.EXIT_OK
