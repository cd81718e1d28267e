"""`migrate abstract` never breaks a user's file and never fails silently.

Each case runs the real command on the smallest repository that shows it,
and checks the file's exact bytes afterwards, the log entries and the
records. The logs and the run lock lie in a folder of each test's own.
"""

import builtins
import errno
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from helpers import CHILD_SETUP

from kavro.cli import main as host

CHANGE = "# * ABSTRACTION:TOKEN_CHANGE - "
BOM = "\ufeff"


@pytest.fixture
def repo(tmp_path, monkeypatch, tokens):
    """An empty repository walked as the relative path "repo"."""
    (tmp_path / "repo").mkdir()
    monkeypatch.chdir(tmp_path)
    return tmp_path / "repo"


def put(root, name, content):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return path


def run(abstract, *argv):
    command = abstract.MigrateAbstractCommand()
    command.run(command.parser.parse_args(["repo", "--threads", "1", *argv]))
    return command


def entries(log):
    """The entries of an outcome log (each is followed by an empty line)."""
    text = log.read_text()
    return [part + "\n" for part in text.split("\n\n") if part]


def compiles(text):
    compile(text.removeprefix(BOM), "<edited>", "exec", dont_inherit=True)
    return True


def fake_python_check(abstract, monkeypatch, lines):
    """Replace the Python check with one that reports `lines` for every file."""

    def check(self, file_path, msg_queue):
        msg_queue.put(f"{file_path}:\n" + "".join(f"    {line}\n" for line in lines))

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "check_python", abstract.except_log(check))


# --- marks on statements that span lines ----------------------------------------

CONTINUED = 'def f(a, d):\n    if a and \\\n            d.platform == "q7400":\n        return 1\n'

STATEMENT_CASES = {
    "continued by a backslash": (
        ["-f"],
        CONTINUED,
        'def f(a, d):\n    # * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\n    if a and \\\n'
        '            d.platform == "kes7k":\n        return 1\n',
    ),
    "inside a triple-quoted string": (
        ["-f"],
        'NOTES = """\ndut.platform == \'q7400\'\n"""\n',
        '# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\nNOTES = """\ndut.platform == \'kes7k\'\n"""\n',
    ),
    "several lines of one continued statement": (
        ["-f"],
        "ok = dut.platform == 'q7400' or \\\n    dut.platform == 'Kes7k' or \\\n    dut.platform == 'q7400'\n",
        "# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\n# * ABSTRACTION:TOKEN_CHANGE - Kes7k -> kes7k\n"
        "ok = dut.platform == 'kes7k' or \\\n    dut.platform == 'kes7k' or \\\n    dut.platform == 'kes7k'\n",
    ),
    "a review inside brackets after a backslash": (
        ["-c"],
        "x = 1 + \\\n    (platform == 'toaster')\n",
        "# * ABSTRACTION:TOKEN_CHECK - Please ensure \"toaster\" is a valid platform\n"
        "x = 1 + \\\n    (platform == 'toaster')\n",
    ),
    "a string that closes on the line of the value": (
        ["-f"],
        'NOTES = """first\ndut.platform == \'q7400\'"""\n',
        '# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\nNOTES = """first\ndut.platform == \'kes7k\'"""\n',
    ),
    "a one-line string continued by a backslash": (
        ["-f"],
        "NOTE = 'see \\\n' if dut.platform == 'q7400' else ''\n",
        "# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\nNOTE = 'see \\\n' if dut.platform == 'kes7k' else ''\n",
    ),
    "between two strings the mark stays above its line": (
        ["-f"],
        '"""Doc."""\nok = dut.platform == \'q7400\'\nEND = """x"""\n',
        '"""Doc."""\n# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\nok = dut.platform == \'kes7k\'\nEND = """x"""\n',
    ),
    "inside brackets the mark stays above its line": (
        ["-f"],
        "ok = check(\n    dut.platform == 'q7400',\n)\n",
        "ok = check(\n    # * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\n    dut.platform == 'kes7k',\n)\n",
    ),
}


