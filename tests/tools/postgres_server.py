"""A throw-away PostgreSQL server (Debian's postgresql) in a directory of its
own, reachable only through a Unix socket there. The server refuses to run
as root: as root it runs as the unprivileged user nobody."""

import importlib.util
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import List, Optional

BINARIES = Path("/usr/lib/postgresql/15/bin")
USER = "qel"


def missing() -> Optional[str]:
    """Why no server can be started here, or None."""
    if not (BINARIES / "initdb").exists():
        return f"no {BINARIES}/initdb: install Debian's package postgresql"
    if importlib.util.find_spec("psycopg") is None:
        return "no psycopg: install Debian's package python3-psycopg"
    return None


class Server:
    def __init__(self):
        # Under /tmp, not under a root-only directory, so that nobody reaches it.
        self.root = Path(tempfile.mkdtemp(prefix="qel-postgres-"))
        self.data = self.root / "data"
        self.sockets = self.root
        self.as_owner: List[str] = []
        if os.getuid() == 0:
            owner = pwd.getpwnam("nobody")
            os.chown(self.root, owner.pw_uid, owner.pw_gid)
            self.as_owner = ["setpriv", f"--reuid={owner.pw_uid}", f"--regid={owner.pw_gid}", "--clear-groups", "--"]
        self.databases = 0
        self.options = f"-c listen_addresses='' -k {self.sockets}"

    def _run(self, *command: str) -> None:
        done = subprocess.run(self.as_owner + list(command), capture_output=True, cwd=self.root)
        if done.returncode != 0:
            raise RuntimeError(f"{command[0]} failed: {done.stdout.decode()}{done.stderr.decode()}")

    def start(self) -> "Server":
        self._run(str(BINARIES / "initdb"), "-D", str(self.data), "-U", USER, "--auth=trust", "-E", "UTF8",
                  "--no-locale", "--no-sync")
        self.resume()
        return self

    def stop(self) -> None:
        try:
            self.pause()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def pause(self) -> None:
        """Stops the server, its data kept: clients connected are cut off."""
        self._run(str(BINARIES / "pg_ctl"), "-D", str(self.data), "-w", "-m", "fast", "stop")

    def resume(self) -> None:
        self._run(str(BINARIES / "pg_ctl"), "-D", str(self.data), "-l", str(self.root / "server.log"), "-w",
                  "-o", self.options, "start")

    def url(self, database: str) -> str:
        return f"postgresql://{USER}@/{database}?host={self.sockets}"

    def new_database(self) -> str:
        """The URL of a new, empty database."""
        import psycopg

        self.databases += 1
        name = f"history_{self.databases}"
        with psycopg.connect(self.url("postgres"), autocommit=True) as connection:
            connection.execute(f"CREATE DATABASE {name}")
        return self.url(name)
