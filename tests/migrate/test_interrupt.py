"""Ctrl-C during a run: real SIGINT sent to a child `kavro` process; and
SIGTERM and SIGHUP, which stop a run as Ctrl-C does.

The run must stop promptly with "kavro: interrupted" and status 130 (or end
by SIGTERM or SIGHUP after its own line), never abort, never leave a file
half written, never go on after the signal, and, once it has edited a file,
leave outcome logs that tell what it did.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers import CHILD_SETUP, kavro_child

EXIT_TIMEOUT = 180  # seconds; a loaded machine may be slow, a hung run is not
WAIT_TIMEOUT = 180

SCRIPT = "def pick(device):\n    if device.platform == 'q7400':\n        return 1\n    return 0\n"
FILLER = "value = compute(device, 12345)  # a line of a large generated module\n"


class Child:
    """A child `kavro` run whose error output is collected as it comes; with
    `command`, that command line in place of a plain `kavro` one, and with
    `session`, leading a process group of its own, as a terminal's job does."""

    def __init__(self, cwd, *argv, command=None, session=False):
        self.process = subprocess.Popen(
            command or kavro_child(*argv), cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            start_new_session=session,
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

    def interrupt(self, signum=signal.SIGINT, whole_group=False):
        if whole_group:
            os.killpg(self.process.pid, signum)
        else:
            self.process.send_signal(signum)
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


# How a child run ends after each signal: its status (a negative one: ended
# by that signal) and its last line.
ENDINGS = {
    signal.SIGINT: (130, "kavro: interrupted\n"),
    signal.SIGTERM: (-signal.SIGTERM, "kavro: terminated\n"),
    signal.SIGHUP: (-signal.SIGHUP, "kavro: hung up\n"),
}


def signal_ids(value):
    return value.name if isinstance(value, signal.Signals) else None


def assert_stopped_by_the_interrupt(status, stderr, signum=signal.SIGINT):
    expected_status, last_line = ENDINGS[signum]
    assert status == expected_status, stderr
    assert stderr.endswith(last_line), stderr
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


@pytest.mark.parametrize("signum", list(ENDINGS), ids=signal_ids)
@pytest.mark.parametrize("moment", ["as the checks begin", "once the file has been read"])
def test_an_interrupt_during_the_checks_of_a_large_file(large_file, tmp_path, run_paths, stale_logs, moment, signum):
    before = large_file.stat()
    child = Child(tmp_path, "migrate", "abstract", "repo")
    child.wait_until(lambda: "Iterating over python files" in child.stderr, "python checks")
    if moment == "once the file has been read":
        # The worker then sorts the lines out without the interpreter lock.
        pid = child.process.pid
        child.wait_until(lambda: bytes_read(pid) >= before.st_size, "read of the large file")

    status = child.interrupt(signum)

    assert_stopped_by_the_interrupt(status, child.stderr, signum)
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


def entries(log):
    """The entries of an outcome log (each is followed by an empty line)."""
    return [part + "\n" for part in log.read_text().split("\n\n") if part]


def fixed(path):
    return f"{path}:\n  - FIXES_ADDED\n"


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
    # to its summary
    assert contents.count(original) > 0
    assert "The following log files" not in child.stderr
    # the outcome logs name the files it changed (the one being written when
    # the interrupt came included, when it got its new text), and nothing
    # of the earlier run; before its first edit they were left as they were
    changed = [path for path, content in zip(paths, contents) if content == edited_script]
    if changed:
        assert sorted(entries(run_paths.success)) == sorted(fixed(path) for path in changed)
        assert run_paths.failures.read_text() == ""
    else:
        assert run_paths.success.read_text() == run_paths.failures.read_text() == "stale\n"
    assert not [name for _, _, names in os.walk(repo) for name in names if name.startswith(".kavro-migrate-")]
    if write == "in place":
        assert all(os.stat(path).st_nlink == 2 for path in paths)


# A child `kavro` run that, once it has patched HOLD_AFTER files (their
# entries queued), tells the test through the file HELD and waits there for
# the test's signal: the stop comes at a known point of the drain.
HOLDING_CONSOLE = CHILD_SETUP + textwrap.dedent(
    """\
    import time
    _own_patch = _abstract.MigrateAbstractCommand.apply_patches
    _patched = 0
    def _patch_then_hold(self, **kwargs):
        global _patched
        outcome = _own_patch(self, **kwargs)
        _patched += 1
        if _patched == int(os.environ["KAVRO_TEST_HOLD_AFTER"]):
            open(os.environ["KAVRO_TEST_HELD"], "w").close()
            time.sleep(600)
        return outcome
    _abstract.MigrateAbstractCommand.apply_patches = _patch_then_hold
    from kavro.cli.main import main
    sys.exit(main())
    """
)

PYTHON_FILES = 60
HOLD_AFTER = 25  # the two testbeds, then 23 Python files
# The stand-in device-token file resolves q7400 to the platform kes7k.
TESTBED = "devices:\n  r1:\n    os: orkane\n    platform: q7400\n"
REPEATED_KEY = "devices:\n  r1:\n    os: orkane\n    platform: q7400\n    platform: q7400\n"


def drained_paths(changes_log):
    """The files of the messages in the changes log, in drain order."""
    return [msg.split(":\n", 1)[0] for msg in changes_log.read_text().split("\n\n") if msg]


@pytest.mark.parametrize("signum, whole_group", [
    (signal.SIGINT, False),
    (signal.SIGINT, True),
    (signal.SIGTERM, False),
    (signal.SIGHUP, False),
], ids=["SIGINT-process", "Ctrl-C-process-group", "SIGTERM-process", "SIGHUP-process"])
def test_a_run_stopped_while_it_patches_logs_what_it_did(tmp_path, monkeypatch, run_paths, stale_logs, edited_script,
                                                         signum, whole_group):
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    testbed = repo / "lab.yaml"
    testbed.write_text(TESTBED)
    repeated = repo / "repeated.yaml"
    repeated.write_text(REPEATED_KEY)
    scripts = []
    for i in range(PYTHON_FILES):
        scripts.append(repo / "scripts" / f"test_{i}.py")
        scripts[-1].write_text(SCRIPT)
    held = tmp_path / "held"
    monkeypatch.setenv("KAVRO_TEST_HOLD_AFTER", str(HOLD_AFTER))
    monkeypatch.setenv("KAVRO_TEST_HELD", str(held))
    child = Child(tmp_path, command=[sys.executable, "-c", HOLDING_CONSOLE, "migrate", "abstract", "repo", "-f"],
                  session=whole_group)
    child.wait_until(held.exists, f"hold after {HOLD_AFTER} files")

    status = child.interrupt(signum, whole_group)

    assert_stopped_by_the_interrupt(status, child.stderr, signum)
    assert "The following log files" not in child.stderr
    # the drain stopped where it was held: the testbeds (in the order their
    # checks ended), then some scripts
    drained = drained_paths(run_paths.changes)
    assert sorted(drained[:2]) == ["repo/lab.yaml", "repo/repeated.yaml"] and len(drained) == HOLD_AFTER
    patched = [tmp_path / path for path in drained[2:]]
    # every file holds its old text or its whole new text, the new one
    # exactly where the run got to
    assert testbed.read_text() != TESTBED and repeated.read_text() == REPEATED_KEY
    assert [path.read_bytes() == edited_script for path in scripts] == [path in patched for path in scripts]
    assert all(path.read_text() == SCRIPT for path in scripts if path not in patched)
    # the logs hold the entries of the files handled, in drain order, and
    # nothing of the earlier run
    assert entries(run_paths.success) == [f"{testbed}:\n  - FIXES_APPLIED\n"] + [fixed(path) for path in patched]
    assert entries(run_paths.failures) == [f"{repeated}:\n  - LOADING_FAILURE - duplicate keys\n"]


# In the process itself: the handlers of SIGTERM and SIGHUP around a run.

@pytest.fixture
def three_scripts(tmp_path, monkeypatch, tokens):
    """Three scripts, one per folder level (drained in this order by a run
    with one worker at a time), in a repository walked as "repo"."""
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "repo"
    scripts = []
    for depth in range(3):
        folder.mkdir(parents=True)
        scripts.append(folder / f"test_{depth}.py")
        scripts[-1].write_text(SCRIPT)
        folder = folder / "sub"
    return scripts


def raise_after_the_first_file(abstract, monkeypatch, signum):
    own = abstract.MigrateAbstractCommand.apply_patches
    patched = []

    def patch(self, **kwargs):
        outcome = own(self, **kwargs)
        patched.append(kwargs["msg"])
        if len(patched) == 1:
            signal.raise_signal(signum)
        return outcome

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "apply_patches", patch)