@pytest.mark.parametrize("flags, source, edited", STATEMENT_CASES.values(), ids=STATEMENT_CASES)
def test_a_mark_goes_above_the_statement_that_holds_its_line(
    abstract, repo, records, run_paths, flags, source, edited
):
    target = put(repo, "t.py", source)

    run(abstract, *flags)

    assert target.read_text() == edited
    assert compiles(edited)
    outcome = "FIXES_ADDED" if flags == ["-f"] else "COMMENTS_ADDED"
    assert entries(run_paths.success) == [f"{target}:\n  - {outcome}\n"]
    assert run_paths.failures.read_text() == ""

    run(abstract, *flags)  # the mark is found where it was put: no second one

    assert target.read_text() == edited


REVIEWED = {
    "one statement": 'if dut.platform == "toaster" or \\\n   dut.platform == "blender":\n    pass\n',
    "one line": 'if dut.platform == "toaster" or dut.platform == "blender":\n    pass\n',
}


@pytest.mark.parametrize("source", REVIEWED.values(), ids=REVIEWED)
def test_a_repeated_run_adds_no_second_copy_of_stacked_marks(abstract, repo, source):
    target = put(repo, "t.py", source)
    stacked = (
        '# * ABSTRACTION:TOKEN_CHECK - Please ensure "toaster" is a valid platform\n'
        '# * ABSTRACTION:TOKEN_CHECK - Please ensure "blender" is a valid platform\n'
    )

    for _ in range(3):
        run(abstract, "-c")

        assert target.read_text() == stacked + source


# --- the compile safety net ---------------------------------------------------------


def test_an_edit_that_would_break_a_compiling_file_is_not_written(abstract, repo, records, monkeypatch, run_paths):
    # A brace is harmless in a plain string, not in a formatted one.
    source = "x = f\"platform == 'ap'\"\n"
    target = put(repo, "t.py", source)
    fake_python_check(abstract, monkeypatch, ["line 1: ap -> x{"])
    with pytest.raises(SyntaxError) as broken:
        compile(CHANGE + "ap -> x{\n" + source.replace("'ap'", "'x{'"), "t.py", "exec")

    run(abstract, "-f")

    assert target.read_text() == source
    failure = f"{target}:\n  - COMPILE_FAILURE - the edited file would not compile: {broken.value.msg} (line 2)\n"
    assert entries(run_paths.failures) == [failure]
    assert run_paths.success.read_text() == ""
    assert records("WARNING", "CRITICAL") == [
        ("WARNING", "repo/t.py:\n    line 1: ap -> x{\n"),
        ("CRITICAL", failure),
    ]


def test_a_file_that_did_not_compile_before_is_still_edited(abstract, repo, monkeypatch, run_paths):
    target = put(repo, "old.py", "print platform == 'q7400'\n")
    fake_python_check(abstract, monkeypatch, ["line 1: q7400 -> kes7k"])

    run(abstract, "-f")

    assert target.read_text() == f"{CHANGE}q7400 -> kes7k\nprint platform == 'kes7k'\n"
    assert entries(run_paths.success) == [f"{target}:\n  - FIXES_ADDED\n"]


# --- byte-order marks ---------------------------------------------------------------

BOM_CASES = {
    "python": (
        "t.py",
        b"\xef\xbb\xbfif dut.platform == 'q7400':\n    pass\n",
        b"\xef\xbb\xbf# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\nif dut.platform == 'kes7k':\n    pass\n",
        "FIXES_ADDED",
    ),
    "yaml": (
        "lab.yaml",
        b"\xef\xbb\xbfdevices:\n  r1:\n    os: orkane\n    platform: q7400\n",
        b"\xef\xbb\xbfdevices:\n  r1:\n    os: orkane\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
        b"    platform: kes7k\n    # * ABSTRACTION:TOKEN_ADDITION - model: q7400\n    model: q7400\n",
        "FIXES_APPLIED",
    ),
}


@pytest.mark.parametrize("name, before, after, outcome", BOM_CASES.values(), ids=BOM_CASES)
def test_a_byte_order_mark_stays_the_first_character(abstract, repo, name, before, after, outcome, run_paths):
    target = put(repo, name, before)

    run(abstract, "-f")

    assert target.read_bytes() == after
    assert entries(run_paths.success) == [f"{target}:\n  - {outcome}\n"]
    if name.endswith(".py"):
        assert compiles(after.decode())
        run(abstract, "-f")  # the mark behind the byte-order mark is found again
        assert target.read_bytes() == after


