"""A backtrace block's lines as the library writes them, and a log's bytes
as text (decoded with surrogateescape, so that every byte passes through
unchanged): all the symbolizer needs of the report's grammar, without the
reading of whole reports (crashlog)."""

import re

BACKTRACE_LINE = "  backtrace:"
# A frame that an older library found by scanning the stack (on MIPS), not
# by unwinding, ends in " (scanned)".
FRAME_LINE = re.compile(r"    #([0-9]+) (.*)\+0x([0-9a-f]+)( \(scanned\))?")
DEEPER_LINE = "    ... deeper frames not shown"
# After the last frame where the library could not prove that frame's caller.
CALLER_NOT_FOUND_LINE = "    ... caller not found"
# The lines that may end a backtrace block's frames.
END_LINES = (DEEPER_LINE, CALLER_NOT_FOUND_LINE)
MODULE_LINE = re.compile(r"  module: (.*) build-id=([0-9a-f]+|none)")


def decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")
