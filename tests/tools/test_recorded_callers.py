"""Every frame of a fatal-signal report a true caller, and all of them down
to main: aborts in the C library's code (tests/tools/recorded_callers.cpp),
built at -O0 and -O2, with lazy binding and with -z now, each frame judged
against the program's own record of its callers and, on MIPS, the C
library's call sites; each case signs as the table says on every
architecture."""

import json
import os
import re
import struct
import subprocess
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

from conftest import TRIAGE, build_dir, emulator, fail_or_skip_without_private_outputs, run_tool

# Each case and its signature, the same on the host and on MIPS.
CASES = {
    "assert-deep": "SIGABRT | level_e | level_d | level_c",
    "qsort-abort": "SIGABRT | compare_or_abort | sort_with_abort | main",
    "abort-after-helper": "SIGABRT | abort_after_helper | main",
    "assert-after-depth": "SIGABRT | assert_after_depth | main",
    "double-free": "SIGABRT | free_twice | main",
}
# On MIPS only: the host's unwinder stops in code without frame
# information, where the MIPS walk goes on by the prologues.
if emulator():
    CASES["without-tables"] = ("SIGABRT | abort_in_callback | call_without_frame_information | "
                               "abort_past_code_without_frame_information")
    CASES["large-frame"] = "SIGABRT | abort_in_callback | call_with_a_frame_of | abort_past_a_frame_of"
    CASES["stack-argument"] = "SIGABRT | abort_in_callback | call_with_a_stack_argument | abort_past_a_stack_argument"
    CASES["leaf-with-a-frame"] = "SIGSEGV | leaf_with_a_frame_load | fault_in_a_leaf_with_a_frame | main"
    CASES["throw-past-code"] = ("std::runtime_error | throw_in_callback | call_without_frame_information | "
                                "throw_past_code_without_frame_information")
BUILDS = [f"O{level}_{binding}" for level in (0, 2) for binding in ("lazy", "now")]
# A site noted just before the call that aborts lies this close before it.
SITE_REACH = 128
# Code that a program's entry point runs before it calls the C library.
ENTRY_CODE_BYTES = 256
FRAME_LINE = re.compile(r"    #[0-9]+ (.*)\+0x([0-9a-f]+)( \(scanned\))?")


@dataclass(frozen=True)
class Frame:
    module: str  # the file name
    offset: int
    path: str = field(compare=False)

    @staticmethod
    def parse(text: str) -> "Frame":
        path, offset = text.rsplit("+0x", 1)
        return Frame(os.path.basename(path), int(offset, 16), path)


@dataclass(frozen=True)
class Recorded:
    kind: str  # "site": the frame lies just after it; "return": the caller's frame is its call
    at: Frame

    def holds(self, frame: Frame) -> bool:
        if frame.module != self.at.module:
            return False
        if self.kind == "site":
            return 0 <= frame.offset - self.at.offset < SITE_REACH
        return frame.offset == self.at.offset - 1


class TargetCode:
    """The MIPS modules' code as the report's offsets name it, read from the
    files under the emulator's root: whether an offset is a call's, and
    where a direct call goes."""

    def __init__(self, root: Path, program: Path):
        self.root = root
        self.program = program
        self.files: Dict[str, Tuple[bytes, List[Tuple[int, int, int]], List[int]]] = {}

    def _file(self, module: str):
        """A module by its path in the report: the target's own files lie
        under the emulator's root, the build's where they were built."""
        if module not in self.files:
            under_root = self.root / module.lstrip("/")
            path = under_root if under_root.exists() else Path(module)
            data = path.read_bytes()
            phoff, = struct.unpack_from(">I", data, 28)
            phentsize, phnum = struct.unpack_from(">HH", data, 42)
            loads = []
            for i in range(phnum):
                kind, offset, vaddr, _, filesz = struct.unpack_from(">IIIII", data, phoff + i * phentsize)
                if kind == 1:
                    loads.append((vaddr, offset, filesz))
            symbols = subprocess.run(["readelf", "--dyn-syms", "-W", str(path)], capture_output=True, text=True,
                                     check=True).stdout
            starts = sorted({int(fields[1], 16) for fields in map(str.split, symbols.splitlines())
                             if len(fields) >= 8 and fields[3] == "FUNC" and fields[6] != "UND"})
            self.files[module] = (data, loads, starts)
        return self.files[module]

    def word(self, module: str, address: int) -> Optional[int]:
        data, loads, _ = self._file(module)
        for vaddr, offset, size in loads:
            if 0 <= address - vaddr <= size - 4:
                return struct.unpack_from(">I", data, offset + address - vaddr)[0]
        return None

    def entry(self) -> int:
        return struct.unpack_from(">I", self._file(str(self.program))[0], 24)[0]

    def is_call_of(self, outer: Frame, inner: Optional[Frame]) -> bool:
        """Whether the outer frame's address is a call (jal, jalr, bal and
        the other branches that link; its return address 8 bytes on) that
        can have called the inner frame's function: a direct call's target
        starts the function that holds the inner frame (no exported
        function starts between them)."""
        call = self.word(outer.path, outer.offset + 1 - 8)
        if call is None:
            return False
        opcode, function, regimm = call >> 26, call & 63, call >> 16 & 31
        if opcode == 0 and function == 9:  # jalr
            return True
        call_address = outer.offset + 1 - 8
        if opcode == 3:
            target = (call_address + 4) & 0xF0000000 | (call & 0x3FFFFFF) << 2
        elif opcode == 1 and 16 <= regimm <= 19:
            target = call_address + 4 + (struct.unpack(">h", struct.pack(">H", call & 0xFFFF))[0] << 2)
        else:
            return False
        if inner is None or inner.module != outer.module:
            return True
        starts = self._file(outer.path)[2]
        return target <= inner.offset and not any(target < start <= inner.offset for start in starts)


