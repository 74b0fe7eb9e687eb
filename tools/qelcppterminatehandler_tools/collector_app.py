"""The collector's HTTP routes (Starlette): uploads in, the history out.

Every answer to what a client sends is a 4xx or the answer asked for: the
store's questions run on a few threads of their own, each with its own
connection; a store that cannot answer is a 503 with Retry-After, and the
next request connects again.
"""

import asyncio
import base64
import binascii
import concurrent.futures
import hashlib
import json
import math
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple, TypeVar

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse, PlainTextResponse, Response
from starlette.routing import Route

from . import (collector_intake, collector_keys, collector_metrics, collector_pages, collector_queue, history,
               history_queries, history_store)

REALM = 'realm="crash history"'
# A decompressed piece at most this long at a time: a bomb costs no more.
INFLATE_STEP = 64 * 1024
SPOOL_IN_MEMORY = 1 << 20
RATE_WINDOW = 60.0
JSON_LINES = "application/x-ndjson; charset=utf-8"
T = TypeVar("T")


@dataclass
class Limits:
    max_upload: int
    rate: int
    upload_seconds: float
    retry_after: int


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
    """A few threads, each with its own connection, that the routes ask."""

    def __init__(self, open_store: Callable[[], history_store.Store], errors: tuple, threads: int, retry_after: int):
        self.open_store = open_store
        self.errors = errors
        self.retry_after = retry_after
        self.local = threading.local()
        self.executor = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="store")

    def _call(self, question: Callable[[history_store.Store], T]) -> T:
        store = getattr(self.local, "store", None)
        try:
            if store is None:
                store = self.local.store = self.open_store()
            return question(store)
        except (history_store.StoreError, *self.errors) as error:
            collector_queue.close_quietly(store)
            self.local.store = None
            raise Refusal(503, f"the store does not answer: {error}", {"Retry-After": str(self.retry_after)},
                          "unavailable")

    async def ask(self, question: Callable[[history_store.Store], T]) -> T:
        return await asyncio.get_running_loop().run_in_executor(self.executor, self._call, question)

    def close(self) -> None:
        self.executor.shutdown(wait=False)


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


