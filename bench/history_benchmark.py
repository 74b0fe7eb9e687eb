#!/usr/bin/env python3
"""The crash history's figures, in one run: a generated fleet of 1,000
devices whose logs hold 30, 40 and 50 reports at three uploads, ingested
into SQLite and into a PostgreSQL server, against triage over the
first upload's logs.

  history_benchmark.py [--postgres URL] WORK_DIR SAMPLE_CRASH_LOG...

URL is a PostgreSQL server's maintenance database (postgresql://USER@/postgres?host=SOCKET_DIR),
whose user may create databases: the benchmark creates one for each first ingest. Without it only
SQLite is measured (scripts/bench.sh starts a server of its own for it).

The sample logs are real reports (the backtrace probe's). The first
ingest and triage, the figures the others are held against, are each the
best of three (a first ingest each time into an empty store): on a machine
that others share, one measurement can be off by a fifth."""

import argparse
import sqlite3
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path
from typing import Callable, Dict, List

from qelcppterminatehandler_tools import sample_fleet

SOURCE = Path(__file__).resolve().parents[1]

TRIAGE = SOURCE / "tools" / "qelcppterminatehandler-triage"
HISTORY = SOURCE / "tools" / "qelcppterminatehandler-history"
DEVICES = 1000
UPLOADS = (30, 40, 50)
REPORT_START = b"\nterminate called after throwing"


REPEATS = 3


def timed(command: List[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(SOURCE / "tools")})
    return time.perf_counter() - start


def first_reports(log: bytes, count: int) -> bytes:
    """The log up to its count-th report and the lines between it and the next."""
    at = -1
    for _ in range(count + 1):
        at = log.find(REPORT_START, at + 1)
        if at < 0:
            return log
    # Back to the other program's line before that report.
    return log[: log.rfind(b"\n", 0, at) + 1]


def write_uploads(work: Path, sites: Dict[str, bytes]) -> List[Path]:
    share = DEVICES * UPLOADS[-1] // len(sites)
    plan = [(site, share + (DEVICES * UPLOADS[-1] - share * len(sites) if i == 0 else 0), DEVICES)
            for i, site in enumerate(sites)]
    logs = sample_fleet.generate(sites, plan)
    folders = []
    for number, count in enumerate(UPLOADS, 1):
        folder = work / f"upload-{number}"
        folder.mkdir(exist_ok=True)
        for device, text in logs.items():
            (folder / device).write_bytes(first_reports(b"\n" + text, count)[1:])
        folders.append(folder)
    return folders


def history(db: str, *arguments: str) -> List[str]:
    return [sys.executable, str(HISTORY), "--db", db, *arguments]


def same_rows(store: Path, each_device: bool) -> float:
    """The floor under the first ingest's statements: its rows inserted
    into an empty store of the same schema and settings in one transaction
    (each_device: one for each device's rows, as each upload has its own),
    and the store closed."""
    source = sqlite3.connect(store)
    schema = [sql for (sql,) in source.execute("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL")]
    tables = {name: [column[1] for column in source.execute(f"PRAGMA table_info({name})")]
              for (name,) in source.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                            "AND name NOT LIKE 'sqlite_%'")}
    rows = {name: source.execute(f"SELECT * FROM {name}").fetchall() for name in tables}
    source.close()
    by_device: Dict[object, Dict[str, List[tuple]]] = {}
    for name, columns in tables.items():
        at = columns.index("device") if each_device and "device" in columns else None
        for row in rows[name]:
            by_device.setdefault(None if at is None else row[at], {}).setdefault(name, []).append(row)
    copy = store.with_name("same-rows.sqlite")
    for old in store.parent.glob(copy.name + "*"):
        old.unlink()
    target = sqlite3.connect(copy, isolation_level=None)
    for pragma in ("journal_mode = WAL", "synchronous = NORMAL", "wal_autocheckpoint = 16384"):
        target.execute(f"PRAGMA {pragma}")
    for sql in schema:
        target.execute(sql)
    start = time.perf_counter()
    for device_rows in by_device.values():
        target.execute("BEGIN IMMEDIATE")
        for name, table_rows in device_rows.items():
            target.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(table_rows[0]))})", table_rows)
        target.execute("COMMIT")
    target.close()
    return time.perf_counter() - start


