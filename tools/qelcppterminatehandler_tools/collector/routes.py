"""The collector's HTTP routes (Starlette): uploads in, the history out.

Every answer to what a client sends is a 4xx or the answer asked for: the
store's questions run on a few threads of their own, each with its own
connection; a store that cannot answer is a 503 with Retry-After, and the
next request connects again.
"""

import asyncio
import base64
import binascii
import collections
import concurrent.futures
import errno
import hashlib
import math
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Dict, MutableMapping, Optional, Tuple, TypeVar

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse, PlainTextResponse, Response
from starlette.routing import Route

from . import device_keys, metrics, pages, upload_intake
from ..history import queue_tables, storage, uploads, use_cases
from ..json_lines import json_lines

REALM = 'realm="crash history"'
# A decompressed piece at most this long at a time: a bomb costs no more.
INFLATE_STEP = 64 * 1024
# An upload's first bytes are held in memory, the rest in the spool's
# directory: this times the uploads in flight bounds the memory they take.
SPOOL_IN_MEMORY = 256 * 1024
RATE_WINDOW = 60.0
# A device sends one upload at a time; the second lets a retry overtake
# a connection that died unseen.
IN_FLIGHT_PER_DEVICE = 2
JSON_LINES = "application/x-ndjson; charset=utf-8"
# As the pages' own meta tag, and what only a header can say: no framing.
CONTENT_SECURITY_POLICY = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"
T = TypeVar("T")


@dataclass
class Limits:
    max_upload: int
    rate: int
    upload_seconds: float
    retry_after: int
    in_flight: int  # uploads being read or stored at once, of all devices
    spool_bytes: int  # their bytes at once
    keyless_per_second: int  # requests without a key (or with a wrong one) from one address


class Refusal(Exception):
    """A request answered with an error status."""

    def __init__(self, status: int, message: str, headers: Optional[dict] = None, outcome: str = ""):
        super().__init__(message)
        self.status = status
        self.headers = headers or {}
        self.outcome = outcome


def unauthorized(message: str) -> Refusal:
    return Refusal(401, message, outcome="unauthorized")


def answer_refusal(refusal: Refusal) -> Response:
    response = JSONResponse({"error": str(refusal)}, status_code=refusal.status, headers=refusal.headers)
    if refusal.status == 401:
        # Either scheme: a device's tool sends a bearer token, a browser
        # asks its user for a read key as Basic authentication's password.
        response.raw_headers += [(b"www-authenticate", f"Bearer {REALM}".encode()),
                                 (b"www-authenticate", f'Basic {REALM}, charset="UTF-8"'.encode())]
    return response


class StorePool:
    """A few threads, each with its own connection, that the routes ask;
    and a quicker way for the short question every request asks first, its
    key's: on SQLite the event loop asks it itself, as the hand-off to a
    thread and back costs many times the question, on a connection that
    reads only and waits for no lock (a reader of a WAL store waits for no
    writer; where it would, the threads ask instead); on PostgreSQL, where
    a round trip would hold up the loop, one thread of its own asks them
    all (more threads only wait for the interpreter's lock) and never
    behind a long read."""

    def __init__(self, open_store: Callable[[], storage.Store], threads: int, retry_after: int,
                 open_loop_reader: Optional[Callable[[], storage.Store]] = None):
        self.open_store = open_store
        self.retry_after = retry_after
        self.local = threading.local()
        self.executor = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="store")
        self.loop_reader = storage.Reconnecting(open_loop_reader) if open_loop_reader is not None else None
        self.quick_executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="store-quick")

    def _call(self, question: Callable[[storage.Store], T]) -> T:
        connection = getattr(self.local, "connection", None)
        if connection is None:
            connection = self.local.connection = storage.Reconnecting(self.open_store)
        try:
            return question(connection.get())
        except storage.StoreError as error:
            connection.drop()
            # The error names the store, its host and its driver: not for clients.
            raise Refusal(503, "the store does not answer", {"Retry-After": str(self.retry_after)},
                          "unavailable") from error

    async def ask(self, question: Callable[[storage.Store], T]) -> T:
        return await asyncio.get_running_loop().run_in_executor(self.executor, self._call, question)

    async def ask_quickly(self, question: Callable[[storage.Store], T]) -> T:
        """A question of a row or two, that reads only."""
        if self.loop_reader is None:
            return await asyncio.get_running_loop().run_in_executor(self.quick_executor, self._call, question)
        try:
            return question(self.loop_reader.get())
        except storage.StoreError:
            # Locked just now, or failed: a thread waits for it, and tells.
            self.loop_reader.drop()
        return await self.ask(question)

    def close(self) -> None:
        self.executor.shutdown(wait=False)
        self.quick_executor.shutdown(wait=False)
        if self.loop_reader is not None:
            self.loop_reader.drop()


