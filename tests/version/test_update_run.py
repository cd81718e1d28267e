"""The update run: version argument, listing, lookup, stops, confirmation,
uninstall and install, and what happens when one of them fails."""

import collections
import json
import shlex
import subprocess
import sys
import types
from pathlib import Path

import pytest
from packaging.version import InvalidVersion, Version

from update_helpers import (  # noqa: F401  (fixtures)
    OPTIONAL, REQUIRED, answers, family, listing, probe, quiet_caplog, records, shell, update)

LIST = "pip3 list --disable-pip-version-check --format json"
INSTALL = "pip3 install --disable-pip-version-check"
UNINSTALL = "pip3 uninstall --yes"
SKIPPED = "\nThe following packages do not have a matching version and were skipped:\n\n{}\n"
FAMILY_LISTS = ("KAVRO_PACKAGES", "OPTIONAL_PACKAGES", "EXTERNAL_PACKAGES")
PUTTING_BACK = "Putting back the removed packages at their former versions"


def arguments(version="latest", yes=False, pre=False, **more):
    return types.SimpleNamespace(version=version, yes=yes, pre=pre, **more)


@pytest.fixture
def command(family, probe, shell, answers, quiet_caplog):
    return family()


def test_latest_update_of_the_current_environment(command, probe, shell, answers, caplog):
    shell.listed = listing(("kavro", "23.0"), ("requests", "2.0"), ("kavro.contrib", "1.0"), ("lantor", "23.0"))
    probe.latest = {"lantor": "24.0", "kavro": "24.0", "kavro.contrib": "1.1", "kavro.utils": "24.0"}
    command.run(arguments())

    assert probe.calls == [("get_latest_version", ["kavro", "kavro.utils", "lantor", "kavro.contrib"],
                            {"pre": False, "venv": None})]
    assert answers.asked == [("Are you sure you want to continue", "no")]
    assert shell.lines == [
        LIST,
        f"{UNINSTALL} 'kavro' 'kavro.contrib' 'lantor'",
        f"{INSTALL} 'lantor==24.0' 'kavro==24.0' 'kavro.contrib==1.1' 'kavro.utils==24.0'",
    ]
    # the listing alone gets the process environment, the others the default
    assert isinstance(shell.calls[0][1], dict) and shell.calls[1][1] is None and shell.calls[2][1] is None
    assert records(caplog) == [
        ("INFO", "Checking your current environment..."),
        ("INFO", "\n\nThe following packages will be removed:"),
        ("INFO", "Package        Version"),
        ("INFO", "-------------  -------"),
        ("INFO", "kavro          23.0"),
        ("INFO", "kavro.contrib  1.0"),
        ("INFO", "lantor         23.0"),
        ("INFO", "\nFetching package list... (it may take some time)"),
        ("INFO", "\n... and updated with:"),
        ("INFO", "Package        Version"),
        ("INFO", "-------------  -------------"),
        ("INFO", "kavro          latest (24.0)"),
        ("INFO", "kavro.contrib  latest (1.1)"),
        ("INFO", "kavro.utils    latest (24.0)"),
        ("INFO", "lantor         latest (24.0)"),
        ("WARNING", "Uninstalling existing packages..."),
        ("WARNING", "Installing new packages..."),
        ("INFO", "\nDone! Enjoy!"),
    ]


def test_specific_version_into_a_target_environment(command, probe, shell, answers, caplog):
    shell.listed = listing(("kavro", "23.0"))
    probe.latest = {"kavro": "24.1.2", "lantor": None, "kavro.utils": "24.1"}
    args = arguments("24.1", yes=True, pre=True, location="/srv/env")
    command.run(args, extra_requirements=["extra>=1", "it's"])

    assert args.version == Version("24.1")
    assert probe.calls == [("get_latest_version", ["kavro", "kavro.utils", "lantor", "kavro.contrib",
                                                   "brisel.telemetry"],
                            {"version": Version("24.1"), "pre": True, "venv": "/srv/env"})]
    assert answers.asked == []
    def inside(line):
        return "bash -c " + shlex.quote("source /srv/env/bin/activate && " + line)

    assert shell.lines == [
        inside(LIST),
        inside(f"{UNINSTALL} 'kavro'"),
        inside(f"{INSTALL} 'kavro==24.1.2' 'kavro.utils==24.1' 'extra>=1' 'it'\\''s'"),
    ]
    messages = [message for _, message in records(caplog)]
    assert "Checking your current environment..." not in messages
    assert "\nFetching package list... (it may take some time)" not in messages
    assert ("WARNING", SKIPPED.format("lantor\n  kavro.contrib\n  brisel.telemetry")) in records(caplog)


