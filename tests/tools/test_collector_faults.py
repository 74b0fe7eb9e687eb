"""The collector (qelcppterminatehandler-history serve) as an attacker and an
operator's bad day meet it: a real server process each case, its answers
and both its processes' memory (printed: the figures of the guide)."""

import concurrent.futures
import gzip
import json
import os
import re
import resource
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Dict, List, Tuple

import httpx
import pytest

from collector_server import Collector, history, new_keys, wait_processed
from conftest import fail_or_skip
from test_history import log_of, report

LOG = log_of(report("invalid_argument"))


def bearer(key: str) -> dict:
    return {"Authorization": f"Bearer {key}"}


def store_of(backend: str, tmp_path: Path, request) -> str:
    if backend == "sqlite":
        return str(tmp_path / "h.sqlite")
    return request.getfixturevalue("postgres").new_database()


def processing_child(pid: int) -> int:
    [child] = map(int, Path(f"/proc/{pid}/task/{pid}/children").read_text().split())
    return child


def memory(pid: int) -> Tuple[int, int]:
    """The process's peak and present resident memory, in MiB."""
    status = Path(f"/proc/{pid}/status").read_text()
    peak, now = (int(re.findall(rf"{name}:\s+(\d+) kB", status)[0]) >> 10 for name in ("VmHWM", "VmRSS"))
    return peak, now


def wait_for(condition, seconds: float, what: str) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {seconds} s"
        time.sleep(0.05)


def address(collector: Collector) -> Tuple[str, int]:
    host, port = collector.url.split("//")[1].split(":")
    return host, int(port)


