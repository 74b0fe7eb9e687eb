"""Finding the file to symbolize a module with: by build ID on disk, by
path, or from debuginfod."""

import os
from typing import Dict, List, Optional, Tuple

from .debuginfod import Debuginfod
from .elf import ElfFacts, read_elf_facts


class ModuleFinder:
    """Finds a module's file: by build ID in each debug directory
    (.build-id/xx/rest.debug), by its path under each sysroot, at its own
    path, then from debuginfod. A file found by path must carry the crash
    log's build ID (where the log names one; with none, its own path is
    trusted only when no sysroot is given). A stripped file (no debug
    information, no symbol table) is used only where nothing better is
    found; then the second value says what was tried."""

    def __init__(self, debug_dirs: List[str], sysroots: List[str], debuginfod: Optional[Debuginfod]):
        self.debug_dirs = debug_dirs
        self.sysroots = sysroots
        self.debuginfod = debuginfod
        self.cache: Dict[Tuple[str, Optional[str]], Tuple[Optional[str], str]] = {}
        self.facts: Dict[str, Optional[ElfFacts]] = {}

    def _facts(self, path: str) -> Optional[ElfFacts]:
        if path not in self.facts:
            self.facts[path] = read_elf_facts(path)
        return self.facts[path]

    def find(self, module: str, build_id: Optional[str]) -> Tuple[Optional[str], str]:
        key = (module, build_id)
        if key not in self.cache:
            self.cache[key] = self._find(module, build_id)
        return self.cache[key]

    def _find(self, module: str, build_id: Optional[str]) -> Tuple[Optional[str], str]:
        tried = []
        if build_id:
            for directory in self.debug_dirs:
                candidate = os.path.join(directory, ".build-id", build_id[:2], build_id[2:] + ".debug")
                if os.path.isfile(candidate):
                    return candidate, ""
                tried.append(candidate)
        candidates = [root.rstrip("/") + module for root in self.sysroots]
        if build_id or not self.sysroots:
            candidates.append(module)
        stripped = None
        for candidate in dict.fromkeys(candidates):
            if not os.path.isfile(candidate):
                tried.append(candidate)
                continue
            facts = self._facts(candidate)
            if facts is None:
                tried.append(f"{candidate} (not an ELF file)")
            elif build_id and facts.build_id != build_id:
                tried.append(f"{candidate} (build ID {facts.build_id or 'none'}, the crash log's {build_id})")
            elif not facts.has_symbols:
                tried.append(f"{candidate} (stripped)")
                stripped = stripped or candidate
            else:
                return candidate, ""
        if build_id and self.debuginfod:
            found, reason = self.debuginfod.debuginfo(build_id)
            if found:
                return found, ""
            tried.append(reason)
        return stripped, f"no file for build ID {build_id or 'none'}, tried: " + "; ".join(tried)
