"""Ctrl-C during a run: real SIGINT sent to a child `kavro` process.

The run must stop promptly with "kavro: interrupted" and status 130, never
abort, never leave a file half written, and never go on after the signal.
"""

import os
import signal
import subprocess
import threading
import time

import pytest

from helpers import kavro_child

EXIT_TIMEOUT = 180  # seconds; a loaded machine may be slow, a hung run is not
WAIT_TIMEOUT = 180

SCRIPT = "def pick(device):\n    if device.platform == 'q7400':\n        return 1\n    return 0\n"
FILLER = "value = compute(device, 12345)  # a line of a large generated module\n"


class Child:
    """A child `kavro` run whose error output is collected as it comes."""

    def __init__(self, cwd, *argv):
        self.process = subprocess.Popen(
            kavro_child(*argv), cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)

    @property
    def stderr(self):
        return "".join(self.lines)

    def wait_until(self, condition, what):
        deadline = time.monotonic() + WAIT_TIMEOUT
        while not condition():
            if self.process.poll() is not None:
                self.finish()
                pytest.fail(f"the run ended before {what}:\n{self.stderr}")
            if time.monotonic() > deadline:
                self.process.kill()
                self.finish()
                pytest.fail(f"no {what} within {WAIT_TIMEOUT} s:\n{self.stderr}")
            time.sleep(0.02)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        finally:
            self.finish()
        return status

    def finish(self):
        self.process.wait(EXIT_TIMEOUT)
        self.reader.join(EXIT_TIMEOUT)
        self.process.stderr.close()


def assert_stopped_by_the_interrupt(status, stderr):
    assert status == 130, stderr
    assert stderr.endswith("kavro: interrupted\n"), stderr
    assert "terminate called" not in stderr
    assert "Traceback" not in stderr


def bytes_read(pid):
    with open(f"/proc/{pid}/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


@pytest.fixture
def large_file(tmp_path):
    """One Python file of about 80 MB, with a suggestion on its last line."""
    repo = tmp_path / "repo"
    repo.mkdir()
    path = repo / "large.py"
    block = FILLER * 10_000
    with open(path, "w") as file:
        for _ in range(80_000_000 // len(block)):
            file.write(block)
        file.write("ok = device.platform == 'q7400'\n")
    return path


@pytest.mark.parametrize("moment", ["as the checks begin", "once the file has been read"])
def test_an_interrupt_during_the_checks_of_a_large_file(large_file, tmp_path, run_paths, stale_logs, moment):
    before = large_file.stat()
    child = Child(tmp_path, "migrate", "abstract", "repo")
    child.wait_until(lambda: "Iterating over python files" in child.stderr, "python checks")
    if moment == "once the file has been read":
        # The worker then sorts the lines out without the interpreter lock.
        pid = child.process.pid
        child.wait_until(lambda: bytes_read(pid) >= before.st_size, "read of the large file")

    status = child.interrupt()

    assert_stopped_by_the_interrupt(status, child.stderr)
    # the run stopped before its report: the logs of the earlier run stay
    assert [log.read_text() for log in run_paths.logs] == ["stale\n"] * 3
    after = large_file.stat()
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)


FILE_COUNT = 2000


@pytest.fixture(scope="module")
def edited_script(tmp_path_factory):
    """The bytes of SCRIPT as a whole run with -f leaves them."""
    folder = tmp_path_factory.mktemp("sample")
    (folder / "repo").mkdir()
    (folder / "repo" / "sample.py").write_text(SCRIPT)
    env = dict(os.environ, KAVRO_TEST_MIGRATE_RUN_FOLDER=str(folder))
    subprocess.run(kavro_child("migrate", "abstract", "repo", "-f"), cwd=folder, env=env, check=True,
                   capture_output=True, timeout=EXIT_TIMEOUT)
    edited = (folder / "repo" / "sample.py").read_bytes()
    assert edited != SCRIPT.encode()
    return edited


def edited_files(paths, edited):
    return {path for path in paths if path.read_bytes() == edited}


@pytest.mark.parametrize("moment", ["as the first patches are logged", "a third of the way through"])
@pytest.mark.parametrize("write", ["swap", "in place"])
def test_an_interrupt_while_patching_many_files(tmp_path, run_paths, stale_logs, edited_script, moment, write):
    repo = tmp_path / "repo"
    paths = []
    for i in range(FILE_COUNT):
        folder = repo / f"group{i // 100}"
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"test_{i}.py"
        path.write_text(SCRIPT)
        paths.append(path)
    if write == "in place":
        # A file with a second hard link is rewritten where it stands.
        links = tmp_path / "links"
        links.mkdir()
        for i, path in enumerate(paths):
            os.link(path, links / f"{i}.py")

    child = Child(tmp_path, "migrate", "abstract", "repo", "-f")
    if moment == "as the first patches are logged":
        child.wait_until(lambda: run_paths.changes.read_text() not in ("", "stale\n"), "changes log entry")
    else:
        child.wait_until(lambda: len(edited_files(paths, edited_script)) >= FILE_COUNT // 3, "third of the edits")

    status = child.interrupt()

    assert_stopped_by_the_interrupt(status, child.stderr)
    original = SCRIPT.encode()
    contents = [path.read_bytes() for path in paths]
    # every file holds its old text or its whole new text
    assert {content for content in contents} <= {original, edited_script}
    # the run went no further: files were left untouched, and it never got
    # to its outcome logs or its summary
    assert contents.count(original) > 0
    assert run_paths.success.read_text() == run_paths.failures.read_text() == "stale\n"
    assert "The following log files" not in child.stderr
    assert not [name for _, _, names in os.walk(repo) for name in names if name.startswith(".kavro-migrate-")]
    if write == "in place":
        assert all(os.stat(path).st_nlink == 2 for path in paths)
