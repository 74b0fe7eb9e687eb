"""The collector's retention: once at its start and then daily, the uploads
older than the days kept are pruned from the history (use_cases.prune)."""

import datetime
from typing import Callable, Optional

from ..history import storage, use_cases
from ..utc_time import utc_text
from .polling import PollingThread

DAY_SECONDS = 24 * 60 * 60


def cutoff(now: datetime.datetime, days: int) -> str:
    """The start of the first day kept, in the store's form."""
    first = (now - datetime.timedelta(days=days)).astimezone(datetime.timezone.utc)
    return utc_text(first.replace(hour=0, minute=0, second=0))


class Retention(PollingThread):
    def __init__(self, open_store: Callable[[], storage.Store], days: int, warn: Callable[[str], None]):
        # A failed day is tried again the next.
        super().__init__("retention", DAY_SECONDS, warn, "pruning failed")
        self.open_store = open_store
        self.days = days

    def prune_once(self, now: Optional[datetime.datetime] = None) -> use_cases.Pruning:
        store = self.open_store()
        try:
            before = cutoff(now or datetime.datetime.now(datetime.timezone.utc), self.days)
            done = use_cases.prune(store, before)
            store.give_back_free_pages()
            return done
        finally:
            store.close_quietly()

    def round(self) -> None:
        self.prune_once()