# --- only files of this run are edited ---------------------------------------------


def test_a_file_name_holding_a_newline_is_reported_and_no_other_file_edited(abstract, repo, records, run_paths):
    named = put(repo, "a\nb.py", "if dut.platform == 'q7400':\n    pass\n")
    cut = put(repo, "a", "if dut.platform == 'q7400':\n    pass\n")  # the name up to the newline

    run(abstract, "-f")

    assert named.read_text() == cut.read_text() == "if dut.platform == 'q7400':\n    pass\n"
    shown = str(named).replace("\n", "\\n")
    failure = f"{shown}:\n  - NOT_PATCHED - the file name holds a line break\n"
    assert entries(run_paths.failures) == [failure]
    assert run_paths.success.read_text() == ""
    message = "repo/a\nb.py:\n    line 1: q7400 -> kes7k\n      or platform -> model\n"
    assert records("WARNING", "CRITICAL") == [("WARNING", message), ("CRITICAL", failure)]


def test_a_message_naming_a_file_the_run_did_not_examine_is_a_failure(
    abstract, repo, records, monkeypatch, run_paths
):
    examined = put(repo, "t.py", "x = 'q7400'\n")
    other = put(repo, "notes.txt", "x = 'q7400'\n")

    def check(self, file_path, msg_queue):
        msg_queue.put("repo/notes.txt:\n    line 1: q7400 -> kes7k\n")

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "check_python", abstract.except_log(check))

    run(abstract, "-f")

    assert examined.read_text() == other.read_text() == "x = 'q7400'\n"
    assert entries(run_paths.failures) == [f"{other}:\n  - NOT_PATCHED - this run did not examine this file\n"]


@pytest.mark.parametrize("second", ["symlink", "hard link"])
def test_one_file_under_two_names_is_patched_once(abstract, repo, records, second, run_paths):
    first = put(repo, "a.py", "if dut.platform == 'q7400':\n    pass\n")
    if second == "symlink":
        (repo / "b.py").symlink_to("a.py")
    else:
        os.link(first, repo / "b.py")

    run(abstract, "-f")

    # a hard link keeps sharing the file: both names show the one edit
    edited = f"{CHANGE}q7400 -> kes7k\nif dut.platform == 'kes7k':\n    pass\n"
    assert first.read_text() == (repo / "b.py").read_text() == edited
    (patched,) = entries(run_paths.success)
    assert run_paths.failures.read_text() == ""
    names = {str(repo / "a.py"), str(repo / "b.py")}
    patched_path = patched.split(":\n")[0]
    (skipped_path,) = names - {patched_path}
    skipped_name = os.path.relpath(skipped_path)
    assert records("WARNING", "CRITICAL") == [
        ("WARNING", f"`{skipped_path}` is the same file as `{patched_path}`, already patched in this run"),
        ("WARNING", f"{skipped_name}:\n    line 1: q7400 -> kes7k\n      or platform -> model\n"),
        ("WARNING", patched),
    ]


# --- one run at a time ---------------------------------------------------------------

HOLDER = CHILD_SETUP + textwrap.dedent(
    """\
    import os, sys, time
    import kavro.cli.commands.migrate.abstract as abstract
    from kavro.cli import main as host

    tokens_file, ready, go = sys.argv[1:4]
    abstract.PID_TOKENS_FILE = tokens_file
    read_tokens = abstract.read_tokens

    def held_read_tokens():
        open(ready, "w").close()
        while not os.path.exists(go):
            time.sleep(0.01)
        return read_tokens()

    abstract.read_tokens = held_read_tokens
    sys.exit(host.main(sys.argv[4:]))
    """
)


