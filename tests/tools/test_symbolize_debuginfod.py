"""qelcppterminatehandler-symbolize fetching debug files from a
debuginfod-like server that counts what it is asked."""

import collections
import http.server
import os
import pty
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import SYMBOLIZE, run_tool

BUILD_ID_PATH = re.compile(r"/buildid/([0-9a-f]+)/debuginfo")


class DebugFileServer(http.server.ThreadingHTTPServer):
    """Serves the debug files of a .build-id directory as debuginfod does
    (GET /buildid/ID/debuginfo), counting the requests per build ID.
    `how`: "whole", "cut" (half the file, then the connection closes) or
    "slow" (the file in twenty pieces over two seconds)."""

    def __init__(self, debug_dir: Path):
        self.files = {path.parent.name + path.stem: path for path in (debug_dir / ".build-id").rglob("*.debug")}
        self.asked: collections.Counter = collections.Counter()
        self.how = "whole"
        super().__init__(("127.0.0.1", 0), Handler)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    server: DebugFileServer

    def log_message(self, *arguments) -> None:
        pass

    def do_GET(self) -> None:
        wanted = BUILD_ID_PATH.fullmatch(self.path)
        build_id = wanted.group(1) if wanted else self.path
        self.server.asked[build_id] += 1
        if build_id not in self.server.files:
            self.send_error(404)
            return
        data = self.server.files[build_id].read_bytes()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.server.how == "cut":
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
        elif self.server.how == "slow":
            step = len(data) // 20 + 1
            for at in range(0, len(data), step):
                self.wfile.write(data[at : at + step])
                self.wfile.flush()
                time.sleep(0.1)
        else:
            self.wfile.write(data)


@pytest.fixture
def server(debug_dir):
    served = DebugFileServer(debug_dir)
    thread = threading.Thread(target=served.serve_forever, daemon=True)
    thread.start()
    yield served
    served.shutdown()
    served.server_close()


@pytest.fixture(scope="module")
def stripped_log(crash, stripped_probe) -> bytes:
    return crash(stripped_probe, "library")


def build_ids(log: bytes):
    return dict(re.findall(rb"  module: (\S+) build-id=([0-9a-f]+)", log))


def environment(server, cache, **more):
    return dict(os.environ, DEBUGINFOD_URLS=server.url, DEBUGINFOD_CACHE_PATH=str(cache), **more)


def with_source_line(out: bytes) -> bool:
    """Whether the library's throwing function came with its source line
    (a stripped file's own symbols, as on MIPS, give its name alone)."""
    return re.search(rb"    #0 probe_library::throw_in_library\(\)[^\n]* at /", out) is not None


def files_under(directory: Path):
    return sorted(path for path in directory.rglob("*") if path.is_file())


def test_each_file_is_fetched_once_and_a_miss_is_remembered(server, stripped_log, tmp_path):
    cache = tmp_path / "cache"
    ids = build_ids(stripped_log)
    served = {i.decode() for i in ids.values()} & set(server.files)
    assert len(served) == 2  # the program's and its library's; not the C library's

    first = run_tool(SYMBOLIZE, input=stripped_log, env=environment(server, cache))
    assert first.returncode == 0, first.stderr
    assert with_source_line(first.stdout), first.stdout.decode()
    # Once each, by the tool alone: llvm-symbolizer asks no server itself.
    assert dict(server.asked) == {i.decode(): 1 for i in ids.values()}

    server.asked.clear()
    again = run_tool(SYMBOLIZE, input=stripped_log, env=environment(server, cache))
    assert with_source_line(again.stdout)
    # Kept files are not fetched again, nor is the miss asked again.
    assert dict(server.asked) == {}


def test_a_download_cut_short_leaves_nothing_behind(server, stripped_log, tmp_path):
    cache = tmp_path / "cache"
    server.how = "cut"
    done = run_tool(SYMBOLIZE, input=stripped_log, env=environment(server, cache))
    assert done.returncode == 0, done.stderr
    assert files_under(cache) == [path for path in files_under(cache) if path.stat().st_size == 0]
    assert b"download cut short" in done.stdout
    assert not with_source_line(done.stdout)

    # Nothing half-fetched is taken for the file: the next run fetches it.
    server.how = "whole"
    done = run_tool(SYMBOLIZE, input=stripped_log, env=environment(server, cache))
    assert with_source_line(done.stdout)


@pytest.mark.parametrize("value", ["abc", "-1", "0", "nan"])
def test_a_bad_timeout_is_one_clear_line(server, value, tmp_path):
    done = run_tool(SYMBOLIZE, input=b"", env=environment(server, tmp_path, DEBUGINFOD_TIMEOUT=value))
    assert done.returncode == 2
    assert done.stderr.decode().splitlines() == [
        f"qelcppterminatehandler-symbolize: DEBUGINFOD_TIMEOUT is not a positive number of seconds: {value!r}"]


def test_a_cache_that_cannot_be_written_is_said_once_as_such(server, stripped_log, tmp_path):
    not_a_directory = tmp_path / "file"
    not_a_directory.write_text("")
    done = run_tool(SYMBOLIZE, input=stripped_log, env=environment(server, not_a_directory / "cache"))
    assert done.returncode == 0
    warnings = done.stderr.decode().splitlines()
    assert len(warnings) == 1 and "cache" in warnings[0] and "cannot be written" in warnings[0], warnings
    assert "does not answer" not in done.stderr.decode()
    assert dict(server.asked) == {}
    assert b"cannot be written" in done.stdout


def test_a_long_download_shows_progress_on_a_terminal(server, stripped_log, tmp_path):
    server.how = "slow"
    terminal, terminal_end = pty.openpty()
    try:
        tool = subprocess.Popen([sys.executable, str(SYMBOLIZE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=terminal_end, env=environment(server, tmp_path / "cache"))
        os.close(terminal_end)
        out, _ = tool.communicate(stripped_log)
        shown = b""
        while True:
            try:
                piece = os.read(terminal, 1 << 16)
            except OSError:  # the terminal's other end has closed
                break
            if not piece:
                break
            shown += piece
    finally:
        os.close(terminal)
    assert tool.returncode == 0
    assert with_source_line(out)
    assert re.search(rb"\rdebuginfod: [0-9a-f]{16}\.\.\. from http://127\.0\.0\.1:[0-9]+: [0-9.]+ of [0-9.]+ MiB",
                     shown), shown
    # The progress line is erased once done.
    assert shown.rstrip(b" ").endswith(b"\r")
