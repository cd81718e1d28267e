"""Texts and small helpers shared by the tests of `migrate abstract`."""

import codecs
import locale
import queue
import textwrap
from pathlib import Path

LOGGER = "kavro.cli.commands.migrate.abstract"
CHANGES_LOG = Path("/tmp/kavro_migrate_changes.log")
SUCCESS_LOG = Path("/tmp/kavro_migrate_success.log")
FAILURES_LOG = Path("/tmp/kavro_migrate_failures.log")
LOGS = (CHANGES_LOG, SUCCESS_LOG, FAILURES_LOG)

# Undecodable-file cases only hold where the default text encoding is UTF-8.
UTF8_DEFAULT = codecs.lookup(locale.getpreferredencoding(False)).name == "utf-8"


def summary(csv_url):
    """The closing summary of a run, as logged."""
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
        "    /tmp/kavro_migrate_changes.log   -- All suggested changes\n"
        "    /tmp/kavro_migrate_success.log   -- Successfully patched files\n"
        "    /tmp/kavro_migrate_failures.log  -- Failed to patch files\n"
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
