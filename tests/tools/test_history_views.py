"""The history's use cases called as the commands and the collector call
them (no process per case): what uploads add, the figures kept as they
come, and the views that narrow them, on both stores."""

import contextlib
import datetime
import html
import json
import re
from typing import Iterator, List, Optional, Sequence, Tuple

import pytest

from conftest import SYMBOLIZE, history, run_tool
from qelcppterminatehandler_tools.collector import pages, pruning
from qelcppterminatehandler_tools.history import use_cases, storage
from qelcppterminatehandler_tools.signing import symbolized_signing
from qelcppterminatehandler_tools.symbolize import frame_resolver
from test_history import A, B, BUILDS, C, D, E, log_of, report

Upload = Tuple[str, bytes]  # (device, log)


@contextlib.contextmanager
def opened(db: str) -> Iterator[Tuple[storage.Store, symbolized_signing.SymbolizingSigner]]:
    store = storage.open_store(db, storage.Access.CREATE)
    with store.session():
        signing = symbolized_signing.SymbolizingSigner(use_cases.signing_rules(store, None, None),
                                                       lambda: frame_resolver.resolver("history", [], []))
        try:
            yield store, signing
        finally:
            signing.close()


def ingest(db: str, uploads: Sequence[Upload], uploaded: str = "2026-12-01T18:00:00Z",
           release: Optional[str] = None) -> List[int]:
    """Each upload in its own ingest, as the collector takes them; what each added."""
    with opened(db) as (store, signing):
        return [use_cases.Ingest(store, signing, [device]).upload(device, uploaded, release, log).added
                for device, log in uploads]


ONE, SIX = log_of(A), log_of(A, B, C, D, E, B)


@pytest.mark.parametrize("logs, added", [
    pytest.param([ONE, SIX, ONE], [1, 5, 0], id="the older copy again after the newer"),
    pytest.param([SIX, ONE], [6, 0], id="the older copy first seen after the newer"),
    pytest.param([ONE, SIX, ONE, SIX], [1, 5, 0, 0], id="the newer again after the older copy"),
    pytest.param([SIX, log_of(A, B, C)[:-20]], [6, 0], id="an older copy cut short"),
    pytest.param([SIX, log_of(C, D)], [6, 2], id="started over"),
    pytest.param([SIX, b"kernel: reset\n", ONE], [6, 0, 1], id="started over after an empty log"),
])
def test_an_older_copy_of_a_log_adds_nothing(db, logs, added):
    assert ingest(db, [("cam-01", log) for log in logs]) == added
    with opened(db) as (store, _):
        assert sum(g.count for g in use_cases.groups(store)) == sum(added)


def fleet_of(db: str) -> None:
    """Releases 4.1 and 4.2; a fixed in 4.2 and back on cam-03 in 4.2, b
    only on 4.1, c new on 4.2; one empty upload on a release no manifest
    names."""
    with opened(db) as (store, _):
        use_cases.set_releases(store, [("4.1", [BUILDS["4.1"]]), ("4.2", [BUILDS["4.2"]])])
    ingest(db, [("cam-01", log_of(A, A, B)), ("cam-02", log_of(B))], "2026-12-01T18:00:00Z")
    with opened(db) as (store, _):
        (a,) = [g.id for g in use_cases.groups(store) if "app::a" in g.signature]
        use_cases.resolve(store, [a], "4.2")
    ingest(db, [("cam-03", log_of(report("a", release="4.2"), report("c", release="4.2"))),
                ("cam-01", log_of(A, A, B, report("c", release="4.2")))], "2026-12-02T18:00:00Z")
    ingest(db, [("cam-04", b"kernel: booted\n")], "2026-12-02T19:00:00Z", release="9.9-typo")


def bugs(found) -> List[str]:
    return [g.signature.split(" | ")[0].removeprefix("app::") for g in found]


@pytest.mark.parametrize("only, expected", [
    pytest.param(use_cases.GroupFilter(), ["a", "b", "c"], id="all, most frequent first"),
    pytest.param(use_cases.GroupFilter(release="4.2"), ["a", "c"], id="release"),
    pytest.param(use_cases.GroupFilter(release="4.3"), [], id="a release with no reports"),
    pytest.param(use_cases.GroupFilter(state="regressed"), ["a"], id="state regressed"),
    pytest.param(use_cases.GroupFilter(state="new"), ["c"], id="state new"),
    pytest.param(use_cases.GroupFilter(state="ongoing"), ["b"], id="state ongoing"),
    pytest.param(use_cases.GroupFilter(device="cam-02"), ["b"], id="device"),
    pytest.param(use_cases.GroupFilter(device="cam-03"), ["a", "c"], id="another device"),
    pytest.param(use_cases.GroupFilter(device="cam-99"), [], id="a device never seen"),
    pytest.param(use_cases.GroupFilter(match="APP::B"), ["b"], id="signature text in any case"),
    pytest.param(use_cases.GroupFilter(release="4.1", device="cam-01", state="ongoing"), ["b"],
                 id="all at once"),
])
def test_views_narrow_the_groups(db, only, expected):
    fleet_of(db)
    with opened(db) as (store, _):
        assert bugs(use_cases.groups(store, only)) == expected


