import os
import sys

import pytest

# The test-only extension modules (tests/cpp) are built by `make test` into
# a folder outside the tree, which it names here.
if os.environ.get("KAVRO_TEST_MODULES"):
    sys.path.insert(0, os.environ["KAVRO_TEST_MODULES"])


def pytest_make_parametrize_id(config, val, argname):
    # Readable ids for the text cases that most tables here are made of.
    if isinstance(val, str):
        return repr(val) if len(val) <= 40 else repr(val[:37] + "...")
    return None


@pytest.fixture
def no_banner_pauses(monkeypatch):
    # Loading the banner types it out with pauses; here it types at once.
    monkeypatch.setattr("time.sleep", lambda seconds: None)
