"""Grouping a fleet's crash reports by signature.

A signature is what a crash is about (the exception's type, the fatal
signal's name, ...) then the first functions of its backtrace that are the
program's own, their names normalized so that the same throw site signs the
same in every build: at -O0 and -O2, with or without debug information."""

import functools
import hashlib
import os
import re
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import crashlog, lookup
from .columns import fit

# Raised whenever a change of the rules below can change a signature, so
# that groups signed under other rules are told apart.
SIGNATURE_VERSION = 3
DEFAULT_FRAMES = 3
SIGNATURE_SEPARATOR = " | "
SYMBOLS_MISSING = "symbols missing"

# The C++ runtime's, the standard library's and the C library's own
# functions, and this library's: what every crash passes through, and so
# what tells no two crashes apart. Matched against normalized names.
RUNTIME_FUNCTIONS = [
    r"__cxa_",
    r"__cxxabiv1::",
    r"__gxx_personality",
    r"_Unwind_",
    r"std::",  # std::terminate, std::__throw_*, a container's at() and range check, ...
    r"__gnu_cxx::",
    r"qelcppterminatehandler::",
    r"__libc_",
    r"__GI_",
    r"_start$",
    r"__start$",
    r"abort$",
    r"raise$",
    r"gsignal$",
    r"pthread_kill$",
    r"__pthread_kill",
    r"start_thread$",
    r"clone3?$",
]
# Names the language reserves to the implementation (two underscores, or
# one and a capital): the runtime's and the standard library's, whatever
# namespace an inlined copy of them lost (__insertion_sort, _M_range_check,
# __clang_call_terminate).
RESERVED_NAME = re.compile(r"__|_[A-Z]")
RUNTIME_MODULES = re.compile(r"(libc|libstdc\+\+|libgcc_s|libm|libpthread|ld-linux[^/]*|ld|linux-vdso)\.so[.0-9]*")


@functools.lru_cache(maxsize=4096)
def is_runtime_module(module: str) -> bool:
    return RUNTIME_MODULES.fullmatch(os.path.basename(module)) is not None


# What compilers append to a function's name for a copy of it: its cold
# part, a part split out, one with its arguments changed or constants
# propagated. Plain symbol names carry them as ".cold"; demangled ones as
# " [clone .cold]" (GNU) or " (.cold)" (LLVM).
_CLONE_WORDS = r"(?:cold|part|isra|constprop|lto_priv|localalias|llvm|clone|split|ipa_[a-z_]+)"
CLONE_SUFFIX = re.compile(
    r"(?:(?: \[clone \.[^\]]*\])+"
    r"| \((?:\.[A-Za-z_]+(?:\.[0-9]+)*)+\)"
    r"|(?:\." + _CLONE_WORDS + r"(?:\.[0-9]+)*)+)$"
)
ABI_TAG = re.compile(r"\[abi:[^\]]*\]")
TRAILING_QUALIFIERS = re.compile(r"(?: (?:const|volatile|&&|&|noexcept))+$")
ANONYMOUS_NAMESPACE = "(anonymous namespace)"
_ANONYMOUS_PLACEHOLDER = "\0anonymous\0"
# Operators whose own characters are brackets: kept whole.
_BRACKET_OPERATORS = ("()", "<=>", "<<=", ">>=", "->*", "->", "<<", ">>", "<=", ">=", "<", ">")
_OPERATOR_TOKEN = re.compile(r"(?:^|::)operator\b")


def _without_arguments(name: str) -> str:
    """The name with every parameter list and template argument list taken
    out, operators and "(anonymous namespace)" kept."""
    out: List[str] = []
    depth = 0
    at = 0
    while at < len(name):
        if name.startswith(ANONYMOUS_NAMESPACE, at):
            if depth == 0:
                out.append(_ANONYMOUS_PLACEHOLDER)
            at += len(ANONYMOUS_NAMESPACE)
            continue
        if name.startswith("operator", at) and (at == 0 or not (name[at - 1].isalnum() or name[at - 1] == "_")):
            after = at + len("operator")
            bracket = next((op for op in _BRACKET_OPERATORS if name.startswith(op, after)), None)
            if bracket is not None:
                if depth == 0:
                    out.append("operator" + bracket)
                at = after + len(bracket)
                continue
        c = name[at]
        if c in "(<":
            depth += 1
        elif c in ")>" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
        at += 1
    return "".join(out)