def test_a_second_run_stops_at_once_while_another_holds_the_tree(token_file, tmp_path, stale_logs, run_paths):
    tokens_file = token_file()
    target = put(tmp_path, "repo/t.py", "if dut.platform == 'q7400':\n    pass\n")
    ready, go = tmp_path / "ready", tmp_path / "go"
    argv = ["migrate", "abstract", "repo", "-f", "--threads", "1"]
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(tokens_file), str(ready), str(go), *argv],
        cwd=tmp_path, stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        while not ready.exists():
            assert holder.poll() is None, holder.communicate()[1]
            time.sleep(0.01)

        second = subprocess.run(
            [sys.executable, "-c", HOLDER, str(tokens_file), str(ready), str(go), *argv],
            cwd=tmp_path, capture_output=True, text=True, timeout=30,
        )  # fmt: skip

        assert second.returncode == 1
        assert second.stderr == (
            f"kavro: error: another migrate abstract run is in progress (it holds {run_paths.lock}); "
            "try again when it has ended\n"
        )  # stopped before its first record or progress bar
        assert target.read_text() == "if dut.platform == 'q7400':\n    pass\n"
        assert [log.read_text() for log in run_paths.logs] == ["stale\n"] * 3
    finally:
        go.touch()
        _, holder_err = holder.communicate(timeout=60)
    assert holder.returncode == 0, holder_err
    assert target.read_text() == f"{CHANGE}q7400 -> kes7k\nif dut.platform == 'kes7k':\n    pass\n"
    assert entries(run_paths.success) == [f"{target}:\n  - FIXES_ADDED\n"]


# --- the logs, opened before any edit ------------------------------------------------

@pytest.mark.parametrize("kind", ["changes", "success", "failures"])
def test_a_log_that_cannot_be_opened_stops_the_run_before_any_edit(
    abstract, repo, tmp_path, stale_logs, run_paths, kind
):
    planted = run_paths.log(kind)
    target = put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")
    victim = put(tmp_path, "victim.txt", "precious\n")
    planted.unlink()
    planted.symlink_to(victim)

    with pytest.raises(OSError, match=f"^Cannot open the log {planted}: Too many levels of symbolic links$"):
        run(abstract, "-f")

    assert target.read_text() == "if dut.platform == 'q7400':\n    pass\n"
    assert victim.read_text() == "precious\n"
    assert [log.read_text() for log in run_paths.logs if log != planted] == ["stale\n", "stale\n"]


@pytest.mark.parametrize(
    "kind, what",
    [("lock", "the lock file"), *((kind, "the log") for kind in ("changes", "success", "failures"))],
)
def test_a_pipe_planted_at_a_fixed_path_is_refused_without_waiting(abstract, repo, stale_logs, run_paths, kind, what):
    planted = run_paths.log(kind)
    target = put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")
    Path(planted).unlink(missing_ok=True)
    os.mkfifo(planted)

    def waiting(signum, frame):
        raise AssertionError(f"the run waits on the pipe at {planted}")

    signal.signal(signal.SIGALRM, waiting)
    signal.alarm(30)  # a guard against a hang only
    try:
        with pytest.raises(OSError, match=f"^Cannot open {what} {planted}: not a regular file$"):
            run(abstract, "-f")
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)

    assert target.read_text() == "if dut.platform == 'q7400':\n    pass\n"
    assert [log.read_text() for log in run_paths.logs if log != planted] == ["stale\n"] * (3 if kind == "lock" else 2)


@pytest.mark.parametrize("cause", ["a log", "the device-token file"])
def test_the_console_shows_a_stopping_error_on_one_line_and_the_traceback_on_request(
    abstract, token_file, tmp_path, monkeypatch, stale_logs, capsys, cause, run_paths
):
    (tmp_path / "repo").mkdir()
    monkeypatch.chdir(tmp_path)
    if cause == "a log":
        token_file()
        run_paths.success.unlink()
        run_paths.success.mkdir()
        reason = f"Cannot open the log {run_paths.success}: Is a directory"
    else:
        missing = tmp_path / "missing.csv"
        monkeypatch.setattr(abstract, "PID_TOKENS_FILE", str(missing))
        reason = f"[Errno 2] No such file or directory: '{missing}'"
    argv = ["migrate", "abstract", "repo", "-f"]
    stopped = f"kavro: error: {reason}\n"

    assert host.main(argv) == 1
    err = capsys.readouterr().err  # any progress bars, then the one line
    assert err.splitlines(keepends=True)[-1] == stopped and "Traceback" not in err

    assert host.main(["-d", *argv]) == 1
    err = capsys.readouterr().err
    assert "Traceback (most recent call last):" in err and err.splitlines(keepends=True)[-1] == stopped