def test_figures_kept_as_uploads_come_equal_figures_made_from_the_reports(db):
    fleet_of(db)
    with opened(db) as (store, _):
        def answers() -> tuple:
            return ([g.as_json() for g in use_cases.groups(store)],
                    [r.as_json() for r in use_cases.fleet(store)], use_cases.daily_counts(store))

        kept = answers()
        with store.store_transaction():
            store.run("DELETE FROM group_figures")
            store.rebuild_figures()
        assert answers() == kept
    a = kept[0][0]
    assert (a["count"], a["devices"], a["state"], a["releases"], a["residue"]) == (
        3, 2, "regressed", {"4.1": 2, "4.2": 1}, 0)


def test_releases_that_no_manifest_names_are_marked_and_said_once(db):
    fleet_of(db)
    said: List[str] = []
    with opened(db) as (store, signing):
        ingesting = use_cases.Ingest(store, signing, [], said.append)
        for device in ("cam-05", "cam-06"):
            ingesting.upload(device, "2026-12-03T18:00:00Z", "9.8-typo", log_of(B))
        ingesting.upload("cam-07", "2026-12-03T18:00:00Z", "4.2", log_of(B))
        figures = {r.release: r for r in use_cases.fleet(store)}
    assert len(said) == 1 and "9.8-typo" in said[0], said
    assert [(r.known, r.devices, r.crashed_devices, r.crash_free) for r in (
        figures["9.9-typo"], figures["9.8-typo"], figures["4.1"], figures["4.2"])] == [
        (False, 1, 0, 1.0), (False, 2, 0, 1.0), (True, 5, 5, 0.0), (True, 3, 2, 0.3333)]


def test_resolve_several_and_unresolve(db):
    fleet_of(db)
    with opened(db) as (store, _):
        ids = {bug: g.id for bug, g in zip(bugs(use_cases.groups(store)), use_cases.groups(store))}
        done = use_cases.resolve(store, [ids["b"].upper(), ids["c"]], "4.2")
        assert [(r.group, r.all_from_release) for r in done] == [(ids["b"], False), (ids["c"], True)]
        assert {g.id: g.state for g in use_cases.groups(store)} == {ids["a"]: "regressed", ids["b"]: "resolved",
                                                                    ids["c"]: "resolved"}
        assert use_cases.unresolve(store, [ids["a"], ids["c"]]) == [(ids["a"], True), (ids["c"], True)]
        assert use_cases.unresolve(store, [ids["a"]]) == [(ids["a"], False)]
        assert {g.id: g.state for g in use_cases.groups(store)} == {ids["a"]: "ongoing", ids["b"]: "resolved",
                                                                    ids["c"]: "new"}
        with pytest.raises(storage.StoreError, match="no group"):
            use_cases.resolve(store, [ids["a"], "0000000000"], "4.2")
        assert use_cases.groups(store, use_cases.GroupFilter(state="resolved"))[0].id == ids["b"]


def test_prune_deletes_what_came_before_and_keeps_the_rest(db):
    fleet_of(db)
    with opened(db) as (store, _):
        before = {g.id: g for g in use_cases.groups(store)}
        done = use_cases.prune(store, "2026-12-02T00:00:00Z")
        after = {g.id: g for g in use_cases.groups(store)}
        fleet = {r.release: (r.devices, r.crashed_devices, r.reports) for r in use_cases.fleet(store)}
        days = use_cases.daily_counts(store)
        assert use_cases.window(store) == "2026-12-02T00:00:00Z"
        view = use_cases.device_view(store, "cam-02")
    assert (done.uploads, done.reports) == (2, 4)
    # b came only on the first day: gone from the answers; a and c keep
    # their first seen and states, and count what came after.
    assert sorted(bugs(after.values())) == ["a", "c"]
    for group in after.values():
        assert (group.first_seen, group.state) == (before[group.id].first_seen, before[group.id].state)
    assert [(g.count, g.devices) for g in sorted(after.values(), key=lambda g: g.signature)] == [(1, 1), (2, 2)]
    assert fleet == {"4.1": (0, 0, 0), "4.2": (2, 2, 3), "9.9-typo": (1, 0, 0)}
    assert set(day for counts in days.values() for day in counts) == {"2026-12-02"}
    assert view is None
    # Nothing a device sends next is counted again.
    assert ingest(db, [("cam-01", log_of(A, A, B, report("c", release="4.2")))]) == [0]
    assert ingest(db, [("cam-02", log_of(B, B))]) == [1]


