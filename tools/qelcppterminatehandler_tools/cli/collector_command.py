"""The history's keys and serve commands: the collector's keys, and the
options of the collector itself (collector.service, loaded only to serve)."""

import argparse
import importlib
import os
from typing import Callable, Tuple

from . import front_door
from ..collector import device_keys
from ..errors import ToolError
from ..history import queue_tables, storage
from ..report import crashlog

DEFAULT_LISTEN = "127.0.0.1:8080"
DEFAULT_MAX_UPLOAD = 16 << 20
DEFAULT_WORKERS = 1
DEFAULT_MAX_SPOOL = 256 << 20
DEFAULT_CONNECTIONS_PER_ADDRESS = 128
DEFAULT_KEYLESS_RATE = 20
# What serve needs beyond the standard library, by the Debian package of each.
HTTP_STACK = {"starlette": "python3-starlette", "uvicorn": "python3-uvicorn"}


def listen_address(value: str) -> Tuple[str, int]:
    host, colon, port = value.rpartition(":")
    if not colon or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"not HOST:PORT: {value}")
    return host.strip("[]") or "0.0.0.0", int(port)


def readable_file(value: str) -> str:
    if not os.path.isfile(value) or not os.access(value, os.R_OK):
        raise argparse.ArgumentTypeError(f"not a readable file: {value}")
    return value


def webhook_url(value: str) -> str:
    if not value.startswith(("http://", "https://")):
        raise argparse.ArgumentTypeError(f"not an http:// or https:// URL: {value}")
    return value


def keys_options(keys: front_door.Parser) -> None:
    actions = keys.add_subparsers(dest="keys_action", required=True, metavar="ACTION")
    add = actions.add_parser("add", help="print NAME KEY for each name: a new device (upload) key, or a read key")
    add.add_argument("--reader", action="store_true", help="read keys (the groups, the fleet, the pages)")
    add.add_argument("names", nargs="+", metavar="NAME")
    revoke = actions.add_parser("revoke", help="revoke every key of the names")
    revoke.add_argument("names", nargs="+", metavar="NAME")
    actions.add_parser("list", help="the names and kinds of the keys in use (never a key)")


def serve_options(serve: front_door.Parser, signing_options: Callable[[front_door.Parser], None]) -> None:
    serve.add_argument("--listen", type=listen_address, default=listen_address(DEFAULT_LISTEN), metavar="HOST:PORT",
                       help=f"where to listen (default {DEFAULT_LISTEN}; port 0: any free port, said on "
                       "standard error)")
    serve.add_argument("--max-upload", type=front_door.positive, default=DEFAULT_MAX_UPLOAD, metavar="BYTES",
                       help="the longest upload, counted after decompression (default 16 MiB)")
    serve.add_argument("--rate", type=front_door.positive, default=6, metavar="N",
                       help="uploads a minute from one device (default 6)")
    serve.add_argument("--create", action="store_true",
                       help="make the store if it is not there (else serve refuses to start without it)")
    serve.add_argument("--upload-timeout", type=front_door.seconds, default=60.0, metavar="SECONDS",
                       help="an upload's body must come within this (default 60)")
    serve.add_argument("--head-timeout", type=front_door.seconds, default=10.0, metavar="SECONDS",
                       help="a request's head must come within this, and within --upload-timeout (default 10)")
    serve.add_argument("--max-spool", type=front_door.positive, default=DEFAULT_MAX_SPOOL, metavar="BYTES",
                       help="the bytes of all uploads being read at once (default 256 MiB); past them a 503")
    serve.add_argument("--connections-per-address", type=front_door.positive, default=DEFAULT_CONNECTIONS_PER_ADDRESS,
                       metavar="N", help="connections at once from one client address (default "
                       f"{DEFAULT_CONNECTIONS_PER_ADDRESS}); past them a new one is closed")
    serve.add_argument("--keyless-rate", type=front_door.positive, default=DEFAULT_KEYLESS_RATE, metavar="N",
                       help="requests a second from one client address without a valid key, /healthz among "
                       f"them (default {DEFAULT_KEYLESS_RATE}); past them a 429")
    serve.add_argument("--store-timeout", type=front_door.seconds, default=10.0, metavar="SECONDS",
                       help="how long a write waits for a busy SQLite store before a 503 (default 10)")
    serve.add_argument("--poll", type=front_door.seconds, default=1.0, metavar="SECONDS",
                       help="how often to look for uploads that other processes stored (default 1)")
    serve.add_argument("--workers", type=front_door.positive, default=DEFAULT_WORKERS, metavar="N",
                       help=f"uploads processed at once, each by a thread of its own (default {DEFAULT_WORKERS})")
    serve.add_argument("--webhook", type=webhook_url, metavar="URL",
                       help="POST each group that becomes new or regressed here, as JSON")
    serve.add_argument("--webhook-retry", type=front_door.seconds, default=5.0, metavar="SECONDS",
                       help="the first wait before a failed webhook is tried again; it doubles up to 10 minutes "
                       "(default 5)")
    serve.add_argument("--keep-days", type=front_door.positive, metavar="DAYS",
                       help="prune the uploads (and their reports) older than this many days, at the start and "
                       "daily (default: keep all)")
    serve.add_argument("--tls-cert", type=readable_file, metavar="FILE", help="serve HTTPS with this certificate")
    serve.add_argument("--tls-key", type=readable_file, metavar="FILE", help="and this private key")
    signing_options(serve)


