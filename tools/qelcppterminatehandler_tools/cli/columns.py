"""Text fitted to a terminal's columns, for the commands' tables."""

import re
import shutil

# The width of a table when standard output is no terminal and COLUMNS is unset.
DEFAULT_WIDTH = 120


def terminal_width() -> int:
    """COLUMNS, else the terminal's width, else DEFAULT_WIDTH."""
    return shutil.get_terminal_size((DEFAULT_WIDTH, 24)).columns


# C0, DEL and C1: a terminal takes them (ESC, CSI above all) as commands.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def visible(text: str) -> str:
    """The text with each control character written as its escape (\\x1b),
    so that what a device sent shows on a terminal and commands none."""
    return _CONTROL.sub(lambda found: f"\\x{ord(found.group()):02x}", text)


def fit(text: str, width: int) -> str:
    """The text cut to `width` columns, "…" where it was cut."""
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"