@pytest.mark.parametrize("how", ["program", "library", "vector_at"])
def test_the_group_page_shows_the_example_as_the_symbolizer_prints_it(db, probe_logs, how):
    log = probe_logs[how]
    assert ingest(db, [("cam-01", log)]) == [1]
    with opened(db) as (store, _):
        (group,) = use_cases.groups(store)
        example, _ = pages.example_and_devices(store, group.id)
        page = pages.group(group, example, [], {})
    assert example is not None
    shown = pages.symbolized_text(example.text, example.frames)
    # The store keeps no discriminator of a line, nor why a frame was not
    # symbolized (on the cross build: the target's C library not at hand).
    symbolized = re.sub(r" \(discriminator [0-9]+\)", "", run_tool(SYMBOLIZE, "-", input=log).stdout.decode())
    symbolized = re.sub(r" \(not symbolized: [^\n]*\)$", " (not symbolized)", symbolized, flags=re.MULTILINE)
    assert shown in symbolized, (shown, symbolized)
    assert html.escape(shown, quote=True) in page


def test_a_frame_s_lines_keep_its_number_its_inlined_callers_and_its_scan_s_mark():
    report_text = ("terminate called without an active exception\n  backtrace:\n    #0 /opt/app+0x10 (scanned)\n"
                   "    #1 /lib/libc.so.6+0x20\n  module: /opt/app build-id=aa\n")
    frames = [{"function": "inner", "file": "a.cpp", "line": 3, "inlined": True, "symbolized": True},
              {"function": "outer", "file": "a.cpp", "line": 9, "inlined": False, "symbolized": True},
              {"function": "libc.so.6+0x20", "file": None, "line": None, "inlined": False, "symbolized": False}]
    assert pages.symbolized_text(report_text, frames).splitlines() == [
        "terminate called without an active exception", "  backtrace:",
        "    #0 inner at a.cpp:3 (scanned)", "    #0 (inlined by) outer at a.cpp:9 (scanned)",
        "    #1 /lib/libc.so.6+0x20 (not symbolized)", "  module: /opt/app build-id=aa"]


def test_the_commands_narrow_page_resolve_and_prune(db):
    fleet_of(db)
    every = json_lines(db, "report")
    assert [g["id"] for g in json_lines(db, "report", "--limit", "2", "--offset", "1")] == [g["id"] for g in every[1:]]
    assert [g["id"] for g in json_lines(db, "report", "--state", "new", "--release", "4.2", "--device", "cam-03",
                                        "--match", "app::")] == [every[2]["id"]]
    both = [every[1]["id"], every[2]["id"]]
    assert history(db, "resolve", *both, "4.2").stdout.decode().splitlines() == [f"{g} resolved in 4.2" for g in both]
    assert history(db, "unresolve", both[0]).stdout.decode() == f"{both[0]} no longer resolved\n"
    assert [line.split() for line in history(db, "fleet").stdout.decode().splitlines()][-1] == [
        "9.9-typo", "1", "0", "100.0%", "0", "(not", "in", "the", "manifest)"]
    assert history(db, "prune", "--before", "2026-12-02").stdout.decode() == \
        "pruned before 2026-12-02T00:00:00Z: 2 uploads and 4 reports deleted\n"
    assert history(db, "fleet").stdout.decode().splitlines()[-1] == \
        "(figures since 2026-12-02T00:00:00Z: older uploads pruned)"
    assert history(db, "report", "--state", "sleeping", check=False).returncode == 2


def json_lines(db: str, *arguments: str) -> List[dict]:
    return [json.loads(line) for line in history(db, *arguments, "--json").stdout.splitlines()]


def test_a_store_of_the_first_version_is_upgraded_by_the_first_command_that_writes(db):
    fleet_of(db)
    with opened(db) as (store, _):
        kept = [g.as_json() for g in use_cases.groups(store)]
        # As the first version left it: no figures, no indexes beyond the keys.
        with store.store_transaction():
            for table in ("group_figures", *storage.FIGURE_TABLES):
                store.run(f"DROP TABLE {table}")
            for index in ("uploads_by_device", "uploads_by_time"):
                store.run(f"DROP INDEX {index}")
            store.run("ALTER TABLE devices DROP COLUMN starts")
            store.run("UPDATE meta SET value = '1' WHERE key = 'schema_version'")
    refused = history(db, "report", check=False)
    assert refused.returncode == 1 and b"older schema (version 1): any command that writes" in refused.stderr
    assert ingest(db, [("cam-02", log_of(B, B))]) == [1]
    with opened(db) as (store, _):
        assert store.schema_version() == storage.SCHEMA_VERSION
        found = [g.as_json() for g in use_cases.groups(store)]
    b = next(g for g in kept if g["signature"].startswith("app::b"))
    assert [g for g in found if g["id"] != b["id"]] == [g for g in kept if g["id"] != b["id"]]
    assert next(g for g in found if g["id"] == b["id"])["count"] == b["count"] + 1


def test_the_collector_prunes_what_is_older_than_the_days_it_keeps(db):
    fleet_of(db)
    retention = pruning.Retention(lambda: storage.open_store(db, storage.Access.CHANGE), 30, print)
    at = datetime.datetime(2027, 1, 1, 12, tzinfo=datetime.timezone.utc)  # keeps 2026-12-02 on
    assert pruning.cutoff(at, 30) == "2026-12-02T00:00:00Z"
    assert (retention.prune_once(at).uploads, retention.prune_once(at).uploads) == (2, 0)
    with opened(db) as (store, _):
        assert use_cases.window(store) == "2026-12-02T00:00:00Z"
