"""A run that ends early tells its checks to stop, and that request ends with it.

However a run ends (an error, an interrupt, its normal end), every check
called afterwards in the same process, by a program, a test or the next run,
examines its file and puts its message as it would in a fresh process.
"""

import json
import signal
import subprocess
import sys
import textwrap
import types

import pytest

from helpers import CHILD_SETUP, checked

DECLARE = "from brisel.abstract import declare_token\n\ndeclare_token(__name__)\n"
SCRIPT = "if dut.platform == 'q7400':\n    pass\n"
TESTBED = "devices:\n  r1:\n    os: orkane\n    platform: q7400\n"

FILES = {"init": "orkane/__init__.py", "yaml": "lab.yaml", "python": "a.py"}


@pytest.fixture
def repo(tmp_path, monkeypatch, tokens):
    """A repository with one file of each kind and a few more Python files,
    so that a run starts several workers; walked as "repo"."""
    root = tmp_path / "repo"
    (root / "orkane").mkdir(parents=True)
    (root / FILES["init"]).write_text(DECLARE)
    (root / FILES["yaml"]).write_text(TESTBED)
    for name in ("a.py", "b.py", "c.py", "d.py"):
        (root / name).write_text(SCRIPT)
    monkeypatch.chdir(tmp_path)
    return root


def examine_each_kind(abstract):
    """What each of the three checks puts for its file, on a new command."""
    command = abstract.MigrateAbstractCommand()
    return {kind: checked(getattr(command, f"check_{kind}"), f"repo/{name}") for kind, name in FILES.items()}


def run(abstract, *argv):
    command = abstract.MigrateAbstractCommand()
    command.run(command.parser.parse_args(["repo", *argv]))
    return command


def missing_log_folder(abstract, monkeypatch, tmp_path):
    monkeypatch.setattr(abstract, "CHANGES_LOG", str(tmp_path / "missing" / "changes.log"))
    return OSError


def interrupt_while_workers_start(abstract, monkeypatch, tmp_path):
    # With one worker at a time, the slot wait pauses before the second.
    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(abstract, "time", types.SimpleNamespace(sleep=interrupted))
    return KeyboardInterrupt


def interrupt_while_patching(abstract, monkeypatch, tmp_path):
    def interrupted(self, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "apply_patches", interrupted)
    return KeyboardInterrupt


@pytest.mark.parametrize(
    "end_early",
    [missing_log_folder, interrupt_while_workers_start, interrupt_while_patching],
    ids=["a log folder that does not exist", "an interrupt while workers start", "an interrupt while patching"],
)
def test_the_checks_examine_their_files_after_a_run_that_ended_early(
    abstract, repo, monkeypatch, tmp_path, end_early
):
    fresh = examine_each_kind(abstract)
    assert all(len(messages) == 1 for messages in fresh.values()), fresh

    with monkeypatch.context() as patched:
        error = end_early(abstract, patched, tmp_path)
        command = abstract.MigrateAbstractCommand()
        with pytest.raises(error):
            command.run(command.parser.parse_args(["repo", "--threads", "1"]))
    # the run left only once every worker it started had ended
    assert not [worker for worker in command.threads if worker.is_alive()]

    assert examine_each_kind(abstract) == fresh


def test_the_next_run_after_a_failed_one_reports_every_file(abstract, repo, monkeypatch, tmp_path, run_paths):
    with monkeypatch.context() as patched:
        missing_log_folder(abstract, patched, tmp_path)
        with pytest.raises(OSError):
            run(abstract)

    run(abstract)

    changes = run_paths.changes.read_text()
    assert [name for name in ("orkane/__init__.py", "lab.yaml", "a.py", "b.py", "c.py", "d.py")
            if f"repo/{name}:\n" not in changes] == []


# In the child: a real SIGINT to the process while the run waits for a
# worker slot, then each check once more, on a new command.
INTERRUPTED_THEN_CHECKED = CHILD_SETUP + """\
import json, queue, time, types
def _interrupting_sleep(seconds):
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(seconds)
_abstract.time = types.SimpleNamespace(sleep=_interrupting_sleep)
command = _abstract.MigrateAbstractCommand()
try:
    command.run(command.parser.parse_args(["repo", "--threads", "1"]))
except KeyboardInterrupt:
    print("interrupted")
fresh = _abstract.MigrateAbstractCommand()
found = {}
for kind, name in json.loads(sys.argv[1]).items():
    messages = queue.Queue()
    getattr(fresh, "check_" + kind)("repo/" + name, messages)
    found[kind] = [messages.get_nowait() for _ in range(messages.qsize())]
print(json.dumps(found))
"""


def test_the_checks_examine_their_files_after_a_run_stopped_by_a_real_interrupt(repo, tmp_path):
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_THEN_CHECKED, json.dumps(FILES)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    interrupted, found = done.stdout.splitlines()
    assert interrupted == "interrupted"
    found = json.loads(found)
    assert {kind: [msg.split("\n")[0] for msg in messages] for kind, messages in found.items()} == {
        kind: [f"repo/{name}:"] for kind, name in FILES.items()
    }


class SwallowedInterrupt:
    """Its finalizer is cut short by an interrupt, which the interpreter can
    only report: a progress bar's close or a weak reference's callback that
    a Ctrl-C lands in."""

    def __del__(self):
        raise KeyboardInterrupt


def test_an_interrupt_swallowed_by_a_finalizer_still_stops_the_run(abstract, repo, monkeypatch, capsys):
    checked_files = []
    check_init = abstract.MigrateAbstractCommand.check_init

    def finalize_then_check(self, path, msg_queue):
        checked_files.append(path)
        SwallowedInterrupt()
        return check_init(self, path, msg_queue)

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "check_init", finalize_then_check)
    with pytest.raises(KeyboardInterrupt):
        run(abstract, "--threads", "1", "-f")

    assert len(checked_files) == 1  # the interrupt stopped the run there
    assert "Exception ignored" not in capsys.readouterr().err


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_an_error_that_a_request_caused_on_its_way_ends_the_run_as_the_request(repo, tmp_path, signum):
    # As a second request leaves threading's lock released once too often.
    script = CHILD_SETUP + textwrap.dedent(f"""
        from kavro.cli.commands.migrate.abstract import MigrateAbstractCommand
        def check_init(self, path, msg_queue):
            try:
                signal.raise_signal({int(signum)})
            finally:
                raise RuntimeError("release unlocked lock")
        MigrateAbstractCommand.check_init = check_init
        from kavro.cli.main import main
        sys.exit(main())
        """)
    done = subprocess.run([sys.executable, "-c", script, "migrate", "abstract", "repo"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)

    assert done.returncode == -signum, done.stderr
    assert done.stderr.endswith({signal.SIGTERM: "kavro: terminated\n", signal.SIGHUP: "kavro: hung up\n"}[signum])