def judge(frames: List[Frame], record: List[Recorded], program: str, code: Optional[TargetCode]) -> List[bool]:
    """Whether each frame, innermost first, is a true caller: the record's
    frames in its order; between them only frames of other modules (the C
    library's, the loader's) where the record leaves room for them (inside
    the call that aborts, below a return into the C library, after main's
    return), each a call of the frame inside it; after main, the program's
    entry code."""
    verdicts = []
    matched = 0
    for i, frame in enumerate(frames):
        inner = frames[i - 1] if i > 0 else None
        if matched < len(record) and record[matched].holds(frame):
            verdicts.append(True)
            matched += 1
            continue
        room = matched == 0 or matched == len(record) or (
            record[matched - 1].kind == "return" and record[matched - 1].at.module != program)
        if frame.module == program:
            true = matched == len(record) and code is not None and 0 <= frame.offset - code.entry() < ENTRY_CODE_BYTES
            true = true or (matched == len(record) and code is None)
        else:
            # Frame #0 is the interrupted instruction itself, from the signal context.
            true = room and (inner is None or code is None or code.is_call_of(frame, inner))
        verdicts.append(true)
    return verdicts + [False] * (len(record) - matched)  # a caller missing is a false answer too


def run_case(program: Path, case: str, work: Path) -> Tuple[bytes, str]:
    runner = build_dir() / "tests" / "support" / "run_with_private_outputs"
    done = subprocess.run([*emulator(), runner, work, *emulator(), program, case], capture_output=True)
    if done.returncode == 125:
        fail_or_skip_without_private_outputs()
    log = (work / "crash.log").read_bytes()
    assert log.startswith((b"fatal signal ", b"terminate called")), done.stderr.decode(errors="replace")
    return log, done.stderr.decode(errors="replace")


# On MIPS, a case whose walk cannot prove a caller: it prints the frames up
# to there (the recorded ones, this many) and says so.
UNPROVEN = {"huge-frame": 2, "static-leaf": 1} if emulator() else {}


@pytest.fixture(scope="module")
def case_logs(tmp_path_factory):
    """(case, build) to its crash log and the program's record; all run side by side."""
    jobs = {(case, build): (build_dir() / "tests" / "tools" / f"recorded_callers_{build}", case,
                            tmp_path_factory.mktemp("recorded"))
            for case in [*CASES, *UNPROVEN] for build in BUILDS}
    with ThreadPoolExecutor(max_workers=8) as pool:
        done = {key: pool.submit(run_case, *job) for key, job in jobs.items()}
        return {key: future.result() for key, future in done.items()}


def parsed(log: bytes, stderr: str) -> Tuple[List[Frame], List[Recorded], bool]:
    text = log.decode(errors="replace")
    frames = [Frame.parse(m.group(1) + "+0x" + m.group(2)) for m in map(FRAME_LINE.fullmatch, text.splitlines()) if m]
    record = [Recorded(kind, Frame.parse(where)) for kind, where in
              (line.split(" ", 1) for line in stderr.splitlines() if line.startswith(("site ", "return ")))]
    return frames, record, "    ... caller not found" in text


def target_code(program: Path) -> Optional[TargetCode]:
    words = emulator()
    return TargetCode(Path(words[words.index("-L") + 1]), program) if "-L" in words else None


@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("case", CASES)
def test_every_frame_is_a_true_caller_down_to_main(case_logs, case, build):
    log, stderr = case_logs[(case, build)]
    frames, record, cut = parsed(log, stderr)
    assert record and record[-1].at.module != record[0].at.module, stderr  # main's return into the C library
    program = record[0].at.module
    verdicts = judge(frames, record, program, target_code(build_dir() / "tests" / "tools" / program))
    false = [f"{f.module}+0x{f.offset:x}" for f, true in zip(frames, verdicts) if not true]
    assert all(verdicts) and not cut, (false, log.decode(errors="replace"), stderr)
    assert "(scanned)" not in log.decode(errors="replace")


if UNPROVEN:
    @pytest.mark.parametrize("build", BUILDS)
    @pytest.mark.parametrize("case", UNPROVEN)
    def test_a_caller_that_cannot_be_proven_ends_the_backtrace_with_a_line_that_says_so(case_logs, case, build):
        log, stderr = case_logs[(case, build)]
        frames, record, cut = parsed(log, stderr)
        program = record[0].at.module
        code = target_code(build_dir() / "tests" / "tools" / program)
        verdicts = judge(frames, record[:UNPROVEN[case]], program, code)
        assert all(verdicts) and cut, (log.decode(errors="replace"), stderr)
        assert log.decode().split("  backtrace:\n")[1].split("\n  module: ")[0].endswith("    ... caller not found")


@pytest.mark.parametrize("case", CASES)
def test_each_case_signs_the_same_in_every_build_and_architecture(case_logs, case, tmp_path):
    for build in BUILDS:
        (tmp_path / f"{build}.log").write_bytes(case_logs[(case, build)][0])
    done = run_tool(TRIAGE, "--json", tmp_path)
    assert done.returncode == 0, done.stderr
    groups = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert [(g["signature"], g["count"]) for g in groups] == [(CASES[case], len(BUILDS))], groups
