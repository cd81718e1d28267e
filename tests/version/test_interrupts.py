"""Interrupts sent for real to a `kavro version update` child process, with
slow fake installers first on PATH: the probe ends its children, and the
family is put back when the change of packages is interrupted. SIGTERM and
SIGHUP, sent to kavro alone, are taken as interrupts for the whole run, and
kavro then ends by that signal, after one line of its own."""

import ctypes
import os
import shlex
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from kavro import bundlist
from update_helpers import answers, family, listing, probe, quiet_caplog, records, shell, update  # noqa: F401

KAVRO = Path(sys.executable).with_name("kavro")
# Generous limits for a loaded machine: only a hang reaches them.
START_LIMIT_SECONDS = 120
END_LIMIT_SECONDS = 60
FORMER = ["kavro==23.0", "kavro.utils==23.1"]


def start_update(tmp_path, session):
    """`kavro version update --yes` in a child process; with `session`, the
    child leads a process group of its own, as a terminal's job does."""
    return subprocess.Popen([str(KAVRO), "version", "update", "--yes"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=session)


def wait_until(condition, child):
    deadline = time.monotonic() + START_LIMIT_SECONDS
    while not condition():
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the child never got there"
        time.sleep(0.05)


def interrupt(child, whole_group=False, signum=signal.SIGINT):
    if whole_group:
        os.killpg(child.pid, signum)
    else:
        child.send_signal(signum)


# How kavro ends after each signal: its status (a negative one: ended by that
# signal) and its last line.
ENDINGS = {
    signal.SIGINT: (130, "kavro: interrupted\n"),
    signal.SIGTERM: (-signal.SIGTERM, "kavro: terminated\n"),
    signal.SIGHUP: (-signal.SIGHUP, "kavro: hung up\n"),
}
SIGNALS = list(ENDINGS)


def assert_ended_by(signum, status, err):
    expected_status, last_line = ENDINGS[signum]
    assert status == expected_status, err
    assert err.endswith(last_line), err


def signal_ids(value):
    return value.name if isinstance(value, signal.Signals) else None


def wait_for_no_fakes(fake_pip):
    """The fakes' ends, given time to be reaped once their parent is gone."""
    deadline = time.monotonic() + END_LIMIT_SECONDS
    while fake_pip.living_pids() and time.monotonic() < deadline:
        time.sleep(0.05)
    return fake_pip.living_pids()


@pytest.mark.parametrize("signum, whole_group", [
    (signal.SIGINT, False),
    (signal.SIGINT, True),
    (signal.SIGTERM, False),
    (signal.SIGHUP, False),
], ids=["SIGINT-process", "SIGINT-process-group", "SIGTERM-process", "SIGHUP-process"])
@pytest.mark.parametrize("ignore_term", [False, True], ids=["ends-on-term", "deaf-to-term"])
def test_interrupted_probe_ends_its_children(fake_pip, tmp_path, ended, signum, whole_group, ignore_term):
    fake_pip.on("list", prog="pip3", stdout="[]")
    fake_pip.on("index", "versions", sleep=600, ignore_term=ignore_term)
    packages = bundlist.get_required_packages()
    child = start_update(tmp_path, session=whole_group)
    ended(child)
    wait_until(lambda: len(fake_pip.slow_pids) == len(packages), child)

    interrupt(child, whole_group, signum)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert_ended_by(signum, child.returncode, err)
    assert wait_for_no_fakes(fake_pip) == []
    assert not any(call["args"][0] in ("uninstall", "install") for call in fake_pip.calls)


@pytest.fixture
def family_installed(fake_pip):
    """kavro 23.0 and kavro.utils 23.1 installed; the index offers 24.0 of
    kavro alone."""
    fake_pip.on("list", prog="pip3", stdout=listing(("kavro", "23.0"), ("kavro.utils", "23.1"), ("other", "1")))
    fake_pip.versions("kavro", "24.0", "23.0")
    return fake_pip


def change_calls(fake_pip):
    return [call["args"] for call in fake_pip.calls if call["args"][0] in ("uninstall", "install")]


UNINSTALL = ["uninstall", "--yes", "kavro", "kavro.utils"]
INSTALL_NEW = ["install", "--disable-pip-version-check", "kavro==24.0"]
PUT_BACK = ["install", "--disable-pip-version-check"] + FORMER


@pytest.mark.parametrize("slow, changes", [
    (UNINSTALL, [UNINSTALL, PUT_BACK]),
    (INSTALL_NEW, [UNINSTALL, INSTALL_NEW, PUT_BACK]),
], ids=["uninstall", "install"])
@pytest.mark.parametrize("signum", SIGNALS, ids=signal_ids)
def test_interrupted_change_puts_the_family_back(family_installed, tmp_path, ended, slow, changes, signum):
    family_installed.on(*slow, sleep=600)
    child = start_update(tmp_path, session=False)
    ended(child)
    wait_until(lambda: len(family_installed.slow_pids) == 1, child)

    interrupt(child, signum=signum)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert_ended_by(signum, child.returncode, err)
    assert ("ERROR: Interrupted while the installed packages were being changed\n"
            "Putting back the removed packages at their former versions\n") in err
    assert change_calls(family_installed) == changes
    assert family_installed.living_pids() == []
    assert "Done! Enjoy!" not in err and "To put them back" not in err


@pytest.mark.parametrize("signum, whole_group", [
    (signal.SIGINT, False),
    (signal.SIGINT, True),
    (signal.SIGTERM, False),
], ids=["SIGINT-process", "SIGINT-process-group", "SIGTERM-process"])
def test_a_failed_install_is_told_before_the_listing_of_what_it_added(family_installed, tmp_path, ended, signum,
                                                                      whole_group):
    family_installed.on(*INSTALL_NEW, hold=True, status=1,
                        stderr="ERROR: Could not install packages due to an OSError: RECORD file not found\n\n")
    child = start_update(tmp_path, session=whole_group)
    ended(child)
    wait_until(lambda: len(family_installed.slow_pids) == 1, child)
    # The listing after the failed install is slow, and interrupted there.
    family_installed.on("list", prog="pip3", sleep=600)
    family_installed.release()
    wait_until(lambda: len(family_installed.slow_pids) == 2, child)
    interrupt(child, whole_group, signum)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert_ended_by(signum, child.returncode, err)
    assert ("ERROR: Installing the new packages failed: Command 'pip3 install --disable-pip-version-check "
            "'kavro==24.0'' returned non-zero exit status 1.\n"
            "    ERROR: Could not install packages due to an OSError: RECORD file not found\n"
            "ERROR: Putting back the removed packages was interrupted\n"
            "To put them back at their former versions, run:\n"
            "    pip3 install --disable-pip-version-check 'kavro==23.0' 'kavro.utils==23.1'\n") in err
    assert change_calls(family_installed) == [UNINSTALL, INSTALL_NEW]
    assert wait_for_no_fakes(family_installed) == []


# Any of the three signals, the first or the second: the second one stops the
# put-back, and kavro ends as that one asks.
@pytest.mark.parametrize("first", SIGNALS, ids=signal_ids)
@pytest.mark.parametrize("second", SIGNALS, ids=signal_ids)
def test_second_interrupt_stops_the_put_back_and_says_how_to_finish_it(family_installed, tmp_path, ended, first,
                                                                         second):
    family_installed.on(*UNINSTALL, sleep=600)
    family_installed.on(*PUT_BACK, sleep=600)
    child = start_update(tmp_path, session=False)
    ended(child)
    wait_until(lambda: len(family_installed.slow_pids) == 1, child)
    interrupt(child, signum=first)
    wait_until(lambda: len(family_installed.slow_pids) == 2, child)
    interrupt(child, signum=second)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert_ended_by(second, child.returncode, err)
    assert change_calls(family_installed) == [UNINSTALL, PUT_BACK]
    assert family_installed.living_pids() == []
    record = err.split("ERROR: Putting back the removed packages was interrupted\n", 1)[1]
    heading, line = record.splitlines()[:2]
    assert heading == "To put them back at their former versions, run:"
    assert shlex.split(line) == ["pip3"] + PUT_BACK


INSTALLED = {"kavro": "23.0", "kavro.utils": "23.1", "other": "1"}


@pytest.fixture
def installer(fake_pip):
    """A recording installer with kavro 23.0 and kavro.utils 23.1 installed;
    the index offers 24.0 of kavro alone. A call that is not stopped changes
    what is installed when it gets to its end, whenever that is."""
    fake_pip.keep_state(*INSTALLED.items())
    fake_pip.versions("kavro", "24.0", "23.0")
    return fake_pip


def interrupt_while_held(installer, tmp_path, ended, whole_group, signum=signal.SIGINT):
    """Interrupts the update (with `signum`) once the held call has begun;
    what the child printed, and the fakes that were still running right after
    it ended. Then every held call is let go, so that one left behind would
    now change the state."""
    child = start_update(tmp_path, session=whole_group)
    ended(child)
    wait_until(lambda: len(installer.slow_pids) == 1, child)

    interrupt(child, whole_group, signum)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)
    left_running = installer.living_pids()
    installer.release()
    assert wait_for_no_fakes(installer) == []
    return child.returncode, err, left_running


