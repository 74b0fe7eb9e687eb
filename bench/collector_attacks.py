"""The collector's memory under what an attacker sends: both processes'
peak and resting resident memory (the HTTP process, the processing child)
and the answers, each attack on a collector of its own.

    PYTHONPATH=tools /usr/bin/python3 bench/collector_attacks.py WORK_DIR
"""

import re
import socket
import sys
import threading
import time
from collections import Counter
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import httpx

from collector_service import Collector, new_keys

NOISE = b"kernel: eth0: link up\n"


def report(bug: str, frames: int) -> bytes:
    lines = [f"terminate called after throwing an instance of 'app::{bug}'", f"  what(): {bug} failed",
             "  error_classifier: net/request", "  backtrace:"]
    lines += [f"    #{n} /a+0x{0x1000 + 16 * n:x}" for n in range(frames)]
    lines += ["  module: /opt/app/bin/app build-id=1f0e3dad99908345f7439f8ffabdffc4"]
    return NOISE + ("\n".join(lines) + "\n").encode()


def memory(pid: int) -> Tuple[int, int]:
    """Peak and present resident memory in MiB."""
    status = Path(f"/proc/{pid}/status").read_text()
    return tuple(int(re.findall(rf"{name}:\s+(\d+) kB", status)[0]) >> 10  # type: ignore[return-value]
                 for name in ("VmHWM", "VmRSS"))


def child_of(pid: int) -> int:
    return int(Path(f"/proc/{pid}/task/{pid}/children").read_text().split()[0])


def uploads(logs: List[bytes]) -> Callable[[Collector, Dict[str, str]], Counter]:
    def attack(collector: Collector, keys: Dict[str, str]) -> Counter:
        answers: Counter = Counter()
        with httpx.Client(base_url=collector.url, timeout=300) as client:
            for log in logs:
                answer = client.put("/v1/devices/cam-01/crash-log", content=log,
                                    headers={"Authorization": f"Bearer {keys['cam-01']}"})
                answers[answer.status_code] += 1
                if answer.status_code == 202:
                    path = f"/v1/uploads/{answer.json()['upload']}"
                    while True:
                        state = client.get(path, headers={"Authorization": f"Bearer {keys['cam-01']}"}).json()
                        if state["state"] != "queued":
                            answers[state["state"]] += 1
                            break
                        time.sleep(0.1)
        return answers
    return attack


def keyless_flood(connections: int, seconds: float) -> Callable[[Collector, Dict[str, str]], Counter]:
    def attack(collector: Collector, keys: Dict[str, str]) -> Counter:
        host, port = collector.url.split("//")[1].split(":")
        request = f"GET /v1/groups HTTP/1.1\r\nHost: {host}\r\n\r\n".encode() * 20
        answers: Counter = Counter()
        deadline = time.monotonic() + seconds

        def client() -> None:
            with socket.create_connection((host, int(port))) as connection:
                connection.settimeout(5)
                while time.monotonic() < deadline:
                    connection.sendall(request)
                    seen = b""
                    while seen.count(b"HTTP/1.1 ") < 20:
                        data = connection.recv(65536)
                        if not data:
                            return
                        seen += data
                    answers.update(int(s) for s in re.findall(rb"HTTP/1.1 (\d+)", seen))

        threads = [threading.Thread(target=client) for _ in range(connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return answers
    return attack


def idle_connections(count: int) -> Callable[[Collector, Dict[str, str]], Counter]:
    def attack(collector: Collector, keys: Dict[str, str]) -> Counter:
        host, port = collector.url.split("//")[1].split(":")
        held = []
        for n in range(count):
            connection = socket.socket()
            connection.bind((f"127.0.{1 + n // 100}.{2 + n % 100}", 0))
            connection.connect((host, int(port)))
            held.append(connection)
        time.sleep(1)
        with httpx.Client(base_url=collector.url, timeout=30) as client:
            started = time.monotonic()
            status = client.put("/v1/devices/cam-01/crash-log", content=report("idle", 3),
                                headers={"Authorization": f"Bearer {keys['cam-01']}"}).status_code
            answered = time.monotonic() - started
        for connection in held:
            connection.close()
        return Counter({f"upload {status} in {answered:.2f} s": 1})
    return attack


ATTACKS = [
    ("one report of 400,000 frames", uploads([report("deep", 400_000)])),
    ("364,722 tiny reports", uploads([b"terminate called without an active exception\n" * 364_722])),
    ("1,000 reports of 40 frames, 1,000 new groups", uploads([b"".join(report(f"b{n}", 40) for n in range(1000))])),
    ("five uploads of 900 new groups", uploads([b"".join(report(f"g{u}_{n}", 8) for n in range(900))
                                               for u in range(5)])),
    ("16 MiB of lines that are no report", uploads([NOISE * ((16 << 20) // len(NOISE) - 1)])),
    ("30 keep-alive connections pipelining without a key, 20 s", keyless_flood(30, 20)),
    ("4,000 idle connections, then an upload", idle_connections(4000)),
]


def main() -> int:
    work = Path(sys.argv[1])
    work.mkdir(parents=True, exist_ok=True)
    for number, (what, attack) in enumerate(ATTACKS):
        db = str(work / f"attacks-{number}.sqlite")
        keys = new_keys(db, ["cam-01"])
        with Collector(db, "--rate", "1000", "--upload-timeout", "600") as collector:
            child = child_of(collector.pid)
            rest = memory(collector.pid)[1], memory(child)[1]
            answers = attack(collector, keys)
            time.sleep(2)
            http, processing = memory(collector.pid), memory(child)
        print(f"{what}: {dict(answers)}; HTTP process {rest[0]} MiB at rest, peak {http[0]}, {http[1]} after; "
              f"processing {rest[1]} MiB at rest, peak {processing[0]}, {processing[1]} after", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
