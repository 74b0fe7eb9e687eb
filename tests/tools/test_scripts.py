"""The scripts' shared helpers (scripts/lib.sh)."""

import subprocess

from conftest import SOURCE


def test_a_program_that_aborts_leaves_no_shell_notice(tmp_path):
    # The demo runs an example that aborts on purpose: the shell's own
    # "line N: PID Aborted ..." reads as if the script had failed.
    script = 'source "$1/scripts/lib.sh"; run_with_private_outputs "$2" sh -c \'echo own >&2; kill -ABRT $$\'; echo $?'
    done = subprocess.run(["bash", "-c", script, "bash", str(SOURCE), str(tmp_path)], capture_output=True)
    assert done.stdout.decode().split() in (["134"], ["125"])
    assert done.stderr.decode() == ("own\n" if done.stdout.split() == [b"134"] else "")
