#!/usr/bin/env python3
"""The collector's figures, in one run, on SQLite and on a PostgreSQL server:

- 1,000 devices' logs (30 real reports each) sent by 64 concurrent clients
  until all are processed, against `ingest` of the same files into a fresh
  store (goal: at most 1.3);
- the daily case, the same 1,000 logs sent again until processed, against as
  many GET /healthz from the same client (goal: at most 2.5);
- beside both, the floor: the same uploads and GETs to a bare app on the
  same server stack that reads each body and answers 202
  (collector_floor.py), on each stack serve may run on;
- the server's peak memory while 32 clients each send 16 MiB at once, and
  until those are processed (goal: under 300 MiB).

  collector_benchmark.py [--postgres URL] WORK_DIR SAMPLE_CRASH_LOG...

URL is a PostgreSQL server's maintenance database, as history_benchmark.py
takes it: a database is made there for each store. Without it only SQLite
is measured.

The client is curl, 64 transfers at once (--parallel), so that the client's
own cost is small and the same for uploads and health checks."""

import importlib.util
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import history_benchmark
from collector_service import Collector, Floor, new_keys, processed

CLIENTS = 64
BIG_CLIENTS = 32
BIG = 16 << 20
# uvicorn's event loops and HTTP/1.1 parsers that serve may run on: the
# standard library's and h11 always, uvloop and httptools where installed.
STACKS = [("asyncio", "h11"), ("uvloop", "httptools")]


def curl(config: List[str], work: Path, name: str) -> Tuple[float, List[str]]:
    """Runs the transfers; the time they took and their statuses."""
    path = work / f"{name}.curl"
    # "next" between transfers, not after the last.
    path.write_text("\n".join(config[:-1]) + "\n")
    start = time.perf_counter()
    done = subprocess.run(["curl", "--parallel", "--parallel-max", str(CLIENTS), "--parallel-immediate", "-s",
                           "-K", str(path)], capture_output=True, check=True)
    return time.perf_counter() - start, done.stdout.decode().split()


def uploads_config(url: str, logs: List[Path], keys: Dict[str, str]) -> List[str]:
    config = []
    for log in logs:
        device = log.name[: -len(".log")]
        config += [f'url = "{url}/v1/devices/{device}/crash-log"', 'request = "PUT"',
                   f'header = "Authorization: Bearer {keys[device]}"', f'data-binary = "@{log}"',
                   'output = "/dev/null"', 'write-out = "%{http_code}\\n"', "next"]
    return config


def until_processed(db: str, expected: int) -> None:
    while processed(db) < expected:
        time.sleep(0.02)


def peak_memory(pid: int) -> int:
    """The peak resident memory of the process and of its children (the
    collector's processing), added up."""
    status = Path(f"/proc/{pid}/status").read_text()
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    [peak] = re.findall(r"VmHWM:\s+(\d+) kB", status)
    return int(peak) * 1024 + sum(map(peak_memory, map(int, children)))


def health_config(url: str, count: int) -> List[str]:
    return [f'url = "{url}/healthz"', 'output = "/dev/null"', 'write-out = "%{http_code}\\n"', "next"] * count


def installed_stacks() -> List[Tuple[str, str]]:
    return [(loop, http) for loop, http in STACKS
            if all(name == "asyncio" or importlib.util.find_spec(name) for name in (loop, http))]


def floor(logs: List[Path], keys: Dict[str, str], work: Path) -> Dict[str, float]:
    """The same uploads and as many GETs to the bare app, on each stack."""
    figures = {}
    for loop, http in installed_stacks():
        with Floor(loop, http) as bare:
            figures[f"{loop}+{http} uploads"], statuses = curl(uploads_config(bare.url, logs, keys), work, "floor")
            assert statuses == ["202"] * len(logs), set(statuses)
            figures[f"{loop}+{http} GETs"], statuses = curl(health_config(bare.url, len(logs)), work, "floor-get")
            assert statuses == ["200"] * len(logs), set(statuses)
    return figures


