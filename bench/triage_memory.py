#!/usr/bin/env python3
"""Triage's peak memory and time over generated logs of more and more
reports: a log of N reports each from a real sample, what() varied so that
no two reports are alike, triaged with --json.

  PYTHONPATH=tools triage_memory.py WORK_DIR SAMPLE_CRASH_LOG... [--reports N]...

Memory is the peak resident set of the triage process (its getrusage), so
that what it holds per report shows as the slope between two sizes."""

import argparse
import random
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import List, Tuple

from qelcppterminatehandler_tools import sample_fleet

SOURCE = Path(__file__).resolve().parents[1]

TRIAGE = SOURCE / "tools" / "qelcppterminatehandler-triage"
NOISE = b"kernel: eth0: link up\n"


def write_log(path: Path, samples: List[bytes], reports: int) -> None:
    """Written as it is made: the generator holds one report at a time."""
    chance = random.Random(1)
    with open(path, "wb") as out:
        for i in range(reports):
            sample = samples[i % len(samples)]
            label = sample_fleet.LABELS[i % len(sample_fleet.LABELS)]
            out.write(NOISE + sample_fleet.varied(sample, f"request {chance.randrange(10**9)} failed", label))


def peak_of_triage(log: Path) -> Tuple[float, float]:
    """The triage's peak resident set in MiB, and its time in seconds."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, str(TRIAGE), "--json", str(log)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(done.stderr.decode())
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024, elapsed


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("work", type=Path)
    options.add_argument("samples", nargs="+", type=Path)
    options.add_argument("--reports", type=int, action="append")
    arguments = options.parse_args()
    samples = [path.read_bytes() for path in arguments.samples]
    print(f"{'reports':>9} {'log MiB':>8} {'peak MiB':>9} {'seconds':>8} {'µs/report':>10}")
    for reports in arguments.reports or [10_000, 100_000, 1_000_000]:
        log = arguments.work / f"triage-{reports}.log"
        write_log(log, samples, reports)
        # getrusage of the children is their largest peak so far: each size
        # is measured in a process of its own, so that it is its own peak.
        measured = subprocess.run([sys.executable, __file__, "--measure", str(log)], capture_output=True,
                                  check=True, text=True).stdout.split()
        peak, seconds = float(measured[0]), float(measured[1])
        print(f"{reports:>9} {log.stat().st_size / 2**20:>8.1f} {peak:>9.1f} {seconds:>8.1f} "
              f"{seconds / reports * 1e6:>10.1f}")
        log.unlink()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        print(*peak_of_triage(Path(sys.argv[2])))
    else:
        main()