# --- a run that stops while it patches ------------------------------------------------

STOPPED_SCRIPT = "if dut.platform == 'q7400':\n    pass\n"
STOPPED_EDITED = f"{CHANGE}q7400 -> kes7k\nif dut.platform == 'kes7k':\n    pass\n"
# One script per folder level: the walk, and so the drain, takes them in this order.
STOPPED_NAMES = ["a.py", "sub/b.py", "sub/sub/c.py"]


def is_success_entry(item):
    return isinstance(item, str) and item.endswith("  - FIXES_ADDED\n")


def stop_in_the_fix_stage(abstract, monkeypatch):
    # b's fix stage: a.py is written, b.py not yet
    own = abstract.MigrateAbstractCommand.apply_python_fixes

    def fixes(self, file_lines, msg_lines, offset=0):
        if any("q7400" in line for line in file_lines) and fixes.calls:
            raise KeyboardInterrupt
        fixes.calls += 1
        return own(self, file_lines, msg_lines, offset)

    fixes.calls = 0
    monkeypatch.setattr(abstract.MigrateAbstractCommand, "apply_python_fixes", fixes)


def queues_that(abstract, monkeypatch, **methods):
    """The run's queues, of a class whose methods `methods` (name -> function
    of the queue, the original method and the arguments) replace."""

    class Queue(abstract.queue.Queue):
        pass

    for name, method in methods.items():
        own = getattr(abstract.queue.Queue, name)
        setattr(Queue, name, lambda self, *args, _method=method, _own=own: _method(self, _own, *args))
    monkeypatch.setattr(abstract, "queue", type("queue", (), {"Queue": Queue}))


def stop_when_the_entry_is_put(queued):
    """b's success entry is put: the stop comes before it is on the queue, or
    once it is but before the put returns."""

    def setup(abstract, monkeypatch):
        successes = []

        def put(self, own, item, *args):
            if is_success_entry(item):
                successes.append(item)
                if len(successes) == 2:
                    if queued:
                        own(self, item, *args)
                    raise KeyboardInterrupt
            return own(self, item, *args)

        queues_that(abstract, monkeypatch, put=put)

    return setup


def fail_to_take_the_third_message(abstract, monkeypatch):
    taken = []

    def get(self, own, *args):
        item = own(self, *args)
        taken.append(item)
        if len(taken) == 3:
            raise OSError(errno.EIO, "the message store went away")
        return item

    queues_that(abstract, monkeypatch, get=get)


def stop_while_the_entries_are_shown(abstract, monkeypatch):
    logger = abstract.logger

    class Shown:
        def __getattr__(self, name):
            return getattr(logger, name)

        def warning(self, msg, *args):
            if is_success_entry(msg):
                raise KeyboardInterrupt
            logger.warning(msg, *args)

    monkeypatch.setattr(abstract, "logger", Shown())


# How the run stops, what it raises, and how many of the scripts (in drain
# order) have their new text afterwards.
STOPS = {
    "an interrupt in the fix stage of the second file": (stop_in_the_fix_stage, KeyboardInterrupt, 1),
    "an interrupt once its new text is in place, before its entry is queued": (
        stop_when_the_entry_is_put(queued=False), KeyboardInterrupt, 2),
    "an interrupt once its entry is queued, before the put returns": (
        stop_when_the_entry_is_put(queued=True), KeyboardInterrupt, 2),
    "an error that leaves the run after two files": (fail_to_take_the_third_message, OSError, 2),
    "an interrupt while the entries are shown": (stop_while_the_entries_are_shown, KeyboardInterrupt, 3),
}


@pytest.mark.parametrize("stop", STOPS)
def test_a_run_stopped_after_its_first_edit_logs_each_file_it_changed(abstract, repo, monkeypatch, stale_logs,
                                                                     run_paths, stop):
    setup, error, changed = STOPS[stop]
    scripts = [put(repo, name, STOPPED_SCRIPT) for name in STOPPED_NAMES]
    setup(abstract, monkeypatch)

    with pytest.raises(error):
        run(abstract, "-f")

    # each file holds its old text or its whole new text; the success log
    # names exactly those with the new one, once each, and no earlier run
    assert [path.read_text() for path in scripts] == [STOPPED_EDITED] * changed + [STOPPED_SCRIPT] * (3 - changed)
    assert entries(run_paths.success) == [f"{path}:\n  - FIXES_ADDED\n" for path in scripts[:changed]]
    assert run_paths.failures.read_text() == ""


