"""qelcppterminatehandler-symbolize on input as it comes: a pipe that stays
open, any bytes, both kinds of report."""

import io
import os
import re
import selectors
import subprocess
import sys
import time

import pytest

from conftest import SYMBOLIZE, run_tool

# Generous for a loaded two-core machine: the tool's own bound is half a
# second after the input pauses.
DEADLINE_SECONDS = 20


def read_until(stream, wanted: bytes, seconds: float) -> bytes:
    """What the stream gives until `wanted` is in it or the time is up."""
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    got = b""
    deadline = time.monotonic() + seconds
    while wanted not in got and time.monotonic() < deadline:
        if selector.select(max(deadline - time.monotonic(), 0)):
            piece = os.read(stream.fileno(), 1 << 16)
            if not piece:
                break
            got += piece
    return got


@pytest.mark.parametrize(
    "cut, wanted",
    [
        # A whole report: its backtrace comes once its last module line has.
        (None, b"    #0 probe::throw_here"),
        # A report whose module lines have not come (yet): once the input
        # pauses, its frames come with the reason.
        (b"  module: ", b"(not symbolized: no module line names it)\n"),
    ],
)
def test_a_backtrace_comes_out_while_the_input_stays_open(probe_logs, cut, wanted):
    report = probe_logs["program"]
    if cut:
        report = report[: report.index(cut)]
    tool = subprocess.Popen([sys.executable, str(SYMBOLIZE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        tool.stdin.write(b"kernel: booted\n" + report)
        tool.stdin.flush()
        got = read_until(tool.stdout, wanted, DEADLINE_SECONDS)
        assert wanted in got, got.decode(errors="replace")
        assert tool.poll() is None  # the input is still open
        assert got.startswith(b"kernel: booted\nterminate called after throwing")
    finally:
        tool.stdin.close()
        rest = tool.stdout.read()
        tool.wait()
    if not cut:
        assert (got + rest).endswith(report[report.rindex(b"  module: "):])


def frames_of(text: bytes):
    return [line for line in text.splitlines(keepends=True) if re.match(rb"    #[0-9]+ ", line)]


def test_bytes_that_are_not_utf8_pass_through_byte_for_byte(probe_logs):
    # Non-UTF-8 bytes in what(), in the program's own lines, in a module's
    # path, a NUL, a lone carriage return, and a last line without its end.
    odd_module = b"/opt/\xff\xfeapp"
    odd_report = (b"terminate called after throwing an instance of 'app::\xc3\x28error'\n"
                  b"  what(): bad \xff byte\x00 and \xed\xa0\x80 surrogate\n"
                  b"app: \xe9t\xe9\r more\n"
                  b"  backtrace:\n"
                  b"    #0 " + odd_module + b"+0x10\n"
                  b"  module: " + odd_module + b" build-id=0123456789abcdef\n")
    log = b"\xff\xfe start\n" + probe_logs["program"] + odd_report + probe_logs["library"] + b"cut \xf0\x9f"

    done = run_tool(SYMBOLIZE, "-", input=log)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert [line for line in out.splitlines(keepends=True) if line not in frames_of(out)] == \
        [line for line in log.splitlines(keepends=True) if line not in frames_of(log)]
    assert out.count(b"probe::call_thrower(") == 2
    odd_frame = [line for line in frames_of(out) if odd_module in line]
    assert len(odd_frame) == 1 and odd_frame[0].startswith(b"    #0 " + odd_module + b"+0x10 (not symbolized: ")


def test_a_fatal_signal_reports_backtrace_is_symbolized(probe_logs):
    terminate = probe_logs["program"]
    backtrace = terminate[terminate.index(b"  backtrace:\n"):]
    report = (b"fatal signal SIGSEGV: SEGV_MAPERR at 0x0000000000000000\n"
              b"  thread: 1234 'worker'\n"
              b"  registers: pc=0x00005555555562b4 sp=0x00007ffc8e3a1230\n"
              b"app: version 4.2.0\n" + backtrace)

    done = run_tool(SYMBOLIZE, input=report + terminate)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    signal_part, terminate_part = out[: out.index(b"terminate called")], out[out.index(b"terminate called"):]
    assert signal_part.startswith(report[: report.index(b"  backtrace:\n") + len(b"  backtrace:\n")])
    assert frames_of(signal_part) == frames_of(terminate_part)
    assert b"    #0 probe::throw_here" in signal_part


def symbolized(log_path, read_size: int, monkeypatch) -> bytes:
    """The log symbolized in this process, read in pieces of read_size bytes."""
    from qelcppterminatehandler_tools.symbolize import live_symbolizer, frame_resolver
    from qelcppterminatehandler_tools.symbolize.rendering import RenderHere

    monkeypatch.setattr(live_symbolizer, "READ_SIZE", read_size)
    resolver = frame_resolver.resolver("test", [], [])
    pool = RenderHere(resolver.symbolizer.program)
    out = io.BytesIO()
    try:
        with open(log_path, "rb") as log:
            live_symbolizer.LiveSymbolizer(resolver, out, pool).run(log.fileno())
    finally:
        pool.close()
        resolver.symbolizer.close()
    return out.getvalue()


def test_a_log_comes_out_the_same_whatever_the_pieces_it_is_read_in(probe_logs, tmp_path, monkeypatch):
    program, library = probe_logs["program"], probe_logs["library"]
    # Blocks with either line end, one right after another report's line,
    # an empty one, and one cut short by the end of the log.
    log = (b"kernel: booted\n" + program + library.replace(b"\n", b"\r\n") + b"  backtrace:\nwatchdog\n"
           + program + library[: library.index(b"  module: ") + 12])
    path = tmp_path / "device.log"
    path.write_bytes(log)
    whole = symbolized(path, len(log), monkeypatch)
    assert whole.count(b" at ") >= 2 * program.count(b"\n    #")
    for size in (1, 2, 7, 13, 64, 333, 4096):
        assert symbolized(path, size, monkeypatch) == whole, size


def test_runs_of_blocks_come_out_as_blocks_taken_one_by_one(probe_logs, throw_sites, tmp_path, monkeypatch):
    """Blocks as most are (frames of one module, then its line) are taken
    in runs; each run's unusual answers, inlined functions, repeated blocks
    and the lines between must come out as the blocks taken one at a time
    do."""
    from qelcppterminatehandler_tools.symbolize import live_symbolizer, rendering
    from qelcppterminatehandler_tools.symbolize.elf import read_elf_facts

    program = probe_logs["program"]
    probe_line = re.search(rb"  module: (.*backtrace_probe) build-id=[0-9a-f]+\n", program)
    probe_offsets = [int(offset, 16) for offset in re.findall(rb"    #[0-9]+ %s\+0x([0-9a-f]+)"
                                                              % re.escape(probe_line[1]), program)]
    # The optimized build's functions, some of them with others inlined.
    optimized = str(throw_sites[2])
    symbols = subprocess.run(["nm", "--defined-only", optimized], capture_output=True, text=True, check=True).stdout
    starts = [int(fields[0], 16) for fields in map(str.split, symbols.splitlines()) if fields[1] in "tT"]
    facts = read_elf_facts(optimized)
    assert facts is not None and facts.build_id
    modules = [(probe_line[1], probe_line[0], probe_offsets + [0, 1, 0x40, 0xFFFFFFF, probe_offsets[0] + 1]),
               (optimized.encode(), b"  module: %s build-id=%s\n" % (optimized.encode(), facts.build_id.encode()),
                [start + step for start in starts for step in range(2, 150, 3)])]
    assert len(modules[1][2]) > 700

    def report(at: int) -> bytes:
        # The probe's blocks repeat; the optimized build's are distinct.
        module, module_line, offsets = modules[at // 100]
        frames = [b"    #%d %s+0x%x\n" % (number, module, offsets[(at % 100 * 7 + number) % len(offsets)])
                  for number in range(1 + at % 7)]
        return (b"terminate called after throwing an instance of 'std::runtime_error'\n  what(): %d\n" % at
                + b"  backtrace:\n" + b"".join(frames) + module_line)

    reports = [report(at) for at in range(200)]
    reports[50] = reports[50].replace(b"\n", b"\r\n")  # not as most are: taken alone
    reports[120] += b"    ... deeper frames not shown\n"
    reports[150] = reports[150].replace(b"  backtrace:", b"watchdog:  backtrace:")  # no block's header
    log = b"".join(reports + reports[::-1][:30] + [b"kernel: done\n"])  # repeats of blocks run before
    path = tmp_path / "device.log"
    path.write_bytes(log)

    monkeypatch.setattr(live_symbolizer, "RUN_BYTES", 0)
    one_by_one = symbolized(path, len(log), monkeypatch)
    assert one_by_one.count(b"(not symbolized: ") >= 5 and b" at ??:?" in one_by_one
    assert b"(inlined by)" in one_by_one
    monkeypatch.undo()
    runs = []
    monkeypatch.setattr(rendering.BlockRun, "__init__", lambda run, *given, __init__=rendering.BlockRun.__init__:
                        (runs.append(run), __init__(run, *given))[1])
    for read_size in (len(log), 4096, 777):
        assert symbolized(path, read_size, monkeypatch) == one_by_one, read_size
    assert len(runs) >= 6
