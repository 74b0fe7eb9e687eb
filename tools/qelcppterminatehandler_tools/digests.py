"""The digest that names a report's text, a log and a backtrace's frames:
short, and the same on every host."""

import hashlib

DIGEST_SIZE = 16


def digest(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=DIGEST_SIZE).digest()
