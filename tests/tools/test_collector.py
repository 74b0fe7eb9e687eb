"""The collector (qelcppterminatehandler-history serve) as devices and people
reach it: a real server process, real clients (httpx, curl, BusyBox wget,
Chromium), on an SQLite store and on a real PostgreSQL server."""

import gzip
import http.client
import importlib.util
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import List, Tuple

import httpx
import pytest

from collector_server import ENV, HISTORY, Collector, history, new_keys, query, started, wait_processed
from conftest import SOURCE, build_dir, emulator, fail_or_skip
from test_history import BUILDS, log_of, report

MAX_UPLOAD = 64 * 1024
RATE = 3
UPLOAD_SECONDS = 2
# A device each test, so that one test's uploads do not count in another's rate.
DEVICES = ["cam-01", "cam-02", "cam-03", "cam-04", "cam-05", "cam-06", "curl-cam", "wget-cam", "slow-cam",
           "page-cam", "view-cam"]


def bearer(key: str) -> dict:
    return {"Authorization": f"Bearer {key}"}


class Fleet:
    """A store with keys, and a collector serving it."""

    def __init__(self, db: str, *options: str):
        self.db = db
        self.keys = new_keys(db, DEVICES + ["revoked-cam", "busy-cam"])
        self.keys.update(new_keys(db, ["alice"], reader=True))
        self.revoked = self.keys["revoked-cam"]
        history(db, "keys", "revoke", "revoked-cam")
        self.collector = Collector(db, "--max-upload", str(MAX_UPLOAD), "--rate", str(RATE), "--upload-timeout",
                                   str(UPLOAD_SECONDS), *options)

    @property
    def reader(self) -> str:
        return self.keys["alice"]


@pytest.fixture(scope="module")
def fleets(tmp_path_factory, postgres):
    """A collector on SQLite and one on PostgreSQL, started side by side."""
    found = {"sqlite": Fleet(str(tmp_path_factory.mktemp("collector") / "history.sqlite")),
             "postgresql": Fleet(postgres.new_database())}
    started(*(fleet.collector for fleet in found.values()))
    yield found
    for fleet in found.values():
        fleet.collector.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def fleet(request, fleets):
    return fleets[request.param]


def bomb(size: int) -> bytes:
    """gzip data of size zero bytes, a thousandth of that: a member of a MiB
    again and again."""
    return gzip.compress(bytes(1 << 20)) * (size >> 20)


LOG = log_of(report("invalid_argument"))
BIG_LOG = b"x" * (MAX_UPLOAD + 1)

