#!/usr/bin/env python3
"""How the history's answers grow with the fleet: a generated fleet of
DEVICES devices (20 to 50 reports each, about 200 groups, three releases)
ingested into SQLite and into a PostgreSQL server; then, at each size,
what the collector does per request or per upload, timed in this process
(the same use cases its routes and its processing call):

  processing one grown upload, without and with the webhook's transition
  GET /v1/groups, GET /v1/fleet, GET / (the live page), GET /groups/ID
  keys add of 1,000 and of 32,000 names

  history_growth.py [--postgres URL] [--devices N]... WORK_DIR

URL as bench/history_benchmark.py takes it. Each figure is the median of
several tries; the figures are printed, no ratio is held to a goal."""

import argparse
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List

from qelcppterminatehandler_tools.collector import device_keys, pages
from qelcppterminatehandler_tools.history import outbox_tables, queue_tables, use_cases, storage
from qelcppterminatehandler_tools.signing import symbolized_signing
from qelcppterminatehandler_tools.symbolize import frame_resolver
from qelcppterminatehandler_tools import sample_fleet

from history_benchmark import databases_of

RELEASES = {"3.0": "30" * 20, "3.1": "31" * 20, "3.2": "32" * 20}
BUGS = 200
TRIES = 15


def site(bug: int, release: str) -> bytes:
    """A report of one of the program's bugs (no debug files at hand)."""
    return (f"terminate called after throwing an instance of 'app::bug_{bug}'\n"
            f"  what(): bug {bug} failed\n"
            "  error_classifier: net/request\n"
            "  backtrace:\n"
            f"    #0 /opt/app/bin/app+0x{0x1000 + bug * 16:x}\n"
            "    #1 /opt/app/bin/app+0x1b80\n"
            f"  module: /opt/app/bin/app build-id={RELEASES[release]}\n").encode()


def median_seconds(action: Callable[[], object], tries: int = TRIES) -> float:
    spent = []
    for _ in range(tries):
        start = time.perf_counter()
        action()
        spent.append(time.perf_counter() - start)
    return statistics.median(spent)


def fill(db: str, devices: int) -> float:
    """The fleet's first uploads; the seconds they took."""
    sites = [site(bug, release) for bug in range(BUGS) for release in RELEASES]
    store = storage.open_store(db, storage.Access.CREATE)
    start = time.perf_counter()
    with store.session():
        queue_tables.create_tables(store)
        use_cases.set_releases(store, [(name, [build]) for name, build in RELEASES.items()])
        signing = symbolized_signing.SymbolizingSigner(use_cases.signing_rules(store, None, None),
                                                       lambda: frame_resolver.resolver("bench", [], []))
        try:
            ingest = use_cases.Ingest(store, signing, [])
            for device, log in sample_fleet.devices_logs(sites, devices, (20, 50)):
                ingest.upload(device, "2026-12-01T18:00:00Z", None, log)
        finally:
            signing.close()
    return time.perf_counter() - start


def measure(db: str, devices: int) -> Dict[str, float]:
    figures = {"fill": fill(db, devices)}
    store = storage.open_store(db, storage.Access.CHANGE)
    with store.session():
        signing = symbolized_signing.SymbolizingSigner(use_cases.signing_rules(store, None, None),
                                                       lambda: frame_resolver.resolver("bench", [], []))
        ingest = use_cases.Ingest(store, signing, [])
        logs = dict(sample_fleet.devices_logs([site(bug, "3.2") for bug in range(BUGS)], 2 * TRIES, (1, 1), seed=2))
        grown = iter(range(2 * TRIES))

        def upload(webhook: bool) -> None:
            number = next(grown)
            with store.upload_transaction("growth"):
                done = ingest.upload_in_transaction(f"grown-{number}", "2026-12-02T18:00:00Z", None,
                                                    logs[f"device-{number:06d}"], set())
                if webhook:
                    touched = use_cases.groups(store, use_cases.GroupFilter(ids=done.groups))
                    outbox_tables.notify_changes(store, [g.as_json() for g in touched], done.groups)

        try:
            figures["upload"] = median_seconds(lambda: upload(False))
            figures["upload with webhook"] = median_seconds(lambda: upload(True))
        finally:
            signing.close()
        figures["groups"] = median_seconds(lambda: [g.as_json() for g in use_cases.groups(store)])
        figures["fleet"] = median_seconds(lambda: [r.as_json() for r in use_cases.fleet(store)])

        def live() -> str:
            found = use_cases.groups(store)
            page = pages.Page({}, 0, 50, len(found))
            return pages.live(found[:50], use_cases.fleet(store), use_cases.daily_counts(store),
                              page)

        figures["live page"] = median_seconds(live)
        top = use_cases.groups(store)[0].id

        def group_page() -> str:
            (found,) = use_cases.groups(store, use_cases.GroupFilter(ids=[top]))
            example, holders = pages.example_and_devices(store, top)
            return pages.group(found, example, holders, use_cases.daily_counts(store, top).get(top, {}))

        figures["group page"] = median_seconds(group_page)
    return figures


def keys_add(db: str, names: int) -> float:
    store = storage.open_store(db, storage.Access.CREATE)
    with store.session():
        queue_tables.create_tables(store)
        start = time.perf_counter()
        device_keys.add(store, [f"device-{i:06d}" for i in range(names)], device_keys.DEVICE)
        return time.perf_counter() - start


ROWS = ["upload", "upload with webhook", "groups", "fleet", "live page", "group page"]


def main() -> int:
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--postgres", metavar="URL", help="a PostgreSQL server's maintenance database")
    options.add_argument("--devices", type=int, action="append", metavar="N",
                         help="a fleet's size (again for more; default 1,000 and 100,000)")
    options.add_argument("work", type=Path)
    arguments = options.parse_args()
    sizes = arguments.devices or [1000, 100000]
    stores: Dict[str, Callable[[], str]] = {}
    made = iter(range(10**6))

    def new_sqlite() -> str:
        path = arguments.work / f"growth-{next(made)}.sqlite"
        for old in arguments.work.glob(path.name + "*"):
            old.unlink()
        return str(path)

    stores["SQLite"] = new_sqlite
    if arguments.postgres:
        stores["PostgreSQL"] = databases_of(arguments.postgres, "history_growth")
    for name, new_store in stores.items():
        results: List[Dict[str, float]] = []
        for devices in sizes:
            results.append(measure(new_store(), devices))
        print(f"the history as the fleet grows ({name}; ms, the median of {TRIES}):")
        print(f"  {'devices':<28}" + "".join(f"{devices:>12,}" for devices in sizes))
        print(f"  {'first uploads (s)':<28}" + "".join(f"{r['fill']:>12.1f}" for r in results))
        for row in ROWS:
            print(f"  {row:<28}" + "".join(f"{r[row] * 1000:>12.2f}" for r in results))
        for names in (1000, 32000):
            print(f"  keys add of {names:,} names: {keys_add(new_store(), names):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
