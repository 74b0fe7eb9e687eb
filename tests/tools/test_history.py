"""qelcppterminatehandler-history: the same cases on both stores, an SQLite
file and a real PostgreSQL server that the tests start."""

import html.parser
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import pytest

from conftest import ENV, HISTORY, TRIAGE, fail_or_skip, history, json_lines, run_tool
from qelcppterminatehandler_tools.signing import signatures

BUILDS = {"4.1": "41" * 20, "4.2": "42" * 20, "4.3": "43" * 20}
NOISE = b"kernel: eth0: link up\n"


def report(bug: str, what: str = "", release: str = "4.1", label: str = "net/request") -> bytes:
    """A report of one of the program's bugs (its exception type) on a
    release (its program's build ID); no debug files are at hand."""
    return (f"terminate called after throwing an instance of 'app::{bug}'\n"
            f"  what(): {what or bug + ' failed'}\n"
            f"  error_classifier: {label}\n"
            "app: version 4\n"
            "  backtrace:\n"
            "    #0 /opt/app/bin/app+0x1a2c\n"
            "    #1 /opt/app/bin/app+0x1b80\n"
            "    #2 /lib/libc.so.6+0x20973\n"
            f"  module: /opt/app/bin/app build-id={BUILDS.get(release, release)}\n"
            "  module: /lib/libc.so.6 build-id=c4b72b7af58ef289b14ef2711247764350114c64\n").encode()


def log_of(*reports: bytes) -> bytes:
    return b"".join(NOISE + r for r in reports)


def upload(db, tmp_path, device, data, *options):
    """Uploads the device's log; the number of reports it added."""
    log = tmp_path / f"{device}.log"
    log.write_bytes(data)
    done = history(db, "ingest", *options, log)
    return int(done.stdout.split(b": ")[-1].split()[0])


A, B, C, D, E = (report(bug) for bug in ("a", "b", "c", "d", "e"))
CUT_B = B[: B.index(b"+0x1b80") + 4]  # a device that lost power mid-report


@pytest.mark.parametrize("uploads, added", [
    pytest.param([log_of(A, B), log_of(A, B)], [2, 0], id="same again"),
    pytest.param([log_of(A, B), log_of(A, B, C)], [2, 1], id="grown"),
    pytest.param([log_of(A, B, C), log_of(B, C, D)], [3, 1], id="front dropped"),
    pytest.param([log_of(A, B, C), log_of(A, B, C)[40:] + NOISE + D], [3, 1], id="front dropped mid-report"),
    pytest.param([log_of(A, A, A, B), log_of(A, A, B, C)], [4, 1], id="front dropped among the same crash"),
    pytest.param([log_of(A, B, C), log_of(D, E)], [3, 2], id="started over"),
    pytest.param([log_of(A, A), log_of(A, A, A)], [2, 1], id="the same crash twice"),
    pytest.param([log_of(A) + NOISE + CUT_B, log_of(A, B, C)], [2, 1], id="cut then whole"),
    pytest.param([log_of(A, B) + NOISE + CUT_B, log_of(B, B, C)], [3, 1], id="cut then whole, front dropped"),
    pytest.param([b"", log_of(A), b"kernel: reset\n", log_of(A)], [0, 1, 0, 1], id="empty, and after a reset"),
])
def test_cumulative_uploads_add_only_new_reports(db, tmp_path, uploads, added):
    assert [upload(db, tmp_path, "device-7", data) for data in uploads] == added
    groups = json_lines(db, "report")
    assert sum(g["count"] for g in groups) == sum(added)
    fleet = json_lines(db, "fleet")
    assert sum(r["devices"] for r in fleet if r["release"] in ("4.1", "unknown")) == 1


def test_a_cut_report_is_replaced_by_its_whole_text(db, tmp_path):
    upload(db, tmp_path, "device-1", log_of(A) + NOISE + CUT_B)
    upload(db, tmp_path, "device-1", log_of(A, B))
    # Whole, it signs as every other report of its bug.
    upload(db, tmp_path, "device-2", log_of(B))
    assert sorted(g["count"] for g in json_lines(db, "report")) == [1, 2]


def test_a_failing_log_among_several_adds_nothing_of_itself(db, tmp_path):
    good = [tmp_path / "one.log", tmp_path / "two.log"]
    good[0].write_bytes(log_of(A))
    good[1].write_bytes(log_of(B, C))
    binary = tmp_path / "firmware.log"
    binary.write_bytes(b"\x7fELF\x01\x02\x00\x00" + bytes(range(256)))  # no report in it
    # A folder is its logs; a list on standard input names more (no glob
    # of a shell, however large the fleet).
    folder = tmp_path / "site"
    folder.mkdir()
    (folder / "three.log").write_bytes(log_of(D))
    done = history(db, "ingest", "--logs-from", "-", good[0], binary, tmp_path / "missing.log",
                   input=f"{good[1]}\n{folder}\n".encode(), check=False)
    assert done.returncode == 1
    errors = done.stderr.decode().splitlines()
    assert len(errors) == 2, errors
    assert "firmware.log is not a crash log (binary data and no report)" in errors[0]
    assert "missing.log: No such file or directory" in errors[1]
    assert done.stdout.decode().strip() == "3 uploads from 3 devices: 4 reports added"
    assert sorted(g["signature"].split(" | ")[0] for g in json_lines(db, "report")) == [
        "app::a", "app::b", "app::c", "app::d"]
    assert sum(r["devices"] for r in json_lines(db, "fleet")) == 3


