"""Grouping a fleet's crash reports by signature."""

import os
import re
from collections import Counter
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence

from . import crashlog, symbols

# The C++ runtime's and the C library's own frames: what every crash passes
# through, and so what tells no two crashes apart.
RUNTIME_FUNCTIONS = [
    r"__cxa_",
    r"__cxxabiv1::",
    r"__gxx_personality",
    r"_Unwind_",
    r"__gnu_cxx::__verbose_terminate_handler",
    r"std::terminate\b",
    r"std::__terminate\b",
    r"std::rethrow_exception\b",
    r"std::__throw_",
    r"qelcppterminatehandler::",
    r"__libc_",
    r"__GI_",
    r"_start$",
    r"__start$",
    r"abort$",
    r"raise$",
    r"start_thread$",
    r"clone3?$",
]
RUNTIME_MODULES = re.compile(r"(libc|libstdc\+\+|libgcc_s|libm|libpthread|ld-linux[^/]*|ld)\.so[.0-9]*")
# Inlined standard-library functions (std::vector::at inlined into its
# caller): the caller is the frame that matters.
STANDARD_LIBRARY = re.compile(r"(std|__gnu_cxx)::")
CLONE_SUFFIX = re.compile(r" \(\.[a-z_.0-9]+\)$|( \[clone [^]]*\])+$")


@dataclass
class SymbolizedFrame:
    function: str
    file: Optional[str]
    line: Optional[int]
    module: str
    offset: int
    build_id: Optional[str]
    inlined: bool

    def as_json(self) -> dict:
        return {
            "function": self.function,
            "file": self.file,
            "line": self.line,
            "module": self.module,
            "offset": f"0x{self.offset:x}",
            "build_id": self.build_id,
            "inlined": self.inlined,
        }


@dataclass
class TriagedReport:
    report: crashlog.Report
    frames: List[SymbolizedFrame]
    signature: str

    def as_json(self) -> dict:
        r = self.report
        return {
            "signature": self.signature,
            "log": r.log,
            "line": r.line,
            "type": r.type,
            "what": r.what,
            "classifier": r.classifier,
            "frames": [f.as_json() for f in self.frames],
        }


@dataclass
class Group:
    signature: str
    reports: List[TriagedReport] = field(default_factory=list)

    @property
    def devices(self) -> int:
        return len({t.report.log for t in self.reports})

    @property
    def classifiers(self) -> Dict[str, int]:
        return dict(Counter(t.report.classifier for t in self.reports if t.report.classifier).most_common())

    def as_json(self) -> dict:
        example = self.reports[0]
        return {
            "signature": self.signature,
            "count": len(self.reports),
            "devices": self.devices,
            "type": example.report.type,
            "classifiers": self.classifiers,
            "frames": [f.as_json() for f in example.frames],
            "example": {"log": example.report.log, "line": example.report.line, "what": example.report.what},
        }


def symbolized_frames(report: crashlog.Report, resolver: symbols.FrameResolver,
                      known: Dict[tuple, List[SymbolizedFrame]]) -> List[SymbolizedFrame]:
    """The report's frames, each address as one entry per function at it
    (inlined ones first); known holds each address already seen."""
    frames: List[SymbolizedFrame] = []
    if report.backtrace is None:
        return frames
    build_ids = report.backtrace.build_ids
    for frame in sorted(report.backtrace.frames.values(), key=lambda f: f.number):
        key = (frame.module, frame.module in build_ids, build_ids.get(frame.module), frame.offset)
        if key not in known:
            known[key] = address_frames(frame, build_ids, resolver)
        frames.extend(known[key])
    return frames


def address_frames(frame: crashlog.Frame, build_ids, resolver: symbols.FrameResolver) -> List[SymbolizedFrame]:
    build_id = build_ids.get(frame.module)
    found = resolver.locations(frame.module, build_id, frame.offset) if frame.module in build_ids else ""
    if not isinstance(found, list):
        name = f"{os.path.basename(frame.module)}+0x{frame.offset:x}"
        return [SymbolizedFrame(name, None, None, frame.module, frame.offset, build_id, False)]
    return [
        SymbolizedFrame(CLONE_SUFFIX.sub("", location.function or "??"), location.file or None, location.line or None,
                        frame.module, frame.offset, build_id, i < len(found) - 1)
        for i, location in enumerate(found)
    ]


