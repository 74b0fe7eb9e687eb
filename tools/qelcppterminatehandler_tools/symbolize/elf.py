"""The facts of an ELF file that finding debug files needs: its GNU build
ID and whether it has anything to symbolize with."""

import mmap
import struct
from typing import Iterable, NamedTuple, Optional, Tuple

NT_GNU_BUILD_ID = 3
SHT_NOTE = 7
PT_NOTE = 4


class ElfFacts(NamedTuple):
    build_id: Optional[str]
    has_symbols: bool  # debug information or a symbol table


def _notes(data: mmap.mmap, endian: str, start: int, size: int, alignment: int) -> Iterable[Tuple[int, bytes, bytes]]:
    def padded(n: int) -> int:
        return (n + alignment - 1) // alignment * alignment

    at, end = start, min(start + size, len(data))
    while at + 12 <= end:
        name_size, description_size, note_type = struct.unpack_from(endian + "III", data, at)
        name_at = at + 12
        description_at = name_at + padded(name_size)
        yield note_type, data[name_at : name_at + name_size], data[description_at : description_at + description_size]
        at = description_at + padded(description_size)


def read_elf_facts(path: str) -> Optional[ElfFacts]:
    """None where the file is not an ELF file or cannot be read. Mapped,
    not read: a debug file can be hundreds of MiB, of which this needs the
    headers and the notes."""
    try:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return _elf_facts(data)
    except (OSError, ValueError, struct.error):
        return None


def _elf_facts(data: mmap.mmap) -> Optional[ElfFacts]:
    if data[:4] != b"\x7fELF" or len(data) < 52:
        return None
    is_64 = data[4] == 2
    endian = "<" if data[5] == 1 else ">"
    if is_64:
        phoff, shoff = struct.unpack_from(endian + "QQ", data, 32)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(endian + "HHHHH", data, 54)
    else:
        phoff, shoff = struct.unpack_from(endian + "II", data, 28)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(endian + "HHHHH", data, 42)

    sections = []
    for i in range(shnum if shoff else 0):
        at = shoff + i * shentsize
        if at + shentsize > len(data):
            break
        if is_64:
            name, kind, _, _, offset, size, _, _, align, _ = struct.unpack_from(endian + "IIQQQQIIQQ", data, at)
        else:
            name, kind, _, _, offset, size, _, _, align, _ = struct.unpack_from(endian + "IIIIIIIIII", data, at)
        sections.append((name, kind, offset, size, align))
    names = set()
    if 0 <= shstrndx < len(sections):
        table_at, table_size = sections[shstrndx][2], sections[shstrndx][3]
        table = data[table_at : table_at + table_size]
        for name, *_ in sections:
            names.add(table[name : table.find(b"\0", name)].decode("ascii", "replace"))

    note_areas = [(offset, size, align) for _, kind, offset, size, align in sections if kind == SHT_NOTE]
    if not note_areas:
        for i in range(phnum):
            at = phoff + i * phentsize
            if is_64:
                kind, _, offset, _, _, size, _, align = struct.unpack_from(endian + "IIQQQQQQ", data, at)
            else:
                kind, offset, _, _, size, _, _, align = struct.unpack_from(endian + "IIIIIIII", data, at)
            if kind == PT_NOTE:
                note_areas.append((offset, size, align))
    build_id = None
    for offset, size, align in note_areas:
        for note_type, name, description in _notes(data, endian, offset, size, 8 if align == 8 else 4):
            if note_type == NT_GNU_BUILD_ID and name == b"GNU\0":
                build_id = description.hex()
                break
        if build_id:
            break
    has_symbols = bool(names & {".debug_info", ".symtab", ".gnu_debugdata"})
    return ElfFacts(build_id, has_symbols)
