"""Stand-in for the framework's YAML loader: safe loading that refuses a
mapping with a repeated key.

Built on libyaml's parser where PyYAML was built with it, which loads several
times faster; the pure-Python parser serves where libyaml is missing. Both
construct the same documents through the same safe constructor."""

import yaml

# PyYAML defines CSafeLoader only when its libyaml binding is available.
_SafeBase = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


class _StrictSafeLoader(_SafeBase):
    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=deep)
            if key in seen:
                raise yaml.constructor.ConstructorError(
                    "while constructing a mapping", node.start_mark,
                    f"found duplicate key {key!r}", key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep=deep)


class Loader:
    """``Loader().load(stream)`` returns the document or raises."""

    def load(self, stream):
        return yaml.load(stream, Loader=_StrictSafeLoader)
