"""Real stop requests at moments watched from outside: SIGINT, SIGTERM and
SIGHUP sent to a `kavro` console run over a thousand Python files when a
given number of them have been replaced on disk (their inodes change), to
kavro alone or to its process group, with SIGINT at its default or ignored
from the start (a background job); pairs of them close together; Ctrl-C
while the process ends after its summary.

Each run ends by the signal that stopped it, with exactly one last line that
names it, and its success log names exactly the files it changed.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import RUN_FILES, RUN_FOLDER_VARIABLE

TIMEOUT = 180  # seconds; a loaded machine may be slow, a hung run is not
FILE_COUNT = 1000
SCRIPT = "def pick(device):\n    if device.platform == 'q7400':\n        return 1\n    return 0\n" + "".join(
    f"\n\ndef helper_{i}(value):\n    return [value * {i} for _ in range({i})]\n" for i in range(40))

# The `kavro` console script itself, its lock and logs in the test's folder;
# SIGINT stays as the test starts it.
CONSOLE = textwrap.dedent(
    f"""\
    import os, sys
    import kavro.cli.commands.migrate.abstract as _abstract
    for _name, _file in {RUN_FILES!r}.items():
        setattr(_abstract, _name, os.path.join(os.environ[{RUN_FOLDER_VARIABLE!r}], _file))
    from kavro.cli.console import main
    sys.exit(main())
    """
)

# How a run ends after each signal: its status and its last line.
ENDINGS = {
    signal.SIGINT: (130, "kavro: interrupted"),
    signal.SIGTERM: (-signal.SIGTERM, "kavro: terminated"),
    signal.SIGHUP: (-signal.SIGHUP, "kavro: hung up"),
}
LAST_LINE = re.compile(r"kavro: (interrupted|terminated|hung up)")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A thousand scripts with a suggestion each, and the bytes a run with
    -f leaves in each; every test copies the tree."""
    folder = tmp_path_factory.mktemp("tree")
    for i in range(FILE_COUNT):
        group = folder / "repo" / f"group{i // 100}"
        group.mkdir(parents=True, exist_ok=True)
        (group / f"test_{i}.py").write_text(SCRIPT)
    sample = tmp_path_factory.mktemp("sample")
    (sample / "repo").mkdir()
    (sample / "repo" / "sample.py").write_text(SCRIPT)
    env = dict(os.environ, **{RUN_FOLDER_VARIABLE: str(sample)})
    subprocess.run([sys.executable, "-c", CONSOLE, "migrate", "abstract", "repo", "-f"], cwd=sample, env=env,
                   check=True, capture_output=True, timeout=TIMEOUT)
    return folder / "repo", (sample / "repo" / "sample.py").read_bytes()


class Run:
    """`kavro migrate abstract repo -f` over a copy of the tree."""

    def __init__(self, tree, folder, interrupts=signal.SIG_DFL, session=False):
        source, self.edited = tree
        self.repo = folder / "repo"
        shutil.copytree(source, self.repo)
        self.paths = sorted(self.repo.rglob("*.py"))
        self.inodes = [path.stat().st_ino for path in self.paths]
        self.stderr_path = folder / "stderr"
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, "-c", CONSOLE, "migrate", "abstract", "repo", "-f"], cwd=folder,
                stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=session,
                preexec_fn=lambda: signal.signal(signal.SIGINT, interrupts),
            )
        self.session = session

    def replaced(self):
        return sum(1 for path, inode in zip(self.paths, self.inodes) if os.stat(path).st_ino != inode)

    def wait_until(self, condition, what, pause=0.002):
        # Without a pause for a moment that lasts little.
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                self.process.wait()
                pytest.fail(f"no {what} (status {self.process.returncode}):\n{self.stderr()}")
            if pause:
                time.sleep(pause)

    def send(self, signum):
        if self.session:
            os.killpg(self.process.pid, signum)
        else:
            self.process.send_signal(signum)

    def wait(self):
        try:
            return self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise

    def stderr(self):
        return self.stderr_path.read_text()

    def changed(self):
        contents = [path.read_bytes() for path in self.paths]
        assert set(contents) <= {SCRIPT.encode(), self.edited}  # never half written
        return [path for path, content in zip(self.paths, contents) if content == self.edited]


def entries(log):
    return [part + "\n" for part in log.read_text().split("\n\n") if part]


def assert_one_last_line(status, stderr):
    """The run ended by one of the requests, and its one last line, on a
    line of its own, names that request."""
    lines = [line for line in stderr.splitlines() if LAST_LINE.search(line)]
    assert len(lines) == 1 and stderr.endswith(lines[0] + "\n"), stderr[-2000:]
    assert (status, lines[0]) in ENDINGS.values(), (status, stderr[-2000:])
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr[-2000:]


