"""The console script `kavro`: an interrupt at any moment of the process, and
the records that libraries log with a traceback.

The child processes are held at each moment by a named pipe that they read
(the test keeps its write end open and empty), or by a file far too large to
load quickly; the interrupt is a real SIGINT sent to the child alone."""

import errno
import logging
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from kavro.cli import console
from kavro.cli import main as host

KAVRO = pathlib.Path(sys.executable).with_name("kavro")
PATIENCE = 120  # seconds; a loaded machine starts an interpreter slowly

# Modules that the children find first on their path: they wait on the pipe
# at the moment that KAVRO_TEST_MOMENT names.
WAIT = """
import os

def wait():
    # Held here until the test's write end of the pipe is closed.
    with open(os.environ["KAVRO_TEST_FIFO"]) as stream:
        stream.read()
"""

# Runs at interpreter start: an import hook that holds the import of the
# host's base module, which the console's main module imports first.
SITECUSTOMIZE = """
import os, sys

if os.environ.get("KAVRO_TEST_MOMENT") == "host-import":
    class HoldBaseImport:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "kavro.cli.base":
                import moment_wait
                moment_wait.wait()
            return None

    sys.meta_path.insert(0, HoldBaseImport)
"""

# A plug-in command (imported while the parser is built) and a configuration
# provider (called while kavro.configuration loads).
MOMENTS = """
import atexit, os
from moment_wait import wait

MOMENT = os.environ.get("KAVRO_TEST_MOMENT")
if MOMENT == "plugin-import":
    wait()

from kavro.cli.base import Subcommand


class Plugin(Subcommand):
    name = "moment"
    help = "a plug-in of the tests"


def configuration():
    if MOMENT == "shutdown":
        atexit.register(wait)
    return {}
"""

ENTRY_POINTS = """
[kavro.cli.commands.secret]
moment = moments:Plugin

[kavro.configuration]
moments = moments:configuration
"""


@pytest.fixture
def home(tmp_path):
    site = tmp_path / "site"
    dist = site / "kavro_test_moments-0.1.dist-info"
    dist.mkdir(parents=True)
    (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: kavro-test-moments\nVersion: 0.1\n")
    (dist / "entry_points.txt").write_text(ENTRY_POINTS)
    (site / "moment_wait.py").write_text(WAIT)
    (site / "sitecustomize.py").write_text(SITECUSTOMIZE)
    (site / "moments.py").write_text(MOMENTS)
    os.mkfifo(tmp_path / "fifo")
    return tmp_path


def start(home, moment, words, interrupts=signal.SIG_DFL):
    environ = {k: v for k, v in os.environ.items() if k != "KAVRO_CONFIGURATION"}
    environ.update(HOME=str(home), PYTHONPATH=str(home / "site"), KAVRO_TEST_MOMENT=moment,
                   KAVRO_TEST_FIFO=str(home / "fifo"))
    # Interrupts as a terminal delivers them, even where the tests run with
    # them ignored (a background job), which the child would inherit.
    return subprocess.Popen([str(KAVRO), *words], cwd=home, env=environ, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, interrupts))


def give_up(child, what):
    child.kill()
    out, err = child.communicate()
    pytest.fail(f"the child never {what} (status {child.returncode}):\n{out}\n{err}")


def reader_of(path, child):
    """Waits until the child reads the named pipe; returns the write end,
    which keeps it waiting until it is closed."""
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            write_end = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        if child.poll() is not None or time.monotonic() > deadline:
            give_up(child, f"opened {path}")
        time.sleep(0.02)
    # The child's open returns once the write end is there; the moment is
    # reached when it waits in its read, not while it is still on its way
    # there (a slow machine or a sanitized build takes a while).
    while not reading(child) and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return write_end


def reading(child):
    """Whether the child's main thread waits in the read system call."""
    if READ_SYSCALL < 0:
        return True  # a machine whose call numbers are not known here
    try:
        with open(f"/proc/{child.pid}/syscall") as stream:
            return stream.read().split(" ", 1)[0] == str(READ_SYSCALL)
    except OSError:
        return True  # nothing to tell by: go on as soon as the pipe is open