# The held call either ends on the interrupt it gets, as pip does, or hears
# neither an interrupt nor a termination request and must be killed. Each of
# the three signals goes to kavro alone; a terminal's Ctrl-C to the whole
# group.
@pytest.mark.parametrize("held, signum, whole_group, deaf", [
    pytest.param(held, signum, False, deaf, id=f"{step}-{signum.name}-process{'-deaf' if deaf else ''}")
    for step, held in (("uninstall", UNINSTALL), ("install", INSTALL_NEW))
    for signum in SIGNALS
    for deaf in (False, True)
] + [
    pytest.param(UNINSTALL, signal.SIGINT, True, False, id="uninstall-SIGINT-process-group"),
    pytest.param(INSTALL_NEW, signal.SIGINT, True, False, id="install-SIGINT-process-group"),
])
def test_interrupted_change_ends_the_installer_before_the_family_is_put_back(installer, tmp_path, ended, held,
                                                                              signum, whole_group, deaf):
    installer.on(*held, hold=True, ignore_int=deaf, ignore_term=deaf)

    status, err, left_running = interrupt_while_held(installer, tmp_path, ended, whole_group, signum)

    assert_ended_by(signum, status, err)
    assert left_running == []
    assert installer.installed == INSTALLED
    assert change_calls(installer)[-1] == PUT_BACK
    assert "To put them back" not in err
    # The interrupt a terminal would have sent, a termination request, then the kill.
    assert installer.signals_received(installer.slow_pids[0]) == (["SIGINT", "SIGTERM"] if deaf else [])


