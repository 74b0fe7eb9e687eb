"""A log's reports symbolized and signed as the history's store keeps them."""

from dataclasses import dataclass
from typing import List, Optional, Sequence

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
    return [
        SignedReport(
            report.text,
            report.digest,
            clean_text(report.parsed.type),
            clean_text(report.parsed.what),
            clean_text(report.parsed.classifier),
            report.program_build_id,
            backtrace.frames_json,
            backtrace.frames_id,
            text_for_json(backtrace.signature.text),
            backtrace.signature.id,
            backtrace.signature.symbols_missing,
        )
        for report, backtrace in zip(reports, signed)
    ]
