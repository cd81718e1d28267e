"""A `kavro` child stopped at a question of its own: the prompt, then kavro's
last line on a line of its own, both on one stream as a terminal shows them
(a pipe that both write to, or a terminal: a pseudo-terminal, where the
interpreter writes the prompt itself, past the standard streams)."""

import os
import pty
import signal
import subprocess

# Only a hang reaches it.
LIMIT_SECONDS = 120

LAST_LINES = {
    signal.SIGINT: (130, "kavro: interrupted\n"),
    signal.SIGTERM: (-signal.SIGTERM, "kavro: terminated\n"),
    signal.SIGHUP: (-signal.SIGHUP, "kavro: hung up\n"),
}


def read_some(reader):
    """What the child wrote next; b"" once it is gone (a terminal whose last
    writer is gone reports an error instead)."""
    try:
        return os.read(reader, 4096)
    except OSError:
        return b""


def stopped_at_the_prompt(command, prompt, signum, cwd, terminal=False):
    """Starts `command` with its standard output and error on one pipe (or
    on one terminal, its input too), sends `signum` once `prompt` is shown,
    and gives its status and all it wrote (line ends as written)."""
    reader, writer = pty.openpty() if terminal else os.pipe()
    child = subprocess.Popen(command, cwd=cwd, stdin=writer if terminal else subprocess.PIPE, stdout=writer,
                             stderr=writer, start_new_session=terminal,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    os.close(writer)
    shown = b""
    try:
        while not shown.endswith(prompt.encode()):
            more = read_some(reader)
            assert more, shown
            shown += more
        child.send_signal(signum)
        while more := read_some(reader):
            shown += more
        return child.wait(LIMIT_SECONDS), shown.decode().replace("\r\n", "\n")
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        if child.stdin:
            child.stdin.close()
        os.close(reader)