def measure(new_store: Callable[[], str], logs: List[Path], work: Path) -> Dict[str, float]:
    names = [log.name[: -len(".log")] for log in logs]
    ingest_db = new_store()
    figures = {"ingest": history_benchmark.timed(history_benchmark.history(
        ingest_db, "ingest", *map(str, logs)))}
    db = new_store()
    keys = new_keys(db, names)
    with Collector(db) as collector:
        start = time.perf_counter()
        _, statuses = curl(uploads_config(collector.url, logs, keys), work, "first")
        until_processed(db, len(logs))
        figures["collect"] = time.perf_counter() - start
        assert statuses == ["202"] * len(logs), set(statuses)
        start = time.perf_counter()
        _, statuses = curl(uploads_config(collector.url, logs, keys), work, "again")
        until_processed(db, 2 * len(logs))
        figures["again"] = time.perf_counter() - start
        assert statuses == ["202"] * len(logs), set(statuses)
        figures["healthz"], statuses = curl(health_config(collector.url, len(logs)), work, "healthz")
        assert statuses == ["200"] * len(logs), set(statuses)
    figures.update(floor(logs, keys, work))
    return figures


def memory(db: str, sample: bytes, work: Path) -> Tuple[int, int]:
    """The server's peak memory at rest, and with BIG_CLIENTS uploads of BIG
    bytes at once until they are processed."""
    log = work / "big.log"
    noise = b"kernel: eth0: link up\n"
    log.write_bytes(noise * ((BIG - len(sample)) // len(noise)) + sample)
    names = [f"big-{n:02d}" for n in range(BIG_CLIENTS)]
    keys = new_keys(db, names)
    # 512 MiB at once may take a while on a shared machine; the spool holds
    # all of it (past its default bound they would be refused).
    with Collector(db, "--upload-timeout", "600", "--max-spool", str(2 * BIG * BIG_CLIENTS)) as collector:
        rest = peak_memory(collector.pid)
        config = []
        for name in names:
            # Streamed from the file (curl would hold 32 copies in memory).
            config += [f'url = "{collector.url}/v1/devices/{name}/crash-log"', f'upload-file = "{log}"',
                       f'header = "Authorization: Bearer {keys[name]}"',
                       'output = "/dev/null"', 'write-out = "%{http_code}\\n"', "next"]
        _, statuses = curl(config, work, "big")
        assert statuses == ["202"] * BIG_CLIENTS, set(statuses)
        until_processed(db, BIG_CLIENTS)
        return rest, peak_memory(collector.pid)


def report(backend: str, figures: Dict[str, float]) -> None:
    print(f"collector on {backend}, 1,000 devices' logs by {CLIENTS} clients at once:")
    print(f"  sent until processed: {figures['collect']:.2f} s; ingest of the same files: {figures['ingest']:.2f} s; "
          f"ratio {figures['collect'] / figures['ingest']:.2f} (goal: at most 1.3)")
    print(f"  the same logs again until processed: {figures['again']:.2f} s; as many GET /healthz: "
          f"{figures['healthz']:.2f} s; ratio {figures['again'] / figures['healthz']:.2f} (goal: at most 2.5)")
    for loop, http in installed_stacks():
        uploads, gets = figures[f"{loop}+{http} uploads"], figures[f"{loop}+{http} GETs"]
        print(f"  floor on {loop} and {http}, a bare app that reads each body and answers 202: the same uploads "
              f"{uploads:.2f} s (ratio to ingest {uploads / figures['ingest']:.2f}, to the collector's GET /healthz "
              f"{uploads / figures['healthz']:.2f}); as many GETs {gets:.2f} s")


def main() -> int:
    arguments = history_benchmark.command_line(__doc__)
    work = arguments.work
    samples = [p.read_bytes() for p in arguments.samples]
    sites = {p.stem: data for p, data in zip(arguments.samples, samples)}
    logs = sorted(history_benchmark.write_uploads(work, sites)[0].iterdir())
    counter = iter(range(1000))

    def new_sqlite() -> str:
        return str(work / f"collector-{next(counter)}.sqlite")

    report("SQLite", measure(new_sqlite, logs, work))
    rest, peak = memory(new_sqlite(), samples[0], work)
    print(f"  server memory (both its processes): {rest / 2**20:.0f} MiB at rest, peak {peak / 2**20:.0f} MiB with "
          f"{BIG_CLIENTS} uploads of 16 MiB at once until processed (goal: under 300 MiB)")
    if arguments.postgres is None:
        print("  (PostgreSQL not measured: no --postgres server given)")
        return 0
    new_database = history_benchmark.databases_of(arguments.postgres, "collector_benchmark")
    report("PostgreSQL (the server given)", measure(new_database, logs, work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
