"""The collector's figures in Prometheus' text format: uploads by outcome
and processed uploads (this process's, since it started), the queue's depth
and lag and the webhook events waiting (the store's, for every process)."""

import threading
from typing import Dict, List

from ..history import queue_tables

PREFIX = "qelcppterminatehandler_collector"


class Counters:
    """Counts by label, safe to add to from any thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._counts: Dict[str, int] = {}

    def add(self, label: str) -> None:
        with self._lock:
            self._counts[label] = self._counts.get(label, 0) + 1

    def snapshot(self) -> Dict[str, int]:
        with self._lock:
            return dict(self._counts)


def _counter(name: str, what: str, label: str, counts: Dict[str, int]) -> List[str]:
    lines = [f"# HELP {PREFIX}_{name} {what}", f"# TYPE {PREFIX}_{name} counter"]
    lines += [f'{PREFIX}_{name}{{{label}="{value}"}} {count}' for value, count in sorted(counts.items())]
    return lines


def _gauge(name: str, what: str, value: float) -> List[str]:
    return [f"# HELP {PREFIX}_{name} {what}", f"# TYPE {PREFIX}_{name} gauge", f"{PREFIX}_{name} {value:g}"]


def render(uploads: Counters, processed: Counters, queue: queue_tables.QueueFigures) -> str:
    lines = _counter("uploads_total", "Upload requests answered, by outcome.", "outcome", uploads.snapshot())
    lines += _counter("processed_total", "Uploads processed, by state.", "state", processed.snapshot())
    lines += _gauge("queue_depth", "Uploads stored and not yet processed.", queue.depth)
    lines += _gauge("processing_lag_seconds", "How long the oldest queued upload has waited.", queue.oldest_age)
    lines += _gauge("webhook_events_waiting", "Webhook events not yet delivered.", queue.webhooks_waiting)
    return "\n".join(lines) + "\n"
