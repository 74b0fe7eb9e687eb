"""The history's keys and serve commands: the collector's keys, and the
collector itself (the HTTP routes on uvicorn, the intake, the processing
and the webhook's delivery, each on threads of its own)."""

import argparse
import asyncio
import os
import socket
import sqlite3
import sys
from typing import Callable, List, Tuple

from . import (cli, collector_intake, collector_keys, collector_metrics, collector_queue, collector_webhook,
               collector_worker, history, history_queries, history_store, lookup)

DEFAULT_LISTEN = "127.0.0.1:8080"
DEFAULT_MAX_UPLOAD = 16 << 20
RETRY_AFTER_SECONDS = 5
STORE_THREADS = 4
DEFAULT_WORKERS = 1


def listen_address(value: str) -> Tuple[str, int]:
    host, colon, port = value.rpartition(":")
    if not colon or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"not HOST:PORT: {value}")
    return host.strip("[]") or "0.0.0.0", int(port)


def seconds(value: str) -> float:
    try:
        found = float(value)
    except ValueError:
        found = -1.0
    if not 0 < found < 1e6:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {value}")
    return found


def readable_file(value: str) -> str:
    if not os.path.isfile(value) or not os.access(value, os.R_OK):
        raise argparse.ArgumentTypeError(f"not a readable file: {value}")
    return value


def webhook_url(value: str) -> str:
    if not value.startswith(("http://", "https://")):
        raise argparse.ArgumentTypeError(f"not an http:// or https:// URL: {value}")
    return value


def keys_options(keys: cli.Parser) -> None:
    actions = keys.add_subparsers(dest="keys_action", required=True, metavar="ACTION")
    add = actions.add_parser("add", help="print NAME KEY for each name: a new device (upload) key, or a read key")
    add.add_argument("--reader", action="store_true", help="read keys (the groups, the fleet, the pages)")
    add.add_argument("names", nargs="+", metavar="NAME")
    revoke = actions.add_parser("revoke", help="revoke every key of the names")
    revoke.add_argument("names", nargs="+", metavar="NAME")
    actions.add_parser("list", help="the names and kinds of the keys in use (never a key)")


def serve_options(serve: cli.Parser, signing_options: Callable[[cli.Parser], None]) -> None:
    serve.add_argument("--listen", type=listen_address, default=listen_address(DEFAULT_LISTEN), metavar="HOST:PORT",
                       help=f"where to listen (default {DEFAULT_LISTEN}; port 0: any free port, said on "
                       "standard error)")
    serve.add_argument("--max-upload", type=cli.positive, default=DEFAULT_MAX_UPLOAD, metavar="BYTES",
                       help="the longest upload, counted after decompression (default 16 MiB)")
    serve.add_argument("--rate", type=cli.positive, default=6, metavar="N",
                       help="uploads a minute from one device (default 6)")
    serve.add_argument("--upload-timeout", type=seconds, default=60.0, metavar="SECONDS",
                       help="a request's head, and an upload's body, must come within this (default 60)")
    serve.add_argument("--store-timeout", type=seconds, default=10.0, metavar="SECONDS",
                       help="how long a write waits for a busy SQLite store before a 503 (default 10)")
    serve.add_argument("--poll", type=seconds, default=1.0, metavar="SECONDS",
                       help="how often to look for uploads that other processes stored (default 1)")
    serve.add_argument("--workers", type=cli.positive, default=DEFAULT_WORKERS, metavar="N",
                       help=f"uploads processed at once, each by a thread of its own (default {DEFAULT_WORKERS})")
    serve.add_argument("--webhook", type=webhook_url, metavar="URL",
                       help="POST each group that becomes new or regressed here, as JSON")
    serve.add_argument("--webhook-retry", type=seconds, default=5.0, metavar="SECONDS",
                       help="the first wait before a failed webhook is tried again; it doubles up to 10 minutes "
                       "(default 5)")
    serve.add_argument("--tls-cert", type=readable_file, metavar="FILE", help="serve HTTPS with this certificate")
    serve.add_argument("--tls-key", type=readable_file, metavar="FILE", help="and this private key")
    signing_options(serve)


def keys(arguments: argparse.Namespace) -> int:
    store = history_store.open_store(arguments.db, history_store.Access.CREATE)
    with store.session():
        collector_queue.create_tables(store)
        return _keys(arguments, store)


def _keys(arguments: argparse.Namespace, store: history_store.Store) -> int:
    out = cli.write_lines
    if arguments.keys_action == "add":
        bad = [name for name in arguments.names if not collector_keys.valid_name(name)]
        if bad:
            raise cli.UsageError(f"not a name ({collector_keys.NAME_RULE}): {history.clean_text(bad[0])}")
        kind = collector_keys.READER if arguments.reader else collector_keys.DEVICE
        out([f"{name} {key}" for name, key in collector_keys.add(store, arguments.names, kind)])
    elif arguments.keys_action == "revoke":
        unknown = collector_keys.revoke(store, arguments.names)
        for name in unknown:
            cli.note("qelcppterminatehandler-history", f"no key of {history.clean_text(name)} in use")
        return cli.EXIT_UNREADABLE if unknown else cli.EXIT_OK
    else:
        out([f"{name} {kind} {created}" for name, kind, created in collector_keys.listed(store)])
    return cli.EXIT_OK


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
    # The HTTP stack is loaded only here: every other history command
    # would start the slower for it.
    import uvicorn  # type: ignore[import]

    from . import collector_app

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
    for thread in (intake, delivery):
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
        intake.join(timeout=10)
        processing.stop()
        pool.close()
    return cli.EXIT_OK
