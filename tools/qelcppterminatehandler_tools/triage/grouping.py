"""Grouping a fleet's crash reports by signature (signatures.py), in memory
bounded by the groups, not by the reports: each group keeps its counts and
one example report."""

from collections import Counter
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Set, Tuple

from ..report import crashlog
from ..signing.signatures import JsonObject, Signature, SymbolizedFrame
from ..signing.symbolized_signing import SymbolizingSigner


def _report_json(report: crashlog.Report) -> JsonObject:
    signal = report.signal
    return {
        "log": crashlog.text_for_json(report.log),
        "line": report.line,
        "kind": report.kind.value,
        "type": crashlog.clean_text(report.type),
        "signal": signal.name if signal else None,
        "what": crashlog.clean_text(report.what),
        "what_hex": crashlog.hex_if_inexact(report.what),
        "classifier": crashlog.clean_text(report.classifier),
        "cut_short": report.cut_short,
    }


@dataclass
class TriagedReport:
    report: crashlog.Report
    frames: List[SymbolizedFrame]
    signature: Signature

    def as_json(self) -> JsonObject:
        return {**self.signature.as_json(), **_report_json(self.report),
                "frames": [f.as_json() for f in self.frames]}


@dataclass
class Group:
    """A signature's reports, counted: the first of them kept as the
    example, the others only in the counts."""

    signature: Signature
    example: TriagedReport
    count: int = 0
    logs: Set[str] = field(default_factory=set)
    classifier_counts: Counter = field(default_factory=Counter)

    def add(self, item: TriagedReport) -> None:
        self.count += 1
        self.logs.add(item.report.log)
        if item.report.classifier:
            self.classifier_counts[item.report.classifier] += 1
        if item.signature.symbols_missing and not self.signature.symbols_missing:
            self.signature = item.signature

    @property
    def devices(self) -> int:
        return len(self.logs)

    @property
    def classifiers(self) -> Dict[str, int]:
        return dict(self.classifier_counts.most_common())

    def as_json(self) -> JsonObject:
        report = _report_json(self.example.report)
        return {
            **self.signature.as_json(),
            "count": self.count,
            "devices": self.devices,
            "kind": report["kind"],
            "type": report["type"],
            "signal": report["signal"],
            "classifiers": {crashlog.text_for_json(k): v for k, v in self.classifiers.items()},
            "frames": [f.as_json() for f in self.example.frames],
            "example": {key: report[key] for key in ("log", "line", "what", "what_hex")},
        }


@dataclass
class Triage:
    groups: List[Group]
    reports: int
    logs: int
    lines_outside_reports: int
    pieces_out_of_place: int
    reports_cut_short: int
    damaged_bytes: int


# Reports symbolized together: enough that the engines work on many
# addresses at once, few enough that they cost little memory.
BATCH = 2000


class _Grouping:
    def __init__(self, signing: SymbolizingSigner, each_report: Optional[Callable[[TriagedReport], None]]):
        self.signing = signing
        self.each_report = each_report
        self.by_signature: Dict[str, Group] = {}
        self.reports = 0
        self.cut_short = 0

    def take(self, batch: List[crashlog.Report]) -> None:
        for report, signed in zip(batch, self.signing.sign(batch)):
            item = TriagedReport(report, signed.frames, signed.signature)
            group = self.by_signature.get(item.signature.text)
            if group is None:
                group = self.by_signature[item.signature.text] = Group(item.signature, item)
            group.add(item)
            self.reports += 1
            self.cut_short += report.cut_short
            if self.each_report is not None:
                self.each_report(item)


def triage(logs: Iterable[Tuple[str, Iterable[str]]], signing: SymbolizingSigner,
           each_report: Optional[Callable[[TriagedReport], None]] = None,
           unreadable: Callable[[str, OSError], None] = lambda log, error: None) -> Triage:
    """The logs' reports grouped by signature, each given to each_report in
    the logs' order as it is signed. A log whose reading fails is given to
    unreadable; its reports before the failure count."""
    grouping = _Grouping(signing, each_report)
    counts = crashlog.LogContents([])
    logs_read = 0
    batch: List[crashlog.Report] = []
    for log, lines in logs:
        logs_read += 1
        try:
            for report in crashlog.iter_reports(log, lines, counts):
                batch.append(report)
                if len(batch) == BATCH:
                    grouping.take(batch)
                    batch = []
        except OSError as error:
            unreadable(log, error)
    grouping.take(batch)
    groups = sorted(grouping.by_signature.values(), key=lambda g: (-g.count, g.signature.text))
    return Triage(groups, grouping.reports, logs_read, counts.lines_outside_reports, counts.pieces_out_of_place,
                  grouping.cut_short, counts.damaged_bytes)
