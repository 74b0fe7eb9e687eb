"""What a long-running process keeps of answers it can work out again:
at most a number of them, the oldest forgotten first."""

from typing import Dict, TypeVar

Key = TypeVar("Key")
Value = TypeVar("Value")


class BoundedCache(Dict[Key, Value]):
    """A dict of at most `size` entries: a new key past that many forgets
    the oldest one (reading costs what a dict's does)."""

    def __init__(self, size: int):
        super().__init__()
        self.size = size

    def __setitem__(self, key: Key, value: Value) -> None:
        if len(self) >= self.size and key not in self:
            del self[next(iter(self))]
        super().__setitem__(key, value)