def case_id(value):
    if isinstance(value, signal.Handlers):
        return {signal.SIG_IGN: "int-ignored", signal.SIG_DFL: "int-default"}[value]
    if isinstance(value, signal.Signals):
        return value.name
    if isinstance(value, bool):
        return "group" if value else "alone"
    if isinstance(value, float):
        return f"{value * 1000:g}ms"
    return None


def assert_logs_match(run, run_paths):
    changed = run.changed()
    assert 0 < len(changed) < FILE_COUNT
    assert sorted(entries(run_paths.success)) == sorted(f"{path}:\n  - FIXES_ADDED\n" for path in changed)


@pytest.mark.parametrize("signum, whole_group, interrupts, replaced", [
    (signal.SIGTERM, False, signal.SIG_DFL, 30),
    (signal.SIGTERM, True, signal.SIG_IGN, 400),
    (signal.SIGTERM, False, signal.SIG_IGN, 30),
    (signal.SIGHUP, False, signal.SIG_IGN, 400),
    (signal.SIGHUP, True, signal.SIG_DFL, 30),
    (signal.SIGINT, False, signal.SIG_DFL, 400),
    (signal.SIGINT, True, signal.SIG_DFL, 30),
], ids=lambda value: case_id(value))
def test_a_request_stops_the_run_by_its_own_signal(tree, tmp_path, run_paths, signum, whole_group, interrupts,
                                                   replaced):
    run = Run(tree, tmp_path, interrupts, session=whole_group)
    run.wait_until(lambda: run.replaced() >= replaced, f"{replaced} files replaced")

    run.send(signum)
    status = run.wait()

    stderr = run.stderr()
    assert_one_last_line(status, stderr)
    assert status == ENDINGS[signum][0], stderr[-2000:]
    assert "The following log files" not in stderr
    assert_logs_match(run, run_paths)


def test_an_interrupt_ignored_from_the_start_stays_ignored(tree, tmp_path, run_paths):
    run = Run(tree, tmp_path, signal.SIG_IGN)
    run.wait_until(lambda: run.replaced() >= 30, "30 files replaced")

    run.send(signal.SIGINT)

    assert run.wait() == 0
    assert len(run.changed()) == FILE_COUNT
    assert not LAST_LINE.search(run.stderr())


SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
# Every ordered pair, 1 to 20 ms apart.
GAPS = [0.001, 0.005, 0.01, 0.02]
PAIRS = [(first, second, GAPS[i % len(GAPS)])
         for i, (first, second) in enumerate((first, second) for first in SIGNALS for second in SIGNALS)]


@pytest.mark.parametrize("first, second, gap", PAIRS, ids=case_id)
def test_two_requests_close_together_end_the_run_with_one_line(tree, tmp_path, run_paths, first, second, gap):
    run = Run(tree, tmp_path)
    run.wait_until(lambda: run.replaced() >= 100, "100 files replaced")

    run.send(first)
    time.sleep(gap)
    if run.process.poll() is None:
        run.send(second)
    status = run.wait()

    assert_one_last_line(status, run.stderr())
    assert status in (ENDINGS[first][0], ENDINGS[second][0])
    assert_logs_match(run, run_paths)


SUMMARY_END = "-- Failed to patch files\n"