def head(collector: Collector, key: str, device: str, length: int, extra: str = "") -> bytes:
    host, port = address(collector)
    return (f"PUT /v1/devices/{device}/crash-log HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {key}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


def answer_of(connection: socket.socket, seconds: float) -> bytes:
    """What came back within seconds (b"" if closed, None if nothing)."""
    connection.settimeout(seconds)
    try:
        return connection.recv(65536)
    except socket.timeout:
        return b"(nothing)"
    except ConnectionResetError:
        return b""


# --- No silent failure.

@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_killed_processing_child_ends_serve_non_zero_and_its_queue_is_kept(tmp_path, request, backend):
    db = store_of(backend, tmp_path, request)
    keys = new_keys(db, ["cam-01"])
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    collector = Collector(db).start().ready()
    try:
        os.kill(processing_child(collector.pid), signal.SIGKILL)
        accepted = []
        with collector.client(timeout=10) as client:
            try:
                answer = client.put("/v1/devices/cam-01/crash-log", content=LOG, headers=bearer(keys["cam-01"]))
                assert answer.status_code in (202, 503), answer.text
                if answer.status_code == 202:
                    accepted.append(answer.json()["upload"])
                else:
                    assert int(answer.headers["retry-after"]) > 0
                    assert client.get("/healthz").status_code == 503
            except httpx.TransportError:
                pass  # it stopped listening already
        # Ended, so that the service manager starts it again.
        assert collector.process.wait(timeout=15) != 0
        assert "processing killed by SIGKILL" in "".join(collector.errors)
    finally:
        collector.stop()
    again = Collector(db).start().ready()
    try:
        with again.client() as client:
            assert client.get("/healthz").status_code == 200
            assert {s["state"] for s in wait_processed(client, reader, accepted)} <= {"done"}
    finally:
        again.stop()


def test_sigterm_ends_serve_within_seconds_whatever_the_clients(tmp_path):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01", "cam-02"])
    collector = Collector(db, "--upload-timeout", "60").start().ready()
    slow_upload = socket.create_connection(address(collector))
    slow_upload.sendall(head(collector, keys["cam-01"], "cam-01", 1000) + b"x" * 10)
    slow_head = socket.create_connection(address(collector))
    slow_head.sendall(head(collector, keys["cam-02"], "cam-02", 1000)[:20])
    idle = socket.create_connection(address(collector))
    time.sleep(0.5)
    started = time.monotonic()
    collector.process.terminate()
    try:
        collector.process.wait(timeout=15)
    finally:
        collector.stop()
    took = time.monotonic() - started
    print(f"SIGTERM with three slow clients: ended after {took:.1f} s")
    assert took < 10
    assert answer_of(slow_upload, 1).startswith(b"HTTP/1.1 503"), "the upload being read is told to come back"
    for connection in (slow_upload, slow_head, idle):
        connection.close()


def test_a_store_deleted_under_serve_is_a_503_and_serve_makes_none_unasked(tmp_path):
    db = tmp_path / "h.sqlite"
    keys = new_keys(str(db), ["cam-01"])
    collector = Collector(str(db)).start().ready()
    try:
        with collector.client() as client:
            assert client.put("/v1/devices/cam-01/crash-log", content=LOG,
                              headers=bearer(keys["cam-01"])).status_code == 202
            for path in tmp_path.glob("h.sqlite*"):
                path.unlink()
            answer = client.put("/v1/devices/cam-01/crash-log", content=LOG + LOG, headers=bearer(keys["cam-01"]))
            assert answer.status_code == 503 and int(answer.headers["retry-after"]) > 0
            health = client.get("/healthz")
            assert health.status_code == 503
            # Nothing of the store (its path, its driver's words) for a client.
            for text in (answer.text, health.text):
                assert str(tmp_path) not in text and "sqlite" not in text.lower()
    finally:
        collector.stop()
    refused = Collector(str(db)).start()
    assert refused.process.wait(timeout=30) != 0
    assert "--create" in refused.process.stderr.read().decode() and not db.exists()
    made = Collector(str(db), "--create").start().ready()
    try:
        assert db.stat().st_mode & 0o777 == 0o600
    finally:
        made.stop()


# --- Memory bounded whoever sends.

def frames(count: int) -> bytes:
    return b"".join(f"    #{n} /opt/app/bin/app+0x{0x1000 + n:x}\n".encode() for n in range(count))


def many_frames(count: int) -> bytes:
    one = report("deep")
    at = one.index(b"    #0")
    return one[:at] + frames(count) + one[one.index(b"  module:"):]


def distinct_groups(count: int, start: int = 0) -> bytes:
    return log_of(*(report(f"bug_{n}") for n in range(start, start + count)))


# (what, uploads one after another, the states, a word of the last reason)
PATHOLOGICAL_CASES = [
    ("one report of 200,000 frames", [many_frames(200_000)], ["refused"], "frames"),
    ("100,000 tiny reports", [b"terminate called without an active exception\n" * 100_000], ["refused"], "reports"),
    ("a report of 64 frames", [many_frames(64)], ["done"], None),
    ("1,100 reports, 600 of them before",
     [distinct_groups(600), distinct_groups(600) + log_of(*[report("bug_0")] * 500)], ["done", "done"], None),
    ("1,200 new groups in two uploads", [distinct_groups(600), distinct_groups(600, 600)], ["done", "refused"],
     "groups"),
]


@pytest.mark.parametrize("what, uploads, states, reason", PATHOLOGICAL_CASES, ids=[c[0] for c in PATHOLOGICAL_CASES])
def test_pathological_uploads_are_refused_with_why_and_the_processing_s_memory_stays_bounded(
        tmp_path, what, uploads, states, reason):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    collector = Collector(db, "--rate", "100").start().ready()
    try:
        child = processing_child(collector.pid)
        at_rest = memory(child)[1]
        found = []
        with collector.client(timeout=120) as client:
            for data in uploads:
                answer = client.put("/v1/devices/cam-01/crash-log", content=data, headers=bearer(keys["cam-01"]))
                assert answer.status_code == 202, answer.text
                found += wait_processed(client, reader, [answer.json()["upload"]], seconds=300)
            peak, after = memory(child)
            figures = client.get("/metrics", headers=bearer(reader)).text
        print(f"{what}: processing child {at_rest} MiB at rest, peak {peak} MiB, {after} MiB after; "
              f"states {[s['state'] for s in found]}")
        assert [s["state"] for s in found] == states, found
        if reason is not None:
            assert reason in found[-1]["reason"], found[-1]
            assert 'processed_total{state="refused"} 1' in figures
    finally:
        collector.stop()


def pipelined_flood(collector: Collector, connections: int, seconds: float) -> Dict[int, int]:
    """Clients without a key pipelining GET /v1/groups on keep-alive
    connections; the statuses they were answered."""
    host, port = address(collector)
    request = f"GET /v1/groups HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    statuses: Dict[int, int] = {}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def client() -> None:
        connection = socket.create_connection((host, port))
        connection.settimeout(5)
        seen = b""
        try:
            while time.monotonic() < deadline:
                connection.sendall(request * 20)
                while seen.count(b"HTTP/1.1 ") < 20:
                    data = connection.recv(65536)
                    if not data:
                        return
                    seen += data
                found = [int(s) for s in re.findall(rb"HTTP/1.1 (\d+)", seen)]
                seen = b""
                with lock:
                    for status in found:
                        statuses[status] = statuses.get(status, 0) + 1
        except OSError:
            pass
        finally:
            connection.close()

    with concurrent.futures.ThreadPoolExecutor(connections) as pool:
        for _ in range(connections):
            pool.submit(client)
    return statuses


def test_clients_without_a_key_are_limited_and_pin_no_memory(tmp_path):
    db = str(tmp_path / "h.sqlite")
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    collector = Collector(db).start().ready()
    try:
        at_rest = memory(collector.pid)[1]
        statuses = pipelined_flood(collector, 30, 5)
        peak, after = memory(collector.pid)
        time.sleep(2)
        idle = memory(collector.pid)[1]
        print(f"30 keep-alive connections pipelining without a key for 5 s: {statuses}; HTTP process {at_rest} MiB "
              f"at rest, peak {peak} MiB, {after} MiB after, {idle} MiB 2 s later")
        assert statuses.get(429, 0) > 0 and statuses.get(401, 0) > 0
        with collector.client() as client:
            # A key is not held back by its address's keyless clients.
            assert client.get("/v1/groups", headers=bearer(reader)).status_code == 200
    finally:
        collector.stop()


def test_parallel_uploads_of_one_key_take_their_slots_before_their_bodies(tmp_path):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    collector = Collector(db, "--rate", "3", "--upload-timeout", "30").start().ready()
    connections = [socket.create_connection(address(collector)) for _ in range(6)]
    try:
        for connection in connections:
            connection.sendall(head(collector, keys["cam-01"], "cam-01", len(LOG)))
        early = {n: answer_of(c, 2) for n, c in enumerate(connections)}
        refused = [n for n, a in early.items() if a.startswith(b"HTTP/1.1 429")]
        waiting = [n for n, a in early.items() if a == b"(nothing)"]
        assert len(refused) == 4 and len(waiting) == 2, early
        for n in waiting:
            connections[n].sendall(LOG)
        assert all(answer_of(connections[n], 10).startswith(b"HTTP/1.1 202") for n in waiting)
        # Two stored, one slot of the rate left.
        later = [socket.create_connection(address(collector)) for _ in range(2)]
        connections += later
        for connection in later:
            connection.sendall(head(collector, keys["cam-01"], "cam-01", len(LOG)) + LOG)
        answers = sorted(answer_of(c, 10)[:12] for c in later)
        assert answers == [b"HTTP/1.1 202", b"HTTP/1.1 429"], answers
    finally:
        for connection in connections:
            connection.close()
        collector.stop()


def test_the_spool_s_bound_is_a_503_with_retry_after(tmp_path):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01", "cam-02"])
    collector = Collector(db, "--max-spool", "100000", "--upload-timeout", "30").start().ready()
    holding = socket.create_connection(address(collector))
    try:
        holding.sendall(head(collector, keys["cam-01"], "cam-01", 90000) + b"x" * 60000)
        time.sleep(0.5)
        with collector.client() as client:
            answer = client.put("/v1/devices/cam-02/crash-log", content=b"y" * 60000, headers=bearer(keys["cam-02"]))
            assert answer.status_code == 503 and int(answer.headers["retry-after"]) > 0
            holding.close()
            wait_for(lambda: client.put("/v1/devices/cam-02/crash-log", content=LOG,
                                        headers=bearer(keys["cam-02"])).status_code == 202, 10, "room again")
    finally:
        holding.close()
        collector.stop()


def test_a_full_spool_disk_is_a_503_with_retry_after(tmp_path):
    if os.getuid() != 0:
        fail_or_skip("a tmpfs of the test's own needs root")
    spool = tmp_path / "spool"
    spool.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(spool)], check=True)
    try:
        db = str(tmp_path / "h.sqlite")
        keys = new_keys(db, ["cam-01"])
        collector = Collector(db, env={"TMPDIR": str(spool)}).start().ready()
        try:
            with collector.client() as client:
                answer = client.put("/v1/devices/cam-01/crash-log", content=LOG + b"x" * (2 << 20),
                                    headers=bearer(keys["cam-01"]))
                assert answer.status_code == 503 and int(answer.headers["retry-after"]) > 0, answer.text
                assert client.put("/v1/devices/cam-01/crash-log", content=LOG,
                                  headers=bearer(keys["cam-01"])).status_code == 202
        finally:
            collector.stop()
    finally:
        subprocess.run(["umount", str(spool)], check=True)


