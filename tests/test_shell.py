"""`shell`: options, banner, the choice of shell and what each shell gets."""

import code
import os
import pathlib
import subprocess
import sys

import pytest

from kavro.cli.base import Command
from kavro.cli.commands import shell
from kavro.cli.commands.shell import ShellCommand

RULE = "-" * 79


@pytest.fixture
def testbed_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tb.yaml").write_text("devices:\n  r1:\n    os: orka\n")
    return "tb.yaml"


def parse(*options):
    return ShellCommand().parser.parse_args(list(options))


def banner_for(testbed_file):
    return ("Welcome to Kavro Interactive Shell\n==================================\nPython " + sys.version
            + "\n\n>>> from kavro.topology import loader\n>>> testbed = loader.load('" + testbed_file + "')\n"
            + RULE)


class Recorder:
    """Stands in for a shell: records its call and `sys.argv` at that moment."""

    def __init__(self, result="left", error=None):
        self.calls = []
        self.result = result
        self.error = error

    def __call__(self, **kwargs):
        self.calls.append((kwargs, list(sys.argv)))
        if self.error:
            raise self.error
        return self.result


@pytest.fixture
def shells(monkeypatch):
    enhanced, console = Recorder("from ipython"), Recorder("from console")
    monkeypatch.setattr(shell, "start_ipython", enhanced)
    monkeypatch.setattr(code, "interact", console)
    monkeypatch.setattr(sys, "argv", ["kavro", "shell", "--testbed-file", "tb.yaml"])
    return enhanced, console


def test_class():
    assert ShellCommand.__bases__ == (Command,)
    assert (ShellCommand.name, ShellCommand.help) == ("shell", "enter Python shell and load a testbed file")
    assert ShellCommand.description == (
        "\nEnters typical python interactive shell, setting a global variable named\n"
        "'testbed' which contains the loaded testbed YAML file\n    ")
    assert ShellCommand.__doc__ == (
        "\n    Simple command to enter python shell and load testbed yaml file as testbed\n    variable.\n    ")
    own = [name for name in vars(ShellCommand) if not name.startswith("__") or name == "__init__"]
    assert own == ["name", "help", "description", "__init__", "run"]


def test_options(testbed_file):
    args = parse("--testbed-file", testbed_file)
    assert args.testbed.testbed_file == testbed_file and list(args.testbed.devices) == ["r1"]
    assert args.ipython is True
    assert parse("--testbed-file", testbed_file, "--no-ipython").ipython is False


def test_the_loader_is_taken_when_the_command_is_made(testbed_file, monkeypatch):
    monkeypatch.setattr(shell.loader, "load", lambda path: ("loaded", path))
    assert parse("--testbed-file", "x.yaml").testbed == ("loaded", "x.yaml")


@pytest.mark.parametrize("options, complaint", [
    ([], "the following arguments are required: --testbed-file"),
    (["--testbed-file", "missing.yaml"], "argument --testbed-file: cannot load testbed file 'missing.yaml'"),
])
def test_usage_errors(testbed_file, capsys, options, complaint):
    with pytest.raises(SystemExit) as stop:
        parse(*options)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("Usage:\n") and complaint in err


def test_enhanced_shell(testbed_file, shells):
    enhanced, console = shells
    argv = sys.argv
    args = parse("--testbed-file", testbed_file)
    assert ShellCommand().run(args) == "from ipython"
    [(kwargs, argv_seen)] = enhanced.calls
    assert set(kwargs) == {"config", "user_ns"}
    assert kwargs["config"].TerminalInteractiveShell.banner1 == banner_for(testbed_file)
    assert kwargs["user_ns"] == {"testbed": args.testbed} and kwargs["user_ns"]["testbed"] is args.testbed
    assert argv_seen == ["kavro"] and console.calls == []
    # The shortened argument list stays once the shell has ended; the
    # caller's own list is not changed.
    assert sys.argv == ["kavro"] and sys.argv is not argv
    assert argv == ["kavro", "shell", "--testbed-file", "tb.yaml"]


