#!/usr/bin/env python3
"""The floor under the collector's requests: a bare ASGI app on uvicorn, on
the listening socket serve makes, that reads an upload's body whole and
answers 202 (any other request 200). What the collector's requests cost
above it is the collector's own: its routes, the key check, the store.

  collector_floor.py LOOP HTTP

LOOP is uvicorn's event loop (asyncio or uvloop), HTTP its HTTP/1.1
parser (h11 or httptools): the floor is measured on each stack the
collector may run on. It prints "listening on URL" as serve does."""

import sys
from typing import Any, Callable

import uvicorn  # type: ignore[import]

from qelcppterminatehandler_tools.collector import service


async def bare(scope: dict, receive: Callable[[], Any], send: Callable[[dict], Any]) -> None:
    if scope["type"] != "http":
        return
    more = True
    while more:
        message = await receive()
        more = message.get("more_body", False)
    await send({"type": "http.response.start", "status": 202 if scope["method"] in ("PUT", "POST") else 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": b'{"upload": 1}'})


def main() -> int:
    loop, http = sys.argv[1:]
    listener = service._listen("127.0.0.1", 0)
    print(f"listening on http://127.0.0.1:{listener.getsockname()[1]}", file=sys.stderr, flush=True)
    config = uvicorn.Config(bare, loop=loop, http=http, lifespan="off", access_log=False, log_level="warning",
                            timeout_keep_alive=5)
    uvicorn.Server(config).run(sockets=[listener])
    return 0


if __name__ == "__main__":
    sys.exit(main())
