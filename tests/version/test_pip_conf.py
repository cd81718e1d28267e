"""The package-index fallback: `setup_pip_conf` and the loop that `run`
carries. `sys.prefix` points at a temporary folder throughout."""

import builtins
import os
import socket
import stat
import sys
import types

import pytest

from update_helpers import (  # noqa: F401  (fixtures)
    answers, family, listing, probe, quiet_caplog, records, shell, update)


@pytest.fixture
def conf(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "prefix", str(tmp_path))
    return tmp_path / "pip.conf"


@pytest.mark.parametrize("before, after", [
    ("[global]\nindex = old\n", "[global]\nindex = NEW\n"),
    ("index\t=  old extra\n", "index\t=  NEW extra\n"),
    ("index-url = old/simple\n", "index-url = NEW/simple\n"),
    ("extra-index-url = http://x/simple/more/simple\n", "extra-index-url = NEW/simple\n"),
    ("extra-index-url = http://x/simple/more\n", "extra-index-url = NEW/simple/more\n"),
    ("index-url = http://x/other\n", "index-url = http://x/other\n"),
    ("index=old\nindex =old\nindex= old\n", "index=old\nindex =old\nindex= old\n"),
    ("no-index = true\nindex = a\n", "no-index = true\nindex = NEW\n"),
    ("no_index = true\nreindex = x\n  index = a\n", "no_index = true\nreindex = x\n  index = NEW\n"),
    ("a\r\nindex = old\r\n", "a\nindex = NEW\n"),
    ("nothing here\n", "nothing here\n"),
])
def test_rewrite(update, conf, before, after):
    conf.write_bytes(before.encode())
    update.setup_pip_conf("NEW")
    assert conf.read_bytes() == after.encode()


@pytest.mark.parametrize("location", ["http://h/\\1x", "C:\\g<0>", "9\\n"])
def test_location_goes_in_literally(update, conf, location):
    conf.write_text("index = a\nindex-url = a/simple\n")
    update.setup_pip_conf(location)
    assert conf.read_text() == f"index = {location}\nindex-url = {location}/simple\n"


def test_new_file_from_the_template_read_at_call_time(update, conf, monkeypatch):
    update.setup_pip_conf("http://one")
    assert conf.read_text() == update.pip_conf_template.format(pypi_url="http://one")
    update.setup_pip_conf("http://two")
    assert "index = http://two\n" in conf.read_text() and "index-url = http://two/simple" in conf.read_text()
    conf.unlink()
    monkeypatch.setattr(update, "pip_conf_template", "[{pypi_url}]")
    update.setup_pip_conf("x")
    assert conf.read_text() == "[x]"


def test_unwritable_pip_conf(update, conf):
    conf.mkdir()
    with pytest.raises(IsADirectoryError):
        update.setup_pip_conf("x")


class Attempts:
    """An update run stand-in: each call takes the next outcome (an error to
    raise, or a result) and records the location pip.conf named then."""

    def __init__(self, conf, outcomes):
        self.conf = conf
        self.outcomes = list(outcomes)
        self.seen = []

    def __call__(self, command, *args, **kwargs):
        self.seen.append((self.conf.read_text().split("\n")[1], args, kwargs))
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


FIRST, SECOND = RuntimeError("first"), RuntimeError("second")
OUTCOMES = [
    # outcomes, result or error raised, attempts, pip.conf afterwards points at
    pytest.param(["done"], "done", 1, "http://a", id="first-succeeds"),
    pytest.param([FIRST, "done"], "done", 2, "http://b", id="second-succeeds"),
    pytest.param([FIRST, SECOND], SECOND, 2, None, id="both-fail"),
    pytest.param([SystemExit(0)], SystemExit, 1, None, id="stop"),
    pytest.param([KeyboardInterrupt()], KeyboardInterrupt, 1, None, id="interrupt"),
]


