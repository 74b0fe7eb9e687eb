"""The collector's pages: the live page (the history's page, refreshed by the
browser, each group linking to its own) and a group's page (its example
report symbolized, the devices and releases it hit, its days). Every text
that came from a device is escaped; the pages run no script."""

import json
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from . import history_page, history_store
from .history_queries import GroupSummary, ReleaseFigures

REFRESH_SECONDS = 30
TAIL = "</body>\n</html>\n"
text = history_page.text


def head(title: str) -> str:
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta http-equiv="refresh" content="{REFRESH_SECONDS}">
<title>{text(title)}</title>
<style>{history_page.STYLE}</style>
</head>
<body>
"""


def live(groups: List[GroupSummary], fleet: List[ReleaseFigures], days: Dict[str, Dict[str, int]]) -> str:
    links = "\n".join(f'<li><a href="/groups/{text(g.id)}"><code>{text(g.id)}</code></a> '
                      f'<span class="state-{text(g.state)}">{text(g.state)}</span> '
                      f'<code>{text(g.signature)}</code></li>' for g in groups)
    newline = "\n"
    return (head("Crash history (live)") + f"""<h1>Crash history</h1>
<p>Refreshed every {REFRESH_SECONDS} seconds.</p>
<h2>Releases</h2>
<table id="releases">
<tr><th>release</th><th class="number">devices</th><th class="number">crashed</th><th>reports</th>
<th>crash-free devices</th></tr>
{newline.join(history_page.release_rows(fleet))}
</table>
<h2>Groups</h2>
<ul id="group-links">
{links}
</ul>
<table id="groups">
<tr><th>id</th><th>state</th><th class="number">count</th><th class="number">devices</th>
<th class="number">residue</th><th>first seen</th><th>last seen</th><th>releases</th><th>signature</th>
<th>example what()</th><th>device</th><th>labels</th></tr>
{newline.join(history_page.group_rows(groups))}
</table>
<h2>Reports per upload day</h2>
<table id="days">
{newline.join(history_page.day_rows(groups, days))}
</table>
""" + TAIL)


@dataclass
class Example:
    device: str
    text: str
    frames: List[dict]


def example_and_devices(store: history_store.Store, group_id: str) -> Tuple[Optional[Example], List[Tuple[str, int]]]:
    """The group's first report, and its reports by device."""
    rows = store.execute(
        "SELECT r.device, t.text, f.frames FROM reports r JOIN report_texts t ON t.device = r.device AND "
        "t.position = r.position JOIN frames f ON f.id = r.frames_id WHERE r.group_id = ? ORDER BY r.id LIMIT 1",
        (group_id,))
    example = None
    if rows:
        device, report_text, frames = rows[0]
        example = Example(device, bytes(report_text).decode("utf-8", "replace"), json.loads(frames))
    devices = [(device, int(count)) for device, count in store.execute(
        "SELECT device, COUNT(*) FROM reports WHERE group_id = ? GROUP BY device ORDER BY COUNT(*) DESC, device",
        (group_id,))]
    return example, devices


def _frame_line(number: int, frame: dict) -> str:
    where = frame.get("function") or f"{frame.get('module')}+0x{frame.get('offset')}"
    if frame.get("file"):
        where += f" at {frame['file']}:{frame.get('line') or '?'}"
    return f"#{number} {'(inlined by) ' if frame.get('inlined') else ''}{where}"


def group(found: GroupSummary, example: Optional[Example], devices: List[Tuple[str, int]], days: Dict[str, int]) -> str:
    report_head = ""
    frames = ""
    if example is not None:
        report_head = example.text.split("\n  backtrace:", 1)[0]
        frames = "\n".join(_frame_line(number, frame) for number, frame in enumerate(example.frames))
    device_rows = "\n".join(f'<tr><td class="device">{text(name)}</td><td class="number">{count}</td></tr>'
                            for name, count in devices)
    release_rows = "\n".join(f'<tr><td>{text(name)}</td><td class="number">{count}</td></tr>'
                             for name, count in found.releases.items())
    day_rows = "\n".join(f'<tr><td>{text(day)}</td><td class="number">{count}</td></tr>'
                         for day, count in sorted(days.items()))
    return (head(f"Group {found.id}") + f"""<p><a href="/">all groups</a></p>
<h1>Group <code>{text(found.id)}</code>: <span class="state-{text(found.state)}">{text(found.state)}</span></h1>
<p><code id="signature">{text(found.signature)}</code></p>
<p>{found.count} reports from {found.devices} devices; first seen {text(found.first_seen)},
last seen {text(found.last_seen)}.</p>
<h2>Example report{f" (from {text(example.device)})" if example else ""}</h2>
<pre id="example"><code>{text(report_head)}
  backtrace, symbolized:
{text(frames)}</code></pre>
<h2>Devices</h2>
<table id="devices"><tr><th>device</th><th class="number">reports</th></tr>
{device_rows}
</table>
<h2>Releases</h2>
<table id="group-releases"><tr><th>release</th><th class="number">reports</th></tr>
{release_rows}
</table>
<h2>Days</h2>
<table id="group-days"><tr><th>day</th><th class="number">reports</th></tr>
{day_rows}
</table>
""" + TAIL)
