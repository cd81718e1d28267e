"""The available-version probe: one installer listing per package, all at
once, parsed for the versions line; the newest or newest matching choice."""

import collections
import importlib
import inspect
import logging
import re
import shlex
import threading

import pytest
from packaging.version import Version

MODULE = "kavro.cli.commands.version.verscout"


@pytest.fixture
def verscout():
    return importlib.import_module(MODULE)


@pytest.fixture
def Probe(verscout):
    return verscout.VerscoutVersions


@pytest.fixture
def thread_errors(monkeypatch):
    """Errors that ended a thread, as the interpreter reports them."""
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda hook_args: errors.append(hook_args.exc_type))
    return errors


def printing(tmp_path, output, name="out"):
    """A command line that prints `output` (bytes) exactly."""
    path = tmp_path / name
    path.write_bytes(output)
    return f"cat {shlex.quote(str(path))}"


def test_module_and_class_shape(verscout, Probe):
    assert verscout.logger is logging.getLogger(MODULE)
    assert Probe.__bases__ == (object,)
    assert Probe.__doc__ == "Command to check the latest version of a list of packages"
    assert Probe.PYPI_CMD == "pip index versions %s"
    assert Probe.CMD_OUTPUT_PATTERN.pattern == r".*Available versions\: (?P<versions>.*)"
    assert Probe.CMD_OUTPUT_PATTERN.flags == re.compile("").flags
    signatures = {name: str(inspect.signature(getattr(Probe, name)))
                  for name in ("get_all_available_versions", "get_latest_version", "_process_package")}
    assert signatures == {
        "get_all_available_versions": "(packages, pre=False, venv=None)",
        "get_latest_version": "(packages, version=None, pre=False, venv=None)",
        "_process_package": "(package_name, command, store=None, venv=None)",
    }
    for name in signatures:
        assert isinstance(vars(Probe)[name], classmethod)
    assert Probe.get_all_available_versions.__doc__.startswith("Get all available version of all packages\n")
    assert "dict: package name - version pairs" in Probe.get_latest_version.__doc__


# --- one listing: the installer's output ---------------------------------

@pytest.mark.parametrize("output, stored", [
    (b"Available versions: 2.1, 2.0, 1.9\n", ["2.1", "2.0", "1.9"]),
    (b"kavro (2.1)\r\nAvailable versions: 2.1, 2.0\r\n  INSTALLED: 2.0\r\n", ["2.1", "2.0"]),
    (b"kavro (2.1)\rAvailable versions: 2.1, 2.0\r", ["2.1", "2.0"]),
    (b"Available versions: 3.0\nAvailable versions: 2.0\n", ["3.0"]),
    (b"x Available versions: 1.0 Available versions: 2.0, 1.5\n", ["2.0", "1.5"]),
    (b"Available versions: \n", [""]),
    (b"Available versions: 1.0", ["1.0"]),
    (b"Available versions: 1.0\n\xff\xfe not text after the versions line\n", ["1.0"]),
    (b"available versions: 1.0\n", None),
    (b"Available versions:1.0\n", None),
    (b"WARNING: pip index is currently an experimental command.\n", None),
    (b"", None),
])
def test_output_parsing(Probe, tmp_path, output, stored):
    assert Probe._process_package("pkg", printing(tmp_path, output)) == {"pkg": stored}


def test_outcome_goes_into_the_given_store(Probe, tmp_path):
    store = {"other": None}
    found = Probe._process_package("pkg", printing(tmp_path, b"Available versions: 1.0\n"), store)
    missing = Probe._process_package("gone", "true", store)
    assert found is store and missing is store
    assert store == {"other": None, "pkg": ["1.0"], "gone": None}


@pytest.mark.parametrize("out, err, records", [
    (b"Available versions: 1.0\n", b"", ["stdout from {cmd}:", b"Available versions: 1.0\n"]),
    (b"", b"ERROR: no such package\n",
     ["stderr from {cmd}:", b"ERROR: no such package\n", "No matching distribution found for pkg"]),
    (b"nothing here\n", b"warned\n",
     ["stderr from {cmd}:", b"warned\n", "stdout from {cmd}:", b"nothing here\n",
      "No matching distribution found for pkg"]),
    (b"", b"", ["No matching distribution found for pkg"]),
])
def test_debug_records(Probe, tmp_path, caplog, out, err, records):
    command = f"{printing(tmp_path, out)}; {printing(tmp_path, err, 'err')} >&2"
    caplog.set_level(logging.DEBUG, logger=MODULE)
    Probe._process_package("pkg", command)
    expected = [r.format(cmd=command) if isinstance(r, str) else r for r in records]
    assert [r.msg for r in caplog.records] == expected
    assert {(r.name, r.levelno) for r in caplog.records} == {(MODULE, logging.DEBUG)}


@pytest.mark.parametrize("output, tail, error", [
    (b"\xff not text\nAvailable versions: 1.0\n", "", UnicodeDecodeError),
    (b"Available versions: 1.0\n", " \0", ValueError),
])
def test_a_failed_probe_raises(Probe, tmp_path, output, tail, error):
    store = {}
    with pytest.raises(error):
        Probe._process_package("pkg", printing(tmp_path, output) + tail, store)
    assert store == {}