@pytest.mark.parametrize("before", [None, "[global]\nindex = mine\nindex-url = mine/simple\r\n"])
@pytest.mark.parametrize("outcomes, ends, attempts, points_at", OUTCOMES)
def test_fallback_outcomes(update, conf, quiet_caplog, before, outcomes, ends, attempts, points_at):
    if before is not None:
        conf.write_bytes(before.encode())
    run = Attempts(conf, outcomes)
    command = types.SimpleNamespace(PYPI_URLS=["http://a", "http://b"])
    loop = update.pip_conf_loop(run)
    assert loop.__name__ == "do_loop"

    if isinstance(ends, str):
        assert loop(command, "args", proxy=1) == ends
    else:
        with pytest.raises(BaseException) as raised:
            loop(command, "args", proxy=1)
        assert raised.value is ends if isinstance(ends, BaseException) else isinstance(raised.value, ends)

    assert [(args, kwargs) for _, args, kwargs in run.seen] == [(("args",), {"proxy": 1})] * attempts
    assert [message for _, message in records(quiet_caplog)] == [
        f"Updating pip.conf to use http://{name}" for name in "ab"[:attempts]]
    assert [seen for seen, _, _ in run.seen] == [f"index = http://{name}" for name in "ab"[:attempts]]
    if points_at is not None:
        assert f"index = {points_at}\n" in conf.read_text()
    elif before is None:
        assert not conf.exists()
    else:
        assert conf.read_bytes() == before.encode()


def test_no_locations_calls_straight_through(update, conf, quiet_caplog):
    calls = []

    def run(command, *args, **kwargs):
        calls.append((args, kwargs))
        raise FIRST

    with pytest.raises(RuntimeError) as raised:
        update.pip_conf_loop(run)(types.SimpleNamespace(PYPI_URLS=[]), 1, k=2)
    assert raised.value is FIRST and calls == [((1,), {"k": 2})]
    assert records(quiet_caplog) == [] and not conf.exists()


def test_setup_failure_ends_the_loop_at_once(update, conf, monkeypatch):
    conf.write_text("index = mine\n")
    calls = []
    monkeypatch.setattr(update, "setup_pip_conf", lambda location: (_ for _ in ()).throw(PermissionError(location)))
    with pytest.raises(PermissionError, match="http://a"):
        update.pip_conf_loop(calls.append)(types.SimpleNamespace(PYPI_URLS=["http://a", "http://b"]))
    assert calls == [] and conf.read_text() == "index = mine\n"


def test_unreadable_pip_conf_fails_after_naming_the_location(update, conf, quiet_caplog, monkeypatch):
    conf.write_text("index = mine\n")
    real_open = builtins.open

    def guarded_open(path, *args, **kwargs):
        if str(path) == str(conf):
            raise PermissionError(13, "Permission denied", str(path))
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", guarded_open)
    calls = []
    with pytest.raises(PermissionError):
        update.pip_conf_loop(calls.append)(types.SimpleNamespace(PYPI_URLS=["http://a", "http://b"]))
    assert calls == [] and records(quiet_caplog) == [("INFO", "Updating pip.conf to use http://a")]


def test_declined_update_tries_no_other_location(family, probe, shell, answers, conf, quiet_caplog):
    shell.listed = listing(("kavro", "23.0"))
    probe.latest = {"kavro": "24.0"}
    answers.replies.append(False)
    command = family()
    command.PYPI_URLS = ["http://a", "http://b"]
    with pytest.raises(SystemExit) as stop:
        command.run(types.SimpleNamespace(version="latest", yes=False, pre=False))
    assert stop.value.code == 0
    assert shell.lines == ["pip3 list --disable-pip-version-check --format json"]
    assert len(answers.asked) == 1 and not conf.exists()


def dangling_link(conf, tmp_path):
    conf.symlink_to(tmp_path / "nowhere" / "pip.conf")


def link_to_folder(conf, tmp_path):
    (tmp_path / "folder").mkdir()
    conf.symlink_to(tmp_path / "folder")


def named_pipe(conf, tmp_path):
    os.mkfifo(conf)


def listening_socket(conf, tmp_path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(conf))
    return server