def client_address(request: Request) -> str:
    return request.client.host if request.client else ""


def presented_key(request: Request) -> Optional[str]:
    """A Bearer token, or the password of Basic authentication."""
    scheme, _, value = request.headers.get("authorization", "").strip().partition(" ")
    if scheme.lower() == "bearer":
        return value.strip()
    if scheme.lower() == "basic":
        try:
            decoded = base64.b64decode(value.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            return None
        return decoded.partition(":")[2]
    return None


class KeylessLimit:
    """Requests a second from each client address that present no key the
    store knows: beyond them a 429 that costs the store nothing."""

    def __init__(self, per_second: int):
        self.per_second = per_second
        self.counts: Dict[str, Tuple[int, int]] = {}  # address: (second, requests in it)

    def take(self, address: str) -> None:
        second = int(time.monotonic())
        if len(self.counts) > 4096:
            # Only this second's count is ever asked again.
            self.counts = {a: c for a, c in self.counts.items() if c[0] == second}
        then, count = self.counts.get(address, (second, 0))
        count = count + 1 if then == second else 1
        self.counts[address] = (second, count)
        if count > self.per_second:
            raise Refusal(429, f"at most {self.per_second} requests a second without a key",
                          {"Retry-After": "1"}, "keyless_limited")


class Spool:
    """The uploads' bodies while they are read, in a directory of the
    collector's own, their bytes at once bounded: past the bound, or with
    its disk full, a 503 that tells when to come back."""

    def __init__(self, directory: str, limit: int, retry_after: int):
        self.directory = directory
        self.limit = limit
        self.retry_after = retry_after
        self.used = 0

    def new_file(self) -> "SpoolFile":
        return SpoolFile(self)

    def refusal(self) -> Refusal:
        return Refusal(503, "no room for more uploads now", {"Retry-After": str(self.retry_after)}, "spool_full")


class SpoolFile:
    def __init__(self, spool: Spool):
        self.spool = spool
        self.size = 0
        self.file = tempfile.SpooledTemporaryFile(max_size=SPOOL_IN_MEMORY, dir=spool.directory)

    def write(self, data: bytes) -> None:
        if self.spool.used + len(data) > self.spool.limit:
            raise self.spool.refusal()
        self.spool.used += len(data)
        self.size += len(data)
        try:
            self.file.write(data)
        except OSError as error:
            if error.errno in (errno.ENOSPC, errno.EDQUOT):
                raise self.spool.refusal()
            raise

    def seek(self, offset: int) -> int:
        return self.file.seek(offset)

    def read(self, size: int = -1) -> bytes:
        return self.file.read(size)

    def close(self) -> None:
        if not self.file.closed:
            self.spool.used -= self.size
            self.file.close()


class Collector:
    def __init__(self, pool: StorePool, intake: upload_intake.Intake, limits: Limits, spool: Spool,
                 uploads: metrics.Counters, processed: metrics.Counters,
                 down: Callable[[], Optional[str]]):
        self.pool = pool
        self.intake = intake
        self.limits = limits
        self.spool = spool
        self.uploads = uploads
        self.processed = processed
        # Why the collector cannot do its work now (processing not running,
        # the store gone), or None.
        self.down = down
        self.keyless = KeylessLimit(limits.keyless_per_second)
        self.in_flight: "collections.Counter[str]" = collections.Counter()
        self.stopping = asyncio.Event()

    def stop(self) -> None:
        """Uploads still being read are answered 503 (called in the loop)."""
        self.stopping.set()

    def _unavailable(self, message: str) -> Refusal:
        return Refusal(503, message, {"Retry-After": str(self.limits.retry_after)}, "unavailable")

    async def unless_stopping(self, work: Awaitable[T]) -> T:
        """The work's result, or a 503 once the collector stops."""
        working = asyncio.ensure_future(work)
        stopping = asyncio.ensure_future(self.stopping.wait())
        try:
            await asyncio.wait((working, stopping), return_when=asyncio.FIRST_COMPLETED)
        finally:
            stopping.cancel()
        if not working.done():
            working.cancel()
            try:
                await working
            except (asyncio.CancelledError, Refusal):
                pass
            raise self._unavailable("the collector is stopping")
        return working.result()

    async def holder(self, request: Request) -> device_keys.Holder:
        found, _ = await self.holder_and_value_of(request)
        return found

    async def holder_and_value_of(self, request: Request, expression: str = "NULL",
                                  parameters: Tuple[Any, ...] = ()) -> Tuple[device_keys.Holder, Any]:
        """The key's holder, and the value of a scalar SQL expression that the
        history layer made, asked in the same statement (device_keys.holder)."""
        key = self.presented(request)
        found, answer = await self.pool.ask_quickly(
            lambda store: device_keys.holder(store, key, expression, parameters))
        if found is None:
            self.keyless.take(client_address(request))
            raise unauthorized("unknown or revoked key")
        return found, answer

    def presented(self, request: Request) -> str:
        """The key presented; 401 (or 429 past KeylessLimit) for none."""
        presented = presented_key(request)
        if not presented:
            self.keyless.take(client_address(request))
            raise unauthorized("a key is needed: Authorization: Bearer KEY")
        return presented

    async def reader(self, request: Request) -> device_keys.Holder:
        found = await self.holder(request)
        if found.kind != device_keys.READER:
            raise Refusal(403, "this needs a read key", outcome="forbidden")
        return found

    # --- Uploads.

    async def upload(self, request: Request) -> Response:
        try:
            upload_id = await self._upload(request)
        except Refusal as refusal:
            self.uploads.add(refusal.outcome or str(refusal.status))
            response = answer_refusal(refusal)
            if refusal.status in (408, 413):
                # What the client still sends is not read.
                response.headers["Connection"] = "close"
            return response
        self.uploads.add("accepted")
        return JSONResponse({"upload": upload_id}, status_code=202)

    async def _upload(self, request: Request) -> int:
        device = request.path_params["device"]
        if not device_keys.valid_name(device):
            raise Refusal(400, f"a device name is {device_keys.NAME_RULE}", outcome="bad_device")
        release = (request.headers.get("x-release") or "").strip() or None
        if release is not None and not device_keys.valid_name(release):
            raise Refusal(400, f"X-Release is {device_keys.NAME_RULE}", outcome="bad_release")
        # Every layer named, in one header or several: one gzip layer at most.
        layers = [layer.strip().lower() for value in request.headers.getlist("content-encoding")
                  for layer in value.split(",")]
        layers = [layer for layer in layers if layer not in ("", "identity")]
        if layers not in ([], ["gzip"]):
            raise Refusal(415, "Content-Encoding is gzip (once) or none", outcome="unsupported_encoding")
        # The upload's slot is taken before the store is asked or the body
        # read: uploads in parallel count as many as one after another.
        # Without a key a request takes none (it would hold the device back).
        self.presented(request)
        self.in_flight[device] += 1
        try:
            return await self._upload_in_slot(request, device, release, bool(layers))
        finally:
            self.in_flight[device] -= 1
            if not self.in_flight[device]:
                del self.in_flight[device]

    async def _upload_in_slot(self, request: Request, device: str, release: Optional[str], gzipped: bool) -> int:
        slots = self.in_flight[device]
        if slots > IN_FLIGHT_PER_DEVICE or slots > self.limits.rate:
            raise Refusal(429, f"at most {min(IN_FLIGHT_PER_DEVICE, self.limits.rate)} uploads at once from one "
                          "device", {"Retry-After": "1"}, "rate_limited")
        if sum(self.in_flight.values()) > self.limits.in_flight:
            raise self._unavailable("too many uploads at once")
        down = self.down()
        if down is not None:
            raise self._unavailable("the collector cannot take uploads now")
        # The others in flight take their slots of the rate as if stored.
        found, rate_used_since = await self.holder_and_value_of(
            request, *queue_tables.rate_used_since(device, RATE_WINDOW, self.limits.rate - slots + 1))
        if found.kind != device_keys.DEVICE or found.name != device:
            raise Refusal(403, f"this key does not upload for {device}", outcome="forbidden")
        if rate_used_since is not None:
            wait = max(1, math.ceil(float(rate_used_since) + RATE_WINDOW - time.time()))
            raise Refusal(429, f"at most {self.limits.rate} uploads a minute from one device",
                          {"Retry-After": str(wait)}, "rate_limited")
        body, size, digest = await self.unless_stopping(self._read_body(request, gzipped))
        try:
            received = queue_tables.Received(device, release, body, size, digest)
            try:
                return await asyncio.wrap_future(self.intake.submit(received))
            except upload_intake.Unavailable:
                raise self._unavailable("the store cannot take uploads now")
        finally:
            body.close()

    async def _read_body(self, request: Request, gzipped: bool) -> Tuple[Any, int, bytes]:
        """The body, decompressed, in a file; refused past the size limit
        (counted after decompression) or the time limit."""
        declared = request.headers.get("content-length", "")
        if not gzipped and declared.isdigit() and int(declared) > self.limits.max_upload:
            raise self._too_large()
        body = self.spool.new_file()
        try:
            # One deadline for the whole body: a timer for each piece
            # would cost more than the piece.
            size, digest = await asyncio.wait_for(self._take_body(request, gzipped, body), self.limits.upload_seconds)
        except asyncio.TimeoutError:
            body.close()
            raise Refusal(408, f"the upload took longer than {self.limits.upload_seconds:g} seconds",
                          outcome="too_slow")
        except BaseException:
            body.close()
            raise
        return body, size, digest

    async def _take_body(self, request: Request, gzipped: bool, body: SpoolFile) -> Tuple[int, bytes]:
        """Writes the body, decompressed, to the file; its size and digest."""
        limit = self.limits.max_upload
        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS) if gzipped else None
        # uploads.digest's, piece by piece.
        digest = hashlib.blake2b(digest_size=uploads.DIGEST_SIZE)
        size = 0
        async for piece in request.stream():
            while piece:
                if inflater is None:
                    data, piece = piece, b""
                else:
                    if inflater.eof:
                        # gzip data may be several members one after another.
                        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
                    try:
                        data = inflater.decompress(piece, min(INFLATE_STEP, limit + 1 - size))
                    except zlib.error:
                        raise Refusal(400, "the body is not gzip data", outcome="bad_body")
                    piece = inflater.unconsumed_tail or inflater.unused_data
                size += len(data)
                if size > limit:
                    raise self._too_large()
                body.write(data)
                digest.update(data)
        if inflater is not None and not inflater.eof:
            raise Refusal(400, "the gzip data is cut short", outcome="bad_body")
        return size, digest.digest()

    def _too_large(self) -> Refusal:
        return Refusal(413, f"an upload is at most {self.limits.max_upload} bytes (after decompression)",
                       outcome="too_large")

    # --- Reading.

    async def upload_state(self, request: Request) -> Response:
        try:
            found = await self.holder(request)
            raw = request.path_params["upload"]
            # ASCII digits only: str.isdigit takes "²" and "١" too.
            if not (raw.isascii() and raw.isdigit()) or len(raw) > 18:
                raise Refusal(404, "no such upload")
            state = await self.pool.ask(lambda store: queue_tables.upload_state(store, int(raw)))
            # A device learns of its own uploads only, and of no other's existence.
            if state is None or (found.kind == device_keys.DEVICE and state.device != found.name):
                raise Refusal(404, "no such upload")
            return JSONResponse(state.as_json(int(raw)))
        except Refusal as refusal:
            return answer_refusal(refusal)

    async def read(self, request: Request, answer: Callable[[storage.Store], Response]) -> Response:
        try:
            await self.reader(request)
            return await self.pool.ask(answer)
        except Refusal as refusal:
            return answer_refusal(refusal)

    async def groups(self, request: Request) -> Response:
        try:
            only, offset, limit = group_query(request)
        except Refusal as refusal:
            return answer_refusal(refusal)

        def answer(store: storage.Store) -> Response:
            found = use_cases.groups(store, only)[offset:]
            return Response(json_lines([g.as_json() for g in (found[:limit] if limit else found)]),
                            media_type=JSON_LINES)

        return await self.read(request, answer)

    async def one_group(self, request: Request) -> Response:
        only = use_cases.GroupFilter(ids=[request.path_params["group"].lower()])

        def answer(store: storage.Store) -> Response:
            found = use_cases.groups(store, only)
            return JSONResponse(found[0].as_json()) if found else answer_refusal(Refusal(404, "no such group"))

        return await self.read(request, answer)

    async def device_json(self, request: Request) -> Response:
        device = request.path_params["device"]

        def answer(store: storage.Store) -> Response:
            found = use_cases.device_view(store, device)
            return JSONResponse(found.as_json()) if found else answer_refusal(Refusal(404, "no such device"))

        return await self.read(request, answer)

    async def device_page(self, request: Request) -> Response:
        device = request.path_params["device"]

        def answer(store: storage.Store) -> Response:
            found = use_cases.device_view(store, device)
            if found is None:
                return HTMLResponse("<!DOCTYPE html><title>No such device</title><p>No such device.</p>",
                                    status_code=404)
            return HTMLResponse(pages.device(found))

        return await self.read(request, answer)

    async def fleet(self, request: Request) -> Response:
        return await self.read(request, lambda store: Response(
            json_lines([r.as_json() for r in use_cases.fleet(store)]), media_type=JSON_LINES))

    async def live_page(self, request: Request) -> Response:
        try:
            only, offset, limit = group_query(request)
        except Refusal as refusal:
            return answer_refusal(refusal)
        query = {name: request.query_params[name] for name in GROUP_QUERY if request.query_params.get(name)}

        def answer(store: storage.Store) -> Response:
            found = use_cases.groups(store, only)
            page = pages.Page(query, offset, limit or LIVE_PAGE_GROUPS, len(found))
            return HTMLResponse(pages.live(
                found[offset : offset + page.limit], use_cases.fleet(store),
                use_cases.daily_counts(store), page, use_cases.window(store)))

        return await self.read(request, answer)

    async def group_page(self, request: Request) -> Response:
        group_id = request.path_params["group"]

        def page(store: storage.Store) -> Response:
            found = next(iter(use_cases.groups(store, use_cases.GroupFilter(ids=[group_id]))), None)
            if found is None:
                return HTMLResponse("<!DOCTYPE html><title>No such group</title><p>No such group.</p>",
                                    status_code=404)
            example, devices = pages.example_and_devices(store, group_id)
            days = use_cases.daily_counts(store, group_id).get(group_id, {})
            return HTMLResponse(pages.group(found, example, devices, days))

        return await self.read(request, page)

    async def metrics(self, request: Request) -> Response:
        return await self.read(request, lambda store: PlainTextResponse(
            metrics.render(self.uploads, self.processed, queue_tables.figures(store)),
            media_type="text/plain; version=0.0.4"))

    async def healthz(self, request: Request) -> Response:
        try:
            self.keyless.take(client_address(request))
            down = self.down()
            if down is not None:
                raise self._unavailable(down)
            await self.pool.ask(lambda store: store.ping())
        except Refusal as refusal:
            return answer_refusal(refusal)
        return PlainTextResponse("ok\n")


