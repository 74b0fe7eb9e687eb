"""qelcppterminatehandler-symbolize on real crash logs of the build's probe."""

import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import SYMBOLIZE, TRIAGE, emulator, run_tool

FRAME = re.compile(rb"    #[0-9]+ ")
FRAME_OFFSET = re.compile(rb"\+0x([0-9a-f]+)$")


def without_frames(text: bytes):
    return [line for line in text.splitlines(keepends=True) if not FRAME.match(line)]


def frames(text: bytes):
    return [line for line in text.splitlines(keepends=True) if FRAME.match(line)]


def outermost(text: bytes):
    """Per frame number, the outermost function (its last line)."""
    found = {}
    for line in frames(text):
        match = re.match(rb"    #([0-9]+) (?:\(inlined by\) )?(.*?) at ", line)
        if match:
            found[int(match.group(1))] = match.group(2).decode()
    return found


def test_a_log_of_many_reports_keeps_every_other_line_byte_for_byte(probe_logs):
    # Reports with other lines between them, serial-console line ends, and a
    # last report cut short inside its backtrace.
    between = [b"kernel: usb 1-1: new device\n", b"", b"app[7]: \xff not utf-8\n"]
    log = b"".join(between[i % 3] + probe_logs[how] for i, how in enumerate(["program", "library", "vector_at"] * 4))
    cut = probe_logs["library"][: probe_logs["library"].index(b"  module: ")]
    log = (log + cut).replace(b"\n", b"\r\n")

    done = run_tool(SYMBOLIZE, "-", input=log)
    assert done.returncode == 0, done.stderr
    assert without_frames(done.stdout) == without_frames(log)
    assert all(line.endswith(b"\r\n") for line in frames(done.stdout))
    # Every whole report symbolized; the cut one's frames, without module
    # lines, keep their reason.
    assert done.stdout.count(b"probe::call_thrower(") == 12
    assert done.stdout.count(b"(not symbolized: no module line names it)\r\n") == len(frames(cut))


def test_the_first_line_after_a_backtrace_stays(probe_logs):
    # Two reports: the second one's first line follows the first's last
    # module line.
    done = run_tool(SYMBOLIZE, "-", input=probe_logs["program"] + probe_logs["library"])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    second = lines.index(b"  what(): thrown in the library") - 1
    assert lines[second] == b"terminate called after throwing an instance of 'std::runtime_error'"
    assert lines[second - 1].startswith(b"  module: ") and lines[second - 1] != lines[second - 2]


def test_a_module_path_that_cannot_be_asked_for_keeps_its_frames_unsymbolized(probe_logs, probe, tmp_path):
    # llvm-symbolizer reads a request line as a quoted path: a quote in the
    # path cannot be written in one, so the program's frames keep their line
    # and triage signs them by module and offset.
    quoted = tmp_path / 'with"quote' / probe.name
    quoted.parent.mkdir()
    shutil.copy(probe, quoted)
    log = probe_logs["program"].replace(str(probe).encode(), str(quoted).encode())
    program_frames = [line for line in frames(log) if str(quoted).encode() in line]
    assert program_frames

    done = run_tool(SYMBOLIZE, "-", input=log)
    assert done.returncode == 0, done.stderr
    reason = b" (not symbolized: a path with a quote or line end cannot be asked for)\n"
    assert [line for line in frames(done.stdout) if str(quoted).encode() in line] == [
        line[:-1] + reason for line in program_frames]

    done = run_tool(TRIAGE, "--json", "--per-report", "-", input=log)
    assert done.returncode == 0, done.stderr
    (report,) = [json.loads(line) for line in done.stdout.splitlines()]
    offsets = [FRAME_OFFSET.search(line).group(1).decode() for line in program_frames]
    assert [(f["function"], f["symbolized"]) for f in report["frames"] if f["module"] == str(quoted)] == [
        (f"{probe.name}+0x{offset}", False) for offset in offsets]
    assert report["symbols_missing"]


def test_the_program_at_its_own_path_beside_a_sysroot(crash, probe, tmp_path):
    # Under user emulation the target's libraries lie under the cross tree
    # and the program at its own path, confirmed there by its build ID.
    sysroot = "/usr/mips-linux-gnu" if emulator() else str(tmp_path)
    done = run_tool(SYMBOLIZE, "--sysroot", sysroot, "-", input=crash(probe, "program"))
    assert done.returncode == 0, done.stderr
    found = outermost(done.stdout)
    assert [found.get(i, "").split("(")[0] for i in range(3)] == [
        "probe::throw_here", "probe::call_thrower", "probe::enter"], done.stdout.decode()
    if emulator():
        assert any(name.startswith("__libc_start") for name in found.values()), done.stdout.decode()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serves(url: str, wanted: str, server: subprocess.Popen) -> bool:
    """Whether the server answers for the build ID within a minute, before it ends."""
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(f"{url}/buildid/{wanted}/debuginfo", timeout=5):
                return True
        except OSError:
            if time.monotonic() > deadline or server.poll() is not None:
                return False
            time.sleep(0.2)