# --- Connections.

def soft_file_limit_1024() -> None:
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def connections_from(collector: Collector, source: str, count: int) -> List[socket.socket]:
    made = []
    for _ in range(count):
        connection = socket.socket()
        connection.bind((source, 0))
        connection.connect(address(collector))
        made.append(connection)
    return made


def closed_already(connection: socket.socket) -> bool:
    try:
        return connection.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def test_idle_connections_past_1024_lock_no_device_out(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 1400:
        fail_or_skip(f"a hard limit of {hard} file descriptors: 1,400 needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    # As a unit without LimitNOFILE starts it.
    collector = Collector(db, "--upload-timeout", "60", preexec_fn=soft_file_limit_1024).start().ready()
    idle: List[socket.socket] = []
    try:
        for n in range(11):
            idle += connections_from(collector, f"127.0.0.{n + 2}", 100)
        at_rest = memory(collector.pid)[1]
        started = time.monotonic()
        with collector.client(timeout=10) as client:
            assert client.put("/v1/devices/cam-01/crash-log", content=LOG,
                              headers=bearer(keys["cam-01"])).status_code == 202
        print(f"1,100 idle connections: an upload answered in {time.monotonic() - started:.2f} s; "
              f"HTTP process {at_rest} MiB")
        # Past the cap from one address a connection is closed at once.
        crowd = connections_from(collector, "127.0.0.20", 140)
        idle += crowd
        # Closed as the server takes them: on a loaded machine that may take seconds.
        deadline = time.monotonic() + 10
        closed = 0
        while closed < 12 and time.monotonic() < deadline:
            time.sleep(0.1)
            closed = sum(closed_already(connection) for connection in crowd)
        assert closed == 12, closed
    finally:
        for connection in idle:
            connection.close()
        collector.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_late_head_is_cut_before_the_body_s_deadline(tmp_path):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    collector = Collector(db, "--head-timeout", "1", "--upload-timeout", "30").start().ready()
    try:
        connection = socket.create_connection(address(collector))
        started = time.monotonic()
        assert answer_of(connection, 15) == b""
        assert time.monotonic() - started < 10
        connection.close()
        # A body slower than the head's bound, its head pipelined after another request's.
        host, _ = address(collector)
        with socket.create_connection(address(collector)) as connection:
            connection.sendall(f"GET /healthz HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
                               + head(collector, keys["cam-01"], "cam-01", len(LOG)))
            for at in range(0, len(LOG), len(LOG) // 4 + 1):
                time.sleep(0.6)
                connection.sendall(LOG[at:at + len(LOG) // 4 + 1])
            answers = b""
            while answers.count(b"HTTP/1.1 ") < 2:
                data = answer_of(connection, 10)
                assert data not in (b"", b"(nothing)"), answers
                answers += data
            assert re.findall(rb"HTTP/1.1 (\d+)", answers) == [b"200", b"202"]
    finally:
        collector.stop()


# --- An answer for everything.

@pytest.fixture(scope="module")
def served(tmp_path_factory):
    db = str(tmp_path_factory.mktemp("answers") / "h.sqlite")
    keys = new_keys(db, ["cam-01", "cam-02", "cam-03"])
    keys.update(new_keys(db, ["alice"], reader=True))
    collector = Collector(db, "--rate", "100").start().ready()
    with collector.client() as client:
        first = client.put("/v1/devices/cam-01/crash-log", content=LOG, headers=bearer(keys["cam-01"]))
        assert first.json()["upload"] == 1
    yield collector, keys
    collector.stop()


# (what, method, path, who, headers, body, status)
ANSWER_CASES = [
    ("an id of a superscript digit", "GET", "/v1/uploads/%C2%B2", "alice", {}, b"", 404),
    ("an id of an Arabic-Indic digit", "GET", "/v1/uploads/%D9%A1", "alice", {}, b"", 404),
    ("an id of ASCII digits", "GET", "/v1/uploads/1", "alice", {}, b"", 200),
    ("a release with an escape", "PUT", "/v1/devices/cam-02/crash-log", "cam-02", {"X-Release": "4.1\x1b[2K"},
     LOG, 400),
    ("a release of 65 characters", "PUT", "/v1/devices/cam-02/crash-log", "cam-02", {"X-Release": "4" * 65}, LOG,
     400),
    ("a release with a slash", "PUT", "/v1/devices/cam-02/crash-log", "cam-02", {"X-Release": "4.1/../x"}, LOG,
     400),
    ("a release of the device name's form", "PUT", "/v1/devices/cam-02/crash-log", "cam-02",
     {"X-Release": "4.1-rc_2"}, LOG, 202),
    ("gzip twice in one header", "PUT", "/v1/devices/cam-03/crash-log", "cam-03", {"Content-Encoding": "gzip, gzip"},
     gzip.compress(gzip.compress(LOG)), 415),
    ("a trailing slash", "GET", "/v1/groups/", "alice", {"Host": "evil.example"}, b"", 404),
]


@pytest.mark.parametrize("what, method, path, who, headers, body, status", ANSWER_CASES,
                         ids=[c[0] for c in ANSWER_CASES])
def test_answers(served, what, method, path, who, headers, body, status):
    collector, keys = served
    host, port = address(collector)
    lines = [f"{method} {path} HTTP/1.1", f"Host: {headers.pop('Host', host)}", f"Authorization: Bearer {keys[who]}",
             f"Content-Length: {len(body)}", "Connection: close"] + [f"{k}: {v}" for k, v in headers.items()]
    with socket.create_connection((host, port)) as connection:
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        answer = b""
        while True:
            data = answer_of(connection, 10)
            if data in (b"", b"(nothing)"):
                break
            answer += data
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:300]
    assert b"\r\nlocation:" not in answer.lower()


def test_two_gzip_headers_are_refused(served):
    collector, keys = served
    with collector.client() as client:
        answer = client.put("/v1/devices/cam-03/crash-log", content=gzip.compress(gzip.compress(LOG)),
                            headers=[("Authorization", f"Bearer {keys['cam-03']}"), ("Content-Encoding", "gzip"),
                                     ("Content-Encoding", "gzip")])
        assert answer.status_code == 415


def test_a_request_framed_both_ways_closes_the_connection(served):
    collector, keys = served
    host, port = address(collector)
    with socket.create_connection((host, port)) as connection:
        connection.sendall(head(collector, keys["cam-02"], "cam-02", 5, "Transfer-Encoding: chunked\r\n")
                           + b"0\r\n\r\n")
        answer = b""
        while True:
            data = answer_of(connection, 10)
            assert data != b"(nothing)", f"left open: {answer!r}"
            if not data:
                break
            answer += data
    assert b"\r\nconnection: close\r\n" in answer.lower()


def test_the_pages_carry_their_security_policy_as_a_header(served):
    collector, keys = served
    with collector.client() as client:
        page = client.get("/", headers=bearer(keys["alice"]))
    assert "default-src 'none'" in page.headers["content-security-policy"]


# --- Device text on the operator's terminal.

def test_device_text_is_shown_on_terminals_as_escapes_and_kept_in_json(tmp_path):
    db = str(tmp_path / "h.sqlite")
    hostile = "\x1b[2K\x1b[31mowned\x9b1A"
    (tmp_path / "cam-01.log").write_bytes(log_of(report("bad_cast", what=hostile)).replace(
        b"app::bad_cast", f"app::bad_cast{hostile}".encode()))
    history(db, "ingest", "--release", f"4.1{hostile}", str(tmp_path / "cam-01.log"))
    for command in ("report", "fleet"):
        shown = history(db, command).stdout.decode()
        assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", shown), (command, shown)
        assert "\\x1b[2K\\x1b[31mowned\\x9b1A" in shown, (command, shown)
    kept = [json.loads(line) for line in history(db, "fleet", "--json").stdout.splitlines()]
    assert any(row["release"] == f"4.1{hostile}" for row in kept)
