"""Stand-in for the host's console script ``kavro``: its entry point.

This module imports next to nothing, so that an interrupt while the command
line loads (its modules, the commands' extension modules, the configuration
file, a testbed file read while the words are parsed) reaches ``main`` and
is reported as one during a command is: "kavro: interrupted" and status 130,
the traceback first only with -d. Once the command is over, a Ctrl-C while
the process ends (waiting for threads, exit handlers) ends it at once, the
same way.

Once the last line is decided ("kavro: interrupted" here; a command that a
termination request or a hang-up stopped writes its own), every further
request to end kavro (SIGINT, SIGTERM, SIGHUP) is ignored: it changes
neither the line nor the status. Once the command line has returned its
status and the exit handlers have run, the process ends at once with that
status: the interpreter's own teardown of its modules (tens of
milliseconds, during which it no longer runs handlers) is left out, so that
a Ctrl-C up to that moment still gets its line.

An interrupt that a finalizer swallows (a library's close or a weak
reference's callback that it cut short) is not lost: its signal comes again,
to whatever handles that signal then, rather than an "Exception ignored"
report. The last line starts a line of its own: the console's streams note
whether the cursor of their terminal stands past the start of a line (a
prompt, a progress bar), and then a line break comes first.
"""

import atexit
import builtins
import os
import sys

# The interpreter's own signal functions (what the `signal` module wraps in
# enumerations), loaded before any code runs: importing them costs nothing.
import _signal

INTERRUPTED = "kavro: interrupted"
INTERRUPTED_STATUS = 130

# The top-level options that turn on debug logging, and the host's option
# that takes a value (left out by the host's parser, see kavro.cli.main).
DEBUG_OPTION = "--debug"
CONFIGURATION_OPTIONS = ("--kavro-configuration", "-kavro_configuration")

# Whether "kavro: interrupted" has been written by this process.
_reported = False
# Whether this process is the console script's (not a program that calls the
# command line itself), and the status its command line returned.
_console = False
_status = None
# Whether the command line is still running: until then a Ctrl-C raises an
# interrupt for it to handle, from then on it ends the process at once.
_running = False

# The requests to end kavro; once its last line is decided, all are ignored.
END_REQUESTS = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)


def debug_requested(words):
    """Whether the top-level options (the words before the command) ask for
    debug logging: read without the parser, which may not have run yet."""
    words = iter(words)
    for word in words:
        if word == "--" or not word.startswith("-") or word == "-":
            return False  # the command, or operands
        name = word.split("=", 1)[0]
        if name == "-d" or (len(name) > 2 and DEBUG_OPTION.startswith(name)):
            return True
        if name == CONFIGURATION_OPTIONS[1] or (len(name) > 2 and CONFIGURATION_OPTIONS[0].startswith(name)):
            if "=" not in word:
                next(words, None)  # its value
    return False


def report_interrupt(debug):
    """Report an interrupt that stopped the command line; the status to end with."""
    global _reported
    if _console:
        _decide_the_end()
    if debug:
        import traceback

        _start_line()
        traceback.print_exc()
    _write_last_line(INTERRUPTED)
    _reported = True
    return INTERRUPTED_STATUS


def _end_now(signum, frame):
    # What has been written stays written; nothing after this runs, not
    # even when a stream cannot be written.
    _decide_the_end()
    try:
        if not _reported:
            if debug_requested(sys.argv[1:]):
                import traceback

                # As the interpreter reports an interrupt that nothing handled.
                stack = "".join(traceback.format_stack(frame))
                _start_line()
                print(f"Traceback (most recent call last):\n{stack}KeyboardInterrupt", file=sys.stderr)
            _write_last_line(INTERRUPTED)
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
    finally:
        os._exit(INTERRUPTED_STATUS)


def _decide_the_end():
    for number in END_REQUESTS:
        _signal.signal(number, _signal.SIG_IGN)


def main():
    global _console, _status, _running
    _console = True
    # The first exit handler runs last, once every other one has.
    atexit.register(_end_with_status)
    _track_the_cursor()
    sys.unraisablehook = _hold_swallowed_interrupts
    _take_interrupts()
    _running = True
    try:
        from kavro.cli.main import main as run_command_line

        status = run_command_line()
        # The command line is over: from here on a Ctrl-C ends the process.
        # (Nothing between the call and this line looks at signals: one
        # that comes before is the command line's, and gets its line.)
        _running = False
    except KeyboardInterrupt:
        # A second Ctrl-C before this one is reported ends the process at
        # once, with the line.
        _running = False
        status = report_interrupt(debug_requested(sys.argv[1:]))
    finally:
        # Whichever way it is over (a usage error and --help end it with
        # SystemExit).
        _running = False
    _status = status
    return status