@pytest.mark.parametrize("first, second", [
    (signal.SIGINT, signal.SIGINT),
    (signal.SIGTERM, signal.SIGINT),
    (signal.SIGHUP, signal.SIGTERM),
], ids=["SIGINT-SIGINT", "SIGTERM-SIGINT", "SIGHUP-SIGTERM"])
def test_further_interrupt_while_the_installer_is_ended_still_puts_back(installer, tmp_path, ended, first, second):
    """A second interrupt while kavro waits for the installer to end on the
    first only hastens its end (a kill, at once); the family is still put
    back, nothing is left running, and kavro ends as the first one asks."""
    installer.on(*UNINSTALL, hold=True, ignore_int=True, ignore_term=True)
    child = start_update(tmp_path, session=False)
    ended(child)
    wait_until(lambda: len(installer.slow_pids) == 1, child)
    held = installer.slow_pids[0]
    interrupt(child, signum=first)
    wait_until(lambda: installer.signals_received(held) == ["SIGINT"], child)
    interrupt(child, signum=second)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert_ended_by(first, child.returncode, err)
    assert installer.living_pids() == []
    # (Whether the kill came before the termination request depends on how
    # fast a loaded machine delivers the second interrupt: not checked.)
    assert installer.signals_received(held)[0] == "SIGINT"
    assert change_calls(installer) == [UNINSTALL, PUT_BACK]
    assert installer.installed == INSTALLED
    assert "To put them back" not in err


@pytest.mark.parametrize("deaf", [False, True], ids=["ends-on-int", "deaf-to-int-and-term"])
@pytest.mark.parametrize("signum", SIGNALS, ids=signal_ids)
def test_interrupted_listing_leaves_no_process(installer, tmp_path, ended, deaf, signum):
    installer.on("list", prog="pip3", hold=True, ignore_int=deaf, ignore_term=deaf)

    status, err, left_running = interrupt_while_held(installer, tmp_path, ended, whole_group=False, signum=signum)

    assert_ended_by(signum, status, err)
    assert left_running == []
    assert change_calls(installer) == []
    assert installer.installed == INSTALLED


NEW_VERSIONS = {"kavro": "24.0", "other": "1"}  # kavro.utils has no 24.0: skipped