def test_the_shell_hands_every_requirement_on_unchanged(family, probe, answers, fake_pip):
    fake_pip.on("list", prog="pip3", stdout=listing(("kavro", "23.0")))
    probe.latest = {"kavro": "24.0"}
    family().run(arguments(yes=True), extra_requirements=["odd 'name' \"x\" >=1 *"])
    assert [(c["prog"], c["args"]) for c in fake_pip.calls] == [
        ("pip3", ["list", "--disable-pip-version-check", "--format", "json"]),
        ("pip3", ["uninstall", "--yes", "kavro"]),
        ("pip3", ["install", "--disable-pip-version-check", "kavro==24.0", "odd 'name' \"x\" >=1 *"]),
    ]


def test_nothing_installed(command, probe, shell, answers, caplog):
    probe.latest = {"kavro": "24.0"}
    command.run(arguments())
    assert answers.asked == [("Are you sure you want to continue", "no")]
    assert shell.lines == [LIST, f"{INSTALL} 'kavro==24.0'"]
    assert records(caplog) == [
        ("INFO", "Checking your current environment..."),
        ("INFO", "\nFetching package list... (it may take some time)"),
        ("WARNING", SKIPPED.format("kavro.utils\n  lantor")),
    ]


@pytest.mark.parametrize("given, expected, cut", [
    ("", "latest", False),
    ("latest", "latest", False),
    ("24", Version("24"), False),
    ("24.1.0", Version("24.1.0"), False),
    ("24.1.dev0", Version("24.1.dev0"), False),
    ("24.1.post0", Version("24.1.post0"), False),
    ("24.1+local", Version("24.1+local"), False),
    ("24.1.0.5", Version("24.1.0.5"), False),
    ("24.01", Version("24.1"), False),
    ("24.1.3", Version("24.1"), True),
    ("24.1rc1", Version("24.1"), True),
    ("24.1a0", Version("24.1"), True),
    ("24.1.dev1", Version("24.1"), True),
    ("24.1.post1", Version("24.1"), True),
    ("1!24.1.3", Version("24.1"), True),
])
def test_version_argument(command, shell, caplog, given, expected, cut):
    shell.fail_on[LIST] = RuntimeError("listing reached")
    args = arguments(given, location="/env")
    with pytest.raises(RuntimeError, match="listing reached"):
        command.run(args)
    assert args.version == expected and type(args.version) is type(expected)
    warnings = [message for level, message in records(caplog) if level == "WARNING"]
    assert warnings == ([
        "You provided a version that may not be available for all packages.\nVersion 24.1 will be used instead\n"]
        if cut else [])


def test_a_parsed_version_is_taken_as_it_is(command, shell):
    shell.fail_on[LIST] = RuntimeError("listing reached")
    held = Version("24.1")
    args = arguments(held)
    with pytest.raises(RuntimeError):
        command.run(args)
    assert args.version is held


@pytest.mark.parametrize("given", ["Latest", "not a version"])
def test_invalid_version_runs_nothing(command, shell, given):
    with pytest.raises(InvalidVersion):
        command.run(arguments(given))
    assert shell.calls == []


def test_listing_that_is_not_json_changes_nothing(command, shell, probe):
    shell.listed = "WARNING: not json"
    with pytest.raises(json.JSONDecodeError):
        command.run(arguments(yes=True))
    assert shell.lines == [LIST] and probe.calls == []


def stop_code(command, args):
    with pytest.raises(SystemExit) as stop:
        command.run(args)
    return stop.value.code


