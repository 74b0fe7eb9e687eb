"""A backtrace block's lines as the library writes them, and a log's bytes
as text (decoded with surrogateescape, so that every byte passes through
unchanged): all the symbolizer needs of the report's grammar, without the
reading of whole reports (crashlog)."""

import re

BACKTRACE_LINE = "  backtrace:"
FRAME_START = "    #"
MODULE_START = "  module: "
# A frame that an older library found by scanning the stack (on MIPS), not
# by unwinding, ends in this mark.
SCANNED_MARK = " (scanned)"
# A frame line without its mark: its number, module and offset. The
# patterns are ASCII, for the symbolizer's bytes as well as for text.
FRAME_PATTERN = re.escape(FRAME_START) + r"([0-9]+) (.*)\+0x([0-9a-f]+)"
SCANNED_PATTERN = re.escape(SCANNED_MARK)
FRAME_LINE = re.compile(f"{FRAME_PATTERN}({SCANNED_PATTERN})?")
DEEPER_LINE = "    ... deeper frames not shown"
# After the last frame where the library could not prove that frame's caller.
CALLER_NOT_FOUND_LINE = "    ... caller not found"
# The lines that may end a backtrace block's frames.
END_LINES = (DEEPER_LINE, CALLER_NOT_FOUND_LINE)
MODULE_LINE = re.compile(re.escape(MODULE_START) + r"(.*) build-id=([0-9a-f]+|none)")


def decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")
