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
from typing import Any, List, Optional, Sequence, Tuple

from ..history import key_tables, storage
from ..utc_time import utc_now

DEVICE = "device"
READER = "reader"
KEY_FORM = re.compile(r"([0-9a-f]{16})\.([A-Za-z0-9_-]{43})")
NAME = re.compile(r"[A-Za-z0-9._-]{1,64}")
NAME_RULE = "1 to 64 of A-Z a-z 0-9 . _ - (and not . or ..)"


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
    key_tables.replace(store, kind, rows, now)
    return made


def revoke(store: storage.Store, names: Sequence[str]) -> List[str]:
    """Revokes every key of the names; the names that had none."""
    in_use = key_tables.revoke(store, list(dict.fromkeys(names)), utc_now())
    return [name for name in names if name not in in_use]


def listed(store: storage.Store) -> List[Tuple[str, str, str]]:
    """The keys in use as (name, kind, created), never a key itself."""
    return key_tables.in_use(store)


def holder(store: storage.Store, key: str, also: str = "NULL",
           also_parameters: Sequence[Any] = ()) -> Tuple[Optional[Holder], Any]:
    """Whose key this is, or None for a malformed, unknown or revoked key;
    and for a valid key the value of the scalar SQL expression `also`,
    asked in the same statement (one trip to the store)."""
    form = KEY_FORM.fullmatch(key)
    if form is None:
        return None, None
    found = key_tables.find(store, form.group(1), also, also_parameters)
    if found is None:
        return None, None
    name, kind, salt, stored, answer = found
    if not hmac.compare_digest(_digest(salt, form.group(2)), stored):
        return None, None
    return Holder(name, kind), answer