def test_a_handler_set_before_the_run_gets_the_signal_once_the_logs_are_written(
    abstract, three_scripts, monkeypatch, handlers, run_paths, stale_logs, edited_script
):
    """With a handler of the caller's own in place of the default one, the
    run stops as on Ctrl-C and does not end the process: the caller's
    handler gets the signal afterwards, and when it returns, the interrupt
    goes on to the caller."""
    got = []

    def own_handler(number, frame):
        got.append((number, run_paths.success.read_text()))

    handlers(signal.SIGHUP, own_handler)
    raise_after_the_first_file(abstract, monkeypatch, signal.SIGHUP)
    command = abstract.MigrateAbstractCommand()

    with pytest.raises(KeyboardInterrupt) as raised:
        command.run(command.parser.parse_args(["repo", "--threads", "1", "-f"]))

    first = fixed(three_scripts[0])
    assert got == [(signal.SIGHUP, first + "\n")]
    assert type(raised.value).__qualname__ == "SignalInterrupt"
    assert type(raised.value).__module__ == abstract.__name__
    assert raised.value.signum == signal.SIGHUP and str(raised.value) == "SIGHUP"
    assert [path.read_bytes() == edited_script for path in three_scripts] == [True, False, False]
    assert signal.getsignal(signal.SIGHUP) is own_handler


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=signal_ids)
def test_a_signal_ignored_when_the_run_begins_stays_ignored(
    abstract, three_scripts, monkeypatch, handlers, run_paths, edited_script, signum
):
    handlers(signum, signal.SIG_IGN)
    raise_after_the_first_file(abstract, monkeypatch, signum)
    command = abstract.MigrateAbstractCommand()

    command.run(command.parser.parse_args(["repo", "--threads", "1", "-f"]))

    assert all(path.read_bytes() == edited_script for path in three_scripts)
    assert entries(run_paths.success) == [fixed(path) for path in three_scripts]
    assert signal.getsignal(signum) is signal.SIG_IGN