def keys(arguments: argparse.Namespace) -> int:
    storage.create_private(arguments.db)
    store = storage.open_store(arguments.db, storage.Access.CREATE)
    with store.session():
        queue_tables.create_tables(store)
        return _keys(arguments, store)


def _keys(arguments: argparse.Namespace, store: storage.Store) -> int:
    out = front_door.write_lines
    if arguments.keys_action == "add":
        bad = [name for name in arguments.names if not device_keys.valid_name(name)]
        if bad:
            raise front_door.UsageError(f"not a name ({device_keys.NAME_RULE}): {crashlog.clean_text(bad[0])}")
        kind = device_keys.READER if arguments.reader else device_keys.DEVICE
        out([f"{name} {key}" for name, key in device_keys.add(store, arguments.names, kind)])
    elif arguments.keys_action == "revoke":
        unknown = device_keys.revoke(store, arguments.names)
        for name in unknown:
            front_door.note("qelcppterminatehandler-history", f"no key of {crashlog.clean_text(name)} in use")
        return front_door.EXIT_UNREADABLE if unknown else front_door.EXIT_OK
    else:
        out([f"{name} {kind} {created}" for name, kind, created in device_keys.listed(store)])
    return front_door.EXIT_OK


def run_collector_command(arguments: argparse.Namespace, program: str) -> int:
    if bool(arguments.tls_cert) != bool(arguments.tls_key):
        raise front_door.UsageError("--tls-cert and --tls-key go together")
    require_http_stack()
    from ..collector import service

    options = service.Options(
        db=arguments.db, create=arguments.create, frames=arguments.frames,
        skips=front_door.skip_patterns(arguments.skip, arguments.skip_file), debug_dir=arguments.debug_dir,
        sysroot=arguments.sysroot, listen=arguments.listen, tls_cert=arguments.tls_cert, tls_key=arguments.tls_key,
        max_upload=arguments.max_upload, rate=arguments.rate, upload_timeout=arguments.upload_timeout,
        head_timeout=arguments.head_timeout, max_spool=arguments.max_spool,
        connections_per_address=arguments.connections_per_address, keyless_rate=arguments.keyless_rate,
        store_timeout=arguments.store_timeout,
        poll=arguments.poll, workers=arguments.workers, webhook=arguments.webhook,
        webhook_retry=arguments.webhook_retry, keep_days=arguments.keep_days)
    return service.run_collector(options, program)


def require_http_stack() -> None:
    """One line naming the packages to install, rather than a traceback from
    deep in the collector's imports."""
    missing = [package for module, package in HTTP_STACK.items() if not importable(module)]
    if missing:
        raise ToolError(f"serve needs Starlette and uvicorn: install Debian's package{'s' if len(missing) > 1 else ''} "
                        + " ".join(missing))


def importable(module: str) -> bool:
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True
