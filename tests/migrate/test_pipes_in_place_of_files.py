"""A file that is not a regular one never holds a check, a run or a patch waiting.

A named pipe with no writer would hold an ordinary open for ever, and with it
the run that waits for its checks; Ctrl-C could not end it. Such a file is
opened without waiting and refused: it ends as any file that cannot be read
does (the guard's error record, or the YAML check's load-failure message).
"""

import logging
import os
import queue
import re
import subprocess
import sys
import threading

import pytest

from helpers import CHILD_SETUP, LOGGER, guard_records

TIMEOUT = 60  # seconds; a guard against a hang only
NOT_REGULAR = "is a named pipe, not a regular file"
SCRIPT = "if dut.platform == 'q7400':\n    pass\n"
DECLARE = "from brisel.abstract import declare_token\n\ndeclare_token(__name__)\n"


def released(fifo):
    """Lets an open of `fifo` that waits for a writer go on, once."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def call_without_hanging(call, fifo):
    """Runs `call()` on a thread; fails the test if it still waits after
    TIMEOUT (and then releases it, so that no thread stays behind)."""
    outcome = {}

    def target():
        try:
            outcome["result"] = call()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(TIMEOUT)
    if thread.is_alive():
        # Each open that waits is let go, so that no check stays behind.
        for _ in range(TIMEOUT):
            released(fifo)
            thread.join(1)
            if not thread.is_alive():
                break
        pytest.fail(f"the call waited on the named pipe {fifo}")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "orkane" / "__init__.py"
    path.parent.mkdir()
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("kind", ["init", "yaml", "python"])
def test_a_check_given_a_named_pipe_records_the_file_as_failed(abstract, tokens, fifo, caplog, kind):
    caplog.set_level(logging.INFO, logger=LOGGER)
    check = getattr(abstract.MigrateAbstractCommand(), f"check_{kind}")
    messages = queue.Queue()

    assert call_without_hanging(lambda: check(str(fifo), messages), fifo) is None

    put = [messages.get_nowait() for _ in range(messages.qsize())]
    if kind == "yaml":
        assert put == [f"{fifo}: Could not load yaml file"]
        assert guard_records(caplog) == []
    else:
        assert put == []
        assert guard_records(caplog) == [(logging.ERROR, f"{fifo}: Exception processing file", True)]
        error = caplog.records[-1].exc_info[1]
        assert type(error) is OSError and str(error) == f"{str(fifo)!r} {NOT_REGULAR}"


@pytest.mark.parametrize("kind", ["YAML", "PYTHON"])
def test_the_patcher_refuses_a_named_pipe_put_in_place_of_the_file(abstract, fifo, kind):
    command = abstract.MigrateAbstractCommand()
    command.apply_fixes_flag = command.apply_comments_flag = True
    msg = f"{fifo}:\n    line 1: q7400 -> kes7k\n"

    with pytest.raises(OSError, match=f"^{str(fifo)!r} {NOT_REGULAR}$"):
        call_without_hanging(
            lambda: command.apply_patches(
                patch_type=getattr(abstract.FileTypes, kind), msg=msg,
                success_queue=queue.Queue(), failer_queue=queue.Queue(),
            ),
            fifo,
        )


# In the child: each file named here becomes a named pipe right after the
# walk has found it to be a regular file, before any check opens it.
REPLACED_AFTER_THE_WALK = """\
import os.path as _path
_isfile = _path.isfile
def _replaced_once_found(path, _names={"__init__.py", "t.yaml", "t.py"}):
    found = _isfile(path)
    if found and _path.basename(path) in _names:
        os.unlink(path)
        os.mkfifo(path)
    return found
_path.isfile = _replaced_once_found
from kavro.cli.main import main
sys.exit(main())
"""


def test_a_run_goes_on_past_files_that_became_named_pipes_after_the_walk(tmp_path, run_paths):
    repo = tmp_path / "repo"
    (repo / "orkane").mkdir(parents=True)
    (repo / "orkane" / "__init__.py").write_text(DECLARE)
    (repo / "t.yaml").write_text("devices:\n  r1:\n    os: orkane\n    platform: q7400\n")
    (repo / "t.py").write_text(SCRIPT)
    (repo / "ok.py").write_text(SCRIPT)

    try:
        done = subprocess.run(
            [sys.executable, "-c", CHILD_SETUP + REPLACED_AFTER_THE_WALK, "migrate", "abstract", "repo", "-f"],
            cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT,
        )
    finally:
        # A child that waits on a pipe is released (and then ends) rather than left behind.
        for name in ("orkane/__init__.py", "t.yaml", "t.py"):
            released(repo / name)

    assert done.returncode == 0, done.stderr
    for name in ("orkane/__init__.py", "t.py"):
        assert f"repo/{name}: Exception processing file\n" in done.stderr
    assert "repo/t.yaml: Could not load yaml file\n" in run_paths.changes.read_text()
    assert "WARNING: repo/t.yaml: Could not load yaml file\n" in done.stderr
    assert f"{repo}/t.yaml:\n  - LOADING_FAILURE - could not load yaml file\n" in run_paths.failures.read_text()
    # the regular file of the run is still examined and edited
    assert "kes7k" in (repo / "ok.py").read_text()
    assert f"{repo}/ok.py:\n" in run_paths.success.read_text()
