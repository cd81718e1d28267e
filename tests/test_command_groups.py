"""The `secret` and `validate` command groups only declare themselves."""

import subprocess
import sys
from pathlib import Path

import pytest

from kavro.cli.base import CommandWithSubcommands
from kavro.cli.commands.secret import SecretCommand
from kavro.cli.commands.validate import ValidateCommand

GROUPS = [
    (SecretCommand, "secret", "utilities for working with secret strings.",
     " Command for working with secret strings. "),
    (ValidateCommand, "validate", "utilities that help to validate input files", None),
]


@pytest.mark.parametrize("cls, name, help_text, doc", GROUPS)
def test_group_declaration(cls, name, help_text, doc):
    assert cls.__bases__ == (CommandWithSubcommands,)
    assert cls.__name__ == cls.__qualname__
    assert cls.__module__ == f"kavro.cli.commands.{name}"
    assert cls.name == name
    assert cls.help == help_text
    assert cls.__doc__ == doc
    assert cls.SUBCMDS_ENTRYPOINT == f"kavro.cli.commands.{name}"
    assert cls.SUBCOMMANDS == []
    own = set(vars(cls))
    assert {"name", "help", "SUBCOMMANDS", "SUBCMDS_ENTRYPOINT"} <= own
    assert not own & {"description", "__init__", "run"}


def test_each_group_has_a_list_of_its_own():
    assert SecretCommand.SUBCOMMANDS is not ValidateCommand.SUBCOMMANDS
    assert SecretCommand.SUBCOMMANDS is not CommandWithSubcommands.SUBCOMMANDS


@pytest.mark.parametrize("module, cls_name", [
    ("kavro.cli.commands.secret", "SecretCommand"),
    ("kavro.cli.commands.validate", "ValidateCommand"),
])
def test_modules_bind_only_their_class(module, cls_name):
    loaded = sys.modules[module]
    assert {name for name in vars(loaded) if not name.startswith("__")} == {cls_name}


@pytest.mark.parametrize("cls", [SecretCommand, ValidateCommand])
def test_without_plugins_a_group_has_no_subcommand(cls):
    group = cls()
    assert group.subcommands == {}
    assert group.run(group.parser.parse_args([])) is None


@pytest.mark.parametrize("word, help_text", [(name, help_text) for _, name, help_text, _ in GROUPS])
def test_console_help(word, help_text):
    kavro = Path(sys.executable).with_name("kavro")
    shown = subprocess.run([str(kavro), word, "--help"], capture_output=True, text=True, check=True)
    assert help_text in " ".join(shown.stdout.split())
