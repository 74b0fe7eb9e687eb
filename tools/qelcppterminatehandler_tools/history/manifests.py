"""The releases manifest: each release's name and its binaries' build IDs,
oldest release first."""

import re
from typing import Dict, List, Tuple

from ..errors import InputError
from ..report.crashlog import clean_text


class ManifestError(InputError):
    """A manifest with a mistake: its file and line say where."""


BUILD_ID = re.compile(r"[0-9a-fA-F]+")
UNKNOWN = "unknown"


def parse_manifest(path: str, text: str) -> List[Tuple[str, List[str]]]:
    """Releases oldest first: a name, then its binaries' build IDs, a line
    each; blank lines and lines starting with # are left out. A release
    named twice, and a build ID under two releases, are mistakes."""
    manifest: List[Tuple[str, List[str]]] = []
    release_lines: Dict[str, int] = {}
    build_lines: Dict[str, Tuple[str, int]] = {}
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        name, build_ids = clean_text(words[0]) or "", words[1:]
        where = f"{path}:{number}"
        bad = [word for word in build_ids if not BUILD_ID.fullmatch(word)]
        if bad:
            raise ManifestError(f"{where}: not a build ID: {clean_text(bad[0])}")
        if name == UNKNOWN:
            raise ManifestError(f"{where}: {name} names the reports of no release")
        if name in release_lines:
            raise ManifestError(f"{where}: {name} is named twice (first on line {release_lines[name]})")
        release_lines[name] = number
        lowered = [word.lower() for word in build_ids]
        for build_id in lowered:
            earlier = build_lines.setdefault(build_id, (name, number))
            if earlier[0] != name:
                raise ManifestError(f"{where}: build ID {build_id} is under {earlier[0]} (line {earlier[1]}) "
                                    f"and {name}")
        manifest.append((name, lowered))
    return manifest
