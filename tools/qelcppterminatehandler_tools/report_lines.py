"""A backtrace block's lines as the library writes them, and a log's bytes
as text (decoded with surrogateescape, so that every byte passes through
unchanged): all the symbolizer needs of the report's grammar, without the
reading of whole reports (crashlog)."""

import re

BACKTRACE_LINE = "  backtrace:"
# A frame that a stack scan found, not the unwinder, ends in " (scanned)".
FRAME_LINE = re.compile(r"    #([0-9]+) (.*)\+0x([0-9a-f]+)( \(scanned\))?")
DEEPER_LINE = "    ... deeper frames not shown"
MODULE_LINE = re.compile(r"  module: (.*) build-id=([0-9a-f]+|none)")


def decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def encode(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")
