"""Installer command lines (`_execute_cmd`) and package tables
(`_print_pkg_versions`)."""

import shlex
import subprocess

import pytest

from update_helpers import records, shell, update  # noqa: F401  (fixtures)


@pytest.fixture
def command(update):
    return update.VersionUpdateCommand()


@pytest.mark.parametrize("line, refused", [
    ("pip3 install 'a;b' 'c&d'", "&"),
    ("pip3 install 'a;b'", ";"),
    ("pip3 install 'kavro==$(whoami)'", "$"),
    ("$;&", "&"),
])
def test_refused_characters(command, shell, line, refused):
    with pytest.raises(ValueError) as error:
        command._execute_cmd(line, None)
    assert str(error.value) == f'Illegal character "{refused}" in command "{line}"'
    assert shell.calls == []


def test_refused_characters_are_read_at_call_time(update, command, shell, monkeypatch):
    monkeypatch.setattr(update, "ILLEGAL_CMD_CHARACTERS", "|")
    command._execute_cmd("pip3 list; true", None)
    with pytest.raises(ValueError, match='Illegal character "\\|"'):
        command._execute_cmd("pip3 list | cat", None)


@pytest.mark.parametrize("characters", [["&", ";", "$"], ("&", ";", "$")])
def test_refused_characters_of_a_list_or_tuple(update, command, shell, monkeypatch, characters):
    monkeypatch.setattr(update, "ILLEGAL_CMD_CHARACTERS", characters)
    # quotes and brackets are not among the refused characters
    command._execute_cmd("pip3 install 'a' \"[b]\"", None)
    assert shell.lines == ["pip3 install 'a' \"[b]\""]
    with pytest.raises(ValueError) as error:
        command._execute_cmd("pip3 install 'a;b' 'c&d'", None)
    assert str(error.value) == 'Illegal character "&" in command "pip3 install \'a;b\' \'c&d\'"'


@pytest.mark.parametrize("venv", [None, ""])
def test_without_environment_the_line_runs_unchanged(command, shell, venv):
    shell.listed = "out"
    assert command._execute_cmd("pip3 list 'a b' \"c\" > x", venv, env={"A": "1"}) == "out"
    assert shell.calls == [("pip3 list 'a b' \"c\" > x", {"A": "1"})]


@pytest.mark.parametrize("venv, expected", [
    ("/srv/env", "bash -c 'source /srv/env/bin/activate && pip3 list'"),
    ("/srv/env/", "bash -c 'source /srv/env/bin/activate && pip3 list'"),
    ("/srv/my env;x", "bash -c 'source '\"'\"'/srv/my env;x/bin/activate'\"'\"' && pip3 list'"),
    ("-dash", "bash -c 'source ./-dash/bin/activate && pip3 list'"),
    ("--x y", "bash -c 'source '\"'\"'./--x y/bin/activate'\"'\"' && pip3 list'"),
])
def test_environment_is_activated_first(command, shell, venv, expected):
    command._execute_cmd("pip3 list", venv)
    assert shell.calls == [(expected, None)]


def fake_environment(folder):
    (folder / "bin").mkdir(parents=True)
    (folder / "bin" / "activate").write_text(f"export VIRTUAL_ENV={shlex.quote(str(folder))}\n")
    return folder


def test_the_line_runs_inside_the_target_environment(command, fake_pip, tmp_path):
    venv = fake_environment(tmp_path / "an env; with $ & 'quotes'")
    command._execute_cmd("pip3 install 'x y'", str(venv))
    assert [(c["prog"], c["args"], c["virtual_env"]) for c in fake_pip.calls] == [
        ("pip3", ["install", "x y"], str(venv))]


@pytest.mark.parametrize("folder", ["-dash", "--help", "-"])
def test_a_relative_environment_that_looks_like_an_option(command, fake_pip, tmp_path, monkeypatch, folder):
    monkeypatch.chdir(tmp_path)
    venv = fake_environment(tmp_path / folder)
    command._execute_cmd("pip3 list", folder)
    assert [(c["args"], c["virtual_env"]) for c in fake_pip.calls] == [(["list"], str(venv))]


def test_a_missing_environment_runs_nothing(command, fake_pip, tmp_path):
    with pytest.raises(subprocess.CalledProcessError):
        command._execute_cmd("pip3 list", str(tmp_path / "missing"))
    assert fake_pip.calls == []


def test_table_rows_in_code_point_order(command, caplog, monkeypatch):
    from kavro.cli import utils

    seen = []

    def format_table(data, header):
        seen.append((data, header))
        return iter(["line 1", "line 2 %s"])

    monkeypatch.setattr(utils, "format_table", format_table)
    caplog.set_level("INFO")
    pkgs = {"kavro.utils": {"version": "2"}, "kavro": {"version": "1", "x": 0}, "Zed": {"version": "9"},
            "kavro.async": {"version": "3"}, "kavro-x": {"version": "4"}}
    command._print_pkg_versions(pkgs)
    assert seen == [([["Zed", "9"], ["kavro", "1"], ["kavro-x", "4"], ["kavro.async", "3"], ["kavro.utils", "2"]],
                     ["Package", "Version"])]
    assert records(caplog) == [("INFO", "line 1"), ("INFO", "line 2 %s")]


def test_empty_table_logs_the_header_lines(command, caplog):
    caplog.set_level("INFO")
    command._print_pkg_versions({})
    assert [message for _, message in records(caplog)] == ["Package  Version", "-------  -------"]


def test_a_record_without_version_logs_nothing(command, caplog):
    caplog.set_level("INFO")
    with pytest.raises(KeyError):
        command._print_pkg_versions({"a": {"version": "1"}, "b": {}})
    assert records(caplog) == []