# (what, method, path, key, headers, body, status)
UPLOAD_CASES = [
    ("PUT with the device's key", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {}, LOG, 202),
    ("POST with the device's key", "POST", "/v1/devices/cam-01/crash-log", "cam-01", {}, LOG, 202),
    ("gzip", "PUT", "/v1/devices/cam-02/crash-log", "cam-02", {"Content-Encoding": "gzip"}, gzip.compress(LOG), 202),
    ("a release named", "PUT", "/v1/devices/cam-03/crash-log", "cam-03", {"X-Release": "4.1"}, LOG, 202),
    ("no key", "PUT", "/v1/devices/cam-01/crash-log", None, {}, LOG, 401),
    ("an unknown key", "PUT", "/v1/devices/cam-01/crash-log", "0123456789abcdef." + "A" * 43, {}, LOG, 401),
    ("a key of no form", "PUT", "/v1/devices/cam-01/crash-log", "' OR 1=1 --", {}, LOG, 401),
    ("a revoked key", "PUT", "/v1/devices/revoked-cam/crash-log", "revoked", {}, LOG, 401),
    ("another device's key", "PUT", "/v1/devices/cam-02/crash-log", "cam-01", {}, LOG, 403),
    ("a read key", "PUT", "/v1/devices/cam-01/crash-log", "alice", {}, LOG, 403),
    ("a name with a space", "PUT", "/v1/devices/cam%2001/crash-log", "cam-01", {}, LOG, 400),
    ("a name with a slash", "PUT", "/v1/devices/cam/01/crash-log", "cam-01", {}, LOG, 400),
    ("a name of 65 characters", "PUT", f"/v1/devices/{'c' * 65}/crash-log", "cam-01", {}, LOG, 400),
    ("a name not ASCII", "PUT", "/v1/devices/cam%C3%A9ra/crash-log", "cam-01", {}, LOG, 400),
    ("the name .", "PUT", "/v1/devices/./crash-log", "cam-01", {}, LOG, 400),
    ("the name ..", "PUT", "/v1/devices/../crash-log", "cam-01", {}, LOG, 400),
    ("past --max-upload", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {}, BIG_LOG, 413),
    ("past --max-upload once inflated", "PUT", "/v1/devices/cam-01/crash-log", "cam-01",
     {"Content-Encoding": "gzip"}, gzip.compress(BIG_LOG), 413),
    ("a gzip bomb", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {"Content-Encoding": "gzip"},
     bomb(256 << 20), 413),
    ("gzip that is not", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {"Content-Encoding": "gzip"}, LOG, 400),
    ("gzip of two members past it", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {"Content-Encoding": "gzip"},
     gzip.compress(BIG_LOG[: MAX_UPLOAD // 2]) * 3, 413),
    ("gzip of two members", "PUT", "/v1/devices/cam-03/crash-log", "cam-03", {"Content-Encoding": "gzip"},
     gzip.compress(LOG[:100]) + gzip.compress(LOG[100:]), 202),
    ("gzip cut short", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {"Content-Encoding": "gzip"},
     gzip.compress(LOG)[:-12], 400),
    ("another encoding", "PUT", "/v1/devices/cam-01/crash-log", "cam-01", {"Content-Encoding": "br"}, LOG, 415),
    ("GET is no upload", "GET", "/v1/devices/cam-01/crash-log", "cam-01", {}, b"", 405),
]


def key_of(fleet: Fleet, who):
    if who is None:
        return None
    if who == "revoked":
        return fleet.revoked
    return fleet.keys.get(who, who)


class Answer:
    def __init__(self, status: int, headers: http.client.HTTPMessage, body: bytes):
        self.status_code = status
        self.headers = headers
        self.content = body
        self.text = body.decode(errors="replace")

    def json(self):
        return json.loads(self.content)


def send(client: httpx.Client, method: str, path: str, key, headers: dict, body: bytes) -> Answer:
    """The request with its path as given (httpx folds "." and ".." out)."""
    connection = http.client.HTTPConnection(client.base_url.host, client.base_url.port, timeout=30)
    try:
        connection.request(method, path, body=body, headers=dict(headers, **(bearer(key) if key else {})))
        answer = connection.getresponse()
        return Answer(answer.status, answer.headers, answer.read())
    finally:
        connection.close()


@pytest.mark.parametrize("what, method, path, who, headers, body, status", UPLOAD_CASES,
                         ids=[case[0] for case in UPLOAD_CASES])
def test_upload_answers(fleet, what, method, path, who, headers, body, status):
    with fleet.collector.client() as client:
        answer = send(client, method, path, key_of(fleet, who), headers, body)
        assert answer.status_code == status, answer.text
        if status == 202:
            upload = answer.json()["upload"]
            assert isinstance(upload, int)
            [state] = wait_processed(client, key_of(fleet, who), [upload])
            assert state["state"] == "done" and state["reports_added"] in (0, 1)
        elif status == 401:
            challenges = answer.headers.get_all("www-authenticate")
            assert any(c.startswith("Bearer") for c in challenges) and any(c.startswith("Basic") for c in challenges)
        if status not in (202, 405):
            assert "error" in answer.json()


# (what, path, key, status)
READ_CASES = [
    ("groups by a read key", "/v1/groups", "alice", 200),
    ("fleet by a read key", "/v1/fleet", "alice", 200),
    ("the live page by a read key", "/", "alice", 200),
    ("metrics by a read key", "/metrics", "alice", 200),
    ("healthz without a key", "/healthz", None, 200),
    ("groups without a key", "/v1/groups", None, 401),
    ("groups by a revoked key", "/v1/groups", "revoked", 401),
    ("groups by a device key", "/v1/groups", "cam-01", 403),
    ("fleet by a device key", "/v1/fleet", "cam-01", 403),
    ("the live page by a device key", "/", "cam-01", 403),
    ("metrics by a device key", "/metrics", "cam-01", 403),
    ("metrics without a key", "/metrics", None, 401),
    ("a group that is not", "/groups/0123456789", "alice", 404),
    ("an upload that is not", "/v1/uploads/999999999", "alice", 404),
    ("an upload id that is no number", "/v1/uploads/1%20OR%201=1", "alice", 404),
    ("an upload id past any", "/v1/uploads/99999999999999999999999", "alice", 404),
]


@pytest.mark.parametrize("what, path, who, status", READ_CASES, ids=[case[0] for case in READ_CASES])
def test_read_answers(fleet, what, path, who, status):
    with fleet.collector.client() as client:
        answer = send(client, "GET", path, key_of(fleet, who), {}, b"")
        assert answer.status_code == status, answer.text


def test_a_read_key_as_basic_authentication_password(fleet):
    with fleet.collector.client() as client:
        assert client.get("/v1/fleet", auth=("anyone", fleet.reader)).status_code == 200
        assert client.get("/v1/fleet", auth=("alice", "not the key")).status_code == 401


def test_an_upload_is_read_by_its_device_and_by_readers_only(fleet):
    with fleet.collector.client() as client:
        upload = client.put("/v1/devices/cam-05/crash-log", content=LOG, headers=bearer(fleet.keys["cam-05"]))
        upload_id = upload.json()["upload"]
        wait_processed(client, fleet.keys["cam-05"], [upload_id])
        path = f"/v1/uploads/{upload_id}"
        assert client.get(path, headers=bearer(fleet.reader)).json()["state"] == "done"
        assert client.get(path, headers=bearer(fleet.keys["cam-01"])).status_code == 404
        assert client.get(path).status_code == 401


def test_past_the_rate_a_device_is_told_when_to_come_back(fleet):
    with fleet.collector.client() as client:
        answers = [client.put("/v1/devices/busy-cam/crash-log", content=LOG, headers=bearer(fleet.keys["busy-cam"]))
                   for _ in range(RATE + 1)]
        assert [a.status_code for a in answers] == [202] * RATE + [429]
        assert 1 <= int(answers[-1].headers["retry-after"]) <= 60
        # Other devices are not held back.
        assert client.put("/v1/devices/cam-06/crash-log", content=LOG,
                          headers=bearer(fleet.keys["cam-06"])).status_code == 202


def test_routes_print_what_the_commands_print(fleet):
    with fleet.collector.client() as client:
        ids = [client.put("/v1/devices/cam-04/crash-log", content=LOG + report("domain_error"),
                          headers=bearer(fleet.keys["cam-04"])).json()["upload"]]
        wait_processed(client, fleet.keys["cam-04"], ids)
        for path, command in (("/v1/groups", "report"), ("/v1/fleet", "fleet")):
            answer = client.get(path, headers=bearer(fleet.reader))
            assert answer.content == history(fleet.db, command, "--json").stdout
            assert answer.headers["content-type"].startswith("application/x-ndjson")
        metrics = client.get("/metrics", headers=bearer(fleet.reader))
        for name in ("uploads_total{outcome=\"accepted\"}", "queue_depth", "processing_lag_seconds"):
            assert f"qelcppterminatehandler_collector_{name}" in metrics.text
        assert metrics.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"


def test_views_that_narrow_the_history(fleet):
    with fleet.collector.client() as client:
        ids = [client.put("/v1/devices/view-cam/crash-log", content=log_of(report("view_error"), report("view_error")),
                          headers={**bearer(fleet.keys["view-cam"]), "X-Release": "4.1"}).json()["upload"]]
        wait_processed(client, fleet.keys["view-cam"], ids)
        reader = bearer(fleet.reader)

        def lines(path: str) -> List[dict]:
            answer = client.get(path, headers=reader)
            assert answer.status_code == 200, answer.text
            return [json.loads(line) for line in answer.text.splitlines()]

        (group,) = lines("/v1/groups?device=view-cam")
        assert group["signature"].startswith("app::view_error") and group["count"] == 2
        assert lines("/v1/groups?match=VIEW_ERROR") == [group]
        # No manifest: the reports are of no known release, the upload named 4.1.
        assert group in lines("/v1/groups?release=unknown&state=ongoing")
        assert group not in lines("/v1/groups?release=4.1")
        assert lines("/v1/groups?device=view-cam&state=new") == []
        everything = lines("/v1/groups")
        assert lines("/v1/groups?limit=1") == everything[:1]
        assert lines("/v1/groups?offset=1&limit=2") == everything[1:3]
        assert client.get(f"/v1/groups/{group['id'].upper()}", headers=reader).json() == group
        device = client.get("/v1/devices/view-cam", headers=reader).json()
        assert (device["reports"], device["groups"], device["releases"]) == (2, {group["id"]: 2},
                                                                             {"4.1": 0, "unknown": 2})
        assert device["uploads"][0]["reports_added"] == 2
        page = client.get("/devices/view-cam", headers=reader)
        assert page.status_code == 200 and f'href="/groups/{group["id"]}"' in page.text
        live = client.get("/?device=view-cam", headers=reader).text
        assert f'href="/groups/{group["id"]}"' in live and '<a href="/devices/view-cam">' in live
        for path, status in (("/v1/groups/0000000000", 404), ("/v1/devices/no-such-cam", 404),
                             ("/devices/no-such-cam", 404), ("/v1/groups?state=sleeping", 400),
                             ("/v1/groups?limit=-1", 400), ("/?offset=x", 400)):
            assert client.get(path, headers=reader).status_code == status, path
        assert client.get("/v1/devices/view-cam", headers=bearer(fleet.keys["view-cam"])).status_code == 403
    if not fleet.db.startswith("postgresql://"):
        # The processed uploads' bytes went back to the file system.
        assert query(fleet.db, "PRAGMA freelist_count") == [(0,)]


def test_uploads_equal_ingest_of_the_same_files(tmp_path, postgres):
    """A first log, the same again, a grown log and one that started over,
    from three devices: the collector's history is ingest's."""
    first = {"cam-a": log_of(report("bad_alloc"), report("range_error")), "cam-b": log_of(report("logic_error")),
             "cam-c": b""}
    days = [first, first,
            {d: log + report("overflow_error", release="4.2") for d, log in first.items()},
            {"cam-a": log_of(report("underflow_error")), "cam-b": first["cam-b"], "cam-c": log_of(report("bad_cast"))}]
    stores = {"sqlite": str(tmp_path / "collected.sqlite"), "postgresql": postgres.new_database()}
    fleets = {backend: Fleet(db, "--rate", "60") for backend, db in stores.items()}
    for fleet in fleets.values():
        fleet.keys.update(new_keys(fleet.db, list(first)))
    started(*(f.collector for f in fleets.values()))
    try:
        reference = str(tmp_path / "ingested.sqlite")
        ingested = []
        for number, day in enumerate(days):
            folder = tmp_path / f"day-{number}"
            folder.mkdir()
            for device, log in day.items():
                (folder / f"{device}.log").write_bytes(log)
            done = history(reference, "ingest", "--uploaded", f"2026-12-0{number + 1}",
                           *sorted(map(str, folder.iterdir())))
            ingested.append(int(done.stdout.split(b": ")[1].split()[0]))
        # cam-b's first log again, after it grew, is an older copy of it.
        assert ingested == [3, 0, 3, 2]
        expected = [json.loads(line) for line in history(reference, "report", "--json").stdout.splitlines()]
        for backend, fleet in fleets.items():
            with fleet.collector.client() as client:
                added = []
                for day in days:
                    ids = [client.put(f"/v1/devices/{d}/crash-log", content=log,
                                      headers=bearer(fleet.keys[d])).json()["upload"] for d, log in day.items()]
                    added.append([s["reports_added"] for s in wait_processed(client, fleet.reader, ids)])
                assert [sum(day) for day in added] == ingested, backend
                assert added[0] == [2, 1, 0] and added[2] == [1, 1, 1], backend
                groups = [json.loads(line) for line in client.get("/v1/groups", headers=bearer(fleet.reader)).text
                          .splitlines()]
            ignored = ("first_seen", "last_seen")
            assert [{k: v for k, v in g.items() if k not in ignored} for g in groups] == \
                   [{k: v for k, v in g.items() if k not in ignored} for g in expected], backend
    finally:
        for fleet in fleets.values():
            fleet.collector.stop()


# --- The device side, as the guide writes it.

def guide_commands() -> dict:
    """The guide's device commands, by the client that runs them."""
    text = (SOURCE / "tools" / "docs" / "collector.md").read_text()
    block = re.search(r"<!-- device commands -->\n```\n(.*?)```", text, re.S)
    assert block, "the guide shows the device's commands"
    commands = {}
    for line in block.group(1).splitlines():
        for client in ("curl", "busybox wget"):
            if line.startswith(client + " "):
                commands[client] = line
    assert set(commands) == {"curl", "busybox wget"}
    return commands


@pytest.mark.parametrize("client", ["curl", "busybox wget"])
def test_the_guide_s_device_commands(fleet, tmp_path, client):
    if shutil.which(client.split()[0]) is None:
        fail_or_skip(f"no {client.split()[0]}: install Debian's package {client.split()[0]}")
    log = tmp_path / "crash.log"
    log.write_bytes(log_of(report(client.split()[-1] + "_error", what=client)))
    device = client.split()[-1] + "-cam"
    done = subprocess.run(["sh", "-c", guide_commands()[client]], capture_output=True, timeout=60, env={
        "PATH": os.environ["PATH"], "COLLECTOR": fleet.collector.url, "DEVICE": device, "KEY": fleet.keys[device],
        "LOG": str(log), "RELEASE": "4.1"})
    assert done.returncode == 0, done.stderr.decode()
    upload = json.loads(done.stdout)["upload"]
    with fleet.collector.client() as http:
        [state] = wait_processed(http, fleet.keys[device], [upload])
        assert state["reports_added"] == 1
        groups = [json.loads(line) for line in http.get("/v1/groups", headers=bearer(fleet.reader)).text.splitlines()]
    assert any(g["example"]["what"] == client for g in groups)


# --- The keys.

def test_keys_are_shown_once_and_stored_hashed(tmp_path):
    db = str(tmp_path / "keys.sqlite")
    made = new_keys(db, ["cam-01", "cam-02"])
    made.update(new_keys(db, ["alice"], reader=True))
    listed = history(db, "keys", "list").stdout.decode()
    assert [line.split()[:2] for line in listed.splitlines()] == [
        ["alice", "reader"], ["cam-01", "device"], ["cam-02", "device"]]
    stored = Path(db).read_bytes() + b"".join(p.read_bytes() for p in tmp_path.glob("keys.sqlite-*"))
    for key in made.values():
        assert key not in listed and key.split(".")[1].encode() not in stored
    assert history(db, "keys", "revoke", "cam-02", "nobody", check=False).returncode == 1
    assert "cam-02" not in history(db, "keys", "list").stdout.decode()
    assert history(db, "keys", "add", "../etc", check=False).returncode == 2


# --- Nothing lost, nothing twice.

def growing_log(device: str, reports: int) -> bytes:
    return log_of(*(report("bad_alloc", what=f"{device} #{n}") for n in range(reports)))


class Load:
    """Devices that each send their log, one report longer every time, to
    the collectors in turn, until stopped; what was answered 202."""

    def __init__(self, collectors, keys: dict, devices):
        self.collectors = collectors
        self.keys = keys
        self.accepted: List[Tuple[str, int, int]] = []  # (device, reports in the log, upload id)
        self.statuses: List[object] = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._send, args=(device,)) for device in devices]
        for thread in self.threads:
            thread.start()

    def _send(self, device: str) -> None:
        reports = 0
        clients = [httpx.Client(base_url=collector.url, timeout=10, verify=False) for collector in self.collectors]
        while not self.stopping.is_set():
            reports += 1
            client = clients[reports % len(clients)]
            try:
                answer = client.put(f"/v1/devices/{device}/crash-log", content=growing_log(device, reports),
                                    headers=bearer(self.keys[device]))
            except httpx.TransportError:
                self.statuses.append("cut off")
                reports -= 1
                time.sleep(0.05)
                continue
            self.statuses.append(answer.status_code)
            if answer.status_code == 202:
                self.accepted.append((device, reports, answer.json()["upload"]))
            else:
                reports -= 1
                time.sleep(0.05)

    def until(self, condition, seconds: float = 60) -> None:
        deadline = time.monotonic() + seconds
        while not condition():
            assert time.monotonic() < deadline, f"not within {seconds} s: {self.statuses[-20:]}"
            time.sleep(0.05)

    def stop(self) -> None:
        self.stopping.set()
        for thread in self.threads:
            thread.join()


def assert_each_processed_once_in_order(db: str, collector: Collector, reader: str, accepted) -> None:
    """Every upload answered 202 is processed; each stored upload is in the
    history once; a device's grew one report at a time, in order."""
    with collector.client() as client:
        states = wait_processed(client, reader, [upload for _, _, upload in accepted])
    assert {s["state"] for s in states} == {"done"}
    stored = query(db, "SELECT COUNT(*) FROM collector_uploads")[0][0]
    assert query(db, "SELECT COUNT(*) FROM uploads")[0][0] == stored
    assert query(db, "SELECT COUNT(*) FROM collector_uploads WHERE state <> 'done'") == [(0,)]
    longest = dict(query(db, "SELECT device, COUNT(*) FROM reports GROUP BY device"))
    for device, reports, _ in accepted:
        assert longest[device] >= reports
    # In order: each upload added what its log held beyond the last one's.
    assert query(db, "SELECT COUNT(*) FROM collector_uploads WHERE reports_added > 1") == [(0,)]
    assert query(db, "SELECT SUM(reports_added) FROM collector_uploads")[0][0] == sum(longest.values())


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_kill_9_under_load_loses_no_accepted_upload(tmp_path, request, backend):
    db = str(tmp_path / "h.sqlite") if backend == "sqlite" else request.getfixturevalue("postgres").new_database()
    devices = [f"load-{n:02}" for n in range(16)]
    keys = new_keys(db, devices)
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    collector = Collector(db, "--rate", "100000").start().ready()
    load = Load([collector], keys, devices)
    try:
        load.until(lambda: len(load.accepted) >= 80)
        collector.kill()
    finally:
        load.stop()
    queued = query(db, "SELECT COUNT(*) FROM collector_uploads WHERE state = 'queued'")[0][0]
    again = Collector(db).start().ready()
    try:
        assert_each_processed_once_in_order(db, again, reader, load.accepted)
    finally:
        again.stop()
    print(f"{backend}: {len(load.accepted)} uploads answered 202 before the kill, {queued} left queued")


def test_two_processes_on_one_postgresql_store_process_each_upload_once(postgres):
    db = postgres.new_database()
    devices = [f"pair-{n:02}" for n in range(12)]
    keys = new_keys(db, devices)
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    pair = started(Collector(db, "--rate", "100000"), Collector(db, "--rate", "100000"))
    try:
        load = Load(pair, keys, devices)
        try:
            load.until(lambda: len(load.accepted) >= 120)
        finally:
            load.stop()
        assert_each_processed_once_in_order(db, pair[0], reader, load.accepted)
        processed_by = [int(re.search(rb'processed_total\{state="done"\} (\d+)', pair[n].client().get(
            "/metrics", headers=bearer(reader)).content).group(1)) for n in range(2)]
        assert sum(processed_by) == len(load.accepted) and min(processed_by) > 0, processed_by
    finally:
        for collector in pair:
            collector.stop()


def test_postgresql_stopped_and_started_under_load(postgres):
    db = postgres.new_database()
    devices = [f"outage-{n:02}" for n in range(8)]
    keys = new_keys(db, devices)
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    collector = Collector(db, "--rate", "100000").start().ready()
    try:
        load = Load([collector], keys, devices)
        try:
            load.until(lambda: len(load.accepted) >= 40)
            postgres.pause()
            try:
                seen = len(load.statuses)
                load.until(lambda: 503 in load.statuses[seen:])
                with collector.client() as client:
                    health = client.get("/healthz")
                    assert health.status_code == 503
                    answer = client.put(f"/v1/devices/{devices[0]}/crash-log", content=LOG,
                                        headers=bearer(keys[devices[0]]))
                    assert answer.status_code == 503 and int(answer.headers["retry-after"]) > 0
                    # Nothing of the store's whereabouts or its driver's words for a client.
                    for text in (answer.text, health.text):
                        assert str(postgres.root) not in text and "connection" not in text, text
            finally:
                postgres.resume()
            before = len(load.accepted)
            load.until(lambda: len(load.accepted) >= before + 40)
        finally:
            load.stop()
        with collector.client() as client:
            assert client.get("/healthz").status_code == 200
        assert_each_processed_once_in_order(db, collector, reader, load.accepted)
    finally:
        collector.stop()


def test_a_busy_sqlite_store_answers_503_until_it_can_write(tmp_path):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    collector = Collector(db, "--store-timeout", "0.3").start().ready()
    try:
        with collector.client() as client:
            holder = sqlite3.connect(db, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            try:
                answer = client.put("/v1/devices/cam-01/crash-log", content=LOG, headers=bearer(keys["cam-01"]))
                assert answer.status_code == 503 and int(answer.headers["retry-after"]) > 0
                # It still answers what it can: the store reads.
                assert client.get("/healthz").status_code == 200
            finally:
                holder.execute("ROLLBACK")
                holder.close()
            answer = client.put("/v1/devices/cam-01/crash-log", content=LOG, headers=bearer(keys["cam-01"]))
            assert answer.status_code == 202
    finally:
        collector.stop()


# --- The webhook.

class Receiver(ThreadingHTTPServer):
    """A webhook receiver on loopback: what it took, and whether it fails."""

    def __init__(self):
        self.events = []
        self.attempts = 0
        self.failing = True
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                receiver.attempts += 1
                if receiver.failing:
                    self.send_response(503)
                else:
                    receiver.events.append(json.loads(body))
                    self.send_response(204)
                self.end_headers()

            def log_message(self, *arguments):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/hook"


def wait_for(condition, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"not within {seconds} s"
        time.sleep(0.05)


def test_the_webhook_tells_new_and_regressed_across_a_restart(tmp_path):
    db = str(tmp_path / "h.sqlite")
    (tmp_path / "releases.txt").write_text(f"4.1 {BUILDS['4.1']}\n4.2 {BUILDS['4.2']}\n")
    history(db, "releases", str(tmp_path / "releases.txt"))
    keys = new_keys(db, ["cam-01"])
    reader = new_keys(db, ["reader"], reader=True)["reader"]
    receiver = Receiver()
    options = ["--webhook", receiver.url]
    collector = Collector(db, *options).start().ready()
    try:
        first = log_of(report("bad_typeid", release="4.1"))
        with collector.client() as client:
            upload = client.put("/v1/devices/cam-01/crash-log", content=first, headers=bearer(keys["cam-01"]))
            # A receiver that fails holds no upload back.
            assert wait_processed(client, reader, [upload.json()["upload"]])[0]["reports_added"] == 1
        wait_for(lambda: receiver.attempts >= 3)
        collector.kill()
        receiver.failing = False
        collector = Collector(db, *options).start().ready()
        wait_for(lambda: receiver.events)
        [group] = [json.loads(line) for line in history(db, "report", "--json").stdout.splitlines()]
        assert receiver.events == [{"event": "new", "group": group}]
        history(db, "resolve", group["id"], "4.2")
        with collector.client() as client:
            upload = client.put("/v1/devices/cam-01/crash-log", content=first + report("bad_typeid", release="4.2"),
                                headers=bearer(keys["cam-01"]))
            wait_processed(client, reader, [upload.json()["upload"]])
        wait_for(lambda: len(receiver.events) == 2)
        assert receiver.events[1]["event"] == "regressed" and receiver.events[1]["group"]["id"] == group["id"]
        assert receiver.events[1]["group"]["state"] == "regressed"
    finally:
        collector.stop()
        receiver.shutdown()


# --- Slow clients, a bomb's memory, the page in a browser, TLS.

def test_a_slow_client_is_cut_off_and_holds_nobody_up(fleets):
    fleet = fleets["sqlite"]
    host, port = fleet.collector.url.split("//")[1].split(":")
    head = (f"PUT /v1/devices/slow-cam/crash-log HTTP/1.1\r\nHost: {host}\r\n"
            f"Authorization: Bearer {fleet.keys['slow-cam']}\r\nContent-Length: 1000\r\n\r\n").encode()
    slow_body, slow_head = socket.create_connection((host, int(port))), socket.create_connection((host, int(port)))
    started_at = time.monotonic()
    slow_body.sendall(head)
    answers = {}

    def trickle(connection, data, name):
        for byte in data:
            try:
                connection.sendall(bytes([byte]))
            except OSError:
                break
            time.sleep(0.5)
        answers[name] = time.monotonic() - started_at

    threads = [threading.Thread(target=trickle, args=(slow_body, b"x" * 100, "body")),
               threading.Thread(target=trickle, args=(slow_head, head, "head"))]
    for thread in threads:
        thread.start()
    with fleet.collector.client() as client:
        for _ in range(3):
            assert client.get("/healthz").status_code == 200
        assert client.put("/v1/devices/cam-06/crash-log", content=LOG,
                          headers=bearer(fleet.keys["cam-06"])).status_code in (202, 429)

    def until_cut_off(connection):
        # A byte trickled after the collector closed resets the connection:
        # that ends it as the close does, after what the collector sent.
        connection.settimeout(UPLOAD_SECONDS + 10)
        received = b""
        while True:
            try:
                piece = connection.recv(4096)
            except ConnectionResetError:
                return received
            if not piece:
                return received
            received += piece

    answer = until_cut_off(slow_body)
    cut_after = time.monotonic() - started_at
    assert answer.startswith(b"HTTP/1.1 408"), answer
    assert UPLOAD_SECONDS <= cut_after < UPLOAD_SECONDS + 10
    assert until_cut_off(slow_head) == b""
    for thread in threads:
        thread.join()
    assert answers["head"] < UPLOAD_SECONDS + 10
    slow_body.close()
    slow_head.close()


# serve's server stack: uvloop's event loop and httptools' parser where
# Debian's packages are installed (scripts/setup.sh installs them), else
# asyncio's and h11's.
FAST_STACK = ("uvloop", "httptools")


def hiding(tmp_path: Path, modules: Tuple[str, ...]) -> dict:
    """The tests' environment, in which the modules cannot be imported (a
    package of each name that comes first on the path and refuses)."""
    for name in modules:
        (tmp_path / "hidden" / name).mkdir(parents=True)
        (tmp_path / "hidden" / name / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    return dict(ENV, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path / "hidden"), ENV.get("PYTHONPATH")])))


