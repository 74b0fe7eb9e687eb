"""A log's reports symbolized and signed as the history's store keeps them."""

from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from ..report.crashlog import clean_text, text_for_json
from ..signing.symbolized_signing import SymbolizingSigner
from .uploads import LogReport


@dataclass
class SignedReport:
    """A report as the store keeps it."""

    text: bytes
    digest: bytes
    type: Optional[str]
    what: Optional[str]
    classifier: Optional[str]
    build_id: Optional[str]
    frames: str  # JSON: the symbolized frames, innermost first
    frames_id: str  # the digest of frames
    signature: str
    group_id: str
    symbols_missing: bool


def sign(signing: SymbolizingSigner, reports: Sequence[LogReport]) -> List[SignedReport]:
    """Raises errors.ToolError where llvm-symbolizer is missing."""
    signed = signing.sign([report.parsed for report in reports])
    # A fleet's reports share a few backtraces: what the store keeps of
    # each is worked out once (the list above holds every one alive).
    of_backtraces: Dict[int, Tuple[str, str, str, str, bool]] = {}
    found = []
    for report, backtrace in zip(reports, signed):
        of_backtrace = of_backtraces.get(id(backtrace))
        if of_backtrace is None:
            signature = backtrace.signature
            of_backtrace = of_backtraces[id(backtrace)] = (
                backtrace.frames_json, backtrace.frames_id, text_for_json(signature.text), signature.id,
                signature.symbols_missing)
        parsed = report.parsed
        found.append(SignedReport(report.text, report.digest, clean_text(parsed.type), clean_text(parsed.what),
                                  clean_text(parsed.classifier), report.program_build_id, *of_backtrace))
    return found