def refuse_texts_of(db, device: str, how: str = "ABORT") -> None:
    """The store refuses the device's report texts from now on: the
    statement fails (ABORT), or on SQLite the whole transaction is rolled
    back, as by a full disk (ROLLBACK)."""
    if db.startswith("postgresql://"):
        run_sql(db, "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.device = '" + device + "' THEN "
                "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
        run_sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON report_texts FOR EACH ROW EXECUTE FUNCTION refuse()")
    else:
        run_sql(db, f"CREATE TRIGGER refuse BEFORE INSERT ON report_texts WHEN NEW.device = '{device}' "
                f"BEGIN SELECT RAISE({how}, 'refused'); END")


def test_an_upload_the_store_refuses_midway_leaves_the_others_and_nothing_of_itself(db, tmp_path):
    history(db, "releases", empty_manifest(tmp_path))
    refuse_texts_of(db, "two")
    logs = [tmp_path / name for name in ("one.log", "two.log", "three.log")]
    for log, data in zip(logs, (log_of(A), log_of(B), log_of(C, D))):
        log.write_bytes(data)
    done = history(db, "ingest", *logs, check=False)
    assert done.returncode == 1
    assert "two.log: nothing of it stored" in done.stderr.decode() and "refused" in done.stderr.decode()
    assert done.stdout.decode().strip() == "2 uploads from 2 devices: 3 reports added"
    assert sorted(g["signature"].split(" | ")[0] for g in json_lines(db, "report")) == ["app::a", "app::c", "app::d"]
    assert sum(r["devices"] for r in json_lines(db, "fleet")) == 2
    run_sql(db, "DROP TRIGGER refuse" + (" ON report_texts" if db.startswith("postgresql://") else ""))
    # Its device kept no state of it: the whole log is new.
    assert upload(db, tmp_path, "two", log_of(B)) == 1


def test_uploads_the_store_rolled_back_together_are_named_and_go_in_once_again(tmp_path):
    db = str(tmp_path / "history.sqlite")
    history(db, "releases", empty_manifest(tmp_path))
    logs = []
    for device in range(150):
        logs.append(tmp_path / f"device-{device}.log")
        logs[-1].write_bytes(log_of(report(f"bug{device % 5}", f"{device}")))
    refuse_texts_of(db, "device-140", "ROLLBACK")
    done = history(db, "ingest", *logs, check=False)
    assert done.returncode == 1 and done.stdout == b""
    assert "rolled back the last" in done.stderr.decode() and "ingest them again" in done.stderr.decode()
    run_sql(db, "DROP TRIGGER refuse")
    again = history(db, "ingest", *logs).stdout.decode().strip()
    assert again.startswith("150 uploads from 150 devices: ")
    assert sum(g["count"] for g in json_lines(db, "report")) == 150
    assert sum(r["devices"] for r in json_lines(db, "fleet")) == 150


def inside_a_write(db) -> bool:
    """Whether another connection is inside an upload's transaction."""
    if db.startswith("postgresql://"):
        import psycopg

        with psycopg.connect(db, autocommit=True) as server:
            (locks,) = server.execute("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                                      "AND pid <> pg_backend_pid()").fetchall()
            return bool(locks[0] > 0)
    connection = sqlite3.connect(db, timeout=0, isolation_level=None)
    try:
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        connection.close()


def empty_manifest(tmp_path):
    path = tmp_path / "no-releases.txt"
    path.write_text("")
    return path


def test_an_ingest_killed_mid_upload_adds_nothing(db, tmp_path):
    log = tmp_path / "device-1.log"
    reports = 30000
    log.write_bytes(log_of(*[report("a", f"a {i}") for i in range(reports)]))
    history(db, "releases", empty_manifest(tmp_path))  # the schema, before the upload
    process = subprocess.Popen([sys.executable, str(HISTORY), "--db", db, "ingest", log], env=ENV)
    # Well inside the upload's transaction, not the short ones before it.
    while not inside_a_write(db):
        assert process.poll() is None, "the ingest ended before it was seen in its transaction"
        time.sleep(0.01)
    time.sleep(0.5)
    assert inside_a_write(db) and process.poll() is None
    process.kill()
    process.wait()
    assert json_lines(db, "report") == [] and json_lines(db, "fleet") == []
    assert upload(db, tmp_path, "device-1", log.read_bytes()) == reports


def test_ingests_running_at_once_count_nothing_twice(db, tmp_path):
    logs = []
    for device in range(12):
        log = tmp_path / f"device-{device}.log"
        log.write_bytes(log_of(*[report(f"bug{i % 3}", f"{device}-{i}") for i in range(30)]))
        logs.append(log)
    history(db, "releases", empty_manifest(tmp_path))  # the schema, before the race
    processes = [subprocess.Popen([sys.executable, str(HISTORY), "--db", db, "ingest", *logs[i:] + logs[:i]],
                                  env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(0, 12, 3)]
    outputs = [p.communicate() for p in processes]
    assert [p.returncode for p in processes] == [0] * 4, [e for _, e in outputs]
    added = [int(out.split(b": ")[-1].split()[0]) for out, _ in outputs]
    assert sum(added) == 12 * 30
    assert sum(g["count"] for g in json_lines(db, "report")) == 12 * 30


def manifest(tmp_path, *releases):
    path = tmp_path / "releases.txt"
    path.write_text("".join(f"{name} {BUILDS[name]} {name.replace('.', '')}0123abcd\n" for name in releases))
    return path


def by_bug(db):
    return {g["signature"].split(" | ")[0].removeprefix("app::"): g for g in json_lines(db, "report")}


def test_releases_and_states(db, tmp_path):
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    day = lambda n: ("--uploaded", f"2026-12-0{n}T09:30:00+01:00")  # noqa: E731
    upload(db, tmp_path, "device-1", log_of(report("a"), report("b")), *day(1))
    upload(db, tmp_path, "device-2", log_of(report("a")), *day(1))
    groups = by_bug(db)
    assert {bug: g["state"] for bug, g in groups.items()} == {"a": "new", "b": "new"}
    assert groups["a"]["first_seen"] == "2026-12-01T08:30:00Z" and groups["a"]["devices"] == 2

    # 4.2 goes out: what it brings is new, what 4.1 had is not.
    upload(db, tmp_path, "device-1", log_of(report("a"), report("b"), report("c", release="4.2")), *day(2))
    upload(db, tmp_path, "device-3", log_of(report("a", release="4.2", label="ui/render")), *day(2))
    groups = by_bug(db)
    assert {bug: g["state"] for bug, g in groups.items()} == {"a": "ongoing", "b": "ongoing", "c": "new"}
    assert groups["a"]["releases"] == {"4.1": 2, "4.2": 1}
    assert groups["a"]["classifiers"] == {"net/request": 2, "ui/render": 1}
    assert (groups["a"]["first_seen"], groups["a"]["last_seen"]) == ("2026-12-01T08:30:00Z", "2026-12-02T08:30:00Z")
    assert groups["a"]["example"] == {"device": "device-1", "what": "a failed"}

    # Fixed: a in 4.3 (the manifest again, with it added), b in 4.2.
    history(db, "releases", manifest(tmp_path, "4.1", "4.2", "4.3"))
    history(db, "resolve", groups["a"]["id"], "4.3")
    history(db, "resolve", groups["b"]["id"], "4.2")
    assert {bug: g["state"] for bug, g in by_bug(db).items()} == {"a": "resolved", "b": "resolved", "c": "new"}

    # Devices still on 4.1 and 4.2 keep sending a: residue, not a
    # regression; b on 4.2 after its fix is one; so is a on 4.3. A build no
    # manifest names makes nothing regress.
    upload(db, tmp_path, "device-2", log_of(report("a"), report("a", "again")), *day(3))
    upload(db, tmp_path, "device-3", log_of(report("a", release="4.2", label="ui/render"), report("a", release="4.2"),
                                            report("b", release="4.2")), *day(3))
    upload(db, tmp_path, "device-4", log_of(report("a", release="ffff")), *day(3))
    groups = by_bug(db)
    assert (groups["a"]["state"], groups["a"]["residue"]) == ("resolved", 2)
    assert (groups["b"]["state"], groups["b"]["residue"]) == ("regressed", 0)
    assert groups["a"]["releases"] == {"4.1": 3, "4.2": 2, "unknown": 1}
    upload(db, tmp_path, "device-5", log_of(report("a", release="4.3")), *day(4))
    assert by_bug(db)["a"]["state"] == "regressed"

    # A build ID that a manifest names later moves its reports there.
    upload(db, tmp_path, "device-6", log_of(report("d", release="ee" * 20)), *day(4))
    assert (by_bug(db)["d"]["first_release"], by_bug(db)["d"]["state"]) == ("unknown", "ongoing")
    path = manifest(tmp_path, "4.1", "4.2", "4.3")
    path.write_text(path.read_text() + f"4.4 {'ee' * 20}\n")
    history(db, "releases", path)
    assert (by_bug(db)["d"]["first_release"], by_bug(db)["d"]["state"]) == ("4.4", "new")
    report_ids = [g["id"] for g in json_lines(db, "report")]
    assert report_ids[0] == groups["a"]["id"]  # most frequent first


def test_fleet_figures(db, tmp_path):
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    upload(db, tmp_path, "crashed-on-41", log_of(report("a"), report("a")))
    upload(db, tmp_path, "quiet-on-41", b"", "--release", "4.1")
    upload(db, tmp_path, "quiet-on-42", NOISE, "--release", "4.2")
    # Its last report names 4.1, its update system 4.2: it ran both.
    upload(db, tmp_path, "updated", log_of(report("b")), "--release", "4.2")
    upload(db, tmp_path, "crashed-on-42", log_of(report("c", release="4.2")))
    upload(db, tmp_path, "never-told", b"")
    assert json_lines(db, "fleet") == [
        {"release": "4.1", "devices": 3, "crashed_devices": 2, "crash_free": 0.3333, "reports": 3, "known": True},
        {"release": "4.2", "devices": 3, "crashed_devices": 1, "crash_free": 0.6667, "reports": 1, "known": True},
        {"release": "unknown", "devices": 1, "crashed_devices": 0, "crash_free": 1.0, "reports": 0, "known": False},
    ]


def run_sql(db, statement, parameters=()):
    if db.startswith("postgresql://"):
        import psycopg

        with psycopg.connect(db, autocommit=True) as connection:
            connection.execute(statement.replace("?", "%s"), parameters)
    else:
        with sqlite3.connect(db) as connection:
            connection.execute(statement, parameters)


def test_a_store_of_a_newer_schema_is_left_alone(db, tmp_path):
    upload(db, tmp_path, "device-1", log_of(A))
    run_sql(db, "UPDATE meta SET value = ? WHERE key = ?", ("99", "schema_version"))
    done = history(db, "report", check=False)
    assert done.returncode == 1
    assert b"holds a newer schema (version 99) than this tool knows (2)" in done.stderr


def test_without_psycopg_a_postgresql_url_names_the_package(tmp_path):
    (tmp_path / "psycopg.py").write_text("raise ImportError('no psycopg here')\n")
    done = subprocess.run([sys.executable, str(HISTORY), "--db", "postgresql://user:secret@db.example/fleet",
                           "report"], capture_output=True, env=dict(ENV, PYTHONPATH=str(tmp_path)))
    assert done.returncode == 1
    assert done.stderr.decode() == ("qelcppterminatehandler-history: a postgresql:// database needs psycopg 3: "
                                    "install Debian's package python3-psycopg\n")


def test_a_password_is_never_shown(postgres):
    url = postgres.url("no_such_database").replace("qel@", "qel:s3cret-pw@")
    done = subprocess.run([sys.executable, str(HISTORY), "--db", url, "report"], capture_output=True, env=ENV)
    assert done.returncode == 1
    assert b"s3cret" not in done.stderr and b"no_such_database" in done.stderr
    assert len(done.stderr.splitlines()) == 1


class Cells(html.parser.HTMLParser):
    """The text of each table cell, by table id; and every tag seen."""

    def __init__(self):
        super().__init__()
        self.tables = {}
        self.tags = set()
        self.table = None
        self.cell = None

    def handle_starttag(self, tag, attributes):
        self.tags.add(tag)
        if tag == "table":
            self.table = dict(attributes).get("id")
            self.tables[self.table] = []
        elif tag == "tr" and self.table:
            self.tables[self.table].append([])
        elif tag in ("td", "th") and self.table:
            self.cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.tables[self.table][-1].append("".join(self.cell).strip())
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


def browser_dom(page: Path, *options: str) -> str:
    chromium = shutil.which("chromium")
    if chromium is None:
        fail_or_skip("no chromium: install Debian's package chromium")
    with tempfile.TemporaryDirectory() as profile:
        command = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--no-first-run", f"--user-data-dir={profile}",
                   *options, "--dump-dom", page.as_uri()]
        if os.getuid() == 0:
            command.insert(2, "--no-sandbox")
        done = subprocess.run(command, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode()


def test_the_page_in_a_browser_shows_device_texts_as_text(db, tmp_path):
    hostile = "<script>alert(1)</script>"
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    upload(db, tmp_path, "device-1", log_of(report("a", hostile), report("b")), "--uploaded", "2026-12-01")
    upload(db, tmp_path, "device-1", log_of(report("a", hostile), report("b"), report("b", release="4.2")),
           "--uploaded", "2026-12-02")
    upload(db, tmp_path, "<img src=x onerror=alert(2)>", log_of(report("a", label="<i>label</i>")),
           "--uploaded", "2026-12-02")
    page = tmp_path / "history.html"
    history(db, "html", page)
    assert b"http" not in page.read_bytes().replace(b"http-equiv", b"")
    dom = browser_dom(page)
    cells = Cells()
    cells.feed(dom)
    assert "script" not in cells.tags and "img" not in cells.tags and "i" not in cells.tags
    groups = {row[0]: row for row in cells.tables["groups"][1:]}
    ids = {g["signature"].split(" | ")[0]: g["id"] for g in json_lines(db, "report")}
    a = groups[ids["app::a"]]
    assert a[1:5] == ["ongoing", "2", "2", "0"]
    assert a[9:] == [hostile, "device-1", "<i>label</i> (1), net/request (1)"]
    assert groups[ids["app::b"]][1:3] == ["ongoing", "2"]
    releases = {row[0]: row[1:] for row in cells.tables["releases"][1:]}
    assert releases["4.1"] == ["2", "2", "3", "0.0%"]
    assert releases["4.2"] == ["1", "1", "1", "0.0%"]
    days = cells.tables["days"]
    assert days[0] == ["group", "2026-12-01", "2026-12-02"]
    signatures = {g["id"]: g["signature"] for g in json_lines(db, "report")}
    assert {row[0]: row[1:] for row in days[1:]}[signatures[ids["app::a"]]] == ["1", "1"]


def test_regroup_signs_the_stored_reports_again(db, tmp_path, crash, stripped_probe, debug_dir):
    # The device's binaries at paths the host does not have: only their
    # debug files, which come later, name their functions.
    def on_device(how):
        log = crash(stripped_probe, how).replace(str(stripped_probe.resolve().parent).encode(), b"/opt/fleet/bin")
        assert b"  module: /opt/fleet/bin/backtrace_probe " in log
        return log

    upload(db, tmp_path, "device-1", on_device("program") + on_device("library"))
    assert all(g["symbols_missing"] for g in json_lines(db, "report"))

    history(db, "regroup", "--debug-dir", debug_dir)
    groups = json_lines(db, "report")
    assert not any(g["symbols_missing"] for g in groups)
    assert sorted(g["signature"].split(" | ")[1] for g in groups) == ["throw_here", "throw_in_library"]

    # New rules, kept by the store for the uploads that follow.
    history(db, "regroup", "--debug-dir", debug_dir, "--skip", "throw_here$", "--frames", "1")
    upload(db, tmp_path, "device-2", on_device("program"), "--debug-dir", debug_dir)
    groups = {g["signature"]: g["count"] for g in json_lines(db, "report")}
    assert groups == {"std::runtime_error | call_thrower": 2,
                      "std::runtime_error | throw_in_library": 1}
    done = history(db, "ingest", "--frames", "2", tmp_path / "device-2.log", check=False)
    assert done.returncode == 1 and b"regroup changes them" in done.stderr


def ingest_status(db, tmp_path, *arguments):
    done = subprocess.run([sys.executable, str(HISTORY), "--db", db, "ingest", *map(str, arguments)],
                          capture_output=True, env=ENV, cwd=tmp_path)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def stored_reports(db) -> int:
    return sum(g["count"] for g in json_lines(db, "report"))


# Logs by path under the test's folder, the command line's options, the
# status, and the first device named (None: not said here).
DEVICE_NAMING: Dict[str, Tuple[Dict[Any, Tuple[bytes, ...]], List[str], int, Optional[List[str]]]] = {
    "one folder per device": ({"perdev/cam-01/crash.log": (A,), "perdev/cam-02/crash.log": (B, C)},
                              ["--device-from", "dir"], 0, ["cam-01", "cam-02"]),
    "a site's folder per device": ({"siteA/cam-01/x.log": (A,), "siteB/cam-02/x.log": (B,)},
                                   ["--device-from", "dir"], 0, ["cam-01", "cam-02"]),
    "non-UTF-8 names": ({b"cam-\xff\xfe.log": (A,), b"cam-\xfe\xff.log": (B,)}, [], 0, None),
    "same file name, two folders": ({"siteA/cam-01.log": (A,), "siteB/cam-01.log": (B,)}, [], 2, []),
    "folders named by default": ({"perdev/cam-01/crash.log": (A,), "perdev/cam-02/crash.log": (B,)}, [], 2, []),
    "one --device for two logs": ({"a.log": (A,), "b.log": (B,)}, ["--device", "x"], 2, []),
}


@pytest.mark.parametrize("case", DEVICE_NAMING)
def test_one_device_one_history(db, tmp_path, case):
    logs, options, status, devices = DEVICE_NAMING[case]
    paths = []
    for name, reports in logs.items():
        path = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(log_of(*reports))
        paths.append(os.fsdecode(path))
    for _ in range(2):  # the same unchanged logs again add nothing
        code, out, errors = ingest_status(db, tmp_path, *options, *paths)
        assert code == status, errors
    if status:
        assert "name the same device" in errors and len(errors.splitlines()) == 1, errors
        assert b"no crash history" in history(db, "report", check=False).stderr  # not even made
        return
    reports = sum(len(r) for r in logs.values())
    assert stored_reports(db) == reports
    assert out.strip() == f"{len(logs)} uploads from {len(logs)} devices: 0 reports added"
    if devices is not None:
        assert sorted(g["example"]["device"] for g in json_lines(db, "report"))[:1] == devices[:1]


ZEROS = b"\0" * 4096


@pytest.mark.parametrize("uploads, added, damage", [
    pytest.param([log_of(A, B) + ZEROS], [2], 4096, id="a zero tail"),
    pytest.param([log_of(A) + ZEROS + log_of(B)], [2], 4096, id="zeros in the middle"),
    pytest.param([log_of(A) + ZEROS, log_of(A) + ZEROS + log_of(B)], [1, 1], 4096, id="grown after a zero tail"),
    pytest.param([log_of(A)[:-30] + ZEROS + log_of(B)], [2], 4096, id="zeros inside a line"),
    pytest.param([log_of(A) + b"\x7fELF\x01\x02\x00\x00" + bytes(range(32)) + log_of(B)], [2], 33, id="binary bytes"),
])
def test_damage_is_skipped_and_the_reports_around_it_kept(db, tmp_path, uploads, added, damage):
    for data, expected in zip(uploads, added):
        log = tmp_path / "cam-01.log"
        log.write_bytes(data)
        code, out, errors = ingest_status(db, tmp_path, log)
        assert (code, out.split(": ")[-1].strip()) == (0, f"{expected} reports added"), errors
        assert f"{damage} bytes of damage skipped" in errors, errors
    assert stored_reports(db) == sum(added)
    assert {g["signature"].split(" | ")[0] for g in json_lines(db, "report")} == {"app::a", "app::b"}
    done = run_tool(TRIAGE, "--json", tmp_path / "cam-01.log")
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == 2
    assert f"{damage} bytes of damage skipped" in done.stderr.decode()


@pytest.mark.parametrize("command", [["report"], ["fleet"], ["report", "--json"], ["html", "page.html"],
                                     ["resolve", "0123456789", "4.1"], ["regroup"]])
def test_a_store_that_does_not_exist_is_made_by_no_command_that_reads_or_changes_it(tmp_path, command):
    typo = tmp_path / "crash-hsitory.sqlite"
    done = history(str(typo), *command, check=False, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == [f"qelcppterminatehandler-history: no crash history at {typo}"]
    assert sorted(os.listdir(tmp_path)) == []


def test_a_database_of_another_program_is_refused_unchanged(tmp_path):
    other = tmp_path / "inventory.sqlite"
    with sqlite3.connect(other) as connection:
        connection.execute("CREATE TABLE items (name TEXT)")
    before = other.read_bytes()
    (tmp_path / "cam-01.log").write_bytes(log_of(A))
    for command in (["report"], ["ingest", tmp_path / "cam-01.log"], ["releases", manifest(tmp_path, "4.1")]):
        done = history(str(other), *command, check=False)
        assert done.returncode == 1
        assert done.stderr.decode().splitlines() == [f"qelcppterminatehandler-history: {other} is not a crash "
                                                     "history (it holds other tables): left as it is"]
    assert other.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["cam-01.log", "inventory.sqlite", "releases.txt"]


def read_only(db: str, tmp_path):
    """The store as a reader that may not write it sees it: an SQLite file
    the user nobody cannot write, a PostgreSQL session that writes nothing;
    and the command that reader runs."""
    if db.startswith("postgresql://"):
        return db + "&options=-c%20default_transaction_read_only%3Don", [str(HISTORY)]
    # Where nobody may read them, the store and the tools: the test's own
    # folder is root's alone, and so may be the checkout's.
    shared = tempfile.mkdtemp()
    os.chmod(shared, 0o755)
    shutil.copy(db, shared)
    tools = os.path.join(shared, "tools")
    shutil.copytree(HISTORY.parent, tools, ignore=shutil.ignore_patterns("__pycache__"))
    as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    return os.path.join(shared, os.path.basename(db)), [*as_nobody, os.path.join(tools, HISTORY.name)]


def test_a_read_only_store_answers_every_reading_command(db, tmp_path):
    history(db, "releases", manifest(tmp_path, "4.1"))
    upload(db, tmp_path, "cam-01", log_of(A, B))
    url, reader = read_only(db, tmp_path)
    out = tempfile.mkdtemp()
    os.chmod(out, 0o777)
    program = reader[-1]
    for command in (["report"], ["report", "--json"], ["fleet"], ["fleet", "--json"], ["html", f"{out}/page.html"]):
        done = subprocess.run([*reader[:-1], sys.executable, program, "--db", url, *command], capture_output=True,
                              env=ENV, cwd=out)
        assert (done.returncode, done.stderr.decode()) == (0, ""), command
    assert os.path.getsize(f"{out}/page.html") > 0
    shutil.rmtree(out)
    if program != str(HISTORY):
        shutil.rmtree(os.path.dirname(url))


@pytest.mark.parametrize("lines, line, message", [
    ([f"4.1 {BUILDS['4.1']}", f"4.2 {BUILDS['4.2']}", f"4.1 {BUILDS['4.3']}"], 3,
     "4.1 is named twice (first on line 1)"),
    ([f"4.1 {BUILDS['4.1']}", f"4.2 {BUILDS['4.2']} {BUILDS['4.1'].upper()}"], 2,
     f"build ID {BUILDS['4.1']} is under 4.1 (line 1) and 4.2"),
])
def test_a_manifest_with_a_mistake_is_refused_and_changes_nothing(db, tmp_path, lines, line, message):
    history(db, "releases", manifest(tmp_path, "4.1"))
    upload(db, tmp_path, "cam-01", log_of(report("a", release="4.2")))
    before = json_lines(db, "report"), json_lines(db, "fleet")
    bad = tmp_path / "bad.txt"
    bad.write_text("".join(f"{text}\n" for text in lines))
    done = history(db, "releases", bad, check=False)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == [f"qelcppterminatehandler-history: {bad}:{line}: {message}"]
    assert (json_lines(db, "report"), json_lines(db, "fleet")) == before


def test_resolve_takes_a_group_id_in_any_case_and_warns_of_its_own_release(db, tmp_path):
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    upload(db, tmp_path, "cam-01", log_of(A, report("b", release="4.2")))
    ids = {g["signature"].split(" | ")[0]: g["id"] for g in json_lines(db, "report")}
    done = history(db, "resolve", ids["app::a"].upper(), "4.2")
    assert done.stderr == b""
    done = history(db, "resolve", ids["app::b"], "4.2")
    assert done.stderr.decode().splitlines() == [
        f"qelcppterminatehandler-history: warning: every report of {ids['app::b']} comes from 4.2: "
        "a fix in 4.2 would have stopped them (a fix in a later release?)"]
    states = {g["id"]: g["state"] for g in json_lines(db, "report")}
    assert states == {ids["app::a"]: "resolved", ids["app::b"]: "resolved"}


def test_regroup_carries_resolutions_to_the_groups_that_take_their_reports(db, tmp_path):
    # A store signed by older rules, which split one bug in two groups (as
    # a lambda out of line and inlined), one of them resolved.
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    upload(db, tmp_path, "cam-01", log_of(A))
    old_id = "0123456789"
    run_sql(db, "INSERT INTO signatures (id, signature) VALUES (?, ?)", (old_id, "app::a | main::'lambda'"))
    run_sql(db, "UPDATE reports SET group_id = ? WHERE device = ?", (old_id, "cam-01"))
    history(db, "resolve", old_id, "4.2")
    upload(db, tmp_path, "cam-02", log_of(A, report("a", release="4.2")))
    (group,) = [g for g in json_lines(db, "report") if g["id"] != old_id]
    run_sql(db, "UPDATE meta SET value = REPLACE(value, ?, ?) WHERE key = ?",
            (f'"signature_version": {signatures.SIGNATURE_VERSION}', '"signature_version": 2', "rules"))
    done = history(db, "ingest", tmp_path / "cam-01.log", check=False)
    assert done.returncode == 1 and b"regroup" in done.stderr

    assert history(db, "regroup").stdout.decode().strip() == "regrouped: 2 groups before, 1 now; 1 resolution kept"
    (regrouped,) = json_lines(db, "report")
    assert (regrouped["id"], regrouped["count"]) == (group["id"], 3)
    assert (regrouped["state"], regrouped["residue"]) == ("regressed", 1)
    upload(db, tmp_path, "cam-03", log_of(A))
    assert json_lines(db, "report")[0]["count"] == 4


def abort_report(build_id: str, frames: List[str]) -> bytes:
    """An assert's fatal-signal report of a build of the program (no debug
    files at hand): the C library's abort, then the frames given."""
    lines = ["    #0 /lib/libc.so.6+0x8e9ec", "    #1 /lib/libc.so.6+0x205ef",
             *(f"    #{n} {frame}" for n, frame in enumerate(frames, 2))]
    return ("fatal signal SIGABRT: SI_TKILL from pid 812 uid 0 (self)\n  backtrace:\n" + "\n".join(lines) +
            f"\n  module: /opt/app/bin/app build-id={build_id}\n"
            "  module: /lib/libc.so.6 build-id=c4b72b7af58ef289b14ef2711247764350114c64\n").encode()


def test_a_mixed_fleet_across_the_exact_mips_frames_keeps_its_groups_and_joins_the_new_reports(db, tmp_path):
    # One assert on the host and on MIPS, both builds of 4.1. The older
    # library's MIPS report found its callers by a stack scan: it signed by
    # the first program frame only, a group of its own.
    mips_build = "410123abcd"
    callers = ["/opt/app/bin/app+0x1a2b", "/opt/app/bin/app+0x1b7f", "/lib/libc.so.6+0x20973"]
    scanned = [callers[0] + " (scanned)", "/opt/app/bin/app+0x3104 (scanned)", "/lib/ld.so.1+0x15583 (scanned)"]
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    upload(db, tmp_path, "host-01", log_of(abort_report(BUILDS["4.1"], callers)))
    upload(db, tmp_path, "mips-01", log_of(abort_report(mips_build, scanned)))
    groups = {g["signature"]: g for g in json_lines(db, "report")}
    assert set(groups) == {"SIGABRT | app+0x1a2b | app+0x1b7f", "SIGABRT | app+0x1a2b"}
    for group in groups.values():
        history(db, "resolve", group["id"], "4.2")

    # Regrouped by this version's rules, the stored reports sign as before
    # and keep their resolutions.
    assert history(db, "regroup").stdout.decode().strip() == "regrouped: 2 groups before, 2 now; 2 resolutions kept"
    assert {g["signature"]: (g["id"], g["state"]) for g in json_lines(db, "report")} == \
        {text: (g["id"], "resolved") for text, g in groups.items()}

    # The exact frames of this library's MIPS report sign as the host's do:
    # the known bug, a residue of 4.1, not a new group.
    upload(db, tmp_path, "mips-02", log_of(abort_report(mips_build, callers)))
    host = {g["signature"]: g for g in json_lines(db, "report")}["SIGABRT | app+0x1a2b | app+0x1b7f"]
    assert (host["id"], host["count"], host["state"], host["residue"]) == \
        (groups["SIGABRT | app+0x1a2b | app+0x1b7f"]["id"], 2, "resolved", 1)


def page_widths_in_a_browser(page: Path, width: int, height: int) -> Tuple[int, int]:
    """How wide the page lays out in a window of that size, and how wide the
    window shows it (without its scroll bar): a copy of the page with a
    script (the page itself runs none) that writes both."""
    measured = page.with_name("measured.html")
    root = "document.documentElement"
    measuring = f"<script>document.title = {root}.scrollWidth + ' ' + {root}.clientWidth</script>"
    text = page.read_text().replace('<meta http-equiv="Content-Security-Policy"', '<meta name="policy"')
    measured.write_text(text.replace("</body>", measuring + "</body>"))
    dom = browser_dom(measured, f"--window-size={width},{height}")
    laid_out, shown = dom.split("<title>")[1].split("</title>")[0].split()
    return int(laid_out), int(shown)


def test_the_page_fits_a_laptop_and_names_groups_by_their_signature(db, tmp_path):
    history(db, "releases", manifest(tmp_path, "4.1", "4.2"))
    long_what = "connection to the configuration service refused after several retries " * 3
    upload(db, tmp_path, "camera-in-the-north-east-stairwell-07",
           log_of(report("network::connection::send_request_with_retries", long_what),
                  report("storage::flush", label="storage/flush/" + "very-long-label-" * 6)),
           "--uploaded", "2026-12-01")
    page = tmp_path / "history.html"
    history(db, "html", page)
    laid_out, shown = page_widths_in_a_browser(page, 1366, 768)
    assert laid_out <= shown <= 1366
    cells = Cells()
    cells.feed(page.read_text())
    signatures = {g["id"]: g["signature"] for g in json_lines(db, "report")}
    for row in cells.tables["days"][1:]:
        assert row[0] in signatures.values(), row


def test_the_ingest_use_case_takes_a_log_as_bytes(db, tmp_path):
    # As a collector service calls it: a device's name and its log's bytes.
    from qelcppterminatehandler_tools.history import use_cases, storage
    from qelcppterminatehandler_tools.signing import symbolized_signing
    from qelcppterminatehandler_tools.symbolize import frame_resolver

    store = storage.open_store(db, storage.Access.CREATE)
    with store.session():
        signing = symbolized_signing.SymbolizingSigner(use_cases.signing_rules(store, None, None),
                                                       lambda: frame_resolver.resolver("collector", [], []))
        try:
            ingest = use_cases.Ingest(store, signing, ["cam-01"])
            added = [ingest.upload("cam-01", "2026-12-01T18:00:00Z", None, log).added
                     for log in (log_of(A), log_of(A, B), log_of(A, B) + ZEROS)]
        finally:
            signing.close()
    assert added == [1, 1, 0]
    assert [(g["count"], g["example"]["device"]) for g in json_lines(db, "report")] == [(1, "cam-01"), (1, "cam-01")]