@pytest.mark.parametrize("argv", [[], ["kavro", "shell"]])
def test_argument_list_stays_short_when_the_enhanced_shell_fails(testbed_file, shells, monkeypatch, argv):
    enhanced, _ = shells
    enhanced.error = KeyboardInterrupt()
    monkeypatch.setattr(sys, "argv", argv)
    before = list(argv)
    with pytest.raises(KeyboardInterrupt):
        ShellCommand().run(parse("--testbed-file", testbed_file))
    assert enhanced.calls[0][1] == argv[:1]
    assert sys.argv == argv[:1] and sys.argv is not argv and argv == before


@pytest.mark.parametrize("options, enhanced_shell", [
    (["--no-ipython"], "available"),
    ([], None),
])
def test_standard_console(testbed_file, shells, monkeypatch, options, enhanced_shell):
    enhanced, console = shells
    if enhanced_shell is None:
        monkeypatch.setattr(shell, "start_ipython", None)
    argv = list(sys.argv)
    args = parse("--testbed-file", testbed_file, *options)
    assert ShellCommand().run(args) == "from console"
    [(kwargs, argv_seen)] = console.calls
    assert kwargs == {"banner": banner_for(testbed_file), "local": {"testbed": args.testbed}}
    assert kwargs["local"]["testbed"] is args.testbed
    assert argv_seen == argv == sys.argv and enhanced.calls == []


def test_banner_shows_a_path_in_its_string_form(shells):
    _, console = shells
    testbed = type("Testbed", (), {"testbed_file": pathlib.PurePosixPath("labs") / "x.yaml"})()
    args = type("Args", (), {"testbed": testbed, "ipython": False})()
    ShellCommand().run(args)
    banner = console.calls[0][0]["banner"]
    assert banner == banner_for("labs/x.yaml")
    lines = banner.split("\n")
    assert len(lines) == 7 + sys.version.count("\n")
    assert lines[-2] == ">>> testbed = loader.load('labs/x.yaml')" and lines[-1] == RULE


def test_a_testbed_without_its_file_starts_no_shell(shells):
    _, console = shells
    args = type("Args", (), {"testbed": object(), "ipython": False})()
    with pytest.raises(AttributeError):
        ShellCommand().run(args)
    assert console.calls == []


def test_console_opens_a_shell_with_the_testbed(testbed_file, tmp_path):
    # The real IPython, reading its input from a pipe.
    environment = dict(os.environ, IPYTHONDIR=str(tmp_path / "ipython"))
    kavro = pathlib.Path(sys.executable).with_name("kavro")
    shown = subprocess.run([str(kavro), "shell", "--testbed-file", testbed_file],
                           input="print('devices:', sorted(testbed.devices))\n", env=environment,
                           capture_output=True, text=True, timeout=120, check=True).stdout
    assert shown.startswith("Welcome to Kavro Interactive Shell\n")
    assert "devices: ['r1']" in shown


@pytest.mark.parametrize("blocked", [["IPython"], ["traitlets"], ["cookiecutter"],
                                     ["IPython", "traitlets", "cookiecutter"]])
def test_modules_load_without_their_optional_packages(blocked):
    program = (
        "import sys\n"
        f"for name in {blocked!r}:\n"
        "    sys.modules[name] = None\n"
        "from kavro.cli.commands import create, shell\n"
        "print(create.cookiecutter is None, shell.start_ipython is None, hasattr(shell, 'Config'))\n"
    )
    shown = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    engine_missing = "cookiecutter" in blocked
    shell_missing = "IPython" in blocked or "traitlets" in blocked
    assert shown.stdout.split() == [str(engine_missing), str(shell_missing), str(not shell_missing)]
    assert shown.stderr == ""


@pytest.mark.parametrize("module, optional", [("create", "cookiecutter.main"), ("shell", "IPython")])
def test_other_failures_of_an_optional_import_fail_the_load(module, optional):
    program = (
        "import sys\n"
        "class Broken:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        f"        if name == {optional!r}:\n"
        "            raise RuntimeError('broken package')\n"
        "sys.meta_path.insert(0, Broken())\n"
        f"import kavro.cli.commands.{module}\n"
    )
    shown = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert shown.returncode == 1
    assert "RuntimeError: broken package" in shown.stderr