@pytest.mark.parametrize("listed, shown", [
    ({"kavro": ["24.1", "23.0"]}, "24.1, 23.0"),
    ({"kavro": None}, "none found"),
    ({}, "none found"),
])
@pytest.mark.parametrize("found", [{}, {"kavro": None, "lantor": None}, {"kavro": None, "lantor": ""}])
def test_requested_version_not_available(command, probe, shell, answers, caplog, found, listed, shown):
    shell.listed = listing(("kavro", "23.0"))
    probe.latest = found
    probe.listing = listed
    assert stop_code(command, arguments("22.3", pre=True, location="/e")) == 0
    assert probe.calls[-1] == ("get_all_available_versions", ["kavro"], {"pre": True, "venv": "/e"})
    assert records(caplog)[-1] == (
        "CRITICAL", f"Provided version does not exist or is not available: 22.3\nAvailable versions: {shown}")
    assert len(shell.calls) == 1 and answers.asked == []


@pytest.mark.parametrize("found", [{}, {"kavro": None, "lantor": None}, {"kavro": "", "lantor": None}])
def test_latest_with_no_version_stops(command, probe, shell, answers, caplog, found):
    shell.listed = listing(("kavro", "23.0"))
    probe.latest = found
    assert stop_code(command, arguments()) == 0
    assert records(caplog)[-1][0] == "CRITICAL"
    assert "No version was found" in records(caplog)[-1][1]
    assert len(shell.calls) == 1 and answers.asked == []


def test_declined_confirmation(command, probe, shell, answers, caplog):
    shell.listed = listing(("kavro", "23.0"))
    probe.latest = {"kavro": "24.0"}
    answers.replies.append(False)
    assert stop_code(command, arguments()) == 0
    assert records(caplog)[-1] == ("CRITICAL", "\nBye.")
    assert shell.lines == [LIST]


def test_no_question_when_confirmation_is_off(command, probe, answers):
    probe.latest = {"kavro": "24.0"}
    command.ASK_CONFIRMATION = False
    command.run(arguments())
    assert answers.asked == []


def test_skipped_packages_are_named_also_when_their_lookup_failed(command, probe, shell, caplog):
    # kavro.utils has no entry at all: its lookup failed inside the probe
    shell.listed = listing(("kavro", "23.0"), ("kavro.utils", "23.0"))
    probe.latest = {"kavro": "24.0", "lantor": None}
    command.run(arguments("24.0", yes=True))
    assert ("WARNING", SKIPPED.format("lantor\n  kavro.utils")) in records(caplog)
    assert shell.lines[-1] == f"{INSTALL} 'kavro==24.0'"


def test_two_skipped_names_text(command, probe, shell, caplog):
    probe.latest = {"a": None, "b": None, "kavro": "1.0", "kavro.utils": "1.0", "lantor": "1.0"}
    command.run(arguments(yes=True))
    assert ("WARNING", "\nThe following packages do not have a matching version and were skipped:\n\na\n  b\n") \
        in records(caplog)


def test_pins_follow_the_probe_s_own_order(command, probe, shell, monkeypatch):
    # an ordered mapping whose order is no longer the order its keys came in
    found = collections.OrderedDict([("lantor", "24.0"), ("kavro", "24.0"), ("kavro.utils", None)])
    found.move_to_end("lantor")
    monkeypatch.setattr(probe, "get_latest_version", lambda packages, **keywords: found)
    command.run(arguments(yes=True))
    assert shell.lines[-1] == f"{INSTALL} 'kavro==24.0' 'lantor==24.0'"


@pytest.mark.parametrize("location, asked", [
    (None, [REQUIRED + ["kavro.contrib"], REQUIRED]),
    ("/srv/env", [REQUIRED + OPTIONAL] * 2),
])
def test_runs_leave_the_family_lists_as_they_were(family, command, probe, shell, location, asked):
    # the second run no longer finds kavro.contrib installed
    before = {name: list(getattr(family, name)) for name in FAMILY_LISTS}
    probe.latest = {"kavro": "24.0"}
    for installed in (listing(("kavro", "23.0"), ("kavro.contrib", "1.0")), listing(("kavro", "23.0"))):
        shell.listed = installed
        command.run(arguments(yes=True, location=location))
        assert {name: getattr(family, name) for name in FAMILY_LISTS} == before
        assert command.REQUIRED_PACKAGES is family.KAVRO_PACKAGES
    assert [packages for _, packages, _ in probe.calls] == asked