READ_SYSCALL = {"x86_64": 0, "aarch64": 63}.get(os.uname().machine, -1)


def opener_of(path, child):
    """Waits until the child has the file open."""
    folder = f"/proc/{child.pid}/fd"
    path = os.path.realpath(path)
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            if any(os.readlink(os.path.join(folder, fd)) == path for fd in os.listdir(folder)):
                return None
        except FileNotFoundError:
            pass  # a descriptor closed while it was looked at
        if child.poll() is not None or time.monotonic() > deadline:
            give_up(child, f"opened {path}")
        time.sleep(0.02)


def big_configuration(home):
    """A configuration file that takes far longer to load than the test waits."""
    path = home / "big.yaml"
    with open(path, "w") as stream:
        for index in range(300_000):
            stream.write(f"key{index}: [a, b, {{c: d}}]\n")
    return path


def prompt_of(child):
    """Waits until the child asks for the project name."""
    prompt = "Project Name: "
    shown = child.stdout.read(len(prompt))
    if shown != prompt:
        give_up(child, f"asked {prompt!r} (shown {shown!r})")


# moment -> words, and how the test knows that the child is there
MOMENTS_OF_A_RUN = {
    "host-import": (["secret"], lambda home, child: reader_of(home / "fifo", child)),
    "plugin-import": (["secret"], lambda home, child: reader_of(home / "fifo", child)),
    "testbed": (["shell", "--testbed-file", "fifo"], lambda home, child: reader_of(home / "fifo", child)),
    "configuration": (["--kavro-configuration", "big.yaml", "secret"],
                      lambda home, child: opener_of(home / "big.yaml", child)),
    "dispatch": (["create", "project"], lambda home, child: prompt_of(child)),
    "shutdown": (["secret"], lambda home, child: reader_of(home / "fifo", child)),
}


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
@pytest.mark.parametrize("moment", list(MOMENTS_OF_A_RUN))
def test_an_interrupt_at_any_moment_ends_with_one_line_and_status_130(home, moment, debug):
    words, arrived = MOMENTS_OF_A_RUN[moment]
    if moment == "configuration":
        big_configuration(home)
    child = start(home, moment, ["-d", *words] if debug else words)
    held = arrived(home, child)
    try:
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=PATIENCE)
    finally:
        if held is not None:
            os.close(held)
        child.kill()
    assert child.returncode == 130, err
    if not debug:
        assert err == "kavro: interrupted\n"
    else:
        # Debug records may come first; then the traceback, then the line.
        assert err.endswith("KeyboardInterrupt\nkavro: interrupted\n"), err
        before, traceback_head, report = err.partition("Traceback (most recent call last):\n")
        assert traceback_head and report.count("kavro: interrupted") == 1, err
        assert all(line.startswith("DEBUG: ") for line in before.splitlines()), err
    if moment == "shutdown":
        assert "Usage:\n  kavro secret" in out  # written before the end is kept


def test_a_process_started_with_interrupts_ignored_keeps_ignoring_them(home):
    child = start(home, "shutdown", ["secret"], interrupts=signal.SIG_IGN)
    held = reader_of(home / "fifo", child)
    child.send_signal(signal.SIGINT)
    os.close(held)  # lets the end go on
    out, err = child.communicate(timeout=PATIENCE)
    assert (child.returncode, err) == (0, "")
    assert "Usage:\n  kavro secret" in out


@pytest.mark.parametrize("words, debug", [
    ([], False),
    (["-d"], True),
    (["--debug", "secret"], True),
    (["--deb", "secret"], True),
    (["--d", "secret"], True),
    (["--kavro-configuration", "x.yaml", "-d", "secret"], True),
    (["-kavro_configuration", "-d", "secret"], False),   # "-d" is its value
    (["--kavro-conf=x.yaml", "-d"], True),
    (["secret", "-d"], False),                           # after the command: not the host's
    (["create", "project", "--d"], False),
    (["--", "-d"], False),
])
def test_debug_is_read_from_the_options_before_the_command(words, debug):
    assert console.debug_requested(words) is debug


