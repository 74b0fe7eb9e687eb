"""The collector's keys: a device's upload key or a reader's key, made at
random and shown once; the store keeps a salted digest of each.

A key is `ID.SECRET`: ID (random, not secret) finds the stored digest,
SECRET (256 random bits) is never stored. A secret of that strength needs no
slow password hash: an HMAC-SHA-256 under a per-key salt cannot be reversed,
and the comparison takes the same time wherever the digests differ.
"""

import hashlib
import hmac
import re
import secrets
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Set, Tuple

from ..history import storage
from ..utc_time import utc_now

DEVICE = "device"
READER = "reader"
KEY_FORM = re.compile(r"([0-9a-f]{16})\.([A-Za-z0-9_-]{43})")
NAME = re.compile(r"[A-Za-z0-9._-]{1,64}")
NAME_RULE = "1 to 64 of A-Z a-z 0-9 . _ - (and not . or ..)"

TABLE = """CREATE TABLE IF NOT EXISTS collector_keys (
     key_id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, salt {blob} NOT NULL,
     secret_digest {blob} NOT NULL, created TEXT NOT NULL, revoked TEXT)"""
# A name's keys, for adding and revoking: each name an index lookup.
INDEX = "CREATE INDEX IF NOT EXISTS collector_keys_by_name ON collector_keys (name, kind)"


def valid_name(name: str) -> bool:
    """A device's or reader's name: safe in a URL's path, a file's name and
    a log line as it is."""
    return NAME.fullmatch(name) is not None and name not in (".", "..")


@dataclass(frozen=True)
class Holder:
    """Who a valid key belongs to."""

    name: str
    kind: str


def _digest(salt: bytes, secret: str) -> bytes:
    return hmac.new(salt, secret.encode("ascii"), hashlib.sha256).digest()


def add(store: storage.Store, names: Sequence[str], kind: str) -> List[Tuple[str, str]]:
    """A new key for each name, as (name, key); a name's older keys of the
    kind are revoked, so that adding again replaces a lost key."""
    made, rows = [], []
    now = utc_now()
    for name in dict.fromkeys(names):
        key_id, secret, salt = secrets.token_hex(8), secrets.token_urlsafe(32), secrets.token_bytes(16)
        rows.append((key_id, name, kind, salt, _digest(salt, secret), now))
        made.append((name, f"{key_id}.{secret}"))
    with store.store_transaction():
        store.executemany("UPDATE collector_keys SET revoked = ? WHERE name = ? AND kind = ? AND revoked IS NULL",
                          [(now, name, kind) for name, _ in made])
        store.insert("collector_keys", ("key_id", "name", "kind", "salt", "secret_digest", "created"), rows)
    return made


def revoke(store: storage.Store, names: Sequence[str]) -> List[str]:
    """Revokes every key of the names; the names that had none."""
    distinct = list(dict.fromkeys(names))
    in_use: Set[str] = set()
    with store.store_transaction():
        for start in range(0, len(distinct), store.rows_per_insert):
            chunk = distinct[start : start + store.rows_per_insert]
            in_use.update(name for (name,) in store.execute(
                f"SELECT DISTINCT name FROM collector_keys WHERE name IN ({', '.join('?' * len(chunk))}) "
                "AND revoked IS NULL", chunk))
        store.executemany("UPDATE collector_keys SET revoked = ? WHERE name = ? AND revoked IS NULL",
                          [(utc_now(), name) for name in distinct if name in in_use])
    return [name for name in names if name not in in_use]


def listed(store: storage.Store) -> List[Tuple[str, str, str]]:
    """The keys in use as (name, kind, created), never a key itself."""
    return [(name, kind, created) for name, kind, created in store.execute(
        "SELECT name, kind, created FROM collector_keys WHERE revoked IS NULL ORDER BY name, kind")]


def holder(store: storage.Store, key: str, also: str = "NULL",
           also_parameters: Sequence[Any] = ()) -> Tuple[Optional[Holder], Any]:
    """Whose key this is, or None for a malformed, unknown or revoked key;
    and for a valid key the value of the scalar SQL expression `also`,
    asked in the same statement (one trip to the store)."""
    form = KEY_FORM.fullmatch(key)
    if form is None:
        return None, None
    rows = store.execute(f"SELECT name, kind, salt, secret_digest, {also} FROM collector_keys "
                         "WHERE key_id = ? AND revoked IS NULL", (*also_parameters, form.group(1)))
    if not rows:
        return None, None
    name, kind, salt, stored, answer = rows[0]
    if not hmac.compare_digest(_digest(bytes(salt), form.group(2)), bytes(stored)):
        return None, None
    return Holder(name, kind), answer