@pytest.mark.parametrize("given, legacy", [
    ("19.6", True), ("19.6.2", True), ("19.7.dev0", True), ("19.7", False), ("20.1", False)])
def test_legacy_package_set(update, command, probe, shell, caplog, monkeypatch, given, legacy):
    monkeypatch.setattr(update, "OLD_BRISEL_PACKAGES", ["brisel", "brisel.conf"])
    probe.latest = {"lantor": None, "brisel": "19.6.1", "kavro": "19.6.3"}
    command.run(arguments(given, yes=True), extra_requirements=["x"])
    version = str(Version(given)) if given != "19.6.2" else "19.6"
    if legacy:
        assert shell.lines[-1] == (f"{INSTALL} 'kavro==19.6.3' 'brisel==19.6.1' 'brisel.conf=={version}' "
                                   f"'lantor=={version}' 'x'")
        assert not any("skipped" in message for _, message in records(caplog))
    else:
        assert shell.lines[-1] == f"{INSTALL} 'brisel==19.6.1' 'kavro==19.6.3' 'x'"


@pytest.mark.parametrize("installed, warned", [
    ((("velk.core", "1"), ("kavro.utils", "1")), True),
    ((("velk.core", "1"), ("kavro.contrib", "1")), False),
    ((("kavro.utils", "1"),), False),
])
def test_inconsistent_families_are_reported(family, probe, shell, answers, quiet_caplog, monkeypatch,
                                            installed, warned):
    monkeypatch.setattr(family, "EXTERNAL_PACKAGES", ["kavro", "velk"])
    shell.listed = listing(*installed)
    probe.latest = {"kavro": "1"}
    family().run(arguments(yes=True))
    warnings = [m for level, m in records(quiet_caplog) if level == "WARNING"][:2]
    both = ["Inconsistencies detected in this environment!",
            "Both velk (internal) and kavro (external) packages are present. "]
    assert (warnings == both) is warned


@pytest.mark.parametrize("proxy, expected", [(None, "unset"), ({"x": 1}, "http://proxy")])
def test_proxies_reach_the_listing_only(command, probe, shell, monkeypatch, proxy, expected):
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    command.PROXIES = {"HTTPS_PROXY": "http://proxy"}
    shell.listed = listing(("kavro", "1"))
    probe.latest = {"kavro": "2"}
    command.run(arguments(yes=True), proxy=proxy)
    assert shell.calls[0][1].get("HTTPS_PROXY", "unset") == expected
    assert [env for _, env in shell.calls[1:]] == [None, None]


@pytest.mark.parametrize("installed, extra", [
    ((("kavro", "1"),), ["ok", "bad;rm -rf ~"]),
    ((("kavro", "1"),), ["$HOME"]),
    ((("kavro.x&y", "1"),), None),
])
def test_refused_line_stops_before_the_question(command, probe, shell, answers, installed, extra):
    shell.listed = listing(*installed)
    probe.latest = {"kavro": "2"}
    with pytest.raises(ValueError, match="Illegal character"):
        command.run(arguments(), extra_requirements=extra)
    assert shell.lines == [LIST] and answers.asked == []


