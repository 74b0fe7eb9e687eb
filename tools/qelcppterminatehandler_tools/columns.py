"""Text fitted to a terminal's columns, for the commands' tables."""

import shutil

# The width of a table when standard output is no terminal and COLUMNS is unset.
DEFAULT_WIDTH = 120


def terminal_width() -> int:
    """COLUMNS, else the terminal's width, else DEFAULT_WIDTH."""
    return shutil.get_terminal_size((DEFAULT_WIDTH, 24)).columns


def fit(text: str, width: int) -> str:
    """The text cut to `width` columns, "…" where it was cut."""
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"
