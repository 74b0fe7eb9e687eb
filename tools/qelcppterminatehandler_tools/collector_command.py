"""The history's keys and serve commands: the collector's keys, and the
options of the collector itself (collector_serve, loaded only to serve)."""

import argparse
import os
from typing import Callable, Tuple

from . import cli, collector_keys, collector_queue, history, history_store

DEFAULT_LISTEN = "127.0.0.1:8080"
DEFAULT_MAX_UPLOAD = 16 << 20
DEFAULT_WORKERS = 1
DEFAULT_MAX_SPOOL = 256 << 20
DEFAULT_CONNECTIONS_PER_ADDRESS = 128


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
    serve.add_argument("--create", action="store_true",
                       help="make the store if it is not there (else serve refuses to start without it)")
    serve.add_argument("--upload-timeout", type=seconds, default=60.0, metavar="SECONDS",
                       help="an upload's body must come within this (default 60)")
    serve.add_argument("--head-timeout", type=seconds, default=10.0, metavar="SECONDS",
                       help="a request's head must come within this, and within --upload-timeout (default 10)")
    serve.add_argument("--max-spool", type=cli.positive, default=DEFAULT_MAX_SPOOL, metavar="BYTES",
                       help="the bytes of all uploads being read at once (default 256 MiB); past them a 503")
    serve.add_argument("--connections-per-address", type=cli.positive, default=DEFAULT_CONNECTIONS_PER_ADDRESS,
                       metavar="N", help="connections at once from one client address (default "
                       f"{DEFAULT_CONNECTIONS_PER_ADDRESS}); past them a new one is closed")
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
    serve.add_argument("--keep-days", type=cli.positive, metavar="DAYS",
                       help="prune the uploads (and their reports) older than this many days, at the start and "
                       "daily (default: keep all)")
    serve.add_argument("--tls-cert", type=readable_file, metavar="FILE", help="serve HTTPS with this certificate")
    serve.add_argument("--tls-key", type=readable_file, metavar="FILE", help="and this private key")
    signing_options(serve)


def create_private(db: str) -> None:
    """An SQLite store not there yet made readable by its owner only (its
    journal files take the store's mode)."""
    if history_store.is_url(db):
        return
    try:
        os.close(os.open(db, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except FileExistsError:
        pass
    except OSError as error:
        raise history_store.StoreError(f"cannot make {db}: {error.strerror}")


def keys(arguments: argparse.Namespace) -> int:
    create_private(arguments.db)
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


def serve(arguments: argparse.Namespace, program: str) -> int:
    from . import collector_serve

    return collector_serve.serve(arguments, program)