def test_failed_install_puts_the_removed_packages_back(family, probe, answers, fake_pip, quiet_caplog):
    fake_pip.on("list", prog="pip3", stdout=listing(("kavro", "23.0"), ("lantor", "23.1")))
    fake_pip.on("install", "--disable-pip-version-check", "kavro==24.0", prog="pip3", status=1, stderr="no!")
    probe.latest = {"kavro": "24.0", "lantor": "24.0"}
    with pytest.raises(subprocess.CalledProcessError) as failure:
        family().run(arguments(yes=True))
    assert "kavro==24.0" in failure.value.cmd
    assert [c["args"] for c in fake_pip.calls] == [
        ["list", "--disable-pip-version-check", "--format", "json"],
        ["uninstall", "--yes", "kavro", "lantor"],
        ["install", "--disable-pip-version-check", "kavro==24.0", "lantor==24.0"],
        ["list", "--disable-pip-version-check", "--format", "json"],
        ["install", "--disable-pip-version-check", "kavro==23.0", "lantor==23.1"],
    ]
    errors = [m for level, m in records(quiet_caplog) if level == "ERROR"]
    assert errors == [f"Installing the new packages failed: {failure.value}\n    no!", PUTTING_BACK]
    assert "\nDone! Enjoy!" not in [m for _, m in records(quiet_caplog)]


def test_failed_uninstall_puts_the_family_back(family, probe, answers, fake_pip, quiet_caplog):
    fake_pip.on("list", prog="pip3", stdout=listing(("kavro", "23.0"), ("lantor", "23.1")))
    fake_pip.on("uninstall", prog="pip3", status=1, stderr="half done")
    probe.latest = {"kavro": "24.0", "lantor": "24.0"}
    with pytest.raises(subprocess.CalledProcessError) as failure:
        family().run(arguments(yes=True))
    assert failure.value.cmd.startswith(UNINSTALL)
    assert [c["args"] for c in fake_pip.calls][1:] == [
        ["uninstall", "--yes", "kavro", "lantor"],
        ["install", "--disable-pip-version-check", "kavro==23.0", "lantor==23.1"],
    ]
    errors = [m for level, m in records(quiet_caplog) if level == "ERROR"]
    assert errors == [f"Uninstalling the installed packages failed: {failure.value}\n    half done\n" + PUTTING_BACK]


@pytest.mark.parametrize("after, named", [
    (listing(("kavro", "23.0"), ("requests", "2.0"), ("kavro.utils", "24.0"), ("urllib3", "2.2")),
     "The failed install added packages that were not installed before: kavro.utils, urllib3\n"),
    (listing(("requests", "2.0")), ""),
    (None, "What the failed install added could not be listed: listing broke\n"),
])
def test_failed_install_names_what_it_added(command, probe, monkeypatch, caplog, after, named):
    from kavro.cli import utils

    listings = [listing(("kavro", "23.0"), ("requests", "2.0")), after]
    lines = []

    def cmd(line, env=None):
        lines.append(line)
        if line == LIST:
            answer = listings.pop(0)
            if answer is None:
                raise RuntimeError("listing broke")
            return answer
        if "'kavro==24.0'" in line:
            raise RuntimeError("install broke")
        return ""

    monkeypatch.setattr(utils, "cmd", cmd)
    probe.latest = {"kavro": "24.0", "kavro.utils": "24.0"}
    with pytest.raises(RuntimeError, match="install broke"):
        command.run(arguments(yes=True))
    assert lines[-2:] == [LIST, f"{INSTALL} 'kavro==23.0'"]
    errors = [m for level, m in records(caplog) if level == "ERROR"]
    assert errors == ["Installing the new packages failed: install broke", named + PUTTING_BACK]


@pytest.mark.parametrize("venv", [None, "/srv/my env"])
def test_failed_put_back_is_logged_and_the_first_error_raised(command, probe, shell, caplog, venv):
    shell.listed = listing(("kavro", "23.0"), ("it's", "1"))
    probe.latest = {"kavro": "24.0"}
    first, second = RuntimeError("install broke"), RuntimeError("put back broke")
    shell.fail_on["kavro==24.0"] = first
    shell.fail_on["kavro==23.0"] = second
    command._is_kavro_package = lambda name: name in ("kavro", "it's")
    with pytest.raises(RuntimeError) as raised:
        command.run(arguments(yes=True, location=venv))
    assert raised.value is first
    errors = [m for level, m in records(caplog) if level == "ERROR"]
    assert errors[:2] == ["Installing the new packages failed: install broke", PUTTING_BACK]
    failed, by_hand = errors[2].split("\nTo put them back at their former versions, run:\n    ")
    assert failed == "Putting back the removed packages failed too: put back broke"
    restore = [INSTALL.split() + ["kavro==23.0", "it's==1"]]
    if venv:
        assert shlex.split(by_hand)[:2] == ["bash", "-c"]
        script = shlex.split(shlex.split(by_hand)[2])
        assert script[:3] == ["source", "/srv/my env/bin/activate", "&&"] and [script[3:]] == restore
    else:
        assert [shlex.split(by_hand)] == restore


