"""The module set-up of `migrate abstract`, its per-file guard, its three
compiled patterns and the options of the command."""

import argparse
import enum
import logging
import os
import queue
import re
import subprocess
import sys
import textwrap

import pytest

from helpers import LOGGER



# --- module set-up ----------------------------------------------------------


def test_token_file_lies_beside_the_plugin_package(abstract):
    import lantor.plugins

    assert abstract.PID_TOKENS_FILE == os.path.join(os.path.dirname(lantor.plugins.__file__), "pid_tokens.csv")


def test_loading_does_not_read_the_token_file(tmp_path):
    # A plug-in package without a device-token file: the module still loads
    # with empty tables, and only a run's read_tokens notices the gap.
    plugins = tmp_path / "lantor" / "plugins"
    plugins.mkdir(parents=True)
    (tmp_path / "lantor" / "__init__.py").write_text("")
    (plugins / "__init__.py").write_text("")
    script = textwrap.dedent(
        """\
        import sys
        sys.path.insert(0, sys.argv[1])
        import kavro.cli.commands.migrate.abstract as m
        tables = [m.TOKEN_HIERARCHY, m.PID_TOKENS, m.MODEL_TOKENS, m.PLATFORM_TOKENS]
        print(m.PID_TOKENS_FILE == sys.argv[1] + "/lantor/plugins/pid_tokens.csv")
        print(tables == [{}, {}, {}, {}], len({id(t) for t in tables}))
        try:
            m.read_tokens()
        except FileNotFoundError:
            print("missing")
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, check=True
    )
    assert result.stdout == "True\nTrue 4\nmissing\n"


def test_constants(abstract):
    assert abstract.TOKEN_ORDER == ["os", "platform", "model", "pid"]
    assert abstract.KNOWN_OS == {"orka", "orkane", "orkaro", "vantis", "linux", "skylo"}
    assert abstract.KNOWN_PLATFORMS == {"trafko", "vsim", "l2vsim"}
    assert "ORKANE" not in abstract.KNOWN_OS and "Trafko" not in abstract.KNOWN_PLATFORMS
    assert abstract.MAX_THREADS == 100
    assert isinstance(abstract.CSV_URL, str) and abstract.CSV_URL.startswith("https://")
    assert abstract.logger is logging.getLogger(LOGGER)


def test_lock_and_logs_default_to_the_shared_paths():
    # in a fresh interpreter: the tests' own fixture moves them in this one
    script = (
        "import kavro.cli.commands.migrate.abstract as m\n"
        "print(m.LOCK_FILE, m.CHANGES_LOG, m.SUCCESS_LOG, m.FAILURES_LOG)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == [
        "/tmp/kavro_migrate.lock",
        "/tmp/kavro_migrate_changes.log",
        "/tmp/kavro_migrate_success.log",
        "/tmp/kavro_migrate_failures.log",
    ]


def test_imports_are_bound(abstract):
    import ruamel.yaml
    import ruamel.yaml.constructor
    import tqdm
    import yaml

    import kavro.cli.base
    import kavro.utils.yaml
    import lantor

    assert abstract.os is os and abstract.re is re and abstract.enum is enum and abstract.yaml is yaml
    assert abstract.queue is queue and abstract.logging is logging
    assert abstract.tqdm is tqdm.tqdm and abstract.YAML is ruamel.yaml.YAML
    assert abstract.DuplicateKeyError is ruamel.yaml.constructor.DuplicateKeyError
    assert abstract.Loader is kavro.utils.yaml.Loader
    assert abstract.Subcommand is kavro.cli.base.Subcommand
    assert abstract.lantor is lantor
    for name in ("time", "threading", "csv", "Tuple", "List"):
        assert hasattr(abstract, name)


def test_file_types(abstract):
    assert issubclass(abstract.FileTypes, enum.Enum)
    assert [(member.name, member.value) for member in abstract.FileTypes] == [("YAML", 2), ("PYTHON", 3)]
    assert abstract.FileTypes(3) is abstract.FileTypes.PYTHON
    assert abstract.FileTypes.YAML != 2  # members compare as members, not as numbers


# --- the three patterns -------------------------------------------------------


def test_patterns_are_compiled_without_flags(abstract):
    assert abstract.PYTHON_ABSTRACT_MATCH.pattern == r"(?<! - )(?P<declare_func>declare_(token|package))\(\s*__name__\s*\)"
    assert abstract.PYTHON_PARDEL_MATCH.pattern == r"os\s*==?\s*[\'\"][Pp]ardel[\'\"]"
    assert (
        abstract.PYTHON_PLATFORM_MATCH.pattern
        == r"platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+)"
    )
    for name in ("PYTHON_ABSTRACT_MATCH", "PYTHON_PARDEL_MATCH", "PYTHON_PLATFORM_MATCH"):
        assert getattr(abstract, name).flags == re.compile("").flags


@pytest.mark.parametrize(
    "line, found",
    [
        ("declare_token(__name__)", ("declare_token(__name__)", "declare_token", "token")),
        ("TOKEN = declare_package( __name__ )\n", ("declare_package( __name__ )", "declare_package", "package")),
        ("x -declare_token(__name__)", ("declare_token(__name__)", "declare_token", "token")),
        ("# * ABSTRACTION:TOKEN_CHANGE - declare_token(__name__) -> declare_token(os='x')", None),
        ("declare_token(name)", None),
        ("declare_token(__name__, 'x')", None),
    ],
)
def test_abstract_pattern(abstract, line, found):
    match = abstract.PYTHON_ABSTRACT_MATCH.search(line)
    assert (match and (match.group(0), match.group("declare_func"), match.group(2))) == found


@pytest.mark.parametrize(
    "line, name",
    [
        ("if device.platform == 'kes7k':", "'kes7k'"),
        ('if dev.platform=="kes 7k" or x:', '"kes 7k"'),
        ("platform = testbed.devices.uut.platform", "testbed.devices.uut.platform"),
        # Digits end the run of name characters.
        ("myplatform==get_platform()[0]", "get_platform()["),
        ("platform: kes7k", None),
        ("platform = 7", None),
    ],
)
def test_platform_pattern(abstract, line, name):
    match = abstract.PYTHON_PLATFORM_MATCH.search(line)
    assert (match and match.group("platform_name")) == name


@pytest.mark.parametrize(
    "line, matches",
    [
        ("if dev.os == 'Pardel':", True),
        ('hostos="pardel"', True),
        ("os == \"pardel'", True),
        ("os == pardel", False),
        ("os == 'PARDEL'", False),
    ],
)
def test_pardel_pattern(abstract, line, matches):
    assert bool(abstract.PYTHON_PARDEL_MATCH.search(line)) is matches


# --- the per-file guard -------------------------------------------------------


class Calls:
    def __init__(self, fail_with=None):
        self.received = []
        self.fail_with = fail_with

    def __call__(self, *args):
        self.received.append(args)
        if self.fail_with is not None:
            raise self.fail_with
        return "result"


def test_guard_passes_arguments_and_result_through(abstract):
    def check(self, file_path, msg_queue):
        """A check."""
        return (self, file_path, msg_queue)

    inner = abstract.except_log(check)
    assert inner.__name__ == "inner"
    assert inner.__doc__ != check.__doc__
    assert inner("a", "b", "c") == ("a", "b", "c")

    # Stored in a class, the wrapper binds to the instance like a method.
    class Holder:
        method = abstract.except_log(check)

    holder = Holder()
    assert holder.method("path", "queue") == (holder, "path", "queue")


def test_guard_logs_a_failure_once_and_goes_on(abstract, caplog):
    calls = Calls(ValueError("boom"))
    inner = abstract.except_log(calls)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert inner("self", "some/dir/file.yaml", "queue") is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.ERROR, "some/dir/file.yaml: Exception processing file")
    ]
    exc_type, exc_value, trace = caplog.records[0].exc_info
    assert exc_type is ValueError and str(exc_value) == "boom" and trace is not None
    assert "ValueError: boom" in caplog.text

    caplog.clear()
    calls.fail_with = None
    assert inner("self", "next.yaml", "queue") == "result"
    assert caplog.records == []
    assert calls.received == [("self", "some/dir/file.yaml", "queue"), ("self", "next.yaml", "queue")]


def test_guard_logs_paths_exactly_as_passed(abstract, caplog):
    # Relative, with blanks and percent signs, or holding bytes that could not
    # be decoded from the file system: the record shows the path unchanged.
    paths = ["./a b/%s %d.py", "x/bad\udcff.py"]
    inner = abstract.except_log(Calls(OSError("unreadable")))
    caplog.set_level(logging.ERROR, logger=LOGGER)
    for path in paths:
        assert inner(None, path, None) is None
    assert [r.getMessage() for r in caplog.records] == [path + ": Exception processing file" for path in paths]


def test_guard_refuses_keyword_arguments(abstract, caplog):
    calls = Calls()
    inner = abstract.except_log(calls)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(TypeError) as refused:
        inner("self", "file.py", msg_queue=queue.Queue())
    assert str(refused.value) == "except_log.<locals>.inner() got an unexpected keyword argument 'msg_queue'"
    assert calls.received == []
    assert caplog.records == []


def test_checks_of_the_command_are_guarded(abstract, caplog):
    cmd = abstract.MigrateAbstractCommand()
    for name in ("check_init", "check_yaml", "check_python"):
        assert getattr(abstract.MigrateAbstractCommand, name).__name__ == "inner"
    with pytest.raises(TypeError) as refused:
        cmd.check_init("x/__init__.py", msg_queue=queue.Queue())
    assert str(refused.value) == "except_log.<locals>.inner() got an unexpected keyword argument 'msg_queue'"
    assert caplog.records == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_guard_lets_interrupts_through(abstract, caplog, error):
    inner = abstract.except_log(Calls(error))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(type(error)):
        inner("self", "file.py", "queue")
    assert caplog.records == []


# --- the command class and its options ---------------------------------------

HELP = "Discover what changes must be made to existing test environments to conform to the new token discovery."


def test_command_class(abstract):
    cls = abstract.MigrateAbstractCommand
    assert cls.__bases__ == (abstract.Subcommand,)
    assert cls.__module__ == LOGGER and cls.__qualname__ == "MigrateAbstractCommand"
    assert cls.__doc__ == (
        "\n    Command to discover what changes need to be made in a repo to conform to the\n"
        "    new abstract tokens discovery\n    "
    )
    assert cls.name == "abstract"
    assert cls.help == HELP
    assert cls.description == HELP


def test_class_body_order_and_signatures(abstract):
    import inspect

    cls = abstract.MigrateAbstractCommand
    methods = {
        "__init__": "(self, *args, **kwargs)",
        "get_parent_tokens": "(self, path)",
        "run": "(self, args)",
        "wait_for_thread_slot": "(self)",
        "check_yaml": "(*args)",
        "check_python": "(*args)",
        "check_init": "(*args)",
        "apply_yaml_fix": "(self, obj, msg_lines)",
        "apply_yaml_comment": "(self, obj, msg_lines)",
        "apply_python_comments": "(self, file_lines, msg_lines, offset=0)",
        "apply_python_fixes": "(self, file_lines, msg_lines, offset=0)",
        "apply_patches": "(self, patch_type, msg, success_queue, failer_queue)",
    }
    assert list(vars(cls)) == ["__module__", "__doc__", "name", "help", "description", *methods]
    assert {name: str(inspect.signature(vars(cls)[name])) for name in methods} == methods
    assert all(inspect.isfunction(vars(cls)[name]) for name in methods)


def test_options_in_registration_order(abstract):
    parser = abstract.MigrateAbstractCommand().parser
    options = [
        (action.option_strings or [action.dest], action.help)
        for action in parser._actions
        if not isinstance(action, argparse._HelpAction)
    ]
    assert options == [
        (["path"], "Path to start searching for files"),
        (["--init"], "Only process __init__.py files"),
        (["--python"], "Only process Python files"),
        (["--yaml"], "Only process YAML files"),
        (["--threads"], "Max number of threads to run while processing files (default 100)"),
        (["--apply-fixes", "-f"], "Apply suggested fixes to files"),
        (["--apply-comments", "-c"], "Adds comments to files where human inspection is required"),
    ]


@pytest.mark.parametrize(
    "argv, changed",
    [
        ([], {}),
        (["repo/tests"], {"path": "repo/tests"}),
        (["--init", "--python", "--yaml"], {"init": True, "python": True, "yaml": True}),
        (["--threads", "7"], {"threads": 7}),
        (["-f", "-c"], {"apply_fixes": True, "apply_comments": True}),
        (["--apply-fixes", "--apply-comments"], {"apply_fixes": True, "apply_comments": True}),
    ],
)
def test_parsed_values(abstract, argv, changed):
    defaults = {
        "path": ".",
        "init": False,
        "python": False,
        "yaml": False,
        "threads": 100,
        "apply_fixes": False,
        "apply_comments": False,
    }
    args = abstract.MigrateAbstractCommand().parser.parse_args(argv)
    assert vars(args) == {**defaults, **changed}


@pytest.mark.parametrize("value", ["many", "2.5", ""])
def test_threads_must_be_a_whole_number(abstract, capsys, value):
    parser = abstract.MigrateAbstractCommand().parser
    with pytest.raises(SystemExit) as exited:
        parser.parse_args(["--threads", value])
    assert exited.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"abstract: error: argument --threads: invalid int value: '{value}'"


def test_threads_default_follows_max_threads_at_construction(abstract, monkeypatch):
    monkeypatch.setattr(abstract, "MAX_THREADS", 8)
    parser = abstract.MigrateAbstractCommand().parser
    assert parser.parse_args([]).threads == 8
    assert "(default 8)" in parser.format_help()


def test_constructor_hands_its_arguments_to_the_base(abstract):
    parser = argparse.ArgumentParser(prog="given")
    cmd = abstract.MigrateAbstractCommand(parser=parser)
    assert cmd.parser is parser
    assert parser.parse_args(["-f"]).apply_fixes is True
    # Registering the options twice on one parser is the parser's error.
    with pytest.raises(argparse.ArgumentError):
        abstract.MigrateAbstractCommand(parser=parser)


def test_each_command_has_its_own_records(abstract):
    first, second = abstract.MigrateAbstractCommand(), abstract.MigrateAbstractCommand()
    assert first.token_paths == {} and first.threads == []
    assert first.token_paths is not second.token_paths
    assert first.threads is not second.threads
