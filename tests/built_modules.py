"""What the build makes, as the tests find it: the dotted names of every
compiled module the package ships, read from the build's own list, and the
folder of the test-only modules that `make test` builds beside the build."""

import importlib
import importlib.util
import os
import pathlib
import re
import subprocess

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent
MODULE_LIST = CHECKOUT / "src" / "modules.cmake"

# `kavro_module(<dotted.name> <sources...>)`, the call possibly spread over
# several lines; a `#` starts a comment that runs to the end of its line.
_COMMENT = re.compile(r"#.*")
_MODULE_CALL = re.compile(r"^\s*kavro_module\(\s*([^\s)]+)", re.MULTILINE)


def module_names(cmake_text):
    """The dotted names of the `kavro_module` calls in `cmake_text`, in order."""
    return _MODULE_CALL.findall(_COMMENT.sub("", cmake_text))


BUILT_MODULES = module_names(MODULE_LIST.read_text(encoding="utf-8"))
if not BUILT_MODULES:
    # An empty list would leave every test made from it silently skipped.
    raise RuntimeError(f"no kavro_module(...) line found in {MODULE_LIST}")


def default_build_dir(checkout=CHECKOUT):
    """The Makefile's build folder of `checkout`: `kavro-build-` and the
    cksum of the checkout's path, in $TMPDIR or else /tmp."""
    digest = subprocess.run(["cksum"], input=os.fsencode(checkout), capture_output=True, check=True).stdout
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", "kavro-build-" + digest.split()[0].decode())


# `make test` names the folder; a plain pytest run from the checkout looks
# where `make test` (and `make install`) of this checkout put it.
TEST_MODULES_DIR = os.environ.get("KAVRO_TEST_MODULES") or os.path.join(default_build_dir(), "test-modules")


def import_test_module(name):
    """The test-only module `name`; when it was never built, the calling test
    file is skipped with a line saying so (a module that is there but fails
    to load fails the file)."""
    __tracebackhide__ = True  # the skip is reported at the test file's line
    if importlib.util.find_spec(name) is None:
        pytest.skip(f"{name} is not built in {TEST_MODULES_DIR} (`make install` or `make test` builds it)",
                    allow_module_level=True)
    return importlib.import_module(name)