def test_an_interrupt_in_process_is_reported_by_the_host(monkeypatch, capsys):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(host, "build_parser", interrupted)
    assert host.main(["secret"]) == 130
    assert capsys.readouterr().err == "kavro: interrupted\n"
    assert host.main(["-d", "secret"]) == 130
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n")
    assert err.endswith("KeyboardInterrupt\nkavro: interrupted\n")


def test_an_error_that_an_interrupt_caused_on_its_way_is_the_interrupt(monkeypatch, capsys):
    # As a second interrupt leaves threading's lock released once too often.
    def run(self, args):
        try:
            raise KeyboardInterrupt
        finally:
            raise RuntimeError("release unlocked lock")

    monkeypatch.setattr(host.CommandWithSubcommands, "run", run)
    assert host.main(["migrate", "abstract"]) == 130
    assert capsys.readouterr().err == "kavro: interrupted\n"


# --- records that libraries log with a traceback ---------------------------------------------

def record_with_traceback():
    try:
        raise OSError("no template")
    except OSError:
        return logging.LogRecord("lib", logging.ERROR, __file__, 1, "clone failed: %s", ("late",), sys.exc_info())


@pytest.mark.parametrize("debug", [False, True])
def test_the_console_formatter_shows_tracebacks_only_with_debug(debug):
    record = record_with_traceback()
    shown = host.ConsoleFormatter(debug).format(record)
    if debug:
        assert shown.startswith("ERROR: clone failed: late\nTraceback (most recent call last):\n")
        assert shown.endswith("OSError: no template")
    else:
        assert shown == "ERROR: clone failed: late"
    # Other handlers still get the record whole.
    assert record.exc_info is not None
    assert "Traceback" in logging.Formatter().format(record)


CREATE_FROM = """
import sys
from kavro.cli.commands import create
from kavro.cli.main import main
create.DEFAULT_COOKIE = sys.argv.pop(1)
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.skipif(shutil.which("git") is None, reason="the template engine fetches with git")
@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
def test_a_template_that_cannot_be_fetched_ends_in_one_line_without_debug(tmp_path, debug):
    template = f"git+file://{tmp_path}/missing.git"
    words = ["create", "project", "--name", "demo", "--testcases", "t1", "--no-datafile"]
    environ = dict(os.environ, HOME=str(tmp_path))
    child = subprocess.run([sys.executable, "-c", CREATE_FROM, template, *(["-d"] if debug else []), *words],
                           cwd=tmp_path, env=environ, capture_output=True, text=True, timeout=PATIENCE)
    assert child.returncode == 1, child.stderr
    assert "\nERROR: git clone failed with error: " in child.stderr
    assert child.stderr.splitlines()[-1].startswith("kavro: error: Command '['git', 'clone', ")
    # the engine's record and the console's error, each with its traceback on -d
    assert child.stderr.count("Traceback (most recent call last):") == (2 if debug else 0)


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_a_stop_at_a_question_puts_the_last_line_on_a_line_of_its_own(tmp_path, terminal):
    from prompt_stops import LAST_LINES, stopped_at_the_prompt

    status, shown = stopped_at_the_prompt([str(KAVRO), "create", "project"], "Project Name: ", signal.SIGINT,
                                          tmp_path, terminal)

    assert (status, shown) == (LAST_LINES[signal.SIGINT][0], "Project Name: \n" + LAST_LINES[signal.SIGINT][1])


# A child whose request another thread took while the handler was being put
# back: the interpreter finds the default handler and reports the request as
# dropped, through the unraisable hook that the console has set.
DROPPED_REQUEST = """
import signal, sys
from kavro.cli import console
console._track_the_cursor()
sys.unraisablehook = console._hold_swallowed_interrupts
signal.signal(signal.{name}, signal.SIG_DFL)
error = OSError("Signal %d ignored due to race condition" % signal.{name})
sys.unraisablehook(type("Unraisable", (), {{"exc_type": OSError, "exc_value": error}})())
print("survived")
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda signum: signum.name)
def test_a_request_that_the_interpreter_dropped_in_a_race_ends_kavro_by_its_signal(signum):
    child = subprocess.run([sys.executable, "-c", DROPPED_REQUEST.format(name=signum.name)],
                           capture_output=True, text=True, timeout=PATIENCE)

    assert (child.returncode, child.stdout, child.stderr) == (-signum, "", "")
