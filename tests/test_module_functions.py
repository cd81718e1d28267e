"""Every function a module exports is a real Python function.

`inspect.signature` reads its parameters, and a wrong call fails with the
interpreter's own TypeError wording, before any of the function's work.
"""

import importlib
import inspect
import types

import pytest

from built_modules import BUILT_MODULES as MODULES

ABSTRACT = "kavro.cli.commands.migrate.abstract"
MANIFEST = "kavro.manifest.manifest"
UPDATE = "kavro.cli.commands.version.update"

# (module, function, its signature, a wrong call's arguments, the TypeError text)
FUNCTIONS = [
    ("kavro.bundlist", "get_required_packages", "()", ((1,), {}),
     "get_required_packages() takes 0 positional arguments but 1 was given"),
    ("kavro.bundlist", "get_brisel_legacy_packages", "()", ((), {"version": "19.6"}),
     "get_brisel_legacy_packages() got an unexpected keyword argument 'version'"),
    ("kavro.bundlist", "get_optional_packages", "()", (("a", "b"), {}),
     "get_optional_packages() takes 0 positional arguments but 2 were given"),
    (ABSTRACT, "read_tokens", "()", (("pid_tokens.csv",), {}),
     "read_tokens() takes 0 positional arguments but 1 was given"),
    (ABSTRACT, "compute_tokens", "(token_val)", ((), {}),
     "compute_tokens() missing 1 required positional argument: 'token_val'"),
    (ABSTRACT, "except_log", "(f)", ((print, print), {}),
     "except_log() takes 1 positional argument but 2 were given"),
    (MANIFEST, "load", "(manifest)", ((), {"path": "m.yaml"}),
     "load() got an unexpected keyword argument 'path'"),
    (MANIFEST, "validate_arguments", "(arguments)", ((), {}),
     "validate_arguments() missing 1 required positional argument: 'arguments'"),
    (MANIFEST, "normalize_arguments", "(arguments)", (([], []), {}),
     "normalize_arguments() takes 1 positional argument but 2 were given"),
    (MANIFEST, "parse_cli_args", "(cli_arguments)", (([],), {"cli_arguments": []}),
     "parse_cli_args() got multiple values for argument 'cli_arguments'"),
    (MANIFEST, "combine_cli_args_and_script_arguments", "(cli_args, script_arguments)", (({},), {}),
     "combine_cli_args_and_script_arguments() missing 1 required positional argument: 'script_arguments'"),
    (MANIFEST, "generate_argument_string", "(script_arguments)", ((), {}),
     "generate_argument_string() missing 1 required positional argument: 'script_arguments'"),
    ("kavro.cli.commands.create", "string_in", "(strng, charset)", (("name",), {}),
     "string_in() missing 1 required positional argument: 'charset'"),
    ("kavro.configuration", "load_configuration", "()", ((None,), {}),
     "load_configuration() takes 0 positional arguments but 1 was given"),
    (UPDATE, "setup_pip_conf", "(pypi_url)", ((), {}),
     "setup_pip_conf() missing 1 required positional argument: 'pypi_url'"),
    (UPDATE, "pip_conf_loop", "(func)", ((), {"function": print}),
     "pip_conf_loop() got an unexpected keyword argument 'function'"),
]


pytestmark = pytest.mark.usefixtures("no_banner_pauses")


@pytest.mark.parametrize("dotted", MODULES)
def test_every_function_a_module_defines_is_a_python_function(dotted):
    module = importlib.import_module(dotted)
    own = {name: value for name, value in vars(module).items()
           if callable(value) and not isinstance(value, type) and getattr(value, "__module__", None) == dotted}
    assert {name: type(value) for name, value in own.items()} == dict.fromkeys(own, types.FunctionType)
    # ... and each is in the table below.
    assert sorted(own) == sorted(name for module_name, name, *_ in FUNCTIONS if module_name == dotted)


@pytest.mark.parametrize("dotted, name, signature, wrong_call, message", FUNCTIONS)
def test_signature_and_the_interpreters_argument_error(dotted, name, signature, wrong_call, message):
    function = getattr(importlib.import_module(dotted), name)
    assert str(inspect.signature(function)) == signature
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, dotted)
    args, kwargs = wrong_call
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    assert str(raised.value) == message