def test_failed_install_without_removal_is_raised_alone(command, probe, shell, caplog):
    probe.latest = {"kavro": "24.0"}
    shell.fail_on[INSTALL] = RuntimeError("install broke")
    with pytest.raises(RuntimeError, match="install broke"):
        command.run(arguments(yes=True))
    assert shell.lines == [LIST, f"{INSTALL} 'kavro==24.0'"]
    assert not [m for level, m in records(caplog) if level == "ERROR"]


# --- what pip said ----------------------------------------------------------------

PIP_SAYS = ("error: uninstall-no-record-file\n\n× Cannot uninstall kavro 23.0\n"
            "╰─> The package's contents are unknown: no RECORD file was found for kavro.\n\n"
            "hint: You might be able to recover from this via: pip install --force-reinstall --no-deps kavro==23.0\n\n")
PIP_SAYS_SHOWN = ("\n    error: uninstall-no-record-file\n\n    × Cannot uninstall kavro 23.0\n"
                  "    ╰─> The package's contents are unknown: no RECORD file was found for kavro.\n\n"
                  "    hint: You might be able to recover from this via: pip install --force-reinstall --no-deps "
                  "kavro==23.0")
BY_HAND = f"\nTo put them back at their former versions, run:\n    {INSTALL} 'kavro==23.0'"


def failing_runner(monkeypatch, listed, failing, stderr):
    """Runs the update's pip3 calls: the listing answers `listed`, and the
    calls at the places `failing` (0 for the first call) raise the runner's
    error with `stderr`; returns the errors, by place."""
    from kavro.cli import utils

    calls, errors = [], {}

    def cmd(line, env=None):
        calls.append(line)
        if len(calls) - 1 in failing:
            errors[len(calls) - 1] = subprocess.CalledProcessError(1, line, output="", stderr=stderr)
            raise errors[len(calls) - 1]
        return listed if line == LIST else ""

    monkeypatch.setattr(utils, "cmd", cmd)
    return errors


# Each step's failure: what is installed at the start, the places of the
# failing calls among the run's pip3 calls (listing, uninstall, install,
# listing, put-back), and the error records, where {said} stands for what
# pip said and {n} for the error of call n. A command that fails before
# anything was changed gets a record only when pip said something.
INSTALLED_KAVRO = listing(("kavro", "23.0"))
FAILURES = {
    "first-listing": (INSTALLED_KAVRO, [0], ["Listing the installed packages failed: {0}{said}"], True),
    "uninstall": (INSTALLED_KAVRO, [1], ["Uninstalling the installed packages failed: {1}{said}\n" + PUTTING_BACK],
                  False),
    "install": (INSTALLED_KAVRO, [2], ["Installing the new packages failed: {2}{said}", PUTTING_BACK], False),
    "listing-after-the-install": (INSTALLED_KAVRO, [2, 3], [
        "Installing the new packages failed: {2}{said}",
        "What the failed install added could not be listed: {3}{said}\n" + PUTTING_BACK,
    ], False),
    "put-back": (INSTALLED_KAVRO, [1, 2], [
        "Uninstalling the installed packages failed: {1}{said}\n" + PUTTING_BACK,
        "Putting back the removed packages failed too: {2}{said}" + BY_HAND,
    ], False),
    "install-with-nothing-removed": ("[]", [1], ["Installing the new packages failed: {1}{said}"], True),
}


@pytest.mark.parametrize("step", FAILURES, ids=str)
@pytest.mark.parametrize("said, shown", [(PIP_SAYS, PIP_SAYS_SHOWN), ("", "")],
                         ids=["pip-said-why", "pip-said-nothing"])