# --- temporary files -------------------------------------------------------------------


def test_an_interrupt_during_the_swap_leaves_no_temporary_file(abstract, repo, stale_logs, monkeypatch, capsys):
    target = put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")

    def interrupted(*args):
        raise KeyboardInterrupt

    # The new text is in the temporary file when its mode is set; the sync
    # before it is made only where the file system needs it.
    monkeypatch.setattr(os, "chmod", interrupted)

    assert host.main(["migrate", "abstract", "repo", "-f"]) == 130

    err = capsys.readouterr().err
    assert err.endswith("\nkavro: interrupted\n") and "Traceback" not in err
    assert sorted(os.listdir(repo)) == ["t.py"]
    assert target.read_text() == "if dut.platform == 'q7400':\n    pass\n"


def test_an_interrupt_while_the_temporary_file_is_opened_is_an_interrupt(abstract, repo, stale_logs, monkeypatch, capsys):
    target = put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")
    real_open = builtins.open

    def interrupted_open(file, *args, **kwargs):
        # The interpreter's own `open` of a descriptor, stopped by Ctrl-C
        # after it took the descriptor: it closes what it made, then raises.
        if isinstance(file, int) and os.path.basename(os.readlink(f"/proc/self/fd/{file}")).endswith(".tmp"):
            real_open(file, *args, **kwargs).close()
            raise KeyboardInterrupt
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", interrupted_open)

    assert host.main(["migrate", "abstract", "repo", "-f"]) == 130

    err = capsys.readouterr().err
    assert err.endswith("\nkavro: interrupted\n") and "Traceback" not in err
    assert sorted(os.listdir(repo)) == ["t.py"]
    assert target.read_text() == "if dut.platform == 'q7400':\n    pass\n"


def descriptor_is_open(fd):
    try:
        os.fstat(fd)
    except OSError as error:
        assert error.errno == errno.EBADF
        return False
    return True


@pytest.mark.parametrize("failure, status", [(KeyboardInterrupt, 130), (OSError("no stream"), 1)],
                         ids=["an interrupt", "an error"])
def test_a_log_whose_stream_fails_after_taking_the_descriptor_closes_it_once(
    abstract, repo, tmp_path, stale_logs, monkeypatch, run_paths, failure, status
):
    put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")
    other_file = put(tmp_path, "other.txt", "another thread's file\n")
    changes_log = os.path.realpath(run_paths.changes)
    real_open = builtins.open
    opened = {}

    def failing_open(file, *args, **kwargs):
        # The interpreter's `open` of a descriptor, stopped after it took the
        # descriptor: it closes what it made (the descriptor too, if it was
        # handed over), then raises. Meanwhile another thread opens a file,
        # which gets the number if it was freed.
        if isinstance(file, int) and os.readlink(f"/proc/self/fd/{file}") == changes_log:
            real_open(file, *args, **kwargs).close()
            other = os.open(other_file, os.O_RDONLY)
            if other != file and not descriptor_is_open(file):
                os.dup2(other, file)
                os.close(other)
                other = file
            opened["other"] = other
            raise failure
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", failing_open)

    assert host.main(["migrate", "abstract", "repo", "-f"]) == status

    other = opened["other"]
    try:
        assert descriptor_is_open(other) and os.readlink(f"/proc/self/fd/{other}") == str(other_file)
    finally:
        os.close(other)
    # and nothing of the run stays open
    logs = {os.path.realpath(log) for log in (*run_paths.logs, run_paths.lock)}
    assert not [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{fd}") in logs]


def test_leftover_temporary_files_beside_edited_files_are_removed(abstract, repo):
    put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")
    put(repo, ".kavro-migrate-k3x_9abz.tmp", "")
    put(repo, ".kavro-migrate-notes.txt", "mine\n")
    put(repo, "quiet/.kavro-migrate-aaaaaaaa.tmp", "")  # no file edited in this folder

    run(abstract, "-f")

    assert sorted(os.listdir(repo)) == [".kavro-migrate-notes.txt", "quiet", "t.py"]
    assert os.listdir(repo / "quiet") == [".kavro-migrate-aaaaaaaa.tmp"]


def refuse_temporary_files(monkeypatch, error):
    """Make the folder refuse this tool's temporary files with `error`."""
    real_open = os.open

    def refusing_open(path, flags, *args, **kwargs):
        if ".kavro-migrate-" in os.fspath(path):
            raise error(path)
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing_open)


