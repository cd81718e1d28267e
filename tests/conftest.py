import signal
import sys

import pytest

from built_modules import TEST_MODULES_DIR

# The test-only extension modules (tests/cpp) are built into a folder
# outside the tree: the one `make test` names, else this checkout's default.
sys.path.insert(0, TEST_MODULES_DIR)


def pytest_make_parametrize_id(config, val, argname):
    # Readable ids for the text cases that most tables here are made of.
    if isinstance(val, str):
        return repr(val) if len(val) <= 40 else repr(val[:37] + "...")
    return None


@pytest.fixture
def no_banner_pauses(monkeypatch):
    # Loading the banner types it out with pauses; here it types at once.
    monkeypatch.setattr("time.sleep", lambda seconds: None)


@pytest.fixture
def handlers():
    """Sets SIGTERM and SIGHUP handlers for the test and puts the ones before
    it back (the commands that take these signals as interrupts)."""
    before = {number: signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)}
    yield lambda number, handler: signal.signal(number, handler)
    for number, handler in before.items():
        signal.signal(number, handler)


@pytest.fixture
def ended():
    """Children started by a test (given to this) are killed if the test
    leaves them running."""
    children = []
    yield children.append
    for child in children:
        if child.poll() is None:
            child.kill()
            child.communicate()
