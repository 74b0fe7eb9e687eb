"""A generated fleet, to try the tools at a fleet's scale: many devices'
crash logs made of real reports, with varying what() texts and labels,
other programs' lines between them."""

import random
import re
from typing import Dict, Iterator, List, Sequence, Tuple

LABELS = ["net/request", "storage/flush", "ui/render", "config/load"]
NOISE = [b"kernel: eth0: link up\n", b"app[12]: starting worker\n", b"watchdog: tick\n"]


def varied(report: bytes, what: str, label: str) -> bytes:
    """The report with its what() text and its classifier line replaced."""
    lines = report.splitlines(keepends=True)
    out = []
    for line in lines:
        if line.startswith(b"  what(): "):
            out.append(b"  what(): " + what.encode() + b"\n")
            out.append(b"  error_classifier: " + label.encode() + b"\n")
        elif not line.startswith(b"  error_classifier: "):
            out.append(line)
    return b"".join(out)


def generate(sites: Dict[str, bytes], plan: Sequence[Tuple[str, int, int]], seed: int = 1) -> Dict[str, bytes]:
    """Logs by device name. plan: (site, reports, devices) for each site:
    that many reports spread over that many devices."""
    chance = random.Random(seed)
    logs: Dict[str, List[bytes]] = {}
    for site, count, devices in plan:
        for i in range(count):
            device = f"device-{i % devices:03d}.log"
            what = re.search(rb"  what\(\): (.*)", sites[site])
            entry = sites[site]
            if what:  # a report of an exception that is no std::exception has none
                text = re.sub(rb"\s+$", b"", what.group(1)).decode()
                entry = varied(entry, f"{text} (request {chance.randrange(10**6)})", LABELS[i % len(LABELS)])
            logs.setdefault(device, []).append(chance.choice(NOISE) + entry)
    return {device: b"".join(entries) for device, entries in logs.items()}


def devices_logs(sites: Sequence[bytes], devices: int, reports: Tuple[int, int], seed: int = 1) -> Iterator[
        Tuple[str, bytes]]:
    """A fleet's logs one device at a time (name, log): each device's log
    of reports[0] to reports[1] reports, each of a site chosen at random
    (the first sites most often, as a fleet's few common crashes)."""
    chance = random.Random(seed)
    weights = [1 / (rank + 1) for rank in range(len(sites))]
    for number in range(devices):
        picked = chance.choices(range(len(sites)), weights, k=chance.randint(*reports))
        entries = []
        for at, site in enumerate(picked):
            entry = sites[site]
            what = re.search(rb"  what\(\): (.*)", entry)
            if what:
                text = re.sub(rb"\s+$", b"", what.group(1)).decode()
                entry = varied(entry, f"{text} (request {chance.randrange(10**6)})", LABELS[at % len(LABELS)])
            entries.append(chance.choice(NOISE) + entry)
        yield f"device-{number:06d}", b"".join(entries)
