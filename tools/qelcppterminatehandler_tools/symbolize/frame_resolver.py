"""A frame's module and offset to the functions and source lines at it:
the module's file found once, each address asked once."""

import sys
from typing import Dict, List, NamedTuple, Optional, Tuple

from ..report import grammar
from .debug_files import ModuleFinder
from .debuginfod import Debuginfod
from .llvm_symbolizer import UNKNOWN, Entry, Symbolizer, answer_entries, unaskable


class Location(NamedTuple):
    function: str
    file: str
    line: int


class Lookup(NamedTuple):
    """A frame's source locations, innermost first, or why there are none."""

    locations: List[Location]
    reason: Optional[str] = None


def location(entry: Entry) -> Location:
    function, place = entry
    file, _, line = place.split(b" (discriminator ")[0].rpartition(b":")
    return Location("" if function == UNKNOWN else grammar.decode(function),
                    "" if file == UNKNOWN else grammar.decode(file), int(line) if line.isdigit() else 0)


class FrameResolver:
    """A frame's module and offset to its source locations: the module's
    file found once, the address asked once, many frames asked together."""

    def __init__(self, finder: ModuleFinder, symbolizer: Symbolizer):
        self.finder = finder
        self.symbolizer = symbolizer
        self.pending: Dict[Tuple[str, int], None] = {}

    def want(self, module: str, build_id: Optional[str], offset: int) -> None:
        file, _ = self.finder.find(module, build_id)
        if file is not None:
            self.pending[(file, offset)] = None

    def resolve_pending(self) -> None:
        self.symbolizer.resolve(self.pending)
        self.pending = {}

    def entries(self, module: str, build_id: Optional[str], offset: int) -> Tuple[List[Entry], str]:
        """The functions at the address, innermost first, and a note: why
        there are none, or where a stripped file named them what was tried
        for a better one."""
        file, note = self.finder.find(module, build_id)
        if file is None:
            return [], note
        return explain(file, offset, self.symbolizer.wait_for(file, offset), note)

    def locations(self, module: str, build_id: Optional[str], offset: int) -> Lookup:
        """The locations, innermost first, or the reason there are none."""
        found, note = self.entries(module, build_id, offset)
        if not found:
            return Lookup([], note)
        return Lookup([location(entry) for entry in found])


def explain(file: str, offset: int, answer: bytes, note: str) -> Tuple[List[Entry], str]:
    """The answer's functions and the note that goes with them (see
    FrameResolver.entries); `note` is what finding the file said."""
    found = answer_entries(answer)
    if found:
        return found, note
    reason = unaskable(file) or f"{file} has no symbols for 0x{offset:x}"
    return [], f"{reason}; {note}" if note else reason


def resolver(program: str, debug_dirs: List[str], sysroots: List[str]) -> FrameResolver:
    """The resolver the lookup options describe; what debuginfod has to say
    goes to standard error as the program's. Raises ToolError where
    llvm-symbolizer is missing."""
    debuginfod = Debuginfod(warn=lambda message: print(f"{program}: {message}", file=sys.stderr))
    return FrameResolver(ModuleFinder(debug_dirs, sysroots, debuginfod), Symbolizer())