@pytest.mark.parametrize("fast", [True, False], ids=["uvloop and httptools", "asyncio and h11"])
def test_serve_runs_on_the_fast_stack_where_installed_and_without_it(tmp_path, fast):
    env = dict(ENV)
    if not fast:
        env = hiding(tmp_path, FAST_STACK)
    elif not all(importlib.util.find_spec(name) for name in FAST_STACK):
        fail_or_skip("Debian's python3-uvloop and python3-httptools are not installed")
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    collector = Collector(db, "--upload-timeout", "1", env=env).start().ready()
    try:
        with collector.client() as client:
            answer = client.put("/v1/devices/cam-01/crash-log", content=LOG, headers=bearer(keys["cam-01"]))
            assert answer.status_code == 202, answer.text
            [state] = wait_processed(client, keys["cam-01"], [answer.json()["upload"]])
            assert state["state"] == "done" and state["reports_added"] == 1
            assert client.put("/v1/devices/cam-01/crash-log", content=LOG,
                              headers=bearer(keys["cam-01"][:-1] + "x")).status_code == 401
        maps = Path(f"/proc/{collector.pid}/maps").read_text()
        assert {name for name in FAST_STACK if f"/{name}/" in maps} == (set(FAST_STACK) if fast else set())
        # The head's deadline holds on either parser.
        host, port = collector.url.split("//")[1].split(":")
        started_at = time.monotonic()
        with socket.create_connection((host, int(port))) as late:
            late.sendall(b"PUT /v1/devices/cam-01/crash-log HTTP/1.1\r\n")
            late.settimeout(15)
            assert late.recv(4096) == b""
            # A timer may fire a little early by the test's clock (uvloop's are in whole ms).
            assert 0.9 <= time.monotonic() - started_at < 11
    finally:
        collector.stop()