def run_to_the_summary(folder, pause):
    """A run over one file, followed until its summary's last line; the
    process and the file of its standard error."""
    (folder / "repo").mkdir()
    (folder / "repo" / "test_0.py").write_text(SCRIPT)
    stderr_path = folder / "stderr"
    with open(stderr_path, "w") as stderr:
        process = subprocess.Popen([sys.executable, "-c", CONSOLE, "migrate", "abstract", "repo"], cwd=folder,
                                   stdout=subprocess.DEVNULL, stderr=stderr,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + TIMEOUT
    while True:
        ended = process.poll() is not None  # looked at first: it may end just after its summary
        if SUMMARY_END in stderr_path.read_text():
            break
        assert not ended and time.monotonic() < deadline, stderr_path.read_text()
        if pause:
            time.sleep(pause)
    return process, stderr_path


@pytest.mark.parametrize("delay", [0, 0.01, 0.03, 0.05])
def test_ctrl_c_after_the_summary_gets_the_line(tmp_path, run_paths, delay):
    process, stderr_path = run_to_the_summary(tmp_path, pause=0.001)
    time.sleep(delay)

    process.send_signal(signal.SIGINT)
    status = process.wait(TIMEOUT)

    # The line comes, or the process had already ended with its status.
    text = stderr_path.read_text()
    if status == 0:
        assert not LAST_LINE.search(text)
    else:
        # the summary's last record ends with a blank line
        assert status == 130 and text.endswith("-- Failed to patch files\n\nkavro: interrupted\n"), (status, text)


# --- bursts: several requests at once, at the run's edges ------------------------------------------

# What a hostile user or a script sends: each request with the pause before it.
BURSTS = {
    "TERM-INT-1ms": ((signal.SIGTERM, 0), (signal.SIGINT, 0.001)),
    "INT-TERM-HUP": ((signal.SIGINT, 0), (signal.SIGTERM, 0), (signal.SIGHUP, 0)),
    "TERM-HUP-INT": ((signal.SIGTERM, 0), (signal.SIGHUP, 0.005), (signal.SIGINT, 0.0002)),
    "TERM-HUP-INT-together": ((signal.SIGTERM, 0), (signal.SIGHUP, 0), (signal.SIGINT, 0)),
}
# Enough tries of each that a race seen in a few percent of bursts shows.
BURST_REPEATS = 8


def send_burst(run, burst):
    for signum, pause in burst:
        if pause:
            time.sleep(pause)
        if run.process.poll() is None:
            run.send(signum)
    return {signum for signum, _ in burst}


def assert_ended_by_one_of(status, stderr, sent):
    assert_one_last_line(status, stderr)
    assert status in {ENDINGS[signum][0] for signum in sent}, (status, stderr[-2000:])


def progress(run, label):
    """How far the progress bar of `label` has come, in percent (-1 before it shows)."""
    shown = re.findall(label + r":\s+(\d+)%", run.stderr())
    return int(shown[-1]) if shown else -1


@pytest.mark.parametrize("repeat", range(BURST_REPEATS))
@pytest.mark.parametrize("burst", list(BURSTS))
def test_a_burst_during_the_checks_ends_with_one_signal_line(tree, tmp_path, run_paths, burst, repeat):
    run = Run(tree, tmp_path)
    # From early to late in the checks of the Python files.
    reached = 5 + repeat * 80 // BURST_REPEATS
    run.wait_until(lambda: progress(run, "python") >= reached, f"the checks {reached}% done")

    sent = send_burst(run, BURSTS[burst])
    status = run.wait()

    assert_ended_by_one_of(status, run.stderr(), sent)
    assert run.changed() == []


@pytest.mark.parametrize("repeat", range(BURST_REPEATS))
@pytest.mark.parametrize("burst", ["TERM-HUP-INT-together", "INT-TERM-HUP"])
def test_a_burst_while_the_outcome_logs_are_written_leaves_them_whole(tree, tmp_path, run_paths, burst, repeat):
    stale = b"stale\n"
    run_paths.success.write_bytes(stale)
    run = Run(tree, tmp_path)
    # The success log is truncated as its writing begins, once every file is changed.
    run.wait_until(lambda: run_paths.success.stat().st_size != len(stale), "success log begun", pause=0)

    sent = send_burst(run, BURSTS[burst])
    status = run.wait()

    stderr = run.stderr()
    if status != 0:  # else the run had ended before the burst reached it
        assert_ended_by_one_of(status, stderr, sent)
    assert len(run.changed()) == FILE_COUNT
    assert sorted(entries(run_paths.success)) == sorted(f"{path}:\n  - FIXES_ADDED\n" for path in run.paths)


# Each request in turn, often enough to meet the few milliseconds after the
# summary in which the process puts its handlers back and ends.
AFTER_SUMMARY = [(signum, repeat) for signum in SIGNALS for repeat in range(2 * BURST_REPEATS)]


@pytest.mark.parametrize("signum, repeat", AFTER_SUMMARY, ids=case_id)
def test_a_request_right_after_the_summary(tmp_path, run_paths, signum, repeat):
    process, stderr_path = run_to_the_summary(tmp_path, pause=0)

    process.send_signal(signum)
    status = process.wait(TIMEOUT)

    text = stderr_path.read_text()
    assert "Traceback" not in text and "Exception ignored" not in text and "Error" not in text, text
    # The request ends the process as its own, or it came once the process
    # was past its last exit handler (the command's status, nothing more).
    if status == 0:
        assert text.endswith(SUMMARY_END + "\n"), text
    elif signum == signal.SIGINT:
        assert status == 130 and text.endswith(SUMMARY_END + "\nkavro: interrupted\n"), (status, text)
    else:
        # Its line comes when it stopped what was left of the run.
        line = ENDINGS[signum][1] + "\n"
        assert status == -signum and text.removesuffix(line).endswith(SUMMARY_END + "\n"), (status, text)
