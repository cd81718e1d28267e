"""Several requests to end kavro close together while `version update` looks
up the available versions: kavro ends with the line and the status of one of
the signals sent, never with an error, nothing it started writes after that
line, and none of the look-up's children (the shells and their installers)
is left running when kavro has ended. Moments are watched from outside (the
fake installers' process id files); each case is repeated, since the
requests race the probe's threads."""

import os
import signal
import subprocess
import time

import pytest

from kavro import bundlist
from test_interrupts import ENDINGS, END_LIMIT_SECONDS, KAVRO, wait_until

PACKAGES = len(bundlist.get_required_packages())
# How often each case is run: a race that a single run would rarely show.
REPEATS = 3


def start_update(tmp_path, debug, session):
    words = [str(KAVRO)] + (["-d"] if debug else []) + ["version", "update", "--yes"]
    return subprocess.Popen(words, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=session)


def send(child, signum, whole_group):
    if whole_group:
        os.killpg(child.pid, signum)
    else:
        child.send_signal(signum)


def session_members(sessions):
    """The processes still running (not zombies) in any of `sessions`."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) in sessions:
            members.append(int(name))
    return members


def assert_ended_by_one_of(sent, status, err):
    """The status and the last line of one of the signals in `sent`, and no
    error or traceback on the way there."""
    endings = dict(ENDINGS[signum] for signum in sent)
    assert status in endings, err
    assert err.endswith(endings[status]), err
    assert "kavro: error" not in err, err


@pytest.fixture
def run_update(fake_pip, tmp_path, ended):
    """Runs the update with every look-up call asleep; `requests` is a list
    of (signal, pause before the next one), sent once `moment` has come.
    Gives the child's status, its standard error, and the look-up's
    processes that were still running right after it ended."""
    def run(requests, moment, debug=False, whole_group=False, ignore_term=False):
        fake_pip.on("list", prog="pip3", stdout="[]")
        fake_pip.on("index", "versions", sleep=600, ignore_term=ignore_term)
        child = start_update(tmp_path, debug, whole_group)
        ended(child)
        wait_until(lambda: len(fake_pip.slow_pids) >= moment, child)
        for signum, pause in requests:
            send(child, signum, whole_group)
            time.sleep(pause)
        out, err = child.communicate(timeout=END_LIMIT_SECONDS)
        left = session_members(fake_pip.sessions)
        return child.returncode, err, left

    return run


# TERM, a hang-up 5 ms later and a Ctrl-C 0.2 ms after that: while the
# threads are still being started (the first child is there) or while they
# all wait for their children; with -d every record of the probe is written.
BURST = [(signal.SIGTERM, 0.005), (signal.SIGHUP, 0.0002), (signal.SIGINT, 0)]


@pytest.mark.parametrize("attempt", range(REPEATS))
@pytest.mark.parametrize("moment", [1, PACKAGES], ids=["first-child", "all-children"])
@pytest.mark.parametrize("debug, whole_group, ignore_term", [
    (False, False, False),
    (True, False, False),
    (True, False, True),
    (False, True, True),
], ids=["process", "process-debug", "process-debug-deaf-to-term", "process-group-deaf-to-term"])
def test_burst_during_the_look_up_ends_with_a_signals_line(run_update, moment, debug, whole_group, ignore_term,
                                                           attempt):
    status, err, left = run_update(BURST, moment, debug, whole_group, ignore_term)

    assert_ended_by_one_of([signum for signum, _ in BURST], status, err)
    assert left == []


# A first request, then a termination request or a hang-up 1 to 5 ms later.
@pytest.mark.parametrize("gap", [0.001, 0.003, 0.005], ids=["1ms", "3ms", "5ms"])
@pytest.mark.parametrize("first, second", [
    (signal.SIGTERM, signal.SIGTERM),
    (signal.SIGTERM, signal.SIGHUP),
    (signal.SIGHUP, signal.SIGTERM),
    (signal.SIGINT, signal.SIGTERM),
    (signal.SIGINT, signal.SIGHUP),
], ids=lambda value: value.name)
@pytest.mark.parametrize("whole_group", [False, True], ids=["process", "process-group"])
def test_second_request_during_the_look_up_leaves_no_child_running(run_update, first, second, gap, whole_group):
    status, err, left = run_update([(first, gap), (second, 0)], PACKAGES, whole_group=whole_group)

    assert_ended_by_one_of([first, second], status, err)
    assert left == []
