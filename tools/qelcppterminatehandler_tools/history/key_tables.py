"""The collector's keys in the history's store: a row of each key made,
its salted digest (never the key), until it is revoked (device_keys makes
and checks them)."""

from typing import Any, List, Optional, Sequence, Set, Tuple

from .storage import Store

TABLE = """CREATE TABLE IF NOT EXISTS collector_keys (
     key_id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, salt {blob} NOT NULL,
     secret_digest {blob} NOT NULL, created TEXT NOT NULL, revoked TEXT)"""
# A name's keys, for adding and revoking: each name an index lookup.
INDEX = "CREATE INDEX IF NOT EXISTS collector_keys_by_name ON collector_keys (name, kind)"
COLUMNS = ("key_id", "name", "kind", "salt", "secret_digest", "created")


def replace(store: Store, kind: str, rows: Sequence[Tuple[str, str, str, bytes, bytes, str]], now: str) -> None:
    """The keys stored (rows as COLUMNS, all of the kind), each name's older
    keys of the kind revoked: in one transaction."""
    with store.store_transaction():
        store.executemany("UPDATE collector_keys SET revoked = ? WHERE name = ? AND kind = ? AND revoked IS NULL",
                          [(now, name, kind) for _, name, *_ in rows])
        store.insert("collector_keys", COLUMNS, rows)


def revoke(store: Store, names: Sequence[str], now: str) -> Set[str]:
    """Revokes every key of the (distinct) names; the names that had one."""
    in_use: Set[str] = set()
    with store.store_transaction():
        for start in range(0, len(names), store.rows_per_insert):
            chunk = names[start : start + store.rows_per_insert]
            in_use.update(name for (name,) in store.execute(
                f"SELECT DISTINCT name FROM collector_keys WHERE name IN ({', '.join('?' * len(chunk))}) "
                "AND revoked IS NULL", chunk))
        store.executemany("UPDATE collector_keys SET revoked = ? WHERE name = ? AND revoked IS NULL",
                          [(now, name) for name in names if name in in_use])
    return in_use


def in_use(store: Store) -> List[Tuple[str, str, str]]:
    """The keys not revoked as (name, kind, created)."""
    return [(name, kind, created) for name, kind, created in store.execute(
        "SELECT name, kind, created FROM collector_keys WHERE revoked IS NULL ORDER BY name, kind")]


def find(store: Store, key_id: str, also: str = "NULL",
         also_parameters: Sequence[Any] = ()) -> Optional[Tuple[str, str, bytes, bytes, Any]]:
    """The key's name, kind, salt and digest where it is not revoked; and
    the value of the scalar SQL expression `also`, asked in the same
    statement (one trip to the store)."""
    rows = store.execute(f"SELECT name, kind, salt, secret_digest, {also} FROM collector_keys "
                         "WHERE key_id = ? AND revoked IS NULL", (*also_parameters, key_id))
    if not rows:
        return None
    name, kind, salt, digest, answer = rows[0]
    return name, kind, bytes(salt), bytes(digest), answer
