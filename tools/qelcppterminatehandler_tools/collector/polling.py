"""The collector's background threads: each does a round of its work when
woken and every so many seconds, until it is stopped; a round that fails
on the store (or on llvm-symbolizer) is told and tried again at the next."""

import threading
from typing import Callable, Tuple, Type

from ..errors import ToolError
from ..history import storage


class PollingThread(threading.Thread):
    # What a round may fail on and the thread survive.
    passing: Tuple[Type[BaseException], ...] = (storage.StoreError,)

    def __init__(self, name: str, poll: float, warn: Callable[[str], None], paused: str):
        super().__init__(name=name, daemon=True)
        self.poll = poll
        self.warn = warn
        self.paused = paused
        self.wake = threading.Event()
        self.stopping = False

    def run(self) -> None:
        while not self.stopping:
            self.wake.clear()
            try:
                self.round()
            except self.passing as error:
                self.warn(f"{self.paused}: {error}")
                self.failed(error)
            self.wake.wait(self.poll)
        self.finish()

    def stop(self) -> None:
        self.stopping = True
        self.wake.set()

    def round(self) -> None:
        raise NotImplementedError

    def failed(self, error: BaseException) -> None:
        """After a round that failed (its connection may be broken)."""

    def finish(self) -> None:
        """Once stopped."""


# Processing fails on llvm-symbolizer too, where it is missing.
WITH_TOOLS: Tuple[Type[BaseException], ...] = (storage.StoreError, ToolError)
