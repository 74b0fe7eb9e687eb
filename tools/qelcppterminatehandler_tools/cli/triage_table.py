"""Triage's table for a terminal: as wide as it is, names folded and cut to
fit, no control character from a log reaching it."""

from typing import List

from ..report import crashlog
from .columns import fit, visible
from ..signing.signatures import SYMBOLS_MISSING
from ..triage.grouping import Group, Triage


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
    if group.example.report.kind is crashlog.ReportKind.EXCEPTION:
        parts[0] = shortened(parts[0])
    if group.signature.symbols_missing:
        parts.append(f"({SYMBOLS_MISSING})")
    return parts


# Control characters (a terminal's escape sequences among them) from a
# log never reach the terminal.
def _for_terminal(text: str) -> str:
    return visible(crashlog.text_for_json(text))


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
        what = _for_terminal((group.example.report.what or "").replace("\n", " ⏎ "))
        labels = _for_terminal(", ".join(f"{label} ({count})" for label, count in group.classifiers.items()))
        lines.append(
            f"{rank:>3} {group.signature.id:<{id_width}} {group.count:>6} {group.devices:>7} "
            f"{signature:<{signature_width}} {fit(what, what_width):<{what_width}} {fit(labels, labels_width)}".rstrip()
        )
    return lines


def summary(result: Triage) -> str:
    return (
        f"{result.reports} reports from {result.logs} logs in {len(result.groups)} groups; "
        f"{result.lines_outside_reports} lines outside any report, "
        f"{result.pieces_out_of_place} report pieces out of place (interleaved by processes that crashed together), "
        f"{result.reports_cut_short} reports cut short, {result.damaged_bytes} bytes of damage skipped"
    )