@pytest.mark.parametrize("hidden, packages", [
    (("starlette",), "python3-starlette"),
    (("uvicorn",), "python3-uvicorn"),
    (("starlette", "uvicorn"), "python3-starlette python3-uvicorn"),
])
def test_serve_without_the_http_stack_names_its_packages(tmp_path, hidden, packages):
    done = subprocess.run([sys.executable, str(HISTORY), "--db", str(tmp_path / "h.sqlite"), "serve", "--create",
                           "--listen", "127.0.0.1:0"], capture_output=True, env=hiding(tmp_path, hidden), timeout=60)
    assert (done.returncode, done.stderr.decode()) == (
        2, "qelcppterminatehandler-history: serve needs Starlette and uvicorn: install Debian's "
        f"package{'s' if ' ' in packages else ''} {packages}\n")
    assert not (tmp_path / "h.sqlite").exists()


def peak_memory(pid: int) -> int:
    """The process's peak resident memory in bytes."""
    status = Path(f"/proc/{pid}/status").read_text()
    [peak] = re.findall(r"VmHWM:\s+(\d+) kB", status)
    return int(peak) * 1024


def test_a_gzip_bomb_costs_no_memory(tmp_path):
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    collector = Collector(db).start().ready()
    try:
        before = peak_memory(collector.pid)
        with collector.client() as client:
            answer = client.put("/v1/devices/cam-01/crash-log", content=bomb(1 << 30),
                                headers=dict(bearer(keys["cam-01"]), **{"Content-Encoding": "gzip"}))
        assert answer.status_code == 413
        # 1 GiB inflated past the 16 MiB limit: the server grew by far less.
        assert peak_memory(collector.pid) - before < 64 << 20
    finally:
        collector.stop()


