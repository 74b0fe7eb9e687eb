"""The collector's webhook: each event kept in the store is POSTed as JSON
until the receiver answers 2xx, retried with a doubling delay, by a thread of
its own (uploads never wait for it). An event is delivered at least once: a
receiver that took it and failed to answer may see it again."""

import urllib.error
import urllib.request
from typing import Callable, Optional

from .. import __version__
from ..history import outbox_tables, storage
from ..utc_time import utc_now
from .polling import PollingThread

LONGEST_DELAY = 600.0
ANSWER_SECONDS = 10.0
# How long an event is a process's while it tries it.
LEASE = 60.0


def post(url: str, body: str) -> Optional[str]:
    """None once the receiver took it, else why not."""
    request = urllib.request.Request(url, data=body.encode("utf-8"), method="POST", headers={
        "Content-Type": "application/json", "User-Agent": f"qelcppterminatehandler-history/{__version__}"})
    try:
        with urllib.request.urlopen(request, timeout=ANSWER_SECONDS) as answer:
            answer.read()
        return None
    except urllib.error.HTTPError as error:
        return f"HTTP {error.code}"
    except (urllib.error.URLError, OSError) as error:
        return str(getattr(error, "reason", error))


class Delivery(PollingThread):
    def __init__(self, url: str, open_store: Callable[[], storage.Store], first_delay: float, poll: float,
                 warn: Callable[[str], None]):
        super().__init__("webhook", poll, warn, "webhook paused")
        self.url = url
        self.connection = storage.Reconnecting(open_store)
        self.first_delay = first_delay

    def failed(self, error: BaseException) -> None:
        self.connection.drop()

    def round(self) -> None:
        """The events due, delivered."""
        store = self.connection.get()
        for event_id, body, attempts, due in outbox_tables.webhooks_due(store, 16):
            if self.stopping or not outbox_tables.claim_webhook(store, event_id, due, LEASE):
                continue
            failure = post(self.url, body)
            if failure is None:
                outbox_tables.webhook_delivered(store, event_id, utc_now())
            else:
                delay = min(self.first_delay * 2 ** attempts, LONGEST_DELAY)
                outbox_tables.webhook_failed(store, event_id, delay, failure)
