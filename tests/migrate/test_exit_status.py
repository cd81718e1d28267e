"""The exit status of `kavro migrate abstract`: a file that could not be
patched is a finding of the run, reported in the failures log and on the
console, not a failure of the command."""

import subprocess

from helpers import kavro_child

DUPLICATES = "devices:\n  r1:\n    platform: q7400\n  r1:\n    platform: q7400\n"


def test_a_file_that_could_not_be_patched_leaves_status_0(tmp_path, run_paths):
    repo = tmp_path / "repo"
    repo.mkdir()
    (repo / "dup.yaml").write_text(DUPLICATES)

    done = subprocess.run(kavro_child("migrate", "abstract", "repo", "-f"), cwd=tmp_path,
                          capture_output=True, text=True, timeout=180)

    assert done.returncode == 0
    assert "LOADING_FAILURE - duplicate keys" in run_paths.failures.read_text()
    failure = f"CRITICAL: {repo / 'dup.yaml'}:\n  - LOADING_FAILURE - duplicate keys\n"
    assert failure in done.stderr
    assert (repo / "dup.yaml").read_text() == DUPLICATES
