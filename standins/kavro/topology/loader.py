"""Stand-in for the framework's testbed loader."""

import argparse

import yaml

from kavro.datastructures import NestedAttrDict


class Testbed(NestedAttrDict):
    """A loaded testbed; ``testbed_file`` is where it came from."""


def load(path):
    # The command line's parser calls this as the converter of a testbed
    # option; a file it cannot read or parse is reported as a usage error.
    try:
        with open(path) as stream:
            content = yaml.safe_load(stream) or {}
    except (OSError, yaml.YAMLError) as exc:
        raise argparse.ArgumentTypeError(f"cannot load testbed file {path!r}: {exc}") from exc
    testbed = Testbed(content)
    testbed.testbed_file = path
    testbed.setdefault("devices", {})
    return testbed
