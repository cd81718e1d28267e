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
"""

import atexit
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

        traceback.print_exc()
    print(INTERRUPTED, file=sys.stderr)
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
                print(f"Traceback (most recent call last):\n{stack}KeyboardInterrupt", file=sys.stderr)
            print(INTERRUPTED, file=sys.stderr)
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
    finally:
        os._exit(INTERRUPTED_STATUS)


def _decide_the_end():
    for number in END_REQUESTS:
        _signal.signal(number, _signal.SIG_IGN)


def main():
    global _console, _status
    _console = True
    # The first exit handler runs last, once every other one has.
    atexit.register(_end_with_status)
    try:
        from kavro.cli.main import main as run_command_line

        status = run_command_line()
    except KeyboardInterrupt:
        # A second Ctrl-C before this one is reported ends the process at
        # once, with the line.
        _end_on_interrupt()
        status = report_interrupt(debug_requested(sys.argv[1:]))
    finally:
        # The command line is over, whichever way (a usage error and --help
        # end it with SystemExit): from here on a Ctrl-C ends the process.
        _end_on_interrupt()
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


def _end_on_interrupt():
    # Only in place of the interpreter's own handler: a process started with
    # interrupts ignored (in the background, under nohup) keeps ignoring them.
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _end_now)