@pytest.mark.parametrize("make, kind", [
    (dangling_link, "a dangling link"),
    (link_to_folder, "a link to a directory"),
    (lambda conf, tmp_path: conf.mkdir(), "a directory"),
    (named_pipe, "a named pipe"),
    (listening_socket, "a socket"),
])
def test_pip_conf_that_is_not_a_file_is_left_alone(update, conf, tmp_path, quiet_caplog, make, kind):
    keep = make(conf, tmp_path)
    before = sorted(os.listdir(tmp_path))
    attempts = []
    with pytest.raises(OSError) as raised:
        update.pip_conf_loop(attempts.append)(types.SimpleNamespace(PYPI_URLS=["http://a", "http://b"]))
    message = f"pip.conf cannot be pointed at a package index: {str(conf)!r} is {kind}, not a regular file"
    assert str(raised.value) == message
    assert records(quiet_caplog) == [("INFO", "Updating pip.conf to use http://a"), ("ERROR", message)]
    assert attempts == [] and sorted(os.listdir(tmp_path)) == before
    assert not (tmp_path / "nowhere").exists()
    with pytest.raises(OSError, match=kind):  # called alone, it refuses as well
        update.setup_pip_conf("http://a")
    assert sorted(os.listdir(tmp_path)) == before
    if keep is not None:
        keep.close()


def test_no_open_waits_on_a_pipe_put_in_the_files_place(update, conf, monkeypatch):
    # pip.conf turns into a named pipe after it was found to be a file
    conf.write_text("index = mine\n")
    real_isfile = os.path.isfile

    def swapping_isfile(path):
        found = real_isfile(path)
        if str(path) == str(conf):
            conf.unlink()
            os.mkfifo(conf)
        return found

    monkeypatch.setattr(os.path, "isfile", swapping_isfile)
    with pytest.raises(OSError, match="is a named pipe, not a regular file"):
        update.setup_pip_conf("http://a")
    assert stat.S_ISFIFO(os.lstat(conf).st_mode)


@pytest.mark.parametrize("outcomes, points_at", [(["done"], "http://a"), ([FIRST, SECOND], None)])
def test_a_link_to_a_file_is_written_through_and_kept(update, conf, tmp_path, outcomes, points_at):
    target = tmp_path / "real.conf"
    target.write_text("[global]\nindex = mine\n")
    conf.symlink_to(target)
    run = Attempts(conf, outcomes)
    try:
        update.pip_conf_loop(run)(types.SimpleNamespace(PYPI_URLS=["http://a", "http://b"]))
    except RuntimeError:
        pass
    assert conf.is_symlink() and os.readlink(conf) == str(target)
    assert target.read_text() == f"[global]\nindex = {points_at or 'mine'}\n"


def test_put_back_never_writes_through_a_link_that_now_dangles(update, conf, tmp_path, quiet_caplog):
    conf.write_text("index = mine\n")

    def run(command):
        conf.unlink()
        conf.symlink_to(tmp_path / "elsewhere.conf")
        raise FIRST

    with pytest.raises(RuntimeError):
        update.pip_conf_loop(run)(types.SimpleNamespace(PYPI_URLS=["http://a"]))
    assert not (tmp_path / "elsewhere.conf").exists() and conf.is_symlink()
    assert records(quiet_caplog)[-1] == (
        "ERROR", f"Could not put pip.conf back as it was: {str(conf)!r} is a dangling link, not a regular file")


def test_every_location_gets_the_run_of_the_first(family, probe, shell, answers, conf, quiet_caplog):
    before = {name: list(getattr(family, name)) for name in ("KAVRO_PACKAGES", "OPTIONAL_PACKAGES")}
    shell.listed = listing(("kavro", "23.0"), ("kavro.contrib", "1.0"))
    probe.latest = {"kavro": "24.0"}
    shell.fail_on["'kavro==24.0'"] = RuntimeError("index down")
    command = family()
    command.PYPI_URLS = ["http://a", "http://b"]
    with pytest.raises(RuntimeError, match="index down"):
        command.run(types.SimpleNamespace(version="latest", yes=True, pre=False))
    assert [packages for _, packages, _ in probe.calls] == [["kavro", "kavro.utils", "lantor", "kavro.contrib"]] * 2
    assert {name: getattr(family, name) for name in before} == before
