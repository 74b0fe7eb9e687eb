"""Symbolizing and signing reports, as triage and the history both do, in
process: a resolver that answers from a table stands in for
llvm-symbolizer."""

from typing import Dict, List, Optional, Tuple

import pytest

from qelcppterminatehandler_tools.report import crashlog
from qelcppterminatehandler_tools.signing import symbolized_signing
from qelcppterminatehandler_tools.symbolize.frame_resolver import Location, Lookup

APP, LIBC = "/opt/app/bin/app", "/lib/libc.so.6"
FUNCTIONS = {(APP, 0x10): [("inner()", "app.cpp", 3), ("outer()", "app.cpp", 9)], (APP, 0x20): [("main", "", 0)],
             (LIBC, 0x30): [("__libc_start_main", "", 0)]}


class TableResolver:
    """Answers from FUNCTIONS; counts what it was asked."""

    def __init__(self) -> None:
        self.wanted: List[Tuple[str, int]] = []
        self.asked: List[Tuple[str, int]] = []
        self.symbolizer = self

    def want(self, module: str, build_id: Optional[str], offset: int) -> None:
        self.wanted.append((module, offset))

    def resolve_pending(self) -> None:
        pass

    def locations(self, module: str, build_id: Optional[str], offset: int) -> Lookup:
        self.asked.append((module, offset))
        return Lookup([Location(*entry) for entry in FUNCTIONS.get((module, offset), [])], "no symbols")

    def close(self) -> None:
        pass


def report(frames: List[Tuple[str, int]], what: str = "failed", type: str = "app::error",
           modules: Tuple[str, ...] = (APP, LIBC)) -> crashlog.Report:
    lines = ([f"terminate called after throwing an instance of '{type}'\n", f"  what(): {what}\n"]
             + ["  backtrace:\n"] * bool(frames)
             + [f"    #{i} {module}+0x{offset:x}\n" for i, (module, offset) in enumerate(frames)]
             + [f"  module: {module} build-id={'ab' * 20}\n" for module in modules] * bool(frames))
    (found,) = crashlog.read_reports("device.log", lines).reports
    return found


ALL = [(APP, 0x10), (APP, 0x20), (LIBC, 0x30)]


@pytest.mark.parametrize("reports, signatures, functions", [
    pytest.param([report(ALL)], ["app::error | inner | outer | main"],
                 [["inner()", "outer()", "main", "__libc_start_main"]], id="inlined frames first"),
    pytest.param([report(ALL, "one"), report(ALL, "two")], ["app::error | inner | outer | main"] * 2,
                 [["inner()", "outer()", "main", "__libc_start_main"]] * 2, id="what() does not sign"),
    pytest.param([report([], "no answer")], ["app::error | what(): no answer"], [[]], id="no backtrace: what() signs"),
    pytest.param([report([(APP, 0x99), (APP, 0x20)])], ["app::error | app+0x99 | main"],
                 [["app+0x99", "main"]], id="an address without symbols"),
    pytest.param([report([(APP, 0x20), ("/opt/app/lib/libx.so", 0x10)], modules=(APP,))], ["app::error | main"],
                 [["main", "libx.so+0x10"]], id="a module no module line names"),
    pytest.param([report(ALL, type="app::a"), report(ALL, type="app::b")],
                 ["app::a | inner | outer | main", "app::b | inner | outer | main"],
                 [["inner()", "outer()", "main", "__libc_start_main"]] * 2, id="one backtrace, two types"),
])
def test_reports_are_symbolized_and_signed(reports, signatures, functions):
    signing = symbolized_signing.SymbolizingSigner(symbolized_signing.Rules(), TableResolver)
    signed = signing.sign(reports)
    assert [s.signature.text for s in signed] == signatures
    assert [[f.function for f in s.frames] for s in signed] == functions


def test_frames_are_stored_as_json_with_their_digest():
    signing = symbolized_signing.SymbolizingSigner(symbolized_signing.Rules(), TableResolver)
    (with_frames, without) = signing.sign([report([(APP, 0x20)]), report([])])
    assert with_frames.frames_json == ('[{"function": "main", "file": null, "line": null, "module": '
                                       '"/opt/app/bin/app", "offset": "0x20", "build_id": "' + "ab" * 20
                                       + '", "inlined": false, "symbolized": true, "scanned": false}]')
    assert len(with_frames.frames_id) == 32 and without.frames_json == "[]"


def test_each_backtrace_is_symbolized_once_and_no_resolver_is_made_without_one():
    made: Dict[str, TableResolver] = {}

    def make() -> TableResolver:
        made["resolver"] = TableResolver()
        return made["resolver"]

    signing = symbolized_signing.SymbolizingSigner(symbolized_signing.Rules(), make)
    signing.sign([report([], "a"), report([], "b")])
    assert made == {}
    signing.sign([report(ALL, "a"), report(ALL, "b")])
    signing.sign([report(ALL, "c")])
    assert made["resolver"].wanted == ALL and made["resolver"].asked == ALL


def test_the_cache_is_bounded_and_forgetting_changes_no_signature(monkeypatch):
    monkeypatch.setattr(symbolized_signing, "BACKTRACES_KEPT", 2)
    monkeypatch.setattr(symbolized_signing, "ADDRESSES_KEPT", 2)
    resolver = TableResolver()
    signing = symbolized_signing.SymbolizingSigner(symbolized_signing.Rules(frames=1), lambda: resolver)
    backtraces = [report([address]) for address in ALL] * 2
    first = [s.signature.text for s in signing.sign(backtraces)]
    again = [s.signature.text for s in signing.sign(backtraces)]
    assert first == again == ["app::error | inner", "app::error | main", "app::error"] * 2
    assert len(signing.backtraces) <= 2 and len(signing.addresses) <= 2
    # What was forgotten is asked again, and only that: within one batch
    # every address asked had been wanted.
    assert set(resolver.asked) <= set(resolver.wanted)
