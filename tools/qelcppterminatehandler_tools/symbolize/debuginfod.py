"""A debuginfod client: debug files served by build ID over HTTP, kept in
the cache other clients share."""

import contextlib
import errno
import math
import os
import stat
import sys
import time
from typing import TYPE_CHECKING, BinaryIO, Callable, Dict, Mapping, Optional, Set, TextIO, Tuple

from .elf import read_elf_facts
from ..errors import ToolError

if TYPE_CHECKING:
    import http.client

# How long a build ID that no server has is not asked again, unless the
# cache says otherwise in its cache_miss_s file (as debuginfod clients keep it).
CACHE_MISS_SECONDS = 600
DEFAULT_TIMEOUT_SECONDS = 30.0
# A download shows its progress on a terminal once it has taken this long.
PROGRESS_AFTER_SECONDS = 0.5
PROGRESS_EVERY_SECONDS = 0.1


def _seconds(environment: Mapping[str, str], name: str, default: float) -> float:
    value = environment.get(name, "")
    if not value.strip():
        return default
    try:
        seconds = float(value)
    except ValueError:
        seconds = math.nan
    if not (0 < seconds < math.inf):
        raise ToolError(f"{name} is not a positive number of seconds: {value!r}")
    return seconds


class TerminalProgress:
    """One line of progress, rewritten in place and erased when done."""

    def __init__(self, stream: TextIO):
        self.stream = stream
        self.width = 0

    def __call__(self, text: Optional[str]) -> None:
        if text is None:
            if self.width:
                self.stream.write("\r" + " " * self.width + "\r")
            self.width = 0
        else:
            self.stream.write("\r" + text + " " * max(self.width - len(text), 0))
            self.width = len(text)
        self.stream.flush()


class _DownloadCut(Exception):
    """The server's answer ended early or broke off."""


