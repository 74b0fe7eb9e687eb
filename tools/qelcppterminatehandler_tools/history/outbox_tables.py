"""The collector's webhook in the history's store: what each group was
when the webhook last told of it, and the events still to deliver."""

import time
from typing import List, Sequence, Tuple

from .storage import Store

TABLES = [
    "CREATE TABLE IF NOT EXISTS collector_notified (group_id TEXT PRIMARY KEY, state TEXT NOT NULL)",
    """CREATE TABLE IF NOT EXISTS collector_webhooks (
         id {id}, body TEXT NOT NULL, attempts INTEGER NOT NULL, next_attempt {real} NOT NULL,
         delivered TEXT, last_error TEXT)""",
]


def notify_changes(store: Store, groups: Sequence[dict], touched: Sequence[str]) -> List[dict]:
    """Of the touched groups, those now new or regressed that were not so
    when last told; records what each touched group is now."""
    by_id = {group["id"]: group for group in groups}
    told = dict(store.execute(f"SELECT group_id, state FROM collector_notified WHERE group_id IN "
                              f"({', '.join('?' * len(touched))})", touched)) if touched else {}
    events = []
    for group_id in touched:
        group = by_id.get(group_id)
        if group is None:
            continue
        state = group["state"]
        if state in ("new", "regressed") and told.get(group_id) != state:
            events.append({"event": state, "group": group})
        if told.get(group_id) != state:
            store.run("INSERT INTO collector_notified (group_id, state) VALUES (?, ?) ON CONFLICT (group_id) "
                      "DO UPDATE SET state = excluded.state", (group_id, state))
    return events


def queue_webhooks(store: Store, bodies: Sequence[str]) -> None:
    for body in bodies:
        store.run("INSERT INTO collector_webhooks (body, attempts, next_attempt) VALUES (?, 0, ?)",
                  (body, time.time()))


def webhooks_waiting(store: Store) -> int:
    return int(store.value("SELECT COUNT(*) FROM collector_webhooks WHERE delivered IS NULL"))


def webhooks_due(store: Store, limit: int) -> List[Tuple[int, str, int, float]]:
    return [(int(i), body, int(attempts), float(due)) for i, body, attempts, due in store.execute(
        "SELECT id, body, attempts, next_attempt FROM collector_webhooks WHERE delivered IS NULL AND "
        "next_attempt <= ? ORDER BY id LIMIT ?", (time.time(), limit))]


def claim_webhook(store: Store, event_id: int, due: float, lease: float) -> bool:
    """The event is this process's to deliver for lease seconds (another
    process that read it due too finds it taken)."""
    return store.value("UPDATE collector_webhooks SET next_attempt = ? WHERE id = ? AND next_attempt = ? "
                       "AND delivered IS NULL RETURNING id", (time.time() + lease, event_id, due)) is not None


def webhook_delivered(store: Store, event_id: int, when: str) -> None:
    store.run("UPDATE collector_webhooks SET delivered = ?, attempts = attempts + 1 WHERE id = ?", (when, event_id))


def webhook_failed(store: Store, event_id: int, retry_in: float, error: str) -> None:
    store.run("UPDATE collector_webhooks SET attempts = attempts + 1, next_attempt = ?, last_error = ? WHERE id = ?",
              (time.time() + retry_in, error, event_id))
