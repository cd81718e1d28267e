"""Stand-in for the framework's testbed loader."""

import yaml

from kavro.datastructures import NestedAttrDict


class Testbed(NestedAttrDict):
    """A loaded testbed; ``testbed_file`` is where it came from."""


def load(path):
    with open(path) as stream:
        content = yaml.safe_load(stream) or {}
    testbed = Testbed(content)
    testbed.testbed_file = path
    testbed.setdefault("devices", {})
    return testbed