class Debuginfod:
    """A client of the servers that DEBUGINFOD_URLS names, keeping what it
    fetches where DEBUGINFOD_CACHE_PATH says, as other clients do: a file as
    CACHE/BUILD_ID/debuginfo, a build ID that no server has as an empty file
    there, not asked again for CACHE/cache_miss_s seconds (600 by default).
    A download goes to a temporary file renamed into place once whole and
    of the build ID asked for. Raises ToolError for a DEBUGINFOD_TIMEOUT
    that is not a positive number of seconds."""

    def __init__(self, environment: Mapping[str, str] = os.environ, warn: Optional[Callable[[str], None]] = None,
                 progress: Optional[Callable[[Optional[str]], None]] = None):
        self.urls = environment.get("DEBUGINFOD_URLS", "").split()
        cache = environment.get("DEBUGINFOD_CACHE_PATH")
        if not cache:
            base = environment.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
            cache = os.path.join(base, "debuginfod_client")
        self.cache = cache
        self.timeout = _seconds(environment, "DEBUGINFOD_TIMEOUT", DEFAULT_TIMEOUT_SECONDS) if self.urls else 0.0
        self.warn = warn or (lambda message: print(message, file=sys.stderr))
        if progress is None and sys.stderr is not None and sys.stderr.isatty():
            progress = TerminalProgress(sys.stderr)
        self.progress = progress
        self.unanswering: Set[str] = set()
        self.unusable_cache = ""
        self.found: Dict[str, Tuple[Optional[str], str]] = {}

    def __bool__(self) -> bool:
        return bool(self.urls)

    def debuginfo(self, build_id: str) -> Tuple[Optional[str], str]:
        """The debug file's path in the cache, or None and why not."""
        if build_id not in self.found:
            self.found[build_id] = self._fetch(build_id)
        return self.found[build_id]

    def _cache_miss_seconds(self) -> float:
        try:
            with open(os.path.join(self.cache, "cache_miss_s"), encoding="ascii") as f:
                return float(f.read().strip())
        except (OSError, ValueError):
            return CACHE_MISS_SECONDS

    def _fetch(self, build_id: str) -> Tuple[Optional[str], str]:
        directory = os.path.join(self.cache, build_id)
        cached = os.path.join(directory, "debuginfo")
        try:
            status: Optional[os.stat_result] = os.stat(cached)
        except OSError:
            status = None
        if status is not None and stat.S_ISREG(status.st_mode):
            if status.st_size > 0:
                return cached, ""
            if time.time() - status.st_mtime < self._cache_miss_seconds():
                return None, f"debuginfod: no server had build ID {build_id} when last asked"
        if not self.unusable_cache:
            self._check_cache()
        if self.unusable_cache:
            return None, self.unusable_cache

        # Loaded when first needed: they take longer to load than a small log
        # takes to symbolize.
        import http.client
        import urllib.error
        import urllib.parse
        import urllib.request

        reasons = []
        misses = 0
        for url in self.urls:
            if url in self.unanswering:
                reasons.append(f"{url}: does not answer")
                continue
            if urllib.parse.urlparse(url).scheme not in ("http", "https"):
                self.unanswering.add(url)
                self.warn(f"debuginfod: not an http or https server, left out: {url}")
                continue
            request = url.rstrip("/") + f"/buildid/{build_id}/debuginfo"
            try:
                answer = urllib.request.urlopen(request, timeout=self.timeout)
            except urllib.error.HTTPError as error:
                error.close()
                if error.code == 404:
                    misses += 1
                reasons.append(f"{url}: " + ("does not have it" if error.code == 404 else f"HTTP {error.code}"))
                continue
            except (OSError, http.client.HTTPException) as error:
                self.unanswering.add(url)
                reason = getattr(error, "reason", error)
                self.warn(f"debuginfod: server {url} does not answer ({reason}); not asked again")
                reasons.append(f"{url}: does not answer")
                continue
            with answer:
                try:
                    fetched = self._keep(build_id, directory, answer, url)
                except _DownloadCut as cut:
                    reasons.append(f"{url}: download cut short ({cut})")
                    continue
                except OSError as error:
                    self._cache_unusable(error)
                    return None, self.unusable_cache
            if fetched:
                return fetched, ""
            reasons.append(f"{url}: served a file of another build ID")
        if reasons and misses == len(reasons):
            self._remember_miss(directory, cached)
        return None, "debuginfod: " + ("; ".join(reasons) if reasons else "no server answers")

    def _check_cache(self) -> None:
        """Where the cache cannot be made or written, says so once, before
        anything is fetched into it."""
        existing = os.path.abspath(self.cache)
        while not os.path.lexists(existing):
            existing = os.path.dirname(existing)
        if not os.path.isdir(existing):
            self._cache_unusable(NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR)))
        elif not os.access(existing, os.W_OK | os.X_OK):
            self._cache_unusable(PermissionError(errno.EACCES, os.strerror(errno.EACCES)))

    def _cache_unusable(self, error: OSError) -> None:
        self.unusable_cache = f"debuginfod: cache {self.cache} cannot be written ({error.strerror or error})"
        self.warn(self.unusable_cache + "; nothing fetched")

    def _remember_miss(self, directory: str, cached: str) -> None:
        try:
            os.makedirs(directory, exist_ok=True)
            descriptor, partial = _new_partial(directory)
            os.close(descriptor)
            os.replace(partial, cached)
        except OSError as error:
            self._cache_unusable(error)

    def _keep(self, build_id: str, directory: str, answer: "http.client.HTTPResponse", server: str) -> Optional[str]:
        """The fetched file's path once whole and of the build ID asked for,
        else None. Raises _DownloadCut, or OSError where the cache cannot be
        written; either way nothing is left behind."""
        length = answer.headers.get("Content-Length", "")
        expected = int(length) if length.isdigit() else None
        os.makedirs(directory, exist_ok=True)
        descriptor, partial = _new_partial(directory)
        try:
            with os.fdopen(descriptor, "wb") as out:
                received = self._copy(answer, out, expected, build_id, server)
            if expected is not None and received != expected:
                raise _DownloadCut(f"{received} of {expected} bytes")
            facts = read_elf_facts(partial)
            if facts is None or facts.build_id != build_id:
                return None
            final = os.path.join(directory, "debuginfo")
            os.replace(partial, final)
            partial = ""
            return final
        finally:
            if partial:
                with contextlib.suppress(OSError):
                    os.unlink(partial)

    def _copy(self, answer: "http.client.HTTPResponse", out: BinaryIO, expected: Optional[int], build_id: str,
              server: str) -> int:
        import http.client

        started = time.monotonic()
        shown = 0.0
        received = 0
        try:
            while True:
                try:
                    chunk = answer.read(1 << 16)
                except (OSError, http.client.HTTPException) as error:
                    raise _DownloadCut(str(error) or type(error).__name__) from None
                if not chunk:
                    return received
                out.write(chunk)
                received += len(chunk)
                now = time.monotonic()
                if self.progress and now - started >= PROGRESS_AFTER_SECONDS and now - shown >= PROGRESS_EVERY_SECONDS:
                    shown = now
                    whole = f" of {expected / 2**20:.1f}" if expected else ""
                    self.progress(f"debuginfod: {build_id[:16]}... from {server}: {received / 2**20:.1f}{whole} MiB")
        finally:
            if self.progress and shown:
                self.progress(None)


def _new_partial(directory: str) -> Tuple[int, str]:
    """A new file in the cache's directory, open, that no reader takes for a
    whole one until renamed."""
    import tempfile  # only here: most runs fetch nothing, and start sooner without it

    return tempfile.mkstemp(dir=directory, prefix=".debuginfo.")
