"""Stand-in for the framework's schema-checking YAML loader."""

import os

import yaml


class SchemaError(ValueError):
    """The document does not fit the schema."""


def _check(schema, data, where="document"):
    """A small schema language: a type, a tuple of types (any one of them), a
    dict of key -> schema (keys ending in '?' are optional), or a one-element
    list for a list of that schema."""
    if isinstance(schema, dict):
        if not isinstance(data, dict):
            raise SchemaError(f"{where}: expected a mapping")
        for key, sub in schema.items():
            optional = key.endswith("?")
            name = key.rstrip("?")
            if name in data:
                _check(sub, data[name], f"{where}.{name}")
            elif not optional:
                raise SchemaError(f"{where}: missing key {name!r}")
        return
    if isinstance(schema, list):
        if not isinstance(data, list):
            raise SchemaError(f"{where}: expected a list")
        for index, item in enumerate(data):
            _check(schema[0], item, f"{where}[{index}]")
        return
    if schema is not object and not isinstance(data, schema):
        names = " or ".join(t.__name__ for t in (schema if isinstance(schema, tuple) else (schema,)))
        raise SchemaError(f"{where}: expected {names}")


class Loader:
    def __init__(self, schema=None, supported_schema_versions=None, enable_extensions=False):
        self.schema = schema
        self.supported_schema_versions = supported_schema_versions or []
        self.enable_extensions = enable_extensions

    def load(self, content):
        """Load an open file, a path of a file, or YAML text."""
        if hasattr(content, "read"):
            data = yaml.safe_load(content)
        elif isinstance(content, (str, os.PathLike)) and os.path.isfile(content):
            with open(content) as stream:
                data = yaml.safe_load(stream)
        else:
            data = yaml.safe_load(content)
        if not isinstance(data, dict):
            raise SchemaError("document: expected a mapping")
        version = data.get("schema_version", 1)
        if self.supported_schema_versions and version not in self.supported_schema_versions:
            raise SchemaError(f"unsupported schema version {version!r}")
        if self.schema is not None:
            _check(self.schema, data)
        return data