def test_the_record_of_a_failed_installer_command_ends_with_what_pip_said(command, probe, monkeypatch, caplog,
                                                                         step, said, shown):
    listed, failing, expected, only_when_said = FAILURES[step]
    errors = failing_runner(monkeypatch, listed, failing, said)
    probe.latest = {"kavro": "24.0"}
    with pytest.raises(subprocess.CalledProcessError) as raised:
        command.run(arguments(yes=True))
    assert raised.value is errors[failing[0]]
    if only_when_said and not said:
        expected = []
    assert [m for level, m in records(caplog) if level == "ERROR"] == [
        record.format(*[str(errors.get(place)) for place in range(5)], said=shown) for record in expected]


def runner_error(stderr, output="", error_type=subprocess.CalledProcessError):
    if error_type is subprocess.CalledProcessError:
        return subprocess.CalledProcessError(1, f"{UNINSTALL} 'kavro'", output=output, stderr=stderr)
    return error_type("uninstall broke")


@pytest.mark.parametrize("error, shown", [
    pytest.param(runner_error("".join(f"line {n}\n" for n in range(1, 15))),
                 "".join(f"\n    line {n}" for n in range(3, 15)), id="the-last-twelve-lines"),
    pytest.param(runner_error("cut\n\n" + "\n".join(f"r{n}" for n in range(11))),
                 "".join(f"\n    r{n}" for n in range(11)), id="no-blank-line-first"),
    pytest.param(runner_error("\n\nERROR: reason   \n\n \t\n"), "\n    ERROR: reason", id="blank-ends-left-out"),
    pytest.param(runner_error("ERROR: a\r\nhint: b\r\n"), "\n    ERROR: a\n    hint: b", id="crlf-line-ends"),
    pytest.param(runner_error(b"ERROR: \xff broke\n"), "\n    ERROR: \ufffd broke", id="bytes"),
    pytest.param(runner_error(None, output="ERROR: merged reason\n"), "\n    ERROR: merged reason",
                 id="streams-merged-into-the-output"),
    pytest.param(runner_error("", output="Collecting kavro\n"), "", id="nothing-on-the-error-output"),
    pytest.param(runner_error(" \n\n"), "", id="blank-error-output"),
    pytest.param(runner_error(7), "", id="no-text"),
    pytest.param(runner_error(None, error_type=RuntimeError), "", id="not-the-runner-s-error"),
])
def test_what_a_record_shows_of_pip_s_error_output(command, probe, shell, caplog, error, shown):
    shell.listed = INSTALLED_KAVRO
    shell.fail_on[UNINSTALL] = error
    probe.latest = {"kavro": "24.0"}
    with pytest.raises(type(error)):
        command.run(arguments(yes=True))
    assert [m for level, m in records(caplog) if level == "ERROR"][0] == (
        f"Uninstalling the installed packages failed: {error}{shown}\n" + PUTTING_BACK)


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
def test_the_console_shows_why_pip_failed(fake_pip, tmp_path, debug):
    fake_pip.on("list", prog="pip3", stdout=listing(("kavro", "23.0")))
    fake_pip.versions("kavro", "24.0", "23.0")
    fake_pip.on("uninstall", prog="pip3", status=1,
                stderr="error: uninstall-no-record-file\n\nhint: no RECORD file was found for kavro.\n")
    kavro = Path(sys.executable).with_name("kavro")
    child = subprocess.run([str(kavro), *(["-d"] if debug else []), "version", "update", "--yes"], cwd=tmp_path,
                           capture_output=True, text=True, timeout=120)
    failed = f"Command '{UNINSTALL} 'kavro'' returned non-zero exit status 1."
    assert child.returncode == 1
    assert (f"ERROR: Uninstalling the installed packages failed: {failed}\n"
            "    error: uninstall-no-record-file\n\n"
            "    hint: no RECORD file was found for kavro.\n"
            f"{PUTTING_BACK}\n") in child.stderr
    assert child.stderr.endswith(f"kavro: error: {failed}\n")
    assert ("Traceback (most recent call last):" in child.stderr) == debug
