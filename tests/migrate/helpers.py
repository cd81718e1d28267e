"""Texts and small helpers shared by the tests of `migrate abstract`."""

import codecs
import locale
import queue
import sys
import textwrap
from pathlib import Path

LOGGER = "kavro.cli.commands.migrate.abstract"

# The module attributes that place a run's lock and logs, each with the file
# name that the tests give it in their own folder.
RUN_FILES = {
    "LOCK_FILE": "kavro_migrate.lock",
    "CHANGES_LOG": "kavro_migrate_changes.log",
    "SUCCESS_LOG": "kavro_migrate_success.log",
    "FAILURES_LOG": "kavro_migrate_failures.log",
}
# The folder of the current test's lock and logs, for a child process.
RUN_FOLDER_VARIABLE = "KAVRO_TEST_MIGRATE_RUN_FOLDER"

# What a child `kavro` process of a test runs: the console, with the lock and
# the logs moved into the test's folder first.
CHILD_SETUP = textwrap.dedent(
    f"""\
    import os, signal, sys
    # A test run started with Ctrl-C ignored (a background job) hands that on
    # to its children; these must stop on SIGINT as a terminal run does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import kavro.cli.commands.migrate.abstract as _abstract
    for _name, _file in {RUN_FILES!r}.items():
        setattr(_abstract, _name, os.path.join(os.environ[{RUN_FOLDER_VARIABLE!r}], _file))
    """
)
CONSOLE = CHILD_SETUP + "from kavro.cli.main import main\nsys.exit(main())\n"


def kavro_child(*argv):
    """The command line of a child `kavro` process that keeps its lock and
    logs in the current test's folder."""
    return [sys.executable, "-c", CONSOLE, *argv]


class RunPaths:
    """Where the runs of one test keep their lock and logs."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = folder / RUN_FILES["LOCK_FILE"]
        self.changes = folder / RUN_FILES["CHANGES_LOG"]
        self.success = folder / RUN_FILES["SUCCESS_LOG"]
        self.failures = folder / RUN_FILES["FAILURES_LOG"]
        self.logs = (self.changes, self.success, self.failures)

    def log(self, kind):
        """One log by its kind: "changes", "success" or "failures"."""
        return getattr(self, kind)

# Undecodable-file cases only hold where the default text encoding is UTF-8.
UTF8_DEFAULT = codecs.lookup(locale.getpreferredencoding(False)).name == "utf-8"


def summary(csv_url, paths):
    """The closing summary of a run whose logs are `paths` (RunPaths), as
    logged: the descriptions line up two blanks past the longest path."""
    width = max(len(str(log)) for log in paths.logs) + 2
    return (
        "The upcoming changes in abstraction organization will align the tokens values\n"
        "of OS, platform, and model for devices. The file\n"
        f"{csv_url}\n"
        "defines the known values. The above suggestions are using this file to provide\n"
        "the most likely changes required. Please compare any unknown values with the\n"
        "values in the file, and contribute any missing values to ensure the organization\n"
        "of the Kavro libraries remains in sync.\n"
        "                    \n"
        "The following log files have been created to help with this process:\n"
        f"    {str(paths.changes):<{width}}-- All suggested changes\n"
        f"    {str(paths.success):<{width}}-- Successfully patched files\n"
        f"    {str(paths.failures):<{width}}-- Failed to patch files\n"
    )


def write(path, content):
    """Write text (dedented) or bytes to `path`; returns the path as text."""
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(textwrap.dedent(content))
    return str(path)


def checked(check, path):
    """Call a bound check with a fresh queue and return what it put."""
    messages = queue.Queue()
    assert check(path, messages) is None
    return [messages.get_nowait() for _ in range(messages.qsize())]


def guard_records(caplog):
    """The module's records: level, text and whether a traceback is attached."""
    return [(r.levelno, r.getMessage(), r.exc_info is not None) for r in caplog.records if r.name == LOGGER]
