"""The scripts' shared helpers (scripts/lib.sh), and the private outputs in
which they and the host tools' tests crash programs of the build
(tests/support/run_with_private_outputs.cpp)."""

import subprocess

import pytest

from conftest import SOURCE, build_dir, fail_or_skip_without_private_outputs


def run_with_private_outputs(work, *command, cwd=None) -> subprocess.CompletedProcess:
    """lib.sh's function, as the scripts call it; its exit status is the
    last line of standard output."""
    script = 'source "$1/scripts/lib.sh"; shift; run_with_private_outputs "$@"; echo $?'
    return subprocess.run(["bash", "-c", script, "bash", str(SOURCE), str(build_dir()), str(work), *command],
                          capture_output=True, cwd=cwd)


def test_a_program_that_aborts_leaves_no_shell_notice(tmp_path):
    # The demo runs an example that aborts on purpose: the shell's own
    # "line N: PID Aborted ..." reads as if the script had failed.
    done = run_with_private_outputs(tmp_path, "sh", "-c", "echo own >&2; kill -ABRT $$")
    assert done.stdout.decode().split() in (["134"], ["125"])
    assert done.stderr.decode() == ("own\n" if done.stdout.split() == [b"134"] else "")


@pytest.mark.parametrize("command, printed, status, console, crash_log", [
    # The outputs are the work directory's files; the rest of /proc is the real one.
    (["sh", "-c", "printf report >/dev/console; printf log >>/proc/qel/crash.log; cat /proc/self/comm"], ["cat"], 0,
     "report", "kept log"),
    (["sh", "-c", "exit 3"], [], 3, "", "kept "),
    (["no-such-command-here"], [], 127, "", "kept "),
])
def test_a_command_runs_in_the_private_outputs(tmp_path, command, printed, status, console, crash_log):
    (tmp_path / "crash.log").write_text("kept ")
    done = run_with_private_outputs(tmp_path, *command)
    *lines, last = done.stdout.decode().splitlines()
    if last == "125":
        fail_or_skip_without_private_outputs()
    assert (lines, int(last)) == (printed, status), done.stderr.decode()
    assert (tmp_path / "console").read_text() == console
    assert (tmp_path / "crash.log").read_text() == crash_log


def test_a_work_directory_named_relatively_keeps_the_real_proc(tmp_path):
    # The links in /proc lead into the work directory: named relatively,
    # they would lead nowhere.
    (tmp_path / "work").mkdir()
    done = run_with_private_outputs("work", "cat", "/proc/self/comm", cwd=tmp_path)
    if done.stdout.split()[-1:] == [b"125"]:
        fail_or_skip_without_private_outputs()
    assert done.stdout.decode().split() == ["cat", "0"], done.stderr.decode()
