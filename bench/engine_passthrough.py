#!/usr/bin/env python3
"""The least a Python front end of llvm-symbolizer does: start, run one
engine over pipes as the symbolizer does (its options, its pipe sizes),
give it a file of requests, read its answers a batch at a time and write
them out, looking at none of them. Timed beside the engine alone, it is
the floor under any symbolizer written in Python this way.

  engine_passthrough.py REQUESTS
"""

import os
import select
import sys
import time

from qelcppterminatehandler_tools.symbolize.llvm_symbolizer import (PIPE_BYTES, PRETTY_OPTIONS, Engine,
                                                                    find_llvm_symbolizer)

# As the symbolizer reads a busy engine: once in this long.
BATCH_SECONDS = 0.001


def main() -> int:
    with open(sys.argv[1], "rb") as requests_file:
        requests = memoryview(requests_file.read())
    engine = Engine(find_llvm_symbolizer(), PRETTY_OPTIONS)  # its pipes as large as the symbolizer's
    out = sys.stdout.buffer
    poller = select.poll()
    poller.register(engine.answers, select.POLLIN)
    poller.register(engine.requests, select.POLLOUT)
    while True:
        time.sleep(BATCH_SECONDS)
        for descriptor, _ in poller.poll():
            if descriptor == engine.requests:
                requests = requests[os.write(engine.requests, requests):]
                if not requests:
                    poller.unregister(engine.requests)
                    engine.stdin.close()
                continue
            answers = os.read(engine.answers, PIPE_BYTES)
            if not answers:
                engine.stdout.close()
                engine.process.wait()
                return 0
            out.write(answers)


if __name__ == "__main__":
    sys.exit(main())