@pytest.fixture
def debuginfod_server(tmp_path, debug_dir):
    """A real debuginfod on 127.0.0.1 serving the probe's debug files."""
    if shutil.which("debuginfod") is None:
        pytest.fail("debuginfod is not installed (Debian's package debuginfod)")
    served = tmp_path / "served"
    shutil.copytree(debug_dir, served)
    build_id = next((served / ".build-id").rglob("*.debug"))
    wanted = build_id.parent.name + build_id.stem
    # The port is free when asked, but another test may take it before the
    # server binds it: a server that ends at once is started on another.
    for _ in range(5):
        port = free_port()
        server = subprocess.Popen(["debuginfod", "-F", "-p", str(port), "-d", str(tmp_path / "index.sqlite"),
                                   str(served)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        if serves(url, wanted, server):
            break
        server.terminate()
        server.wait()
    else:
        pytest.fail("debuginfod did not serve the debug files")
    try:
        yield url
    finally:
        server.terminate()
        server.wait()


def test_stripped_binaries_symbolized_from_debuginfod(crash, stripped_probe, debuginfod_server, tmp_path):
    log = crash(stripped_probe, "library")
    cache = tmp_path / "cache"
    env = dict(os.environ, DEBUGINFOD_URLS=debuginfod_server, DEBUGINFOD_CACHE_PATH=str(cache))
    done = run_tool(SYMBOLIZE, "-", input=log, env=env)
    assert done.returncode == 0, done.stderr
    found = outermost(done.stdout)
    assert [found.get(i, "").split("(")[0] for i in range(3)] == [
        "probe_library::throw_in_library", "probe::call_thrower", "probe::enter"]
    # The program's and the library's kept; the C library's, which the
    # server does not have, remembered as missing (an empty file).
    kept = [path for path in cache.glob("*/debuginfo") if path.stat().st_size]
    assert len(kept) == 2


def test_frames_keep_their_reason_when_no_server_answers(crash, stripped_probe, tmp_path):
    env = dict(os.environ, DEBUGINFOD_URLS=f"http://127.0.0.1:{free_port()}", DEBUGINFOD_CACHE_PATH=str(tmp_path))
    done = run_tool(SYMBOLIZE, "-", input=crash(stripped_probe, "library"), env=env)
    assert done.returncode == 0
    warnings = done.stderr.decode().splitlines()
    assert len(warnings) == 1 and "does not answer" in warnings[0], warnings
    # Not symbolized, with the reason, or (where the stripped file has
    # symbols of its own, as on MIPS) named without source lines.
    assert re.search(rb"    #0 .*(debuginfod: \S+: does not answer\)|\(no debug file for build ID [0-9a-f]+\))\n",
                     done.stdout), done.stdout.decode()


def test_without_llvm_symbolizer_the_error_names_the_package():
    done = run_tool(SYMBOLIZE, "-", input=b"", env=dict(os.environ, PATH="/nonexistent"))
    assert done.returncode == 2
    assert "llvm-symbolizer not found: install Debian's package llvm" in done.stderr.decode()


def test_an_offset_past_any_address_is_not_symbolized(probe_logs, probe):
    # llvm-symbolizer writes such a request back as it came, as no answer.
    log = probe_logs["program"]
    first = frames(log)[0]
    huge = FRAME_OFFSET.sub(b"+0x123456789abcdef0123", first.rstrip(b"\n")) + b"\n"
    done = run_tool(SYMBOLIZE, "-", input=log.replace(first, huge))
    assert done.returncode == 0, done.stderr
    assert frames(done.stdout)[0] == huge[:-1] + b" (not symbolized: %s has no symbols for 0x123456789abcdef0123)\n" % (
        str(probe).encode())
    assert all(b" at " in line for line in frames(done.stdout)[1:4])


@pytest.mark.parametrize("copy_name", [None, "app+0x10 (copy).[1]*"], ids=["its own path", "a name with +0x in it"])
def test_a_block_of_one_module_is_symbolized_as_within_others(probe_logs, probe, tmp_path, copy_name):
    # The same frames, alone in their block with their module line, come
    # out as they did beside the other modules' frames.
    log = probe_logs["program"]
    done = run_tool(SYMBOLIZE, "-", input=log)
    assert done.returncode == 0, done.stderr
    module = str(probe).encode()

    def number(line: bytes) -> bytes:
        return line.split()[0]

    # The program's frames that were named with their lines (as most are).
    named = {number(line) for line in frames(done.stdout) if b"??" not in line}
    own = [line for line in frames(log) if b" %s+0x" % module in line and number(line) in named]
    assert len(own) >= 3, done.stdout.decode()
    expected = [line for line in frames(done.stdout) if number(line) in {number(frame) for frame in own}]
    (module_line,) = [line for line in log.splitlines(keepends=True) if line.startswith(b"  module: %s " % module)]
    if copy_name is not None:
        copy = tmp_path / copy_name
        shutil.copy(probe, copy)
        own = [line.replace(module, str(copy).encode()) for line in own]
        module_line = module_line.replace(module, str(copy).encode())
        expected = [line.replace(module, str(copy).encode()) for line in expected]
    alone = b"  backtrace:\n" + b"".join(own) + module_line
    done = run_tool(SYMBOLIZE, "-", input=alone)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(b"  backtrace:\n") and done.stdout.endswith(module_line)
    assert frames(done.stdout) == expected
