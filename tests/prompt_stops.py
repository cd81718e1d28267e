"""A `kavro` child stopped at a question of its own: the prompt, then kavro's
last line on a line of its own, both on one stream as a terminal shows them."""

import os
import signal
import subprocess
import time

# Only a hang reaches it.
LIMIT_SECONDS = 120

LAST_LINES = {
    signal.SIGINT: (130, "kavro: interrupted\n"),
    signal.SIGTERM: (-signal.SIGTERM, "kavro: terminated\n"),
    signal.SIGHUP: (-signal.SIGHUP, "kavro: hung up\n"),
}


def stopped_at_the_prompt(command, prompt, signum, cwd):
    """Starts `command` with its standard output and error on one pipe, sends
    `signum` once `prompt` is shown, and gives its status and all it wrote."""
    child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    shown = b""
    try:
        deadline = time.monotonic() + LIMIT_SECONDS
        os.set_blocking(child.stdout.fileno(), False)
        while not shown.endswith(prompt.encode()):
            assert child.poll() is None and time.monotonic() < deadline, shown
            shown += child.stdout.read() or b""
            time.sleep(0.005)
        child.send_signal(signum)
        os.set_blocking(child.stdout.fileno(), True)
        shown += child.stdout.read()
        return child.wait(LIMIT_SECONDS), shown.decode()
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdin.close()
        child.stdout.close()