class Signer:
    """The signature: the exception's type (or that there was none), then the
    first functions of the backtrace that are the program's own."""

    def __init__(self, frames: int, extra_skips: Sequence[str]):
        self.frames = frames
        self.skip = re.compile("|".join(f"(?:{p})" for p in RUNTIME_FUNCTIONS + list(extra_skips)))
        self.seen: Dict[tuple, bool] = {}

    def skipped(self, frame: SymbolizedFrame) -> bool:
        key = (frame.function, frame.module, frame.inlined)
        if key not in self.seen:
            self.seen[key] = bool(
                RUNTIME_MODULES.fullmatch(os.path.basename(frame.module))
                or self.skip.match(frame.function)
                or (frame.inlined and STANDARD_LIBRARY.match(frame.function))
            )
        return self.seen[key]

    def sign(self, report: crashlog.Report, frames: List[SymbolizedFrame]) -> str:
        if report.recursive_alone:
            head = crashlog.RECURSIVE_LINE
        else:
            head = report.type if report.type is not None else "(no active exception)"
        if report.backtrace is None:
            return f"{head} | what(): {report.what}" if report.what is not None else head
        kept = [f.function for f in frames if not self.skipped(f)][: self.frames]
        return " | ".join([head] + kept)


@dataclass
class Triage:
    groups: List[Group]
    reports: List[TriagedReport]
    logs: int
    lines_outside_reports: int
    pieces_out_of_place: int


def triage(contents: Dict[str, crashlog.LogContents], resolver: symbols.FrameResolver, signer: Signer) -> Triage:
    every = [r for c in contents.values() for r in c.reports]
    for report in every:
        if report.backtrace is not None:
            for frame in report.backtrace.frames.values():
                if frame.module in report.backtrace.build_ids:
                    resolver.want(frame.module, report.backtrace.build_ids[frame.module], frame.offset)
    resolver.resolve_pending()
    triaged = []
    by_signature: Dict[str, Group] = {}
    known: Dict[tuple, List[SymbolizedFrame]] = {}
    for report in every:
        frames = symbolized_frames(report, resolver, known)
        item = TriagedReport(report, frames, signer.sign(report, frames))
        triaged.append(item)
        by_signature.setdefault(item.signature, Group(item.signature)).reports.append(item)
    groups = sorted(by_signature.values(), key=lambda g: (-len(g.reports), g.signature))
    return Triage(groups, triaged, len(contents), sum(c.lines_outside_reports for c in contents.values()),
                  sum(c.pieces_out_of_place for c in contents.values()))


def shortened(name: str) -> str:
    """Template arguments and parameter lists folded to "…": the shape of a
    name (an empty list stays empty)."""
    out = []
    depth = 0
    inside = False
    for c in name:
        if c in "<(":
            if depth == 0:
                out.append(c)
                inside = False
            else:
                inside = True
            depth += 1
        elif c in ">)" and depth > 0:
            depth -= 1
            if depth == 0:
                out.append(("…" if inside else "") + c)
        elif depth == 0:
            out.append(c)
        else:
            inside = True
    return "".join(out)


def fit(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"


def fit_signature(parts: List[str], width: int) -> str:
    """As many whole parts as fit, then "| …" for the rest."""
    text = parts[0]
    for i, part in enumerate(parts[1:], 1):
        rest = " | …" if i < len(parts) - 1 else ""
        if len(text) + 3 + len(part) + len(rest) > width:
            # The first function matters most: cut it rather than leave it out.
            return fit(text + " | " + (part if i == 1 else "…"), width)
        text += " | " + part
    return fit(text, width)


def table(result: Triage, width: int) -> List[str]:
    fixed = 4 + 7 + 8  # rank, count, devices with their spaces
    room = max(width - fixed, 40)
    signature_width = room * 13 // 20
    what_width = room * 3 // 20
    labels_width = room - signature_width - what_width - 2
    lines = [
        f"{'#':>3} {'count':>6} {'devices':>7} {'signature':<{signature_width}} {'example what()':<{what_width}} labels"
    ]
    for rank, group in enumerate(result.groups, 1):
        signature = fit_signature([shortened(part) for part in group.signature.split(" | ")], signature_width)
        what = group.reports[0].report.what or ""
        labels = ", ".join(f"{label} ({count})" for label, count in group.classifiers.items())
        lines.append(
            f"{rank:>3} {len(group.reports):>6} {group.devices:>7} {signature:<{signature_width}} "
            f"{fit(what, what_width):<{what_width}} {fit(labels, labels_width)}".rstrip()
        )
    return lines


def summary(result: Triage) -> str:
    return (
        f"{len(result.reports)} reports from {result.logs} logs in {len(result.groups)} groups; "
        f"{result.lines_outside_reports} lines outside any report, "
        f"{result.pieces_out_of_place} report pieces out of place (interleaved by processes that crashed together)"
    )