def measure(new_store: Callable[[], str], uploads: List[Path]) -> Dict[str, float]:
    logs = [sorted(str(p) for p in folder.iterdir()) for folder in uploads]
    first = []
    for _ in range(REPEATS):
        db = new_store()
        first.append(timed(history(db, "ingest", "--uploaded", "2026-12-01", *logs[0])))
    figures = {"first": min(first)}
    if not db.startswith("postgresql:"):
        figures["same rows"] = min(same_rows(Path(db), False) for _ in range(REPEATS))
        figures["same rows each device"] = min(same_rows(Path(db), True) for _ in range(REPEATS))
    figures["again"] = timed(history(db, "ingest", "--uploaded", "2026-12-02", *logs[0]))
    figures["grown"] = sum(timed(history(db, "ingest", "--uploaded", f"2026-12-0{3 + i}", *day))
                           for i, day in enumerate(logs[1:]))
    figures["report"] = timed(history(db, "report", "--json"))
    return figures


def databases_of(server_url: str, prefix: str = "history_benchmark") -> Callable[[], str]:
    """Makes a new, empty database on the server each call (PREFIX_1, PREFIX_2...); returns its URL."""
    import psycopg

    made = 0

    def new_database() -> str:
        nonlocal made
        made += 1
        name = f"{prefix}_{made}"
        with psycopg.connect(server_url, autocommit=True) as connection:
            connection.execute(f"DROP DATABASE IF EXISTS {name}")
            connection.execute(f"CREATE DATABASE {name}")
        return urllib.parse.urlsplit(server_url)._replace(path="/" + name).geturl()

    return new_database


def command_line(documentation: str) -> argparse.Namespace:
    """[--postgres URL] WORK_DIR SAMPLE_CRASH_LOG..., as the benchmarks of the history and the collector take them."""
    options = argparse.ArgumentParser(description=documentation.split("\n\n")[0])
    options.add_argument("--postgres", metavar="URL", help="a PostgreSQL server's maintenance database")
    options.add_argument("work", type=Path)
    options.add_argument("samples", nargs="+", type=Path)
    return options.parse_args()


def main() -> int:
    arguments = command_line(__doc__)
    work = arguments.work
    sites = {p.stem: p.read_bytes() for p in arguments.samples}
    uploads = write_uploads(work, sites)
    triage = min(timed([sys.executable, str(TRIAGE), "--json", str(uploads[0])]) for _ in range(REPEATS))

    def new_sqlite() -> str:
        for old in work.glob("history.sqlite*"):
            old.unlink()
        return str(work / "history.sqlite")

    sqlite = measure(new_sqlite, uploads)
    reports = DEVICES * UPLOADS[0]
    print(f"history, {DEVICES:,} devices, uploads of {', '.join(map(str, UPLOADS))} reports each (SQLite):")
    print(f"  first ingest ({reports:,} reports): {sqlite['first']:.2f} s; triage over the same logs: {triage:.2f} s; "
          f"ratio {sqlite['first'] / triage:.2f} (goal: at most 1.4)")
    print(f"    its rows into an empty store in one transaction: {sqlite['same rows']:.2f} s, in one for each "
          f"device: {sqlite['same rows each device']:.2f} s; triage and those rows in one, to triage: "
          f"{(triage + sqlite['same rows']) / triage:.2f}, in one for each device: "
          f"{(triage + sqlite['same rows each device']) / triage:.2f}")
    print(f"  the unchanged fleet again: {sqlite['again']:.2f} s; ratio to the first ingest "
          f"{sqlite['again'] / sqlite['first']:.2f} (goal: at most 0.15)")
    print(f"  the two grown uploads: {sqlite['grown']:.2f} s")
    print(f"  report over the store ({DEVICES * UPLOADS[-1]:,} reports): {sqlite['report']:.2f} s; ratio to the "
          f"first ingest {sqlite['report'] / sqlite['first']:.2f} (goal: at most 0.2)")

    if arguments.postgres is None:
        print("  (PostgreSQL not measured: no --postgres server given)")
        return 0
    postgres = measure(databases_of(arguments.postgres), uploads)
    print("history on PostgreSQL (the server given):")
    for key, what in (("first", "first ingest"), ("again", "the unchanged fleet again"),
                      ("grown", "the two grown uploads"), ("report", "report")):
        print(f"  {what}: {postgres[key]:.2f} s; ratio to SQLite {postgres[key] / sqlite[key]:.2f} "
              f"(goal: at most 3)")
    print(f"  ratios on PostgreSQL: first ingest to triage {postgres['first'] / triage:.2f}, unchanged to first "
          f"{postgres['again'] / postgres['first']:.2f}, report to first {postgres['report'] / postgres['first']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
