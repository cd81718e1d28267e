"""The framework YAML loader stand-in: libyaml where PyYAML has it, the
pure-Python parser elsewhere, with the same results and refusals."""

import importlib
import io

import pytest
import yaml

import kavro.utils.yaml as standin

DOCUMENT = "devices:\n  dut:\n    os: orkane\n    platform: Q7400\n    ports: [1, 2]\ngroups: {core: {platforms: [kes7k]}}\n"

# Captured before any test hides the binding.
LIBYAML_LOADER = getattr(yaml, "CSafeLoader", None)

REPEATED = [
    "a: 1\na: 2\n",
    "devices:\n  dut:\n    os: x\n    os: y\n",
    "{a: 1, a: 1}\n",
]


@pytest.fixture(params=["libyaml", "pure"])
def loader_module(request, monkeypatch):
    """The stand-in as loaded with and without PyYAML's libyaml binding."""
    if request.param == "pure":
        monkeypatch.delattr(yaml, "CSafeLoader")
    module = importlib.reload(standin)
    yield module
    monkeypatch.undo()
    importlib.reload(standin)


def test_parses_with_libyaml_exactly_when_pyyaml_has_it(loader_module):
    with_libyaml = hasattr(yaml, "CSafeLoader")
    assert issubclass(loader_module._StrictSafeLoader, LIBYAML_LOADER or ()) == with_libyaml
    assert issubclass(loader_module._StrictSafeLoader, yaml.constructor.SafeConstructor)


def test_loads_what_the_safe_loader_loads(loader_module):
    assert loader_module.Loader().load(io.StringIO(DOCUMENT)) == yaml.safe_load(DOCUMENT)


@pytest.mark.parametrize("text", REPEATED)
def test_refuses_repeated_keys(loader_module, text):
    with pytest.raises(yaml.constructor.ConstructorError, match="found duplicate key 'a'|found duplicate key 'os'"):
        loader_module.Loader().load(io.StringIO(text))


@pytest.mark.parametrize("text", ["!!python/object:os.system x\n", "a: [1, 2\n"])
def test_refuses_unsafe_tags_and_broken_yaml(loader_module, text):
    with pytest.raises(yaml.YAMLError):
        loader_module.Loader().load(io.StringIO(text))
