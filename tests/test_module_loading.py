"""A failure while a module loads reaches the importer as itself.

Each case makes one dependency that the module imports while it loads raise
an error, in a child interpreter (an import cannot be taken back in this
one), and looks at what the import of the module raised. The optional imports
of `create` (the template engine) and `shell` (IPython) take a missing module
as "not installed" and load without it; every other error passes through.
"""

import json
import subprocess
import sys

import pytest

CHILD = r"""
import importlib, json, sys, time

time.sleep = lambda seconds: None  # the banner types out at once
dotted, target, kind = sys.argv[1:4]
importlib.import_module(dotted.rpartition(".")[0])

raised = {
    "RuntimeError": RuntimeError(f"{target} is broken"),
    "KeyboardInterrupt": KeyboardInterrupt(),
    "ModuleNotFoundError": ModuleNotFoundError(f"No module named {target!r}", name=target),
}[kind]

if target.startswith("<"):
    # A module without imports: its load fails where it compiles a function.
    def hook(event, args):
        if event == "compile" and args[1] == target:
            raise raised
    sys.addaudithook(hook)
else:
    assert target not in sys.modules, f"{target} was imported before {dotted}"

    class Failing:
        def find_spec(self, fullname, path=None, module=None):
            if fullname == target:
                raise raised
            return None

    sys.meta_path.insert(0, Failing())

try:
    module = importlib.import_module(dotted)
except BaseException as caught:
    outcome = {"raised": type(caught).__name__, "itself": caught is raised, "text": str(caught),
               "name": getattr(caught, "name", None), "cause": repr(caught.__cause__),
               "left loaded": dotted in sys.modules}
else:
    outcome = {"loaded": sorted(name for name in ("cookiecutter", "start_ipython")
                                if name in vars(module) and vars(module)[name] is None)}
print(json.dumps(outcome))
"""

# (module, the dependency made to fail, the module attribute that is None
# when an optional import finds its module missing, or None: not optional)
CASES = [
    ("kavro.bundlist", "<kavro.bundlist>", None),
    ("kavro.cli.commands.secret", "kavro.cli.base", None),
    ("kavro.cli.commands.validate", "kavro.cli.base", None),
    ("kavro.cli.commands.migrate.abstract", "tqdm", None),
    ("kavro.cli.commands.version.verscout", "packaging.version", None),
    ("kavro.manifest.manifest", "kavro.manifest.schema", None),
    ("kavro.cli.formatter", "argparse", None),
    ("kavro.cli.commands.create", "kavro.cli.base", None),
    ("kavro.cli.commands.create", "cookiecutter.main", "cookiecutter"),
    ("kavro.cli.commands.shell", "kavro.topology.loader", None),
    ("kavro.cli.commands.shell", "IPython", "start_ipython"),
    ("kavro.cli.commands.shell", "traitlets.config.loader", "start_ipython"),
    ("kavro.configuration", "kavro.datastructures", None),
    ("kavro.awesome", "random", None),
    ("kavro.cli.commands.version.update", "kavro.cli.commands.version.template", None),
]

ERRORS = ["RuntimeError", "KeyboardInterrupt", "ModuleNotFoundError"]


def load_with_failing(dotted, target, kind):
    done = subprocess.run([sys.executable, "-c", CHILD, dotted, target, kind],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("kind", ERRORS)
@pytest.mark.parametrize("dotted, target, optional", CASES)
def test_a_failure_while_loading_reaches_the_importer_as_itself(dotted, target, optional, kind):
    outcome = load_with_failing(dotted, target, kind)
    if optional and kind == "ModuleNotFoundError":
        # Not installed: the module loads without it, silently.
        assert outcome == {"loaded": [optional]}
        return
    expected_text = {
        "RuntimeError": f"{target} is broken",
        "KeyboardInterrupt": "",
        "ModuleNotFoundError": f"No module named {target!r}",
    }[kind]
    assert outcome == {"raised": kind, "itself": True, "text": expected_text,
                       "name": target if kind == "ModuleNotFoundError" else None,
                       "cause": "None", "left loaded": False}