def normalize_function(name: str) -> str:
    """A function's name as signatures use it, the same in every build: no
    clone suffix, no ABI tag, no parameter list or qualifiers, no template
    arguments, no return type, no "(anonymous namespace)::".
    "std::vector<int>::at(unsigned long) const" becomes "std::vector::at",
    "main.cold" becomes "main"."""
    while True:
        stripped = CLONE_SUFFIX.sub("", name)
        if stripped == name:
            break
        name = stripped
    name = TRAILING_QUALIFIERS.sub("", _without_arguments(ABI_TAG.sub("", name)).strip())
    words = name.split(" ")
    operator = next((i for i, word in enumerate(words) if _OPERATOR_TOKEN.search(word)), None)
    name = " ".join(words[operator:]) if operator is not None else words[-1]
    # An inlined function of internal linkage is named without its
    # namespaces where its own copy is named with them: leave the anonymous
    # namespace out, as the inlined name does.
    return name.replace(_ANONYMOUS_PLACEHOLDER + "::", "").replace(_ANONYMOUS_PLACEHOLDER, ANONYMOUS_NAMESPACE) or "??"


def unqualified(name: str) -> str:
    """A normalized name's last component, the one every build keeps: an
    inlined function is named without its namespaces and classes, an
    inlined lambda without the function around it ("operator()")."""
    operator = _OPERATOR_TOKEN.search(name)
    if operator is not None:
        return name[operator.start() + (2 if name.startswith("::", operator.start()) else 0):]
    return name[name.rfind("::") + 2:] if "::" in name else name


JsonObject = Dict[str, Any]


@dataclass
class SymbolizedFrame:
    function: str  # demangled, whole; module+0xoffset where it could not be symbolized
    file: Optional[str]
    line: Optional[int]
    module: str
    offset: int
    build_id: Optional[str]
    inlined: bool
    symbolized: bool = True
    module_known: bool = True  # a module line names its module

    def as_json(self) -> JsonObject:
        return {
            "function": crashlog.text_for_json(self.function),
            "file": crashlog.text_for_json(self.file) if self.file else None,
            "line": self.line,
            "module": crashlog.text_for_json(self.module),
            "offset": f"0x{self.offset:x}",
            "build_id": self.build_id,
            "inlined": self.inlined,
            "symbolized": self.symbolized,
        }


@dataclass(frozen=True)
class Signature:
    """A group's key. id is short and stable: the same text gives the same
    id in every run and on every host."""

    text: str
    symbols_missing: bool = False
    version: int = SIGNATURE_VERSION

    @property
    def id(self) -> str:
        return hashlib.sha256(crashlog.encode(self.text)).hexdigest()[:10]

    @property
    def parts(self) -> List[str]:
        return self.text.split(SIGNATURE_SEPARATOR)

    def __str__(self) -> str:
        return self.text

    def as_json(self) -> JsonObject:
        return {
            "signature": crashlog.text_for_json(self.text),
            "signature_id": self.id,
            "signature_version": self.version,
            "symbols_missing": self.symbols_missing,
        }


