"""The collector as an operator runs it, for the benchmarks: the history
command's `keys add` and `serve` as processes of their own, the server on a
free loopback port."""

import re
import sqlite3
import subprocess
import sys
import threading
from typing import Dict, List, Sequence, TypeVar

from history_benchmark import SOURCE, history

# The environment the timed commands get (history_benchmark.timed): no
# debuginfod, the package from this checkout.
ENV = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(SOURCE / "tools")}
LISTENING = re.compile(r"listening on (https?://\S+)")
# Uploads stored by this process wake its processing at once; the poll only
# bounds how late a missed wake-up is noticed.
POLL = ["--poll", "0.2"]


def new_keys(db: str, names: Sequence[str]) -> Dict[str, str]:
    """A device key for each name, made by `keys add`: name to key."""
    done = subprocess.run(history(db, "keys", "add", *names), capture_output=True, env=ENV)
    if done.returncode != 0:
        raise RuntimeError(f"keys add failed: {done.stderr.decode(errors='replace')}")
    return dict(line.split(" ", 1) for line in done.stdout.decode().splitlines())


def processed(db: str) -> int:
    """How many uploads the store holds that are no longer queued."""
    statement = "SELECT COUNT(*) FROM collector_uploads WHERE state <> 'queued'"
    if db.startswith("postgresql://"):
        import psycopg

        with psycopg.connect(db) as connection:
            row = connection.execute(statement).fetchone()
            assert row is not None
            return int(row[0])
    reader = sqlite3.connect(db)
    try:
        return int(reader.execute(statement).fetchone()[0])
    finally:
        reader.close()


AnyServer = TypeVar("AnyServer", bound="Server")


class Server:
    """A server process that tells where it listens; its standard error
    kept for when it fails."""

    def __init__(self, command: List[str]):
        self.errors: List[str] = []
        self.url = ""
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)

    def __enter__(self: AnyServer) -> AnyServer:
        """Waits until it listens."""
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.errors.append(line.decode(errors="replace"))
            found = LISTENING.search(self.errors[-1])
            if found:
                self.url = found.group(1)
                break
        if not self.url:
            self.stop()
            raise RuntimeError(f"serve did not start: {''.join(self.errors)}")
        threading.Thread(target=self._keep_errors, daemon=True).start()
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()

    def _keep_errors(self) -> None:
        # Read on, so that a full pipe never blocks the server.
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.errors.append(line.decode(errors="replace"))

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Collector(Server):
    """One `serve` process."""

    def __init__(self, db: str, *options: str):
        # The benchmark's one client asks /healthz without a key far faster
        # than the keyless limit of one address lets through.
        super().__init__(history(db, "serve", "--listen", "127.0.0.1:0", "--keyless-rate", "1000000", *POLL,
                                 *options))


class Floor(Server):
    """The bare app under the collector (collector_floor.py) on the server
    stack named: uvicorn's event loop and HTTP parser."""

    def __init__(self, loop: str, http: str):
        super().__init__([sys.executable, str(SOURCE / "bench" / "collector_floor.py"), loop, http])
