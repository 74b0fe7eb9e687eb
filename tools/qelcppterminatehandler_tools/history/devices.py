"""The device a log comes from, named as text that tells every two names
apart."""

import os
import re

DEVICE_FROM = ("name", "dir")


def device_name(log: str, device_from: str) -> str:
    """The device a log comes from: its file's name without .log ("name")
    or the name of the folder that holds it ("dir"), the name's bytes kept
    apart (see device_text)."""
    if device_from == "dir":
        name = os.path.basename(os.path.dirname(os.path.abspath(log)))
    else:
        name = os.path.basename(log)
        if name.endswith(".log") and len(name) > len(".log"):
            name = name[: -len(".log")]
    return device_text(name)


def device_text(name: str) -> str:
    """A device's name (as the file system or the command line gave it) as
    text that tells every two names apart: each byte that is not UTF-8 as
    \\xNN, and so each backslash doubled."""
    raw = os.fsencode(name)
    out = []
    for piece in re.split(rb"(\\)", raw):
        if piece == b"\\":
            out.append("\\\\")
        else:
            out.append(piece.decode("utf-8", "backslashreplace"))
    return "".join(out)
