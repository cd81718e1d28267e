"""Every deliverable is a compiled extension module, imported by its dotted name."""

import importlib
import importlib.machinery

import pytest

from built_modules import BUILT_MODULES


@pytest.fixture(autouse=True)
def no_banner_pauses(monkeypatch):
    # Loading the banner types it out with pauses; here it types at once.
    monkeypatch.setattr("time.sleep", lambda seconds: None)


@pytest.mark.parametrize("dotted_name", BUILT_MODULES)
def test_module_is_a_compiled_extension(dotted_name):
    module = importlib.import_module(dotted_name)
    assert module.__name__ == dotted_name
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
