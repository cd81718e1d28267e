"""Interrupts sent for real to a `kavro version update` child process, with
slow fake installers first on PATH: the probe ends its children, and the
family is put back when the change of packages is interrupted."""

import ctypes
import os
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kavro import bundlist
from update_helpers import listing, update  # noqa: F401  (fixture)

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


def interrupt(child, whole_group=False):
    if whole_group:
        os.killpg(child.pid, signal.SIGINT)
    else:
        child.send_signal(signal.SIGINT)


def wait_for_no_fakes(fake_pip):
    """The fakes' ends, given time to be reaped once their parent is gone."""
    deadline = time.monotonic() + END_LIMIT_SECONDS
    while fake_pip.living_pids() and time.monotonic() < deadline:
        time.sleep(0.05)
    return fake_pip.living_pids()


@pytest.fixture
def ended(request):
    """Children started by a test are killed if the test leaves them."""
    children = []
    yield children.append
    for child in children:
        if child.poll() is None:
            child.kill()
            child.communicate()


@pytest.mark.parametrize("whole_group", [False, True], ids=["process", "process-group"])
@pytest.mark.parametrize("ignore_term", [False, True], ids=["ends-on-term", "deaf-to-term"])
def test_interrupted_probe_ends_its_children(fake_pip, tmp_path, ended, whole_group, ignore_term):
    fake_pip.on("list", prog="pip3", stdout="[]")
    fake_pip.on("index", "versions", sleep=600, ignore_term=ignore_term)
    packages = bundlist.get_required_packages()
    child = start_update(tmp_path, session=whole_group)
    ended(child)
    wait_until(lambda: len(fake_pip.slow_pids) == len(packages), child)

    interrupt(child, whole_group)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert child.returncode == 130, err
    assert err.endswith("kavro: interrupted\n")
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
def test_interrupted_change_puts_the_family_back(family_installed, tmp_path, ended, slow, changes):
    family_installed.on(*slow, sleep=600)
    child = start_update(tmp_path, session=False)
    ended(child)
    wait_until(lambda: len(family_installed.slow_pids) == 1, child)

    interrupt(child)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert child.returncode == 130, err
    assert err.endswith("kavro: interrupted\n")
    assert ("ERROR: Interrupted while the installed packages were being changed\n"
            "Putting back the removed packages at their former versions\n") in err
    assert change_calls(family_installed) == changes
    assert family_installed.living_pids() == []
    assert "Done! Enjoy!" not in err and "To put them back" not in err


def test_second_interrupt_stops_the_put_back_and_says_how_to_finish_it(family_installed, tmp_path, ended):
    family_installed.on(*UNINSTALL, sleep=600)
    family_installed.on(*PUT_BACK, sleep=600)
    child = start_update(tmp_path, session=False)
    ended(child)
    wait_until(lambda: len(family_installed.slow_pids) == 1, child)
    interrupt(child)
    wait_until(lambda: len(family_installed.slow_pids) == 2, child)
    interrupt(child)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert child.returncode == 130, err
    assert err.endswith("kavro: interrupted\n")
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


def interrupt_while_held(installer, tmp_path, ended, whole_group):
    """Interrupts the update once the held call has begun; what the child
    printed, and the fakes that were still running right after it ended.
    Then every held call is let go, so that one left behind would now
    change the state."""
    child = start_update(tmp_path, session=whole_group)
    ended(child)
    wait_until(lambda: len(installer.slow_pids) == 1, child)

    interrupt(child, whole_group)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)
    left_running = installer.living_pids()
    installer.release()
    assert wait_for_no_fakes(installer) == []
    return child.returncode, err, left_running


# The held call either ends on the interrupt it gets, as pip does, or hears
# neither an interrupt nor a termination request and must be killed.
@pytest.mark.parametrize("held, whole_group, deaf", [
    (UNINSTALL, False, False),
    (UNINSTALL, False, True),
    (INSTALL_NEW, False, False),
    (INSTALL_NEW, False, True),
    (UNINSTALL, True, False),
    (INSTALL_NEW, True, False),
], ids=["uninstall-process", "uninstall-process-deaf", "install-process", "install-process-deaf",
        "uninstall-process-group", "install-process-group"])
def test_interrupted_change_ends_the_installer_before_the_family_is_put_back(installer, tmp_path, ended, held,
                                                                              whole_group, deaf):
    installer.on(*held, hold=True, ignore_int=deaf, ignore_term=deaf)

    status, err, left_running = interrupt_while_held(installer, tmp_path, ended, whole_group)

    assert status == 130, err
    assert err.endswith("kavro: interrupted\n")
    assert left_running == []
    assert installer.installed == INSTALLED
    assert change_calls(installer)[-1] == PUT_BACK
    assert "To put them back" not in err
    # The interrupt a terminal would have sent, a termination request, then the kill.
    assert installer.signals_received(installer.slow_pids[0]) == (["SIGINT", "SIGTERM"] if deaf else [])


def test_further_interrupt_while_the_installer_is_ended_still_puts_back(installer, tmp_path, ended):
    """A second interrupt while kavro waits for the installer to end on the
    first only hastens its end (a kill, at once); the family is still put
    back, and nothing is left running."""
    installer.on(*UNINSTALL, hold=True, ignore_int=True, ignore_term=True)
    child = start_update(tmp_path, session=False)
    ended(child)
    wait_until(lambda: len(installer.slow_pids) == 1, child)
    held = installer.slow_pids[0]
    interrupt(child)
    wait_until(lambda: installer.signals_received(held) == ["SIGINT"], child)
    interrupt(child)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert child.returncode == 130, err
    assert err.endswith("kavro: interrupted\n")
    assert installer.living_pids() == []
    # (Whether the kill came before the termination request depends on how
    # fast a loaded machine delivers the second interrupt: not checked.)
    assert installer.signals_received(held)[0] == "SIGINT"
    assert change_calls(installer) == [UNINSTALL, PUT_BACK]
    assert installer.installed == INSTALLED
    assert "To put them back" not in err


@pytest.mark.parametrize("deaf", [False, True], ids=["ends-on-int", "deaf-to-int-and-term"])
def test_interrupted_listing_leaves_no_process(installer, tmp_path, ended, deaf):
    installer.on("list", prog="pip3", hold=True, ignore_int=deaf, ignore_term=deaf)

    status, err, left_running = interrupt_while_held(installer, tmp_path, ended, whole_group=False)

    assert status == 130, err
    assert err.endswith("kavro: interrupted\n")
    assert left_running == []
    assert change_calls(installer) == []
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