# --- all listings at once --------------------------------------------------

def test_command_lines_quote_the_name_and_put_pre_last(Probe, fake_pip, tmp_path):
    hostile = f"evil; touch {tmp_path}/pwned $(id)"
    Probe.get_all_available_versions(["kavro", hostile], pre=True)
    Probe.get_all_available_versions(["kavro"])
    args = sorted(call["args"] for call in fake_pip.calls)
    assert args == sorted([["index", "versions", "kavro"], ["index", "versions", "kavro", "--pre"],
                           ["index", "versions", hostile, "--pre"]])
    assert not (tmp_path / "pwned").exists()


def test_listing_of_several_packages(Probe, fake_pip):
    fake_pip.versions("kavro", "24.2", "24.1").on("index", "versions", "gone", stderr="ERROR: not found\n", status=1)
    listing = Probe.get_all_available_versions(("kavro", "gone", "kavro.log"))
    assert listing == {"kavro": ["24.2", "24.1"], "gone": None, "kavro.log": None}


def test_probes_all_run_at_once(Probe, fake_pip):
    # Each child waits until all of them have started: only probes that run
    # side by side (the GIL released while a child runs) can all answer.
    packages = [f"kavro.p{i}" for i in range(6)]
    fake_pip.on("index", "versions", stdout="Available versions: 1.1, 1.0\n", gather=len(packages))
    listing = Probe.get_all_available_versions(packages)
    assert listing == {name: ["1.1", "1.0"] for name in packages}


def test_no_packages_start_nothing(Probe, fake_pip):
    assert Probe.get_all_available_versions([]) == {}
    assert Probe.get_latest_version(iter([]), version="1") == {}
    assert fake_pip.calls == []


def test_same_package_twice_runs_twice_and_keeps_one_entry(Probe, fake_pip):
    fake_pip.versions("kavro", "2.0", gather=2)
    assert Probe.get_all_available_versions(["kavro", "kavro"]) == {"kavro": ["2.0"]}
    assert len(fake_pip.calls) == 2


def test_a_failed_probe_thread_only_loses_its_package(Probe, fake_pip, thread_errors):
    fake_pip.versions("kavro", "2.0")
    fake_pip.on("index", "versions", "broken", stdout=b"\xff\nAvailable versions: 1.0\n")
    assert Probe.get_latest_version(["broken", "kavro", "nul\0"]) == {"kavro": "2.0"}
    assert sorted(error.__name__ for error in thread_errors) == ["UnicodeDecodeError", "ValueError"]


@pytest.mark.parametrize("folder", ["env", "my env", "e'$(touch pwned)\"; x"])
def test_probe_runs_inside_the_target_environment(Probe, fake_pip, tmp_path, monkeypatch, folder):
    monkeypatch.chdir(tmp_path)
    venv = tmp_path / folder
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "activate").write_text(f"export VIRTUAL_ENV={shlex.quote(str(venv))}\n")
    fake_pip.versions("kavro", "2.0")
    assert Probe.get_latest_version(["kavro"], venv=str(venv)) == {"kavro": "2.0"}
    assert [call["virtual_env"] for call in fake_pip.calls] == [str(venv)]
    assert not (tmp_path / "pwned").exists()


def test_probe_runs_inside_a_relative_environment_named_like_an_option(Probe, fake_pip, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "-dash" / "bin").mkdir(parents=True)
    (tmp_path / "-dash" / "bin" / "activate").write_text("export VIRTUAL_ENV=dash-env\n")
    fake_pip.versions("kavro", "2.0")
    assert Probe.get_latest_version(["kavro"], venv="-dash") == {"kavro": "2.0"}
    assert [call["virtual_env"] for call in fake_pip.calls] == ["dash-env"]


def test_failed_activation_never_runs_the_installer(Probe, fake_pip, tmp_path):
    fake_pip.versions("kavro", "2.0")
    assert Probe.get_all_available_versions(["kavro"], venv=str(tmp_path / "absent")) == {"kavro": None}
    assert fake_pip.calls == []


# --- the choice of a version -------------------------------------------------

LISTING = {"a": ["2.1", "2.0", "1.9"], "none": None, "blank": [""], "empty": []}