class Collector:
    def __init__(self, pool: StorePool, intake: collector_intake.Intake, limits: Limits,
                 uploads: collector_metrics.Counters, processed: collector_metrics.Counters):
        self.pool = pool
        self.intake = intake
        self.limits = limits
        self.uploads = uploads
        self.processed = processed

    async def holder(self, request: Request) -> collector_keys.Holder:
        found, _ = await self.holder_and(request)
        return found

    async def holder_and(self, request: Request, also: str = "NULL",
                         also_parameters: Tuple[Any, ...] = ()) -> Tuple[collector_keys.Holder, Any]:
        """The key's holder, and the value of a scalar SQL expression asked
        in the same statement (collector_keys.holder)."""
        presented = presented_key(request)
        if not presented:
            raise unauthorized("a key is needed: Authorization: Bearer KEY")
        key: str = presented
        found, answer = await self.pool.ask(lambda store: collector_keys.holder(store, key, also, also_parameters))
        if found is None:
            raise unauthorized("unknown or revoked key")
        return found, answer

    async def reader(self, request: Request) -> collector_keys.Holder:
        found = await self.holder(request)
        if found.kind != collector_keys.READER:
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
        if not collector_keys.valid_name(device):
            raise Refusal(400, f"a device name is {collector_keys.NAME_RULE}", outcome="bad_device")
        found, rate_used_since = await self.holder_and(
            request, *collector_queue.rate_used_since(device, RATE_WINDOW, self.limits.rate))
        if found.kind != collector_keys.DEVICE or found.name != device:
            raise Refusal(403, f"this key does not upload for {device}", outcome="forbidden")
        encoding = request.headers.get("content-encoding", "identity").strip().lower()
        if encoding not in ("identity", "gzip"):
            raise Refusal(415, "Content-Encoding is gzip or none", outcome="unsupported_encoding")
        if rate_used_since is not None:
            wait = max(1, math.ceil(float(rate_used_since) + RATE_WINDOW - time.time()))
            raise Refusal(429, f"at most {self.limits.rate} uploads a minute from one device",
                          {"Retry-After": str(wait)}, "rate_limited")
        release = request.headers.get("x-release")
        body, size, digest = await self._read_body(request, encoding == "gzip")
        try:
            received = collector_queue.Received(device, history.clean_text(release.strip()) or None if release
                                                else None, body, size, digest)
            try:
                return await asyncio.wrap_future(self.intake.submit(received))
            except collector_intake.Unavailable as error:
                raise Refusal(503, f"the store cannot take uploads now: {error}",
                              {"Retry-After": str(self.limits.retry_after)}, "unavailable")
        finally:
            body.close()

    async def _read_body(self, request: Request, gzipped: bool) -> Tuple[Any, int, bytes]:
        """The body, decompressed, in a file; refused past the size limit
        (counted after decompression) or the time limit."""
        limit = self.limits.max_upload
        declared = request.headers.get("content-length", "")
        if not gzipped and declared.isdigit() and int(declared) > limit:
            raise self._too_large()
        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS) if gzipped else None
        body = tempfile.SpooledTemporaryFile(max_size=SPOOL_IN_MEMORY)
        # history.digest's, piece by piece.
        digest = hashlib.blake2b(digest_size=history.DIGEST_SIZE)
        size = 0
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.limits.upload_seconds
        pieces = request.stream().__aiter__()
        try:
            while True:
                try:
                    piece = await asyncio.wait_for(pieces.__anext__(), max(deadline - loop.time(), 0))
                except StopAsyncIteration:
                    break
                except asyncio.TimeoutError:
                    raise Refusal(408, f"the upload took longer than {self.limits.upload_seconds:g} seconds",
                                  outcome="too_slow")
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
        except BaseException:
            body.close()
            raise
        return body, size, digest.digest()

    def _too_large(self) -> Refusal:
        return Refusal(413, f"an upload is at most {self.limits.max_upload} bytes (after decompression)",
                       outcome="too_large")

    # --- Reading.

    async def upload_state(self, request: Request) -> Response:
        try:
            found = await self.holder(request)
            raw = request.path_params["upload"]
            if not raw.isdigit() or len(raw) > 18:
                raise Refusal(404, "no such upload")
            state = await self.pool.ask(lambda store: collector_queue.upload_state(store, int(raw)))
            # A device learns of its own uploads only, and of no other's existence.
            if state is None or (found.kind == collector_keys.DEVICE and state.device != found.name):
                raise Refusal(404, "no such upload")
            return JSONResponse(state.as_json(int(raw)))
        except Refusal as refusal:
            return answer_refusal(refusal)

    async def read(self, request: Request, answer: Callable[[history_store.Store], Response]) -> Response:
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

        def answer(store: history_store.Store) -> Response:
            found = history_queries.groups(store, only)[offset:]
            return Response(json_lines([g.as_json() for g in (found[:limit] if limit else found)]),
                            media_type=JSON_LINES)

        return await self.read(request, answer)

    async def one_group(self, request: Request) -> Response:
        only = history_queries.GroupFilter(ids=[request.path_params["group"].lower()])

        def answer(store: history_store.Store) -> Response:
            found = history_queries.groups(store, only)
            return JSONResponse(found[0].as_json()) if found else answer_refusal(Refusal(404, "no such group"))

        return await self.read(request, answer)

    async def device_json(self, request: Request) -> Response:
        device = request.path_params["device"]

        def answer(store: history_store.Store) -> Response:
            found = history_queries.device_view(store, device)
            return JSONResponse(found.as_json()) if found else answer_refusal(Refusal(404, "no such device"))

        return await self.read(request, answer)

    async def device_page(self, request: Request) -> Response:
        device = request.path_params["device"]

        def answer(store: history_store.Store) -> Response:
            found = history_queries.device_view(store, device)
            if found is None:
                return HTMLResponse("<!DOCTYPE html><title>No such device</title><p>No such device.</p>",
                                    status_code=404)
            return HTMLResponse(collector_pages.device(found))

        return await self.read(request, answer)

    async def fleet(self, request: Request) -> Response:
        return await self.read(request, lambda store: Response(
            json_lines([r.as_json() for r in history_queries.fleet(store)]), media_type=JSON_LINES))

    async def live_page(self, request: Request) -> Response:
        try:
            only, offset, limit = group_query(request)
        except Refusal as refusal:
            return answer_refusal(refusal)
        query = {name: request.query_params[name] for name in GROUP_QUERY if request.query_params.get(name)}

        def answer(store: history_store.Store) -> Response:
            found = history_queries.groups(store, only)
            page = collector_pages.Page(query, offset, limit or LIVE_PAGE_GROUPS, len(found))
            return HTMLResponse(collector_pages.live(
                found[offset : offset + page.limit], history_queries.fleet(store),
                history_queries.daily_counts(store), page, history_queries.window(store)))

        return await self.read(request, answer)

    async def group_page(self, request: Request) -> Response:
        group_id = request.path_params["group"]

        def page(store: history_store.Store) -> Response:
            found = next(iter(history_queries.groups(store, history_queries.GroupFilter(ids=[group_id]))), None)
            if found is None:
                return HTMLResponse("<!DOCTYPE html><title>No such group</title><p>No such group.</p>",
                                    status_code=404)
            example, devices = collector_pages.example_and_devices(store, group_id)
            days = history_queries.daily_counts(store, group_id).get(group_id, {})
            return HTMLResponse(collector_pages.group(found, example, devices, days))

        return await self.read(request, page)

    async def metrics(self, request: Request) -> Response:
        return await self.read(request, lambda store: PlainTextResponse(
            collector_metrics.render(self.uploads, self.processed, collector_queue.figures(store)),
            media_type="text/plain; version=0.0.4"))

    async def healthz(self, request: Request) -> Response:
        try:
            await self.pool.ask(lambda store: store.value("SELECT 1"))
        except Refusal as refusal:
            return answer_refusal(refusal)
        return PlainTextResponse("ok\n")


GROUP_QUERY = collector_pages.FILTERS
LIVE_PAGE_GROUPS = 50


def group_query(request: Request) -> Tuple[history_queries.GroupFilter, int, int]:
    """The groups a request narrows to (release, state, device, match), and
    the page (offset, limit; 0: all)."""
    asked = request.query_params
    state = asked.get("state") or None
    if state is not None and state not in history_queries.STATES:
        raise Refusal(400, f"state is one of {', '.join(history_queries.STATES)}")
    numbers = []
    for name in ("offset", "limit"):
        value = asked.get(name) or "0"
        if not value.isdigit() or len(value) > 9:
            raise Refusal(400, f"{name} is a number of 0 or more")
        numbers.append(int(value))
    return history_queries.GroupFilter(release=asked.get("release") or None, state=state,
                                       device=asked.get("device") or None,
                                       match=asked.get("match") or None), numbers[0], numbers[1]


def json_lines(items: List[Any]) -> bytes:
    """As the history command prints them."""
    return "".join(json.dumps(item, ensure_ascii=False) + "\n" for item in items).encode("utf-8")


def application(collector: Collector) -> Starlette:
    return Starlette(routes=[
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