def test_the_live_page_in_chromium_shows_a_hostile_what_as_text(fleets, tmp_path):
    chromium = shutil.which("chromium")
    if chromium is None:
        fail_or_skip("no chromium: install Debian's package chromium")
    fleet = fleets["sqlite"]
    hostile = "<img src=x onerror=\"document.title='owned'\"><script>document.title='owned'</script>"
    with fleet.collector.client() as client:
        upload = client.put("/v1/devices/page-cam/crash-log", content=log_of(report("nested", what=hostile)),
                            headers=bearer(fleet.keys["page-cam"]))
        wait_processed(client, fleet.reader, [upload.json()["upload"]])
        group = next(g for g in map(json.loads, client.get("/v1/groups", headers=bearer(fleet.reader)).text
                                    .splitlines()) if g["example"]["what"] == hostile)
    host = fleet.collector.url.split("//")[1]
    for path, title in (("/", "Crash history (live)"), (f"/groups/{group['id']}", f"Group {group['id']}")):
        done = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}",
             "--dump-dom", f"http://reader:{fleet.reader}@{host}{path}"], capture_output=True, timeout=60)
        dom = done.stdout.decode()
        assert f"<title>{title}</title>" in dom, done.stderr.decode()[-2000:]
        assert "&lt;img src=x onerror=" in dom and "<img" not in dom and "owned</title>" not in dom