def _end_with_status():
    # Output that cannot be flushed is left to the interpreter, which
    # reports it and ends with its own status.
    try:
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
    except Exception:
        return
    if _status is not None:
        os._exit(_status)


def _take_interrupts():
    # Only in place of the interpreter's own handler: a process started with
    # interrupts ignored (in the background, under nohup) keeps ignoring them.
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _on_interrupt)


def _on_interrupt(signum, frame):
    # One handler for the whole process, so that no moment is left between
    # the command line's interrupts and the end at once.
    if _running:
        raise KeyboardInterrupt
    _end_now(signum, frame)


def _hold_swallowed_interrupts(unraisable):
    # An interrupt raised inside a finalizer cannot stop anything there: its
    # signal comes again, and is handled as it is handled now (an interrupt
    # while the command line runs, the end of kavro after it, nothing once
    # the end is decided). Other errors are reported as usual.
    error = unraisable.exc_value
    dropped = _dropped_request(error)
    if dropped is not None:
        # A request that another thread took while its handler was being
        # put back, and that the interpreter then found at its default (or
        # ignored): it goes to that disposition now, as it would have.
        _signal.raise_signal(dropped)
        return
    if not isinstance(error, KeyboardInterrupt):
        sys.__unraisablehook__(unraisable)
        return
    if debug_requested(sys.argv[1:]):
        _start_line()
        sys.__unraisablehook__(unraisable)
    signum = getattr(error, "signum", _signal.SIGINT)
    _signal.raise_signal(signum if isinstance(signum, int) else _signal.SIGINT)


def _dropped_request(error):
    """The request to end kavro that the interpreter dropped with `error`
    ("Signal 1 ignored due to race condition"), if that is what it is."""
    if type(error) is not OSError or not error.args or not isinstance(error.args[0], str):
        return None
    words = error.args[0].split()
    if words[:1] != ["Signal"] or words[2:] != ["ignored", "due", "to", "race", "condition"]:
        return None
    try:
        number = int(words[1])
    except ValueError:
        return None
    return number if number in END_REQUESTS else None


# --- where the cursor stands ----------------------------------------------------------


class _Cursor:
    """The cursor of one terminal (or file, or pipe) that the console writes to."""

    def __init__(self):
        self.line_started = False


class _TrackedStream:
    """A standard stream that notes, on its terminal's cursor, whether what it
    wrote last ended its line; everything else is the stream's own."""

    def __init__(self, stream, cursor):
        self._stream = stream
        self._cursor = cursor

    def write(self, text):
        # Noted first: an interrupt that comes as the write returns must not
        # leave the cursor where it was before the text.
        if text:
            self._cursor.line_started = not text.endswith("\n")
        return self._stream.write(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def __getattr__(self, name):
        if name in ("_stream", "_cursor"):  # not set yet (a copy being made)
            raise AttributeError(name)
        return getattr(self._stream, name)


def _terminal_of(stream):
    """What the stream writes to: standard output and error on one terminal
    (or pipe, or file) share its cursor."""
    try:
        status = os.fstat(stream.fileno())
        return status.st_dev, status.st_ino
    except Exception:
        return id(stream)


def _track_the_cursor():
    cursors = {}
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        if stream is None or isinstance(stream, _TrackedStream):
            continue
        cursor = cursors.setdefault(_terminal_of(stream), _Cursor())
        setattr(sys, name, _TrackedStream(stream, cursor))
    builtins.input = _tracked_input


_builtin_input = builtins.input


def _tracked_input(prompt=""):
    # At a terminal the interpreter writes the prompt past the streams, and
    # the terminal echoes the line break of the answer.
    at_terminal = _is_terminal(sys.stdin) and _is_terminal(sys.stdout)
    cursor = getattr(sys.stdout, "_cursor", None)
    if at_terminal and prompt and cursor is not None:
        cursor.line_started = True
    answer = _builtin_input(prompt)
    if at_terminal and cursor is not None:
        cursor.line_started = False
    return answer


def _is_terminal(stream):
    try:
        return stream is not None and stream.isatty()
    except Exception:
        return False


def line_started():
    """Whether the cursor of standard error's terminal stands past the start
    of a line (a prompt, a progress bar): a last line then needs a line break
    first."""
    cursor = getattr(sys.stderr, "_cursor", None)
    return isinstance(cursor, _Cursor) and cursor.line_started


def _start_line():
    if line_started():
        sys.stderr.write("\n")


def _write_last_line(text):
    _start_line()
    print(text, file=sys.stderr)
