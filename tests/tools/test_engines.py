"""The llvm-symbolizer processes the tools start: as many as the CPUs the
process may use call for (taskset, a container's cpuset), not the
machine's."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import SYMBOLIZE, TRIAGE

FRAME_OFFSET = re.compile(rb"(    #[0-9]+ [^\n]*\+0x)[0-9a-f]+$", re.MULTILINE)


@pytest.fixture(scope="module")
def distinct_log(probe_logs):
    """3,000 reports of the probe, each at addresses of its own: enough
    work for every engine the tools would start."""
    report = probe_logs["program"]
    reports = []
    for i in range(3000):
        offsets = iter(range(0x1000 + 16 * i, 0x1000 + 16 * i + 16))
        reports.append(FRAME_OFFSET.sub(lambda frame: frame.group(1) + b"%x" % next(offsets), report))
    return b"".join(reports)


def engines_started(tool, cpus, log, tmp_path) -> int:
    """How many llvm-symbolizer processes the tool started on the log,
    held to the CPUs."""
    started = tmp_path / "started"
    wrapper = tmp_path / "bin" / "llvm-symbolizer"
    wrapper.parent.mkdir(exist_ok=True)
    wrapper.write_text(f'#!/bin/sh\necho started >> {started}\nexec {shutil.which("llvm-symbolizer")} "$@"\n')
    wrapper.chmod(0o755)
    if started.exists():
        started.unlink()
    env = dict(os.environ, PATH=f"{wrapper.parent}:{os.environ['PATH']}")
    done = subprocess.run([sys.executable, str(tool), "-"], input=log, capture_output=True, env=env,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert done.returncode == 0, done.stderr.decode()
    return len(started.read_text().splitlines())


USABLE = sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize("tool", [SYMBOLIZE, TRIAGE], ids=["symbolize", "triage"])
@pytest.mark.parametrize(
    "cpus, most",
    [
        (USABLE[:1], 1),  # engines beside each other would only take turns
        (USABLE[:2], 1),  # one CPU for the engine, one for the tool
        (USABLE[:4], 3),  # a CPU left for the tool
    ],
    ids=["1 CPU", "2 CPUs", "4 CPUs"],
)
def test_engines_follow_the_cpus_the_process_may_use(tool, cpus, most, distinct_log, tmp_path):
    assert 1 <= engines_started(tool, set(cpus), distinct_log, tmp_path) <= most