GROUP_QUERY = pages.FILTERS
LIVE_PAGE_GROUPS = 50


def group_query(request: Request) -> Tuple[use_cases.GroupFilter, int, int]:
    """The groups a request narrows to (release, state, device, match), and
    the page (offset, limit; 0: all)."""
    asked = request.query_params
    state = asked.get("state") or None
    if state is not None and state not in use_cases.STATES:
        raise Refusal(400, f"state is one of {', '.join(use_cases.STATES)}")
    numbers = []
    for name in ("offset", "limit"):
        value = asked.get(name) or "0"
        if not value.isdigit() or len(value) > 9:
            raise Refusal(400, f"{name} is a number of 0 or more")
        numbers.append(int(value))
    return use_cases.GroupFilter(release=asked.get("release") or None, state=state,
                                 device=asked.get("device") or None,
                                 match=asked.get("match") or None), numbers[0], numbers[1]


def application(collector: Collector) -> Callable[..., Awaitable[None]]:
    routes = Starlette(routes=[
        Route("/v1/devices/{device:path}/crash-log", collector.upload, methods=["PUT", "POST"]),
        Route("/v1/uploads/{upload}", collector.upload_state, methods=["GET"]),
        Route("/v1/groups", collector.groups, methods=["GET"]),
        Route("/v1/groups/{group}", collector.one_group, methods=["GET"]),
        Route("/v1/devices/{device}", collector.device_json, methods=["GET"]),
        Route("/v1/fleet", collector.fleet, methods=["GET"]),
        Route("/", collector.live_page, methods=["GET"]),
        Route("/groups/{group}", collector.group_page, methods=["GET"]),
        Route("/devices/{device}", collector.device_page, methods=["GET"]),
        Route("/healthz", collector.healthz, methods=["GET"]),
        Route("/metrics", collector.metrics, methods=["GET"]),
    ])
    # A redirect would be built from the client's own Host header.
    routes.router.redirect_slashes = False

    async def answered(scope: MutableMapping[str, Any], receive: Callable[[], Awaitable[MutableMapping[str, Any]]],
                       send: Callable[[MutableMapping[str, Any]], Awaitable[None]]) -> None:
        names = {name for name, _ in scope.get("headers", ())}
        # Framed both ways, the request's end is uncertain: nothing after it is read.
        framed_twice = b"content-length" in names and b"transfer-encoding" in names

        async def send_with_headers(message: MutableMapping[str, Any]) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", ()))
                if any(name == b"content-type" and value.startswith(b"text/html") for name, value in headers):
                    headers.append((b"content-security-policy", CONTENT_SECURITY_POLICY.encode()))
                if framed_twice:
                    headers.append((b"connection", b"close"))
                message = dict(message, headers=headers)
            await send(message)

        await routes(scope, receive, send_with_headers)

    return answered
