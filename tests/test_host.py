"""The stand-in host command line: dispatch, and commands that cannot load."""

import logging

import pytest

from kavro.cli import main as host


def test_a_command_whose_module_cannot_load_reports_it_when_used(caplog):
    cls = host.import_command("ghost", "kavro.cli.commands.no_such_module", "GhostCommand")
    command = cls()
    with caplog.at_level(logging.ERROR), pytest.raises(SystemExit) as stop:
        command.run(command.parser.parse_args([]))
    assert stop.value.code == 1
    assert "No module named 'kavro.cli.commands.no_such_module'" in caplog.text


def test_commands_and_groups_are_registered():
    parser, commands = host.build_parser()
    assert list(commands) == ["migrate", "version", "create", "shell", "secret", "validate"]
    assert "abstract" in commands["migrate"].subcommands
    assert "update" in commands["version"].subcommands


def test_dispatch_calls_run_with_the_parsed_arguments(monkeypatch):
    seen = []
    abstract = host.build_parser()[1]["migrate"].subcommands["abstract"]
    monkeypatch.setattr(type(abstract), "run", lambda self, args: seen.append(args))
    assert host.main(["migrate", "abstract", "some/path", "-f"]) == 0
    assert seen[0].path == "some/path" and seen[0].apply_fixes is True


def test_exit_requests_pass_through(monkeypatch):
    def leave(self, args):
        raise SystemExit(1)

    monkeypatch.setattr(type(host.build_parser()[1]["secret"]), "run", leave)
    with pytest.raises(SystemExit) as stop:
        host.main(["secret"])
    assert stop.value.code == 1
