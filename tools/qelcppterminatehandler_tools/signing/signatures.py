"""Signatures: what a crash is about (the exception's type, the fatal
signal's name, ...) then the first functions of its backtrace that are the
program's own, their names normalized so that the same throw site signs the
same in every build: at -O0 and -O2, by g++ and clang, inlined or not, with
or without debug information."""

import functools
import hashlib
import os
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ..report import crashlog
from ..symbolize import frame_resolver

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
    scanned: bool = False  # found by an older library's stack scan, not by the unwinder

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
            "scanned": self.scanned,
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


# An address as symbolized_frames tells them apart: the module, whether a
# module line names it, its build ID, the offset, whether a scan found it.
FrameKey = Tuple[str, bool, Optional[str], int, bool]


def symbolized_frames(report: crashlog.Report, resolver: frame_resolver.FrameResolver,
                      known: Dict[FrameKey, List[SymbolizedFrame]]) -> List[SymbolizedFrame]:
    """The report's frames, each address as one entry per function at it
    (inlined ones first); known holds each address already seen."""
    frames: List[SymbolizedFrame] = []
    if report.backtrace is None:
        return frames
    build_ids = report.backtrace.build_ids
    for frame in report.backtrace.frames_in_order():
        key = (frame.module, frame.module in build_ids, build_ids.get(frame.module), frame.offset, frame.scanned)
        if key not in known:
            known[key] = address_frames(frame, build_ids, resolver)
        frames.extend(known[key])
    return frames


def address_frames(frame: crashlog.Frame, build_ids: Dict[str, Optional[str]],
                   resolver: frame_resolver.FrameResolver) -> List[SymbolizedFrame]:
    build_id = build_ids.get(frame.module)
    module_known = frame.module in build_ids
    found = resolver.locations(frame.module, build_id, frame.offset).locations if module_known else []
    if not found:
        name = f"{os.path.basename(frame.module)}+0x{frame.offset:x}"
        return [SymbolizedFrame(name, None, None, frame.module, frame.offset, build_id, False, False, module_known,
                                frame.scanned)]
    return [
        SymbolizedFrame(location.function or "??", location.file or None, location.line or None,
                        frame.module, frame.offset, build_id, i < len(found) - 1, scanned=frame.scanned)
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
    module+0xoffset; either marks the signature symbols_missing. The
    library's frames are exact on every architecture, so that a crash on
    MIPS signs as on the host. Only logs of older libraries carry frames
    that a stack scan found (marked "(scanned)", on MIPS): of those only the
    first that enters does, as it did when they were stored (the words after
    it may be left over from calls that returned), so that their groups and
    resolutions stay as they were."""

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
                if frame.scanned:
                    break
        return Signature(SIGNATURE_SEPARATOR.join(kept), missing)
