"""JSON Lines as every tool writes them: one value a line, UTF-8, non-ASCII
characters as themselves."""

import json
from typing import Any, Iterable


def json_lines(items: Iterable[Any]) -> bytes:
    return "".join(json.dumps(item, ensure_ascii=False) + "\n" for item in items).encode("utf-8")
