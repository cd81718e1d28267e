"""The benchmark's launchers keep a run's lock and logs in the folder given
to them, not in the machine's shared ones."""

import subprocess
import sys

import pytest

from built_modules import CHECKOUT
from helpers import RUN_FILES

BENCHMARKS = CHECKOUT / "benchmarks"
TESTBED = "devices:\n  core-1:\n    os: orkane\n    platform: q7400\n"


@pytest.mark.parametrize("launcher", ["console_in_folder.py", "launch_migrate.py"])
def test_a_launched_run_keeps_its_lock_and_logs_in_the_given_folder(tmp_path, launcher):
    (tmp_path / "repo").mkdir()
    (tmp_path / "repo" / "lab.yaml").write_text(TESTBED)
    folder = tmp_path / "own"
    folder.mkdir()
    words = ["repo", "--threads", "1"]
    if launcher == "console_in_folder.py":
        words = ["migrate", "abstract", *words]

    done = subprocess.run(
        [sys.executable, str(BENCHMARKS / launcher), str(folder), *words],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )

    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in folder.iterdir()) == sorted(RUN_FILES.values())
    assert (folder / RUN_FILES["CHANGES_LOG"]).read_text() == (
        "repo/lab.yaml:\n    devices.core-1.platform: q7400 -> kes7k\n    devices.core-1.model: q7400\n\n"
    )
    # The closing summary names the logs that the run wrote.
    for attribute in ("CHANGES_LOG", "SUCCESS_LOG", "FAILURES_LOG"):
        assert str(folder / RUN_FILES[attribute]) in done.stderr