# Starts kavro with a signal ignored, as `nohup` does a hang-up; both exec
# kavro, so the process started is kavro's own.
IGNORING = {
    signal.SIGHUP: ["nohup"],
    signal.SIGTERM: ["sh", "-c", 'trap "" TERM; exec "$@"', "sh"],
}


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as stream:
        fields = dict(line.split(":", 1) for line in stream)
    mask = int(fields["SigIgn"], 16)
    return {number for number in signal.Signals if mask >> (number - 1) & 1}


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGTERM], ids=signal_ids)
def test_signal_ignored_from_the_start_stays_ignored(installer, tmp_path, ended, signum):
    installer.on(*UNINSTALL, hold=True)
    child = subprocess.Popen(IGNORING[signum] + [str(KAVRO), "version", "update", "--yes"], cwd=tmp_path,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ended(child)
    wait_until(lambda: len(installer.slow_pids) == 1, child)
    assert signum in ignored_signals(child.pid)

    interrupt(child, signum=signum)
    installer.release()
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert child.returncode == 0, err
    assert err.endswith("Done! Enjoy!\n")
    assert change_calls(installer) == [UNINSTALL, INSTALL_NEW]
    assert installer.installed == NEW_VERSIONS


def drain(fd):
    """Reads whatever can be read from `fd` now."""
    read = b""
    try:
        while chunk := os.read(fd, 65536):
            read += chunk
    except OSError:  # nothing more for now, or the other end is gone
        pass
    return read


@pytest.mark.parametrize("terminal", ["pipe", "pty"])
def test_put_back_goes_on_when_the_terminal_is_gone(installer, tmp_path, ended, terminal):
    """A hang-up after the terminal has gone: every write to it fails (a pipe
    whose reader has closed, a pseudo-terminal whose master has closed), and
    the put-back goes on all the same."""
    installer.on(*UNINSTALL, hold=True)
    reader, writer = os.pipe() if terminal == "pipe" else os.openpty()
    os.set_blocking(reader, False)
    try:
        child = subprocess.Popen([str(KAVRO), "version", "update", "--yes"], cwd=tmp_path,
                                 stdin=subprocess.DEVNULL, stdout=writer, stderr=writer)
    finally:
        os.close(writer)
    ended(child)
    written = b""
    try:
        # Held, and the terminal has shown what came before: it was alive.
        def held_and_shown():
            nonlocal written
            written += drain(reader)
            return len(installer.slow_pids) == 1 and b"Uninstalling existing packages..." in written

        wait_until(held_and_shown, child)
    finally:
        os.close(reader)

    interrupt(child, signum=signal.SIGHUP)
    child.wait(timeout=END_LIMIT_SECONDS)
    left_running = installer.living_pids()
    installer.release()
    assert wait_for_no_fakes(installer) == []

    assert child.returncode == -signal.SIGHUP
    assert left_running == []
    assert change_calls(installer) == [UNINSTALL, PUT_BACK]
    assert installer.installed == INSTALLED


PR_GET_CHILD_SUBREAPER = 37


def is_subreaper():
    flag = ctypes.c_int(-1)
    assert ctypes.CDLL(None, use_errno=True).prctl(PR_GET_CHILD_SUBREAPER, ctypes.byref(flag), 0, 0, 0) == 0
    return flag.value


def test_runner_that_kills_only_its_shell(update, monkeypatch, tmp_path):
    """A runner that starts a shell in kavro's own process group and, on an
    interrupt, kills that shell alone (as the host's may): the installer
    under the shell is ended and reaped by kavro, the shell is left for the
    runner to reap, and a child that was there before is left alone."""
    from kavro.cli import utils

    pid_file = tmp_path / "installer.pid"
    runner_shell = []

    def runner(command, env=None):
        script = f"sleep 600 & echo $! > {pid_file}.new; mv {pid_file}.new {pid_file}; wait"
        shell = subprocess.Popen(["sh", "-c", script])
        runner_shell.append(shell)
        while not pid_file.exists():
            time.sleep(0.01)
        try:
            signal.raise_signal(signal.SIGINT)
            shell.wait()
        except KeyboardInterrupt:
            shell.kill()
            raise

    monkeypatch.setattr(utils, "cmd", runner)
    handler = signal.getsignal(signal.SIGINT)
    bystander = subprocess.Popen(["sleep", "600"])
    try:
        with pytest.raises(KeyboardInterrupt):
            update.VersionUpdateCommand()._execute_cmd("pip3 uninstall --yes kavro", None)

        assert not os.path.exists(f"/proc/{int(pid_file.read_text())}")
        shell = runner_shell[0]
        pid, status = os.waitpid(shell.pid, 0)  # ChildProcessError had kavro reaped it
        shell.returncode = os.waitstatus_to_exitcode(status)
        assert shell.returncode == -signal.SIGKILL
        assert bystander.poll() is None
        assert signal.getsignal(signal.SIGINT) is handler
        assert is_subreaper() == 0
    finally:
        bystander.kill()
        bystander.wait()


# In the process itself: the handlers that the run sets and puts back.

LIST_LINE = "pip3 list --disable-pip-version-check --format json"
UNINSTALL_LINE = "pip3 uninstall --yes 'kavro' 'kavro.utils'"
INSTALL_LINE = "pip3 install --disable-pip-version-check 'kavro==24.0'"
PUT_BACK_LINE = "pip3 install --disable-pip-version-check 'kavro==23.0' 'kavro.utils==23.1'"


@pytest.fixture
def in_process(family, probe, shell, answers, quiet_caplog, monkeypatch):
    """A command whose runner is `shell`, with kavro 23.0 and kavro.utils 23.1
    installed and kavro 24.0 found; `during` records the handlers of SIGTERM
    and SIGHUP at each command, `on_command` (line -> action) acts there."""
    from kavro.cli import utils

    shell.listed = listing(("kavro", "23.0"), ("kavro.utils", "23.1"))
    probe.latest = {"kavro": "24.0"}
    during, on_command = [], {}

    def runner(command, env=None):
        during.append({number: signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)})
        output = shell(command, env)
        if command in on_command:
            on_command[command]()
        return output

    monkeypatch.setattr(utils, "cmd", runner)
    return type("InProcess", (), {"command": family(), "during": during, "on_command": on_command})


