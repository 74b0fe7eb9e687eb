"""Symbolizing reports and signing them, the one way triage and the
history both do: the frames of many reports asked of llvm-symbolizer
together, each backtrace symbolized and signed once."""

import functools
import json
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple

from ..bounded_cache import BoundedCache
from ..digests import digest
from ..report import crashlog
from ..symbolize.frame_resolver import FrameResolver
from . import signatures

# Backtraces and addresses kept symbolized (and signed): a fleet's reports
# repeat a few of them; a collector that runs for months meets more than it
# may keep.
BACKTRACES_KEPT = 1 << 16
ADDRESSES_KEPT = 1 << 18


@dataclass
class Rules:
    """How reports are signed: the functions kept and the ones skipped, by
    the signer of a signature version."""

    frames: int = signatures.DEFAULT_FRAMES
    skips: List[str] = field(default_factory=list)
    version: int = signatures.SIGNATURE_VERSION

    def as_json(self) -> str:
        return json.dumps({"frames": self.frames, "skips": self.skips, "signature_version": self.version})

    @staticmethod
    def from_json(text: str) -> "Rules":
        value = json.loads(text)
        return Rules(int(value["frames"]), list(value["skips"]), int(value["signature_version"]))


@dataclass
class SignedBacktrace:
    """A report's symbolized frames, innermost first, and its signature."""

    frames: List[signatures.SymbolizedFrame]
    signature: signatures.Signature

    @functools.cached_property
    def frames_json(self) -> str:
        """The frames as the history stores them (as_json's text is already
        what the store holds)."""
        return json.dumps([f.as_json() for f in self.frames], ensure_ascii=False)

    @functools.cached_property
    def frames_id(self) -> str:
        return digest(self.frames_json.encode()).hex()


# What tells two reports' symbolized frames and signature apart: what the
# report is about, and its backtrace's lines.
BacktraceKey = Tuple[str, Tuple[str, ...]]


class SymbolizingSigner:
    """Symbolizes and signs reports by the rules: the resolver (one
    llvm-symbolizer process) made by make_resolver when a first frame needs
    it, each address asked once."""

    def __init__(self, rules: Rules, make_resolver: Callable[[], FrameResolver]):
        self.rules = rules
        self.make_resolver = make_resolver
        self.signer = signatures.Signer(rules.frames, rules.skips)
        self.resolver: Optional[FrameResolver] = None
        self.backtraces: BoundedCache[BacktraceKey, SignedBacktrace] = BoundedCache(BACKTRACES_KEPT)
        self.addresses: BoundedCache[signatures.FrameKey, List[signatures.SymbolizedFrame]] = \
            BoundedCache(ADDRESSES_KEPT)

    def close(self) -> None:
        if self.resolver is not None:
            self.resolver.symbolizer.close()

    def sign(self, reports: Sequence[crashlog.Report]) -> List[SignedBacktrace]:
        """Each report's frames and signature. Raises errors.ToolError where
        llvm-symbolizer is missing."""
        keys = [(r.head, tuple(r.backtrace.lines)) if r.backtrace is not None else None for r in reports]
        # Looked up once: a backtrace put in the cache below may push out one
        # found here, whose addresses were not asked.
        found = {key: self.backtraces.get(key) for key in keys if key is not None}
        unknown = {key: r for r, key in zip(reports, keys) if key is not None and found[key] is None}
        if unknown:
            resolver = self._resolver()
            for report in unknown.values():
                backtrace = report.backtrace
                if backtrace is not None:
                    for frame in backtrace.frames.values():
                        if frame.module in backtrace.build_ids:
                            resolver.want(frame.module, backtrace.build_ids[frame.module], frame.offset)
            resolver.resolve_pending()
        signed = []
        for report, key in zip(reports, keys):
            if key is None:
                signed.append(SignedBacktrace([], self.signer.sign(report, [])))
                continue
            known = found[key]
            if known is None:
                frames = signatures.symbolized_frames(report, self._resolver(), self.addresses)
                known = found[key] = SignedBacktrace(frames, self.signer.sign(report, frames))
                self.backtraces[key] = known
            signed.append(known)
        return signed

    def _resolver(self) -> FrameResolver:
        if self.resolver is None:
            self.resolver = self.make_resolver()
        return self.resolver
