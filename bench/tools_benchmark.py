#!/usr/bin/env python3
"""The host tools' figures, in one run:

- the symbolizer over a 5,000-report fleet log (the probe's real reports,
  few distinct addresses) and over 5,000 reports of a generated program of
  1,600 functions with long template names (about 34,000 distinct
  addresses), each against one llvm-symbolizer process fed the same
  addresses (its plain output, its fastest), both held to one CPU, to two
  and to all that this process may use: the ratio of their times, and of
  the CPU time they take (the tool's with its own llvm-symbolizers);
- the symbolizer's peak memory on a log of 50 reports with a 1 MiB what();
- triage over a generated fleet of 10,000 reports.

  PYTHONPATH=tools tools_benchmark.py WORK_DIR SAMPLE_CRASH_LOG...

The tools run as installed ones do, from compiled bytecode (kept in
WORK_DIR); each time is the median of five runs, the two commands in turn. Peak
memory is the tool's own, apart from its llvm-symbolizer processes (whose
memory grows with the debug files they read, not with the log).
"""

import os
import random
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, NamedTuple, Optional, Set

from qelcppterminatehandler_tools import sample_fleet

SOURCE = Path(__file__).resolve().parents[1]

FRAME = re.compile(rb"    #[0-9]+ (.*)\+0x([0-9a-f]+)\r?$")
SYMBOLIZE = SOURCE / "tools" / "qelcppterminatehandler-symbolize"
PASSTHROUGH = SOURCE / "bench" / "engine_passthrough.py"
TRIAGE = SOURCE / "tools" / "qelcppterminatehandler-triage"
ENGINE = ["llvm-symbolizer", "--functions=linkage", "--demangle", "--inlines"]
RUNS = 5

# The distinct-address workload's program: 40 class templates of 40
# instantiations each, over a long template argument.
KINDS, INSTANCES, STATEMENTS = 40, 40, 16
ARGUMENT = "std::vector<std::pair<int, std::string>>"


class Run(NamedTuple):
    seconds: float
    cpu_seconds: float  # user and system, of the process and those it waited for


def run_once(command, cpus: Optional[Set[int]] = None, **kwargs) -> Run:
    """The command run on the given CPUs (None: all this process may use)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                               preexec_fn=None if cpus is None else lambda: os.sched_setaffinity(0, cpus), **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"failed ({process.returncode}): {' '.join(map(str, command))}")
    return Run(seconds, usage.ru_utime + usage.ru_stime)


# Runs a script and says its own peak resident memory (KiB) on standard
# error, apart from that of the processes it starts. (VmHWM, not ru_maxrss:
# the latter keeps the peak of the process that started it, from before
# the program was loaded.)
OWN_PEAK = """import os, re, runpy, sys
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(os.path.realpath(sys.argv[0])))
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    with open("/proc/self/status") as status:
        print(re.search(r"VmHWM:\\s*([0-9]+) kB", status.read()).group(1), file=sys.stderr)
