"""The crash history as one self-contained HTML page: it fetches nothing
(its policy forbids it) and runs no script, so that it opens from a file on
a laptop with no network. Every text that came from a device is escaped."""

import html
import urllib.parse
from typing import Dict, List, Optional

from .manifests import UNKNOWN
from .use_cases import GroupSummary, ReleaseFigures

# Fits a laptop's window (1366 pixels): the groups table as wide as the
# page, long texts (signatures, what(), labels, device names) broken
# anywhere where they must be, days to the second in a tooltip; the table
# of upload days, which grows a column a day, scrolls in a box of its own.
STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1em; color: #222; }
table { border-collapse: collapse; margin-bottom: 2em; }
#groups { width: 100%; }
td { overflow-wrap: anywhere; }
td.signature { min-width: 14em; }
td.number, td.first-seen, td.last-seen, td.state, td.id { white-space: nowrap; overflow-wrap: normal; }
.days { overflow-x: auto; max-width: 100%; }
#days td.signature { min-width: 20em; }
th, td { border-bottom: 1px solid #ddd; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
td.number, th.number { text-align: right; }
.bar { display: inline-block; height: 0.9em; background: #4a7bd0; vertical-align: middle; }
.bar.free { background: #3a9d5d; }
.state-new { color: #b35c00; font-weight: bold; }
.state-regressed { color: #c00; font-weight: bold; }
.state-resolved { color: #3a9d5d; }
code { font-size: 12px; white-space: pre-wrap; }
#days td.number { white-space: nowrap; }
.unknown { color: #b35c00; }
"""


def text(value: object) -> str:
    return html.escape("" if value is None else str(value), quote=True)


def bar(share: float, kind: str = "", longest: float = 12) -> str:
    width = max(0.0, min(share, 1.0)) * longest
    return f'<span class="bar {kind}" style="width: {width:.2f}em"></span>'


def release_rows(fleet: List[ReleaseFigures]) -> List[str]:
    most = max([row.reports for row in fleet] + [1])
    rows = []
    for row in fleet:
        free = row.crash_free
        mark = "" if row.known or row.release == UNKNOWN else ' <span class="unknown">(not in the manifest)</span>'
        rows.append(
            f'<tr data-release="{text(row.release)}"><td>{text(row.release)}{mark}</td>'
            f'<td class="number">{row.devices}</td><td class="number">{row.crashed_devices}</td>'
            f'<td class="reports">{bar(row.reports / most)} {row.reports}</td>'
            f'<td class="crash-free">{bar(free or 0, "free")} {"-" if free is None else f"{free:.1%}"}</td></tr>')
    return rows


def device_link(device: str) -> str:
    """A device's name linking to its own page (the collector's)."""
    return f'<a href="/devices/{text(urllib.parse.quote(device, safe=""))}">{text(device)}</a>'


def group_rows(groups: List[GroupSummary], links: bool = False) -> List[str]:
    """links: ids and device names link to their pages (the collector's)."""
    rows = []
    for g in groups:
        what, device = (g.example.what, g.example.device) if g.example else (None, None)
        labels = ", ".join(f"{label} ({count})" for label, count in g.classifiers.items())
        releases = ", ".join(f"{release} ({count})" for release, count in g.releases.items())
        rows.append(
            f'<tr data-group="{text(g.id)}"><td class="id"><code>{text(g.id)}</code></td>'
            f'<td class="state state-{text(g.state)}">{text(g.state)}</td>'
            f'<td class="number count">{g.count}</td><td class="number devices">{g.devices}</td>'
            f'<td class="number residue">{g.residue}</td>'
            f'<td class="first-seen" title="{text(g.first_seen)}">{text(g.first_seen[:10])}</td>'
            f'<td class="last-seen" title="{text(g.last_seen)}">{text(g.last_seen[:10])}</td>'
            f'<td class="releases">{text(releases)}</td><td class="signature"><code>{text(g.signature)}</code></td>'
            f'<td class="what">{text(what)}</td>'
            f'<td class="device">{device_link(device) if links and device is not None else text(device)}</td>'
            f'<td class="labels">{text(labels)}</td></tr>')
    return rows


def day_rows(groups: List[GroupSummary], days: Dict[str, Dict[str, int]]) -> List[str]:
    """A group by its signature, as people know it (its id in the row's
    data, as in the groups table)."""
    every_day = sorted({day for counts in days.values() for day in counts})
    head = "".join(f'<th class="number">{text(day)}</th>' for day in every_day)
    rows = [f"<tr><th>group</th>{head}</tr>"]
    most = max([count for counts in days.values() for count in counts.values()] + [1])
    for g in groups:
        counts = days.get(g.id, {})
        cells = "".join(
            f'<td class="number" data-day="{text(day)}">{bar(counts.get(day, 0) / most, longest=4)} '
            f'{counts.get(day, 0)}</td>' for day in every_day)
        rows.append(f'<tr data-group="{text(g.id)}"><td class="signature"><code>{text(g.signature)}</code></td>'
                    f'{cells}</tr>')
    return rows


def window_line(since: Optional[str]) -> str:
    """What the figures cover."""
    return f'<p id="window">Figures since {text(since)} (older uploads pruned).</p>' if since else \
        '<p id="window">Figures since the first upload.</p>'


def render(groups: List[GroupSummary], fleet: List[ReleaseFigures], days: Dict[str, Dict[str, int]],
           since: Optional[str] = None) -> str:
    newline = "\n"
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Crash history</title>
<style>{STYLE}</style>
</head>
<body>
<h1>Crash history</h1>
{window_line(since)}
<h2>Releases</h2>
<table id="releases">
<tr><th>release</th><th class="number">devices</th><th class="number">crashed</th><th>reports</th>
<th>crash-free devices</th></tr>
{newline.join(release_rows(fleet))}
</table>
<h2>Groups</h2>
<table id="groups">
<tr><th class="id">id</th><th class="state">state</th><th class="number">count</th><th class="number">devices</th>
<th class="number">residue</th><th class="first-seen">first seen</th><th class="last-seen">last seen</th>
<th class="releases">releases</th><th class="signature">signature</th>
<th class="what">example what()</th><th>device</th><th>labels</th></tr>
{newline.join(group_rows(groups))}
</table>
<h2>Reports per upload day</h2>
<div class="days"><table id="days">
{newline.join(day_rows(groups, days))}
</table></div>
</body>
</html>
"""