def test_a_folder_that_refuses_new_files_gets_its_file_rewritten_in_place(abstract, repo, monkeypatch, run_paths):
    target = put(repo, "t.py", "if dut.platform == 'q7400':\n    pass\n")
    target.chmod(0o640)
    inode = target.stat().st_ino
    # as a folder the user may not write to does
    refuse_temporary_files(monkeypatch, lambda path: PermissionError(13, "Permission denied", path))

    run(abstract, "-f")

    assert target.read_text() == f"{CHANGE}q7400 -> kes7k\nif dut.platform == 'kes7k':\n    pass\n"
    assert target.stat().st_ino == inode and target.stat().st_mode & 0o777 == 0o640
    assert entries(run_paths.success) == [f"{target}:\n  - FIXES_ADDED\n"]
    assert run_paths.failures.read_text() == ""


@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EMFILE], ids=errno.errorcode.get)
def test_a_temporary_file_that_cannot_be_made_otherwise_leaves_the_file_as_it_was(
    abstract, repo, monkeypatch, run_paths, code
):
    source = "if dut.platform == 'q7400':\n    pass\n"
    target = put(repo, "t.py", source)
    refuse_temporary_files(monkeypatch, lambda path: OSError(code, os.strerror(code), path))

    run(abstract, "-f")

    assert target.read_text() == source
    assert run_paths.success.read_text() == ""
    assert entries(run_paths.failures) == [
        f"{target}\n  - PATCHING_ERROR: Failed to apply patch: [Errno {code}] {os.strerror(code)}: '{target}'\n"
    ]


# --- nothing skipped in silence --------------------------------------------------------


@pytest.mark.parametrize(
    "start, error, code",
    [
        ("missing", FileNotFoundError, errno.ENOENT),
        ("file.py", NotADirectoryError, errno.ENOTDIR),
        ("file.py/below", NotADirectoryError, errno.ENOTDIR),
        ("dangling", FileNotFoundError, errno.ENOENT),
    ],
)
def test_a_start_path_that_is_no_directory_stops_the_run_before_anything_is_written(
    abstract, repo, records, stale_logs, run_paths, capsys, start, error, code
):
    put(repo.parent, "file.py", "x = 'q7400'\n")
    (repo.parent / "dangling").symlink_to("nowhere")
    reason = f"{start}: {os.strerror(code)}"
    command = abstract.MigrateAbstractCommand()

    with pytest.raises(error) as stopped:
        command.run(command.parser.parse_args([start, "-f"]))

    assert str(stopped.value) == reason
    assert stopped.value.errno == code
    assert records() == []
    assert [log.read_text() for log in run_paths.logs] == ["stale\n"] * 3
    assert not run_paths.lock.exists()
    assert (repo.parent / "file.py").read_text() == "x = 'q7400'\n"

    assert host.main(["migrate", "abstract", start, "-f"]) == 1
    assert capsys.readouterr().err == f"kavro: error: {reason}\n"


def test_a_directory_that_cannot_be_listed_is_named(abstract, repo, records, monkeypatch):
    put(repo, "open/t.py", "x = 'q7400'\n")
    put(repo, "locked/t.py", "x = 'q7400'\n")
    real_scandir = os.scandir

    def scandir(path="."):
        if os.fspath(path).endswith("locked"):  # as a folder the user may not read does
            raise PermissionError(13, "Permission denied", path)
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)

    run(abstract, "--python")

    assert records("WARNING")[0] == ("WARNING", "Cannot list repo/locked: Permission denied")
    assert ("INFO", "Found 1 Python files") in records("INFO")