def update_arguments():
    return types.SimpleNamespace(version="latest", yes=True, pre=False)


@pytest.mark.parametrize("outcome", ["done", "failed", "stopped"])
def test_the_run_sets_its_handlers_and_puts_them_back(in_process, shell, answers, handlers, outcome):
    """SIGTERM's default handler is replaced for the run; SIGHUP, ignored
    from the start, stays ignored. Both are as before once the run is over,
    however it ends."""
    handlers(signal.SIGTERM, signal.SIG_DFL)
    handlers(signal.SIGHUP, signal.SIG_IGN)
    args = update_arguments()
    if outcome == "done":
        in_process.command.run(args)
    elif outcome == "failed":
        shell.fail_on[INSTALL_LINE] = RuntimeError("install failed")
        with pytest.raises(RuntimeError):
            in_process.command.run(args)
    else:
        args.yes = False
        answers.replies.append(False)
        with pytest.raises(SystemExit):
            in_process.command.run(args)

    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
    assert signal.getsignal(signal.SIGHUP) is signal.SIG_IGN
    for seen in in_process.during:
        assert callable(seen[signal.SIGTERM])
        assert seen[signal.SIGHUP] is signal.SIG_IGN


@pytest.mark.parametrize("handler_raises", [True, False], ids=["handler-raises", "handler-returns"])
def test_a_handler_set_before_the_run_gets_the_signal_after_the_put_back(in_process, shell, handlers, caplog,
                                                                         handler_raises):
    """With a handler of the caller's own in place of the default one, the
    run does not end the process: once the family is back, that handler gets
    the signal; when it returns, the interrupt goes on to the caller."""

    class Stopped(Exception):
        pass

    got = []

    def own_handler(number, frame):
        got.append(number)
        if handler_raises:
            raise Stopped

    handlers(signal.SIGHUP, own_handler)
    in_process.on_command[UNINSTALL_LINE] = lambda: signal.raise_signal(signal.SIGHUP)
    with pytest.raises(Stopped if handler_raises else KeyboardInterrupt) as raised:
        in_process.command.run(update_arguments())

    assert got == [signal.SIGHUP]
    assert shell.lines == [LIST_LINE, UNINSTALL_LINE, PUT_BACK_LINE]
    assert ("ERROR", "Interrupted while the installed packages were being changed\n"
                     "Putting back the removed packages at their former versions") in records(caplog)
    assert signal.getsignal(signal.SIGHUP) is own_handler
    if not handler_raises:
        assert raised.value.signum == signal.SIGHUP and str(raised.value) == "SIGHUP"


def test_the_runs_handler_works_in_a_frame_without_the_import_function(in_process, handlers):
    """A signal finds whatever frame runs, also one whose globals have no
    import function (a named tuple's constructor): its handler still raises
    the interrupt, never an error of its own."""
    handlers(signal.SIGHUP, lambda number, frame: None)

    def in_bare_frame():
        handler = signal.getsignal(signal.SIGHUP)
        eval("handler(number, None)", {"__builtins__": {}, "handler": handler, "number": signal.SIGHUP.value})

    in_process.on_command[UNINSTALL_LINE] = in_bare_frame
    with pytest.raises(KeyboardInterrupt) as raised:
        in_process.command.run(update_arguments())
    assert raised.value.signum == signal.SIGHUP