"""


def own_peak(script: Path, log: Path, environment) -> float:
    """The tool's own peak memory over the log, in MiB."""
    done = subprocess.run([sys.executable, "-c", OWN_PEAK, str(script), str(log)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=environment, check=True)
    return int(done.stderr.split()[-1]) / 1024


def tool_environment(work: Path):
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
    environment["PYTHONPYCACHEPREFIX"] = str(work / "bytecode")
    return environment


def cpu_sets():
    """One CPU, two, and all that this process may use, by name."""
    usable = sorted(os.sched_getaffinity(0))
    sets = {"1 CPU": {usable[0]}, "2 CPUs": set(usable[:2]), f"all {len(usable)} CPUs": None}
    return {name: cpus for name, cpus in sets.items() if cpus is None or len(cpus) < len(usable)}


def tool_requests(lines) -> bytes:
    """The requests the symbolizer gives its engine for each distinct block
    of the log, in the order it gives them: each frame's number line before
    its request, a block's end line after its last."""
    requests, block, seen = [], [], set()
    for line in lines + [b""]:
        frame = FRAME.match(line)
        if frame:
            block.append(b'    #%s \x01\n"%s" 0x%s\n' % (line.split(b"#")[1].split(b" ")[0], frame[1], frame[2]))
            continue
        text = b"".join(block)
        if block and text not in seen:
            seen.add(text)
            requests.append(text + b"\x02\n")
        block = []
    return b"".join(requests)


def compare(name: str, log: Path, work: Path, goals: Dict[str, str]) -> None:
    """The symbolizer against one engine on each set of CPUs, and the
    least a Python front end takes (engine_passthrough.py over the tool's
    own requests); goals: what each set of CPUs is held to, by its name."""
    lines = log.read_bytes().splitlines()
    frames = [m for m in map(FRAME.match, lines) if m]
    requests = work / (log.stem + ".requests")
    requests.write_bytes(b"".join(b'"%s" 0x%s\n' % (m.group(1), m.group(2)) for m in frames))
    passed_through = work / (log.stem + ".tool-requests")
    passed_through.write_bytes(tool_requests(lines))
    distinct = len({(m.group(1), m.group(2)) for m in frames})
    ours_command = [sys.executable, str(SYMBOLIZE), str(log)]
    floor_command = [sys.executable, str(PASSTHROUGH), str(passed_through)]
    environment = tool_environment(work)
    peak = own_peak(SYMBOLIZE, log, environment)  # also compiles the bytecode
    print(f"symbolizer, {name}: 5,000 reports, {len(frames):,} frames, {distinct:,} distinct addresses; "
          f"the tool's own peak memory {peak:.0f} MiB")
    for cpus_name, cpus in cpu_sets().items():
        ours, engine, least = [], [], []
        with open(requests, "rb") as addresses:
            for _ in range(RUNS):
                addresses.seek(0)
                engine.append(run_once(ENGINE, cpus, stdin=addresses))
                ours.append(run_once(ours_command, cpus, env=environment))
                least.append(run_once(floor_command, cpus, env=environment))
        seconds = statistics.median(r.seconds for r in ours), statistics.median(r.seconds for r in engine)
        cpu = statistics.median(r.cpu_seconds for r in ours), statistics.median(r.cpu_seconds for r in engine)
        print(f"  {cpus_name}: {seconds[0]:.2f} s against one llvm-symbolizer's {seconds[1]:.2f} s: "
              f"ratio {seconds[0] / seconds[1]:.2f}{goals.get(cpus_name, '')}; CPU time {cpu[0]:.2f} s against "
              f"{cpu[1]:.2f} s: ratio {cpu[0] / cpu[1]:.2f}")
        at_least = statistics.median(r.seconds for r in least), statistics.median(r.cpu_seconds for r in least)
        print(f"    the engine's answers only passed through Python: {at_least[0]:.2f} s, ratio "
              f"{at_least[0] / seconds[1]:.2f}; CPU time ratio {at_least[1] / cpu[1]:.2f}; the symbolizer to it "
              f"{seconds[0] / at_least[0]:.2f}")


def spread(sites, reports, devices):
    share = reports // len(sites)
    return [(site, share + (reports - share * len(sites) if i == 0 else 0), devices) for i, site in enumerate(sites)]


def many_functions_program(work: Path) -> Path:
    """A program of KINDS * INSTANCES functions, built with debug information."""
    source = work / "many_functions.cpp"
    lines = ["#include <string>", "#include <utility>", "#include <vector>", f"using argument = {ARGUMENT};",
             "volatile long sink[64];"]
    for kind in range(KINDS):
        lines.append(f"namespace fleet_{kind % 7} {{ template <int N, class T> struct stage_{kind} {{")
        lines.append("  __attribute__((noinline)) static long run(T const& value, long x) {")
        lines += [f"    x = x * {s * 2 + 3} + sink[(N + {s}) % 64] + (x >> {s % 5 + 1});" for s in range(STATEMENTS)]
        lines.append("    return x + static_cast<long>(value.size()) + N;\n  } }; }")
    lines.append("long drive(argument const& a, long x) {")
    lines += [f"  x = fleet_{k % 7}::stage_{k}<{n}, argument>::run(a, x);"
              for k in range(KINDS) for n in range(INSTANCES)]
    lines.append("  return x; }\nint main(int argc, char**) { argument a; return static_cast<int>(drive(a, argc)); }")
    source.write_text("\n".join(lines) + "\n")
    program = work / "many_functions"
    subprocess.run(["g++", "-O2", "-g", str(source), "-o", str(program)], check=True)
    return program


def distinct_address_log(program: Path, reports: int) -> bytes:
    """Reports of 7 frames at random addresses inside the program's functions."""
    symbols = subprocess.run(["nm", "-S", "--defined-only", str(program)], capture_output=True, text=True,
                             check=True).stdout
    functions = [(int(fields[0], 16), int(fields[1], 16)) for fields in map(str.split, symbols.splitlines())
                 if len(fields) == 4 and fields[2] in "tTwW" and "stage_" in fields[3]]
    notes = subprocess.run(["readelf", "-n", str(program)], capture_output=True, text=True, check=True).stdout
    (build_id,) = re.findall(r"Build ID: ([0-9a-f]+)", notes)
    chance = random.Random(1)
    out = []
    for i in range(reports):
        out.append(f"terminate called after throwing an instance of 'std::runtime_error'\n"
                   f"  what(): request {i} failed\n  backtrace:\n")
        for number in range(7):
            start, size = chance.choice(functions)
            out.append(f"    #{number} {program}+0x{start + chance.randrange(size):x}\n")
        out.append(f"  module: {program} build-id={build_id}\n")
    return "".join(out).encode()


def main() -> int:
    work = Path(sys.argv[1])
    sites = {Path(p).stem: Path(p).read_bytes() for p in sys.argv[2:]}

    fleet_log = work / "fleet-5000-reports.log"
    fleet_log.write_bytes(b"".join(sample_fleet.generate(sites, spread(sites, 5000, 1)).values()))
    compare("fleet", fleet_log, work, {name: " (goal: at most 1)" for name in cpu_sets()})

    distinct_log = work / "distinct-5000-reports.log"
    distinct_log.write_bytes(distinct_address_log(many_functions_program(work), 5000))
    compare("distinct addresses", distinct_log, work,
            {"1 CPU": " (goal: at most 1.15 times the floor below)", "2 CPUs": " (goal: at most 1.3)"})

    big_what = work / "big-what.log"
    report = sites[next(iter(sites))]
    start = report.index(b"  what(): ") + len(b"  what(): ")
    end = report.index(b"\n", start)
    big = report[:start] + b"x" * (1 << 20) + report[end:]
    big_what.write_bytes(big * 50)
    peak = own_peak(SYMBOLIZE, big_what, tool_environment(work))
    print(f"symbolizer, 50 reports with a 1 MiB what() (a {big_what.stat().st_size / 2**20:.0f} MiB log): "
          f"the tool's own peak memory {peak:.0f} MiB")

    devices = work / "fleet"
    devices.mkdir(exist_ok=True)
    for name, text in sample_fleet.generate(sites, spread(sites, 10000, 200)).items():
        (devices / name).write_bytes(text)
    seconds = run_once([sys.executable, str(TRIAGE), "--json", str(devices)], stderr=subprocess.DEVNULL,
                       env=tool_environment(work)).seconds
    print(f"triage, 10,000 reports from 200 devices: {seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