@pytest.mark.parametrize("listing, version, choice", [
    (LISTING, None, {"a": "2.1", "none": None, "blank": "", "empty": None}),
    (LISTING, "", {"a": "2.1", "none": None, "blank": "", "empty": None}),
    (LISTING, "2.0", {"a": "2.0", "none": None, "blank": None, "empty": None}),
    (LISTING, "3", {"a": None, "none": None, "blank": None, "empty": None}),
    (LISTING, "2", {"a": "2.1", "none": None, "blank": None, "empty": None}),
    # a requested version matches at a component boundary only
    ({"p": ["24.11", "24.10", "24.1.2", "24.1"]}, "24.1", {"p": "24.1.2"}),
    ({"p": ["24.11", "24.1rc1", "24.1"]}, "24.1", {"p": "24.1rc1"}),
    ({"p": ["24.11", "24.10"]}, "24.1", {"p": None}),
    ({"p": ["240.1", "24.0"]}, "24", {"p": "24.0"}),
    ({"p": ["24.1.post1", "24.1"]}, "24.1.", {"p": "24.1.post1"}),
    ({"p": ["24.1.2", "24.1"]}, Version("24.01"), {"p": "24.1.2"}),
    ({"p": ["24.1.12", "24.1.1"]}, Version("24.1.1"), {"p": "24.1.1"}),
])
def test_version_choice(Probe, listing, version, choice):
    class Listed(Probe):
        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            return dict(listing)

    result = Listed.get_latest_version(list(listing), version=version)
    assert result == choice
    assert list(result) == list(listing)  # in the listing's order


class Shown(str):
    """A text whose `str()` is another text than its own characters."""

    def __new__(cls, text, shown):
        made = super().__new__(cls, text)
        made.shown = shown
        return made

    def __str__(self):
        return self.shown


@pytest.mark.parametrize("versions, version, chosen", [
    # listed texts shown shorter, longer or as another version than they are
    ([Shown("24.1.2", "x"), "24.1"], "24.1", "24.1.2"),
    ([Shown("24.11", "24.1"), "24.1.2"], "24.1", "24.1.2"),
    ([Shown("24.1.2", "24.1.2.post77777"), "24.1"], "24.1", "24.1.2"),
    # a requested text shown shorter or longer than it is
    (["24.11", "24.1.2"], Shown("24.1", "2"), "24.1.2"),
    (["24.11", "24.1.2"], Shown("24.1", "24.1.2.3.4.5.6"), "24.1.2"),
    (["24.11", "24.10"], Shown("24.1", "24.11"), None),
], ids=["listed-short", "listed-as-other", "listed-long", "asked-short", "asked-long", "asked-as-other"])
def test_version_choice_reads_the_texts_themselves(Probe, versions, version, chosen):
    class Listed(Probe):
        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            return {"p": versions}

    result = Listed.get_latest_version(["p"], version=version)
    assert result == {"p": chosen}
    if chosen is not None:
        assert result["p"] is next(listed for listed in versions if listed == chosen)


def test_choice_hands_pre_and_venv_on(Probe):
    asked = []

    class Listed(Probe):
        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            asked.append((packages, pre, venv))
            return {"b": ["1.0"], "a": None}

    assert Listed.get_latest_version(["a", "b"], pre=True, venv="/env") == {"b": "1.0", "a": None}
    assert asked == [(["a", "b"], True, "/env")]


def test_choice_follows_the_listing_s_own_items(Probe):
    # an ordered mapping whose order is no longer the order its keys came in
    listing = collections.OrderedDict([("a", ["1.0"]), ("b", ["2.0", "1.0"])])
    listing.move_to_end("a")

    class Listed(Probe):
        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            return listing

    assert list(Listed.get_latest_version(["a", "b"]).items()) == [("b", "2.0"), ("a", "1.0")]
    assert list(Listed.get_latest_version(["a", "b"], version="1").items()) == [("b", "1.0"), ("a", "1.0")]


def test_version_of_another_type_is_a_type_error(Probe):
    class Listed(Probe):
        listing = {}

        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            return cls.listing

    Listed.listing = {"a": None, "b": []}
    assert Listed.get_latest_version(["a", "b"], version=24) == {"a": None, "b": None}
    Listed.listing = {"a": ["24.0"]}
    with pytest.raises(TypeError):
        Listed.get_latest_version(["a"], version=24)


def test_derived_class_replaces_what_the_operations_use(Probe, fake_pip):
    bodies = []

    class Derived(Probe):
        PYPI_CMD = "echo 'Offered= 9.9, 9.8 for' %s"
        CMD_OUTPUT_PATTERN = re.compile(r"Offered= (?P<versions>.*) for")

        @classmethod
        def _process_package(cls, package_name, command, store=None, venv=None):
            bodies.append(command)
            return super()._process_package(package_name, command, store, venv)

    assert Derived.get_latest_version(["kavro"]) == {"kavro": "9.9"}
    assert bodies == ["echo 'Offered= 9.9, 9.8 for' kavro"]
    assert fake_pip.calls == []


def test_a_thread_that_cannot_start_fails_the_call_after_the_others_end(verscout, Probe, fake_pip, monkeypatch):
    started = []

    class LimitedThread(threading.Thread):
        def start(self):
            if len(started) == 2:
                raise RuntimeError("can't start new thread")
            started.append(self)
            super().start()

    monkeypatch.setattr(verscout, "threading", type("Threads", (), {"Thread": LimitedThread}))
    fake_pip.on("index", "versions", stdout="Available versions: 1.0\n", gather=2)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        Probe.get_all_available_versions(["a", "b", "c"])
    assert [thread.is_alive() for thread in started] == [False, False]
    assert sorted(call["args"][-1] for call in fake_pip.calls) == ["a", "b"]