def _report_json(report: crashlog.Report) -> JsonObject:
    signal = report.signal
    return {
        "log": crashlog.text_for_json(report.log),
        "line": report.line,
        "kind": report.kind.value,
        "type": crashlog.text_for_json(report.type) if report.type is not None else None,
        "signal": signal.name if signal else None,
        "what": crashlog.text_for_json(report.what) if report.what is not None else None,
        "what_hex": crashlog.hex_if_inexact(report.what),
        "classifier": crashlog.text_for_json(report.classifier) if report.classifier is not None else None,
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
    signature: Signature
    reports: List[TriagedReport] = field(default_factory=list)

    @property
    def devices(self) -> int:
        return len({t.report.log for t in self.reports})

    @property
    def classifiers(self) -> Dict[str, int]:
        return dict(Counter(t.report.classifier for t in self.reports if t.report.classifier).most_common())

    def as_json(self) -> JsonObject:
        example = self.reports[0]
        report = _report_json(example.report)
        return {
            **self.signature.as_json(),
            "count": len(self.reports),
            "devices": self.devices,
            "kind": report["kind"],
            "type": report["type"],
            "signal": report["signal"],
            "classifiers": {crashlog.text_for_json(k): v for k, v in self.classifiers.items()},
            "frames": [f.as_json() for f in example.frames],
            "example": {key: report[key] for key in ("log", "line", "what", "what_hex")},
        }


# An address as symbolized_frames tells them apart: the module, whether a
# module line names it, its build ID, the offset.
FrameKey = Tuple[str, bool, Optional[str], int]


def symbolized_frames(report: crashlog.Report, resolver: lookup.FrameResolver,
                      known: Dict[FrameKey, List[SymbolizedFrame]]) -> List[SymbolizedFrame]:
    """The report's frames, each address as one entry per function at it
    (inlined ones first); known holds each address already seen."""
    frames: List[SymbolizedFrame] = []
    if report.backtrace is None:
        return frames
    build_ids = report.backtrace.build_ids
    for frame in report.backtrace.frames_in_order():
        key = (frame.module, frame.module in build_ids, build_ids.get(frame.module), frame.offset)
        if key not in known:
            known[key] = address_frames(frame, build_ids, resolver)
        frames.extend(known[key])
    return frames


def address_frames(frame: crashlog.Frame, build_ids: Dict[str, Optional[str]],
                   resolver: lookup.FrameResolver) -> List[SymbolizedFrame]:
    build_id = build_ids.get(frame.module)
    module_known = frame.module in build_ids
    found = resolver.locations(frame.module, build_id, frame.offset).locations if module_known else []
    if not found:
        name = f"{os.path.basename(frame.module)}+0x{frame.offset:x}"
        return [SymbolizedFrame(name, None, None, frame.module, frame.offset, build_id, False, False, module_known)]
    return [
        SymbolizedFrame(location.function or "??", location.file or None, location.line or None,
                        frame.module, frame.offset, build_id, i < len(found) - 1)
        for i, location in enumerate(found)
    ]


class Signer:
    """The signature: what the report is about (Report.head), then the first
    functions of the backtrace that are the program's own, each by the last
    component of its normalized name, a name the same as the one before it
    counted once. The runtime's functions (RUNTIME_FUNCTIONS, anchored at
    the normalized name's start, and RESERVED_NAME at its last component's)
    are skipped, and so are the functions that extra_skips find anywhere in
    the normalized name or its last component. A frame in no module named by a module line never
    enters it; one in a module that could not be symbolized enters as
    module+0xoffset; either marks the signature symbols_missing."""

    def __init__(self, frames: int = DEFAULT_FRAMES, extra_skips: Sequence[str] = ()):
        self.frames = frames
        self.runtime = re.compile("|".join(f"(?:{p})" for p in RUNTIME_FUNCTIONS))
        self.extra = re.compile("|".join(f"(?:{p})" for p in extra_skips)) if extra_skips else None
        self.seen: Dict[Tuple[str, str], Optional[str]] = {}

    def signature_name(self, frame: SymbolizedFrame) -> Optional[str]:
        """The frame's name in a signature, or None for a frame skipped."""
        key = (frame.function, frame.module)
        if key not in self.seen:
            self.seen[key] = self._signature_name(frame)
        return self.seen[key]

    def _signature_name(self, frame: SymbolizedFrame) -> Optional[str]:
        if is_runtime_module(frame.module):
            return None
        if not frame.symbolized:
            return frame.function
        qualified = normalize_function(frame.function)
        name = unqualified(qualified)
        if self.runtime.match(qualified) or RESERVED_NAME.match(name):
            return None
        if self.extra is not None and (self.extra.search(qualified) or self.extra.search(name)):
            return None
        return name

    def sign(self, report: crashlog.Report, frames: List[SymbolizedFrame]) -> Signature:
        head = report.head
        if report.backtrace is None:
            return Signature(f"{head} | what(): {report.what}" if report.what is not None else head)
        kept = [head]
        missing = False
        for frame in frames:
            if len(kept) > self.frames:
                break
            if is_runtime_module(frame.module):
                continue
            if not frame.module_known or not frame.symbolized:
                missing = True
                if not frame.module_known:
                    continue
            name = self.signature_name(frame)
            # A clone beside its original, or a recursion, names a function
            # again: it counts once, as in a build that has one frame.
            if name is not None and (len(kept) == 1 or name != kept[-1]):
                kept.append(name)
        return Signature(SIGNATURE_SEPARATOR.join(kept), missing)


@dataclass
class Triage:
    groups: List[Group]
    reports: List[TriagedReport]
    logs: int
    lines_outside_reports: int
    pieces_out_of_place: int
    reports_cut_short: int


def triage(contents: Dict[str, crashlog.LogContents], resolver: lookup.FrameResolver, signer: Signer) -> Triage:
    every = [r for c in contents.values() for r in c.reports]
    for report in every:
        if report.backtrace is not None:
            for frame in report.backtrace.frames.values():
                if frame.module in report.backtrace.build_ids:
                    resolver.want(frame.module, report.backtrace.build_ids[frame.module], frame.offset)
    resolver.resolve_pending()
    triaged = []
    by_signature: Dict[str, Group] = {}
    known: Dict[FrameKey, List[SymbolizedFrame]] = {}
    for report in every:
        frames = symbolized_frames(report, resolver, known)
        item = TriagedReport(report, frames, signer.sign(report, frames))
        triaged.append(item)
        group = by_signature.setdefault(item.signature.text, Group(item.signature))
        group.reports.append(item)
        if item.signature.symbols_missing and not group.signature.symbols_missing:
            group.signature = item.signature
    groups = sorted(by_signature.values(), key=lambda g: (-len(g.reports), g.signature.text))
    return Triage(groups, triaged, len(contents), sum(c.lines_outside_reports for c in contents.values()),
                  sum(c.pieces_out_of_place for c in contents.values()), sum(r.cut_short for r in every))


def shortened(name: str) -> str:
    """Template arguments and parameter lists folded to "…": the shape of a
    type's name (an empty list stays empty)."""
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


def _table_parts(group: Group) -> List[str]:
    parts = group.signature.parts
    # Frames are normalized already; an exception's type may be a template.
    if group.reports[0].report.kind is crashlog.ReportKind.EXCEPTION:
        parts[0] = shortened(parts[0])
    if group.signature.symbols_missing:
        parts.append(f"({SYMBOLS_MISSING})")
    return parts


# Control characters (a terminal's escape sequences among them) from a
# log never reach the terminal.
_CONTROL = re.compile("[\x00-\x1f\x7f]")


def _for_terminal(text: str) -> str:
    return _CONTROL.sub("\ufffd", crashlog.text_for_json(text))


def table(result: Triage, width: int) -> List[str]:
    id_width = 10
    fixed = 4 + id_width + 1 + 7 + 8  # rank, id, count, devices with their spaces
    room = max(width - fixed, 40)
    signature_width = room * 13 // 20
    what_width = room * 3 // 20
    labels_width = room - signature_width - what_width - 2
    what_title = fit("example what()" if what_width >= len("example what()") else "what()", what_width)
    lines = [
        f"{'#':>3} {'id':<{id_width}} {'count':>6} {'devices':>7} {'signature':<{signature_width}} "
        f"{what_title:<{what_width}} labels"
    ]
    for rank, group in enumerate(result.groups, 1):
        signature = fit_signature([_for_terminal(part) for part in _table_parts(group)], signature_width)
        what = _for_terminal((group.reports[0].report.what or "").replace("\n", " ⏎ "))
        labels = _for_terminal(", ".join(f"{label} ({count})" for label, count in group.classifiers.items()))
        lines.append(
            f"{rank:>3} {group.signature.id:<{id_width}} {len(group.reports):>6} {group.devices:>7} "
            f"{signature:<{signature_width}} {fit(what, what_width):<{what_width}} {fit(labels, labels_width)}".rstrip()
        )
    return lines


def summary(result: Triage) -> str:
    return (
        f"{len(result.reports)} reports from {result.logs} logs in {len(result.groups)} groups; "
        f"{result.lines_outside_reports} lines outside any report, "
        f"{result.pieces_out_of_place} report pieces out of place (interleaved by processes that crashed together), "
        f"{result.reports_cut_short} reports cut short"
    )
