"""The crash-log parser on logs of real report lines: whole reports, what()
texts of several lines, reports cut short, fatal-signal reports, any bytes."""

import json

import pytest

from qelcppterminatehandler_tools.report import crashlog
from qelcppterminatehandler_tools.report.crashlog import ReportKind

OUT_OF_RANGE = (
    b"terminate called after throwing an instance of 'std::out_of_range'\n"
    b"  what(): vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)\n"
)
BACKTRACE = (
    b"  backtrace:\n"
    b"    #0 /usr/bin/app+0x2bbe\n"
    b"    #1 /usr/bin/app+0x283b\n"
    b"    #2 /lib/libc.so.6+0x27249\n"
    b"  module: /usr/bin/app build-id=7ef992d539f694515afdb991a7b459686d66f227\n"
    b"  module: /lib/libc.so.6 build-id=93ac61ec5a8eb1396f9fbd350e3169a558528a40\n"
)
WHOLE = OUT_OF_RANGE + b"  error_classifier: store/read\n" + b"app: version 4.2.0\n" + BACKTRACE
SEND_FAILED = (
    b"terminate called after throwing an instance of 'std::runtime_error'\n"
    b"  what(): send failed for id 3\n"
)
FATAL = (
    b"fatal signal SIGSEGV: SEGV_MAPERR at 0x00000000\n"
    b"  thread: 1234 'worker'\n"
    b"  registers: pc=0x00400a10 ra=0x00400b20 sp=0x7fff1230\n"
    b"app: version 4.2.0\n"
    b"  backtrace:\n"
    b"    #0 /usr/bin/app+0xa10\n"
    b"    #1 /usr/bin/app+0xb1f\n"
    b"  module: /usr/bin/app build-id=4f3c09aa\n"
)


def parsed(log: bytes) -> crashlog.LogContents:
    return crashlog.read_reports("device.log", [crashlog.decode(line) for line in log.splitlines(keepends=True)])


def summary(report: crashlog.Report):
    """What a report was read as: its head, what(), classifier, frames,
    modules named, and whether it was cut short."""
    backtrace = report.backtrace
    return (report.head, report.what, report.classifier, len(backtrace.frames) if backtrace else None,
            len(backtrace.build_ids) if backtrace else None, report.cut_short)


WHOLE_READ = ("std::out_of_range", "vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)",
              "store/read", 3, 2, False)


@pytest.mark.parametrize(
    "log, reports, outside, out_of_place",
    [
        pytest.param(b"kernel: eth0 up\n" + WHOLE + b"watchdog: tick\n", [WHOLE_READ], 2, 0, id="whole"),
        pytest.param(WHOLE.replace(b"\n", b"\r\n"), [WHOLE_READ], 0, 0, id="serial line ends"),
        pytest.param(SEND_FAILED + b"retry later\n  error_classifier: net/send\n" + BACKTRACE,
                     [("std::runtime_error", "send failed for id 3\nretry later", "net/send", 3, 2, False)], 0, 0,
                     id="what() of two lines"),
        pytest.param(SEND_FAILED + b"  backtrace:\n    #0 peer+0x10\n  module: peer build-id=none\n"
                     b"  error_classifier: net/send\n" + BACKTRACE,
                     [("std::runtime_error", "send failed for id 3\n  backtrace:\n    #0 peer+0x10\n"
                       "  module: peer build-id=none", "net/send", 3, 2, False)], 0, 0,
                     id="what() holding report lines"),
        pytest.param(SEND_FAILED + b"terminate called after throwing an instance of 'peer::lost'\n"
                     b"  error_classifier: net/send\n" + BACKTRACE,
                     [("std::runtime_error", "send failed for id 3\nterminate called after throwing an instance of "
                       "'peer::lost'", "net/send", 3, 2, False)], 0, 0, id="what() holding a report's first line"),
        pytest.param(SEND_FAILED + b"retry later\n" + BACKTRACE,
                     [("std::runtime_error", "send failed for id 3", None, 3, 2, False)], 0, 0,
                     id="what() of two lines without a classifier"),
        pytest.param(WHOLE[: WHOLE.index(b"+0x283b")] + WHOLE, [(*WHOLE_READ[:3], 1, 0, True), WHOLE_READ], 1, 0,
                     id="cut mid-frame"),
        pytest.param(OUT_OF_RANGE[:-20] + WHOLE,
                     [("std::out_of_range", "vector::_M_range_check: __n (which is 5) >= this->", None, None, None,
                       True), WHOLE_READ], 0, 0, id="cut inside what()"),
        pytest.param(SEND_FAILED + b"retry la\n" + WHOLE,
                     [("std::runtime_error", "send failed for id 3", None, None, None, False), WHOLE_READ], 1, 0,
                     id="cut after a line of what()"),
        pytest.param(OUT_OF_RANGE + b"  error_classifier: store/read\n  backtrace:\n    #0 /usr/bin/app+0x2bbe\n"
                     + WHOLE, [(*WHOLE_READ[:3], 1, 0, True), WHOLE_READ], 0, 0, id="cut before the module lines"),
        pytest.param(FATAL, [("SIGSEGV", None, None, 2, 1, False)], 0, 0, id="fatal signal"),
        pytest.param(FATAL[:40] + WHOLE, [("SIGSEGV", None, None, None, None, True), WHOLE_READ], 0, 0,
                     id="fatal signal cut in its first line"),
        pytest.param(b"terminate called without an active exception\n" + BACKTRACE,
                     [("(no active exception)", None, None, 3, 2, False)], 0, 0, id="no active exception"),
        pytest.param(b"terminate called recursively\n",
                     [("terminate called recursively", None, None, None, None, False)], 0, 0,
                     id="a lone recursive line"),
        pytest.param(WHOLE + b"  what(): stray piece\n" + BACKTRACE, [WHOLE_READ], 0, 7, id="pieces out of place"),
    ],
)
def test_reports_of_a_log(log, reports, outside, out_of_place):
    contents = parsed(log)
    assert [summary(r) for r in contents.reports] == reports
    assert (contents.lines_outside_reports, contents.pieces_out_of_place) == (outside, out_of_place)


