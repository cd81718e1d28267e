"""Every deliverable is a compiled extension module, imported by its dotted name."""

import importlib
import importlib.machinery
import importlib.metadata

import pytest

from built_modules import BUILT_MODULES


pytestmark = pytest.mark.usefixtures("no_banner_pauses")


@pytest.mark.parametrize("dotted_name", BUILT_MODULES)
def test_module_is_a_compiled_extension(dotted_name):
    module = importlib.import_module(dotted_name)
    assert module.__name__ == dotted_name
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)


def dotted_name_of(installed_file):
    """The dotted name of an installed extension module's file, or None."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:  # the longest first
        if installed_file.endswith(suffix):
            return installed_file[:-len(suffix)].replace("/", ".")
    return None


def test_the_list_is_what_the_package_ships():
    # The list is read from the build's own module list; the installed
    # distribution holds exactly those extension modules.
    shipped = [dotted_name_of(str(file)) for file in importlib.metadata.files("kavro")]
    assert sorted(name for name in shipped if name) == sorted(BUILT_MODULES)
