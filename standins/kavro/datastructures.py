"""Stand-in for the framework's data structures."""

import os
from importlib import metadata

import yaml


class NestedAttrDict(dict):
    """A dict whose keys are also attributes, nested mappings included."""

    def __init__(self, *args, **kwargs):
        super().__init__()
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def __setitem__(self, key, value):
        if isinstance(value, dict) and not isinstance(value, NestedAttrDict):
            value = NestedAttrDict(value)
        super().__setitem__(key, value)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def merge(self, other):
        for key, value in other.items():
            if isinstance(value, dict) and isinstance(self.get(key), dict):
                self[key].merge(value)
            else:
                self[key] = value


class Configuration(NestedAttrDict):
    """Layered configuration: entry points first, then files, later layers
    overriding earlier ones."""

    def load_entrypoint(self, group):
        loaded = []
        for entry_point in metadata.entry_points(group=group):
            provided = entry_point.load()
            if callable(provided):
                provided = provided()
            if provided:
                self.merge(provided)
            loaded.append(entry_point)
        return loaded

    def load_cfgs(self, *paths):
        loaded = []
        for path in paths:
            if not path or not os.path.isfile(path):
                continue
            with open(path) as stream:
                content = yaml.safe_load(stream) or {}
            if not isinstance(content, dict):
                raise ValueError(f"{path}: a configuration file holds a mapping at its top level")
            self.merge(content)
            loaded.append(path)
        return loaded