def test_a_report_keeps_its_lines_as_they_came():
    log = b"kernel: eth0 up\n" + WHOLE.replace(b"\n", b"\r\n")
    (report,) = parsed(log).reports
    assert report.raw() == WHOLE.replace(b"\n", b"\r\n")
    assert (report.line, report.program_lines) == (2, ["app: version 4.2.0"])


def test_the_lines_of_a_cut_report_come_through_byte_for_byte():
    # The symbolizer writes every item it gets: a cut line and the report
    # glued to it are two items that join to the line as it came.
    log = WHOLE[: WHOLE.index(b"+0x283b")] + WHOLE + OUT_OF_RANGE[:-20]
    lines = [crashlog.decode(line) for line in log.splitlines(keepends=True)]
    items = [item.lines if isinstance(item, crashlog.Backtrace) else [item] for _, item in crashlog.blocks(lines)]
    assert b"".join(crashlog.encode(line) for group in items for line in group) == log


@pytest.mark.parametrize(
    "first_line, signal",
    [
        ("fatal signal SIGSEGV: SEGV_MAPERR at 0x00000000", crashlog.FatalSignal("SIGSEGV", "SEGV_MAPERR", 0)),
        ("fatal signal SIGFPE: FPE_INTDIV at 0x0000000000400b34",
         crashlog.FatalSignal("SIGFPE", "FPE_INTDIV", 0x400B34)),
        ("fatal signal SIGABRT: SI_TKILL from pid 812", crashlog.FatalSignal("SIGABRT", "SI_TKILL", sender_pid=812)),
        ("fatal signal SIGILL: SI_KERNEL", crashlog.FatalSignal("SIGILL", "SI_KERNEL")),
        ("fatal signal SIGBUS: code 128", crashlog.FatalSignal("SIGBUS", "code 128")),
    ],
)
def test_fatal_signal_lines(first_line, signal):
    log = first_line.encode() + b"\n  thread: 77 'it''s me'\n  registers: pc=0x00400a10 sp=0x7fff1230\n"
    (report,) = parsed(log).reports
    assert report.kind is ReportKind.FATAL_SIGNAL
    assert report.signal == crashlog.FatalSignal(signal.name, signal.code, signal.fault_address, signal.sender_pid, 77,
                                                 "it''s me", (("pc", 0x400A10), ("sp", 0x7FFF1230)))


@pytest.mark.parametrize(
    "raw, text, exact",
    [
        (b"plain", "plain", None),
        (b"caf\xc3\xa9", "caf\u00e9", None),
        (b"bad \xff byte", "bad \ufffd byte", "62616420ff2062797465"),
        (b"lone surrogate \xed\xa0\x80", "lone surrogate \ufffd\ufffd\ufffd", "6c6f6e6520737572726f6761746520eda080"),
        (b"cut \xe2\x82", "cut \ufffd\ufffd", "63757420e282"),
        (b"nul \x00", "nul \ufffd", "6e756c2000"),
    ],
)
def test_text_for_json_is_real_unicode(raw, text, exact):
    decoded = crashlog.decode(raw)
    assert crashlog.encode(decoded) == raw
    assert crashlog.text_for_json(decoded) == text
    assert crashlog.hex_if_inexact(decoded) == exact
    # Strict UTF-8: no lone surrogate survives.
    json.dumps(crashlog.text_for_json(decoded), ensure_ascii=False).encode("utf-8")


# A log longer than the batches damage is tested in: 25 lines a report.
MANY = (WHOLE + b"watchdog: tick\n" * 15) * 40


@pytest.mark.parametrize("damage_at, damage", [
    pytest.param([], b"", id="none"),
    pytest.param([0], b"\0" * 4096, id="a zero run at the start"),
    pytest.param([253], b"\x07", id="one byte in a program's line"),
    pytest.param([256], b"\x0b", id="in a frame line that starts a batch"),
    pytest.param([300, 301, 700], b"\x01\x02", id="in several batches"),
    pytest.param([len(MANY.splitlines()) - 1], b"\x7f\x1f", id="in the last line"),
])
@pytest.mark.parametrize("long_line", [b"", b"x" * crashlog.DAMAGE_TEST_BYTES], ids=["short lines", "a long line"])
def test_damage_in_any_batch_of_lines_is_skipped_and_counted(damage_at, damage, long_line):
    lines = MANY.splitlines(keepends=True)
    lines[249] = lines[249][:-1] + long_line + b"\n"  # a line of a watchdog between reports
    for at in damage_at:
        lines[at] = lines[at][:5] + damage + lines[at][5:]
    contents = parsed(b"".join(lines))
    assert contents.damaged_bytes == len(damage) * len(damage_at)
    assert [summary(r) for r in contents.reports] == [WHOLE_READ] * 40
    assert b"".join(r.raw() for r in contents.reports) == WHOLE * 40


def test_the_reports_read_before_a_failure_come_before_it():
    def failing():
        yield from map(crashlog.decode, (WHOLE * 3 + SEND_FAILED).splitlines(keepends=True))
        raise OSError("device gone")

    contents = crashlog.LogContents([])
    reports = []
    with pytest.raises(OSError):
        for report in crashlog.iter_reports("device.log", failing(), contents):
            reports.append(report)
    assert [summary(r) for r in reports] == [WHOLE_READ] * 3
