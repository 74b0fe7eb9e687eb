#!/usr/bin/env python3
"""The host tools' figures, in one run: the symbolizer over a 5,000-report
log against one llvm-symbolizer process given all of that log's frames, and
triage over a generated fleet of 10,000 reports.

  tools_benchmark.py WORK_DIR SAMPLE_CRASH_LOG...

The sample logs are real reports (the backtrace probe's); the generated logs
are made of them, with varying what() texts and labels."""

import re
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "tools"))
import fleet  # noqa: E402

FRAME = re.compile(rb"    #[0-9]+ (.*)\+0x([0-9a-f]+)\r?$")
SYMBOLIZE = SOURCE / "tools" / "qelcppterminatehandler-symbolize"
TRIAGE = SOURCE / "tools" / "qelcppterminatehandler-triage"


def timed(command, **kwargs) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def spread(sites, reports, devices):
    share = reports // len(sites)
    return [(site, share + (reports - share * len(sites) if i == 0 else 0), devices) for i, site in enumerate(sites)]


def main() -> int:
    work = Path(sys.argv[1])
    sites = {Path(p).stem: Path(p).read_bytes() for p in sys.argv[2:]}

    log = work / "5000-reports.log"
    log.write_bytes(b"".join(fleet.generate(sites, spread(sites, 5000, 1)).values()))
    frames = [FRAME.match(line) for line in log.read_bytes().splitlines()]
    requests = b"".join(b'"%s" 0x%s\n' % (m.group(1), m.group(2)) for m in frames if m)
    engine = timed(["llvm-symbolizer", "--output-style=JSON", "--functions=linkage", "--demangle", "--inlines"],
                   input=requests)
    ours = timed([sys.executable, str(SYMBOLIZE), str(log)])
    frame_count = requests.count(b"\n")
    print(f"symbolizer, 5,000 reports ({frame_count:,} frames): {ours:.2f} s; one llvm-symbolizer "
          f"process over every frame: {engine:.2f} s; ratio {ours / engine:.2f} (goal: at most 2)")

    devices = work / "fleet"
    devices.mkdir(exist_ok=True)
    for name, text in fleet.generate(sites, spread(sites, 10000, 200)).items():
        (devices / name).write_bytes(text)
    seconds = timed([sys.executable, str(TRIAGE), "--json", str(devices)], stderr=subprocess.DEVNULL)
    print(f"triage, 10,000 reports from 200 devices: {seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
