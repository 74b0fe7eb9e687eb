"""The collector's pages: the live page (the history's page, refreshed by the
browser, each group linking to its own) and a group's page (its example
report symbolized, the devices and releases it hit, its days). Every text
that came from a device is escaped; the pages run no script."""

import json
import urllib.parse
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from ..history import html_page, storage, use_cases
from ..report import grammar
from ..history.use_cases import DeviceView, GroupSummary, ReleaseFigures

REFRESH_SECONDS = 30
TAIL = "</body>\n</html>\n"
text = html_page.text


def head(title: str) -> str:
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta http-equiv="refresh" content="{REFRESH_SECONDS}">
<title>{text(title)}</title>
<style>{html_page.STYLE}</style>
</head>
<body>
"""


@dataclass
class Page:
    """Which page of the groups is shown: the query that narrowed them
    (kept in the links to the pages before and after), where it starts,
    how many a page shows, and how many groups there are in all."""

    query: Dict[str, str]
    offset: int
    limit: int
    total: int

    def link(self, offset: int) -> str:
        return "/?" + urllib.parse.urlencode({**self.query, "offset": str(offset), "limit": str(self.limit)})

    def navigation(self) -> str:
        shown = f"groups {self.offset + 1 if self.total else 0} to {min(self.offset + self.limit, self.total)} " \
                f"of {self.total}"
        before = f' <a rel="prev" href="{text(self.link(max(0, self.offset - self.limit)))}">previous page</a>' \
            if self.offset > 0 else ""
        after = f' <a rel="next" href="{text(self.link(self.offset + self.limit))}">next page</a>' \
            if self.offset + self.limit < self.total else ""
        return f'<p id="pages">{shown}{before}{after}</p>'


FILTERS = ("release", "state", "device", "match")
FILTER_FORM = """<form id="filter" method="get" action="/">
<label>release <input name="release" value="{release}"></label>
<label>state <input name="state" value="{state}"></label>
<label>device <input name="device" value="{device}"></label>
<label>signature <input name="match" value="{match}"></label>
<button>narrow</button> <a href="/">all groups</a>
</form>"""


def live(groups: List[GroupSummary], fleet: List[ReleaseFigures], days: Dict[str, Dict[str, int]], page: Page,
         since: Optional[str] = None) -> str:
    """groups: the page's."""
    links = "\n".join(f'<li><a href="/groups/{text(g.id)}"><code>{text(g.id)}</code></a> '
                      f'<span class="state-{text(g.state)}">{text(g.state)}</span> '
                      f'<code>{text(g.signature)}</code></li>' for g in groups)
    form = FILTER_FORM.format(**{name: text(page.query.get(name, "")) for name in FILTERS})
    newline = "\n"
    return (head("Crash history (live)") + f"""<h1>Crash history</h1>
<p>Refreshed every {REFRESH_SECONDS} seconds.</p>
{html_page.window_line(since)}
<h2>Releases</h2>
<table id="releases">
<tr><th>release</th><th class="number">devices</th><th class="number">crashed</th><th>reports</th>
<th>crash-free devices</th></tr>
{newline.join(html_page.release_rows(fleet))}
</table>
<h2>Groups</h2>
{form}
{page.navigation()}
<ul id="group-links">
{links}
</ul>
<table id="groups">
<tr><th>id</th><th>state</th><th class="number">count</th><th class="number">devices</th>
<th class="number">residue</th><th>first seen</th><th>last seen</th><th>releases</th><th>signature</th>
<th>example what()</th><th>device</th><th>labels</th></tr>
{newline.join(html_page.group_rows(groups, links=True))}
</table>
<h2>Reports per upload day</h2>
<table id="days">
{newline.join(html_page.day_rows(groups, days))}
</table>
""" + TAIL)


@dataclass
class Example:
    device: str
    text: str
    frames: List[dict]


DEVICES_SHOWN = 100


def example_and_devices(store: storage.Store, group_id: str) -> Tuple[Optional[Example], List[Tuple[str, int]]]:
    """The group's first report, and the devices with most of its reports."""
    found = use_cases.group_example(store, group_id)
    example = None
    if found is not None:
        device, report_text, frames = found
        example = Example(device, report_text.decode("utf-8", "replace"), json.loads(frames))
    return example, use_cases.group_devices(store, group_id, DEVICES_SHOWN)


