"""Every deliverable is a compiled extension module, imported by its dotted name."""

import importlib
import importlib.machinery

import pytest

from built_modules import BUILT_MODULES


pytestmark = pytest.mark.usefixtures("no_banner_pauses")


@pytest.mark.parametrize("dotted_name", BUILT_MODULES)
def test_module_is_a_compiled_extension(dotted_name):
    module = importlib.import_module(dotted_name)
    assert module.__name__ == dotted_name
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