def test_tls_with_a_certificate_the_test_makes(tmp_path):
    certificate, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(certificate), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    db = str(tmp_path / "h.sqlite")
    keys = new_keys(db, ["cam-01"])
    collector = Collector(db, "--tls-cert", str(certificate), "--tls-key", str(key)).start().ready()
    try:
        assert collector.url.startswith("https://127.0.0.1:")
        (tmp_path / "crash.log").write_bytes(LOG)
        done = subprocess.run(["curl", "-fsS", "--cacert", str(certificate), "-X", "PUT", "-H",
                               f"Authorization: Bearer {keys['cam-01']}", "--data-binary", f"@{tmp_path / 'crash.log'}",
                               f"{collector.url}/v1/devices/cam-01/crash-log"], capture_output=True)
        assert done.returncode == 0 and "upload" in json.loads(done.stdout), done.stderr
        with httpx.Client(verify=str(certificate)) as client:
            assert client.get(f"{collector.url}/healthz").status_code == 200
        with pytest.raises(httpx.ConnectError):
            httpx.get(f"{collector.url}/healthz")  # a certificate nobody vouches for
    finally:
        collector.stop()


def test_the_systemd_unit_installs_with_the_tools_and_starts_serve(tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix)], capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    installed_unit = prefix / "lib" / "systemd" / "system" / "qelcppterminatehandler-collector.service"
    if emulator():
        # A cross build installs the target's files only.
        assert not installed_unit.exists()
        return
    unit = installed_unit.read_text()
    [start] = [line.split("=", 1)[1] for line in unit.splitlines() if line.startswith("ExecStart=")]
    # The launcher of the prefix installed into.
    assert os.path.dirname(start.split()[0]) == str(prefix / "bin"), start
    if shutil.which("systemd-analyze"):
        verified = subprocess.run(["systemd-analyze", "verify", str(installed_unit)], capture_output=True)
        assert verified.returncode == 0, verified.stderr.decode()
    new_keys(str(tmp_path / "h.sqlite"), ["cam-01"])
    # Its command, as systemd expands it, from the installed tree.
    command = start.replace("${COLLECTOR_DB}", str(tmp_path / "h.sqlite")).replace(
        "${COLLECTOR_LISTEN}", "127.0.0.1:0").replace("$COLLECTOR_OPTIONS", "")
    serve = subprocess.Popen(command.split(), stderr=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=""))
    try:
        assert b"listening on http://127.0.0.1:" in serve.stderr.readline()
    finally:
        serve.terminate()
        serve.wait()
