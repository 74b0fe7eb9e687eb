"""The upload comparison in process: a device's uploads one after another,
each compared with what the store keeps of the one before (as
Ingest keeps it), without a store or a symbolizer. The end-to-end cases in
test_history.py run the same uploads through the command line on both
stores."""

from typing import List, Optional, Tuple

import pytest

from qelcppterminatehandler_tools.digests import digest
from qelcppterminatehandler_tools.history import uploads
from test_history import CUT_B, NOISE, A, B, C, D, E, log_of

# What one upload did: the reports it added, whether it completed the last
# upload's cut tail report, whether it was an older copy of the last log.
Done = Tuple[int, bool, bool]


class Device:
    """What the store keeps of a device: its state and the text of every
    report it stored, in log order."""

    def __init__(self) -> None:
        self.state: Optional[uploads.DeviceState] = None
        self.texts: List[bytes] = []

    def upload(self, data: bytes) -> Done:
        comparison = uploads.compare("device-7", data, self.state)
        if comparison.completed is not None:
            self.texts[-1] = comparison.completed.text
        self.texts += [report.text for report in comparison.new]
        if not comparison.older_copy:
            first = len(self.texts) - len(comparison.digests)
            texts = list(self.texts)
            self.state = uploads.DeviceState(
                len(data), digest(data), comparison.tail_offset, comparison.digests,
                lambda: texts[-1] if texts else None, comparison.last_build_id, comparison.starts,
                lambda index: texts[first + index])
        return len(comparison.new), comparison.completed is not None, comparison.older_copy


@pytest.mark.parametrize("logs, done", [
    pytest.param([log_of(A, B), log_of(A, B)], [(2, 0, 0), (0, 0, 0)], id="same again"),
    pytest.param([log_of(A, B), log_of(A, B, C)], [(2, 0, 0), (1, 0, 0)], id="grown"),
    pytest.param([log_of(A, B, C), log_of(B, C, D)], [(3, 0, 0), (1, 0, 0)], id="front dropped"),
    pytest.param([log_of(A, B, C), log_of(A, B, C)[40:] + NOISE + D], [(3, 0, 0), (1, 0, 0)],
                 id="front dropped mid-report"),
    pytest.param([log_of(A, A, A, B), log_of(A, A, B, C)], [(4, 0, 0), (1, 0, 0)],
                 id="front dropped among the same crash"),
    pytest.param([log_of(A, B, C), log_of(D, E)], [(3, 0, 0), (2, 0, 0)], id="started over"),
    pytest.param([log_of(A, A), log_of(A, A, A)], [(2, 0, 0), (1, 0, 0)], id="the same crash twice"),
    pytest.param([log_of(A) + NOISE + CUT_B, log_of(A, B, C)], [(2, 0, 0), (1, 1, 0)], id="cut then whole"),
    pytest.param([log_of(A, B) + NOISE + CUT_B, log_of(B, B, C)], [(3, 0, 0), (1, 1, 0)],
                 id="cut then whole, front dropped"),
    pytest.param([log_of(A, B) + NOISE + CUT_B, log_of(A, B) + NOISE + CUT_B + b"b80\n"], [(3, 0, 0), (0, 1, 0)],
                 id="the cut report grew a line"),
    pytest.param([b"", log_of(A), b"kernel: reset\n", log_of(A)], [(0, 0, 0), (1, 0, 0), (0, 0, 0), (1, 0, 0)],
                 id="empty, and after a reset"),
    pytest.param([log_of(A, B, C), log_of(A, B)], [(3, 0, 0), (0, 0, 1)], id="an older copy sent late"),
    pytest.param([log_of(A, B), log_of(A) + NOISE + CUT_B, log_of(A, B, C)], [(2, 0, 0), (0, 0, 1), (1, 0, 0)],
                 id="an older copy cut short, then the log grown"),
    pytest.param([log_of(A, B, C), log_of(A, B, C)[: -len(C)]], [(3, 0, 0), (0, 0, 1)],
                 id="an older copy ending in noise"),
])
def test_each_upload_adds_only_the_reports_the_last_one_had_not(logs, done):
    device = Device()
    expected = [(added, bool(completed), bool(older)) for added, completed, older in done]
    assert [device.upload(data) for data in logs] == expected


def test_what_the_store_keeps_of_a_log_names_its_reports_and_where_they_start():
    data = log_of(A, B) + NOISE + CUT_B
    comparison = uploads.compare("device-7", data, None)
    offsets = [data.index(A), data.index(B), data.rindex(CUT_B)]
    assert [r.offset for r in comparison.new] == offsets and comparison.tail_offset == offsets[-1]
    # A report's text ends with its last whole line.
    texts = [A, B, CUT_B[: CUT_B.rindex(b"\n") + 1]]
    assert [r.text for r in comparison.new] == texts
    assert comparison.digests == [digest(t) for t in texts]
    assert comparison.starts == [(offset, digest(data[:offset])) for offset in offsets]
    # The release of a log is its last report's program: a cut one names none.
    assert comparison.last_build_id is None
    assert uploads.compare("device-7", log_of(A, B), None).last_build_id == "41" * 20
    assert uploads.split_digests(uploads.join_digests(comparison.digests)) == comparison.digests
    assert uploads.split_starts(uploads.join_starts(comparison.starts)) == comparison.starts


def test_damage_between_reports_is_counted_and_left_out():
    damaged = log_of(A) + b"\x00\xff\xfe garbage\n" + B
    comparison = uploads.compare("device-7", damaged, None)
    assert [r.text for r in comparison.new] == [A, B] and comparison.damaged_bytes > 0