def _located(entry: dict) -> str:
    return f"{entry.get('function')} at {entry.get('file') or '??'}:{entry.get('line') or '?'}"


def symbolized_text(report: str, frames: List[dict]) -> str:
    """The report as the symbolizer prints it: each frame line as its
    functions (the innermost first, each inlined one's caller after it as
    "(inlined by)", all with the frame's number and a scan's mark), every
    other line (module lines among them) as it is; a frame not symbolized
    as it came, so marked (the engine's discriminators and the reasons why
    not are not stored). frames: the stored entries, an address's inlined
    ones first."""
    by_address: List[List[dict]] = [[]]
    for entry in frames:
        by_address[-1].append(entry)
        if not entry.get("inlined"):
            by_address.append([])
    entries = iter(by_address)
    out = []
    for line in report.split("\n"):
        frame = grammar.FRAME_LINE.fullmatch(line[:-1] if line.endswith("\r") else line)
        found: List[dict] = next(entries, []) if frame else []
        if not frame or not found:
            out.append(line)
            continue
        if not found[0].get("symbolized", True):
            out.append(line + " (not symbolized)")
            continue
        mark = frame[4] or ""
        out.extend(f"    #{frame[1]} {'(inlined by) ' if at else ''}{_located(entry)}{mark}"
                   for at, entry in enumerate(found))
    return "\n".join(out)


def counts_table(table_id: str, column: str, rows: List[Tuple[str, int]]) -> str:
    """A table of reports by what they share; rows: (its cell's HTML, reports)."""
    body = "".join(f'<tr><td class="{column}">{cell}</td><td class="number">{count}</td></tr>\n'
                   for cell, count in rows)
    return f'<table id="{table_id}"><tr><th>{column}</th><th class="number">reports</th></tr>\n{body}</table>'


def group(found: GroupSummary, example: Optional[Example], devices: List[Tuple[str, int]], days: Dict[str, int]) -> str:
    symbolized = symbolized_text(example.text, example.frames) if example is not None else ""
    return (head(f"Group {found.id}") + f"""<p><a href="/">all groups</a></p>
<h1>Group <code>{text(found.id)}</code>: <span class="state-{text(found.state)}">{text(found.state)}</span></h1>
<p><code id="signature">{text(found.signature)}</code></p>
<p>{found.count} reports from {found.devices} devices; first seen {text(found.first_seen)},
last seen {text(found.last_seen)}.</p>
<h2>Example report{f" (from {text(example.device)}), symbolized" if example else ""}</h2>
<pre id="example"><code>{text(symbolized)}</code></pre>
<h2>Devices{f" (the {DEVICES_SHOWN} with most reports)" if found.devices > DEVICES_SHOWN else ""}</h2>
{counts_table("devices", "device", [(html_page.device_link(name), count) for name, count in devices])}
<h2>Releases</h2>
{counts_table("group-releases", "release", [(text(name), count) for name, count in found.releases.items()])}
<h2>Days</h2>
{counts_table("group-days", "day", [(text(day), count) for day, count in sorted(days.items())])}
""" + TAIL)


def device(view: DeviceView) -> str:
    """A device's page: when it was last seen, its releases, the groups it
    hit and its latest uploads."""
    uploads = "\n".join(f'<tr><td class="number">{u.id}</td><td>{text(u.uploaded)}</td><td>{text(u.release)}</td>'
                        f'<td class="number">{u.reports_added}</td></tr>' for u in view.uploads)
    return (head(f"Device {view.device}") + f"""<p><a href="/">all groups</a></p>
<h1>Device <code>{text(view.device)}</code></h1>
<p>Last seen {text(view.last_seen or "never")}; {view.reports} reports.</p>
<h2>Releases</h2>
{counts_table("device-releases", "release", [(text(name), count) for name, count in view.releases.items()])}
<h2>Groups</h2>
{counts_table("device-groups", "group", [(f'<a href="/groups/{text(g)}"><code>{text(g)}</code></a>', count)
                                         for g, count in view.groups.items()])}
<h2>Uploads (the latest {len(view.uploads)})</h2>
<table id="device-uploads"><tr><th class="number">upload</th><th>uploaded</th><th>release</th>
<th class="number">reports added</th></tr>
{uploads}
</table>
""" + TAIL)
