"""The collector (qelcppterminatehandler-history serve) as the tests run it: a
real server process on a free loopback port, its standard error kept."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

import httpx
from qelcppterminatehandler_tools.collector import device_keys
from qelcppterminatehandler_tools.history import queue_tables, storage

SOURCE = Path(__file__).resolve().parents[2]
HISTORY = SOURCE / "tools" / "qelcppterminatehandler-history"
ENV = {k: v for k, v in os.environ.items() if k != "DEBUGINFOD_URLS"}
LISTENING = re.compile(r"listening on (https?://\S+)")
# Short enough for the tests, long enough for a loaded machine.
QUICK = ["--poll", "0.2", "--webhook-retry", "0.2"]


def history(db: str, *arguments: str, check: bool = True, input: Optional[bytes] = None) -> subprocess.CompletedProcess:
    done = subprocess.run([sys.executable, str(HISTORY), "--db", db, *arguments], capture_output=True, env=ENV,
                          input=input)
    if check:
        assert done.returncode == 0, done.stderr.decode()
    return done


def new_keys(db: str, names: Sequence[str], reader: bool = False) -> Dict[str, str]:
    """Keys made as the keys command makes them, without a process each."""
    store = storage.open_store(db, storage.Access.CREATE)
    try:
        queue_tables.create_tables(store)
        return dict(device_keys.add(store, names, device_keys.READER if reader else device_keys.DEVICE))
    finally:
        store.close()


def query(db: str, statement: str) -> list:
    """A statement's rows, straight from the store."""
    if db.startswith("postgresql://"):
        import psycopg

        with psycopg.connect(db) as connection:
            return connection.execute(statement).fetchall()
    reader = sqlite3.connect(db)
    try:
        return reader.execute(statement).fetchall()
    finally:
        reader.close()


class Collector:
    def __init__(self, db: str, *options: str, env: Optional[Dict[str, str]] = None,
                 preexec_fn: Optional[Callable[[], None]] = None):
        self.db = db
        self.options = list(options)
        self.env = dict(ENV, **(env or {}))
        self.preexec_fn = preexec_fn
        self.errors: List[str] = []
        self.url = ""
        self.process: Optional[subprocess.Popen] = None

    def start(self) -> "Collector":
        """Starts the process; ready() waits for it to listen."""
        self.errors = []
        self.process = subprocess.Popen(
            [sys.executable, str(HISTORY), "--db", self.db, "serve", "--listen", "127.0.0.1:0", *QUICK,
             *self.options], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, env=self.env,
            preexec_fn=self.preexec_fn)
        return self

    def ready(self, seconds: float = 30) -> "Collector":
        assert self.process is not None and self.process.stderr is not None
        deadline = time.monotonic() + seconds
        for line in self.process.stderr:
            text = line.decode(errors="replace")
            self.errors.append(text)
            found = LISTENING.search(text)
            if found:
                self.url = found.group(1)
                break
            assert time.monotonic() < deadline, "".join(self.errors)
        assert self.url, "".join(self.errors)
        threading.Thread(target=self._keep_errors, args=(self.process,), daemon=True).start()
        return self

    def _keep_errors(self, process: subprocess.Popen) -> None:
        assert process.stderr is not None
        for line in process.stderr:
            self.errors.append(line.decode(errors="replace"))

    @property
    def pid(self) -> int:
        assert self.process is not None
        return self.process.pid

    def kill(self) -> None:
        """SIGKILL: nothing of the process runs after."""
        assert self.process is not None
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.kill()

    def client(self, **options) -> httpx.Client:
        return httpx.Client(base_url=self.url, **dict({"timeout": 30}, **options))


def started(*collectors: Collector) -> List[Collector]:
    """Starts them side by side; each once it listens."""
    for collector in collectors:
        collector.start()
    return [collector.ready() for collector in collectors]


def wait_processed(client: httpx.Client, key: str, upload_ids: Sequence[int], seconds: float = 60) -> List[dict]:
    """Each upload's state once none is queued."""
    deadline = time.monotonic() + seconds
    states: List[dict] = []
    for upload_id in upload_ids:
        while True:
            answer = client.get(f"/v1/uploads/{upload_id}", headers={"Authorization": f"Bearer {key}"})
            assert answer.status_code == 200, f"upload {upload_id}: {answer.status_code} {answer.text}"
            state = answer.json()
            if state["state"] != "queued":
                states.append(state)
                break
            assert time.monotonic() < deadline, f"upload {upload_id} still queued after {seconds} s"
            time.sleep(0.05)
    return states
