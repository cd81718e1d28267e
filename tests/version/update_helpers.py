"""Shared pieces of the `version update` tests: a stand-in for the
available-version probe, a small family of packages, a recording `cmd`."""

import json
import logging

import pytest

LOGGER = "kavro.cli.commands.version.update"

# A small family, so that lookups and command lines stay readable.
REQUIRED = ["kavro", "kavro.utils", "lantor"]
OPTIONAL = ["kavro.contrib", "brisel.telemetry"]


class FakeProbe:
    """Answers like the available-version probe from fixed tables and records
    every call as (operation, packages, keywords)."""

    def __init__(self, latest=None, listing=None):
        self.latest = dict(latest or {})
        self.listing = dict(listing or {})
        self.calls = []

    def get_latest_version(self, packages, **keywords):
        self.calls.append(("get_latest_version", list(packages), keywords))
        return dict(self.latest)

    def get_all_available_versions(self, packages, **keywords):
        self.calls.append(("get_all_available_versions", list(packages), keywords))
        return dict(self.listing)


def listing(*pairs):
    """The JSON of `pip3 list --format json` for (name, version) pairs."""
    return json.dumps([{"name": name, "version": version} for name, version in pairs])


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def update():
    import kavro.cli.commands.version.update as module

    return module


@pytest.fixture
def family(update, monkeypatch):
    """The command class with the small family as its lists."""
    cls = update.VersionUpdateCommand
    monkeypatch.setattr(cls, "KAVRO_PACKAGES", list(REQUIRED))
    monkeypatch.setattr(cls, "OPTIONAL_PACKAGES", list(OPTIONAL))
    return cls


@pytest.fixture
def probe(family, monkeypatch):
    fake = FakeProbe()
    monkeypatch.setattr(family, "VERSCOUT_VERSIONS", fake)
    return fake


class RecordingCmd:
    """Stands in for the host's `cmd`: records (command line, env) and answers
    the package listing with `listed`; `fail_on` maps a start of a command
    line to the error it raises."""

    def __init__(self, listed="[]"):
        self.listed = listed
        self.calls = []
        self.fail_on = {}

    def __call__(self, command, env=None):
        self.calls.append((command, env))
        for start, error in self.fail_on.items():
            if start in command:
                raise error
        return self.listed if " list " in command else ""

    @property
    def lines(self):
        return [command for command, _ in self.calls]


@pytest.fixture
def shell(monkeypatch):
    from kavro.cli import utils

    recorder = RecordingCmd()
    monkeypatch.setattr(utils, "cmd", recorder)
    return recorder


@pytest.fixture
def answers(monkeypatch):
    """The confirmation: records each question and answers from a list (yes
    when it runs out)."""
    from kavro.cli import utils

    asked = []
    replies = []

    def yes_or_no(question, default="yes"):
        asked.append((question, default))
        return replies.pop(0) if replies else True

    monkeypatch.setattr(utils, "yes_or_no", yes_or_no)
    return type("Answers", (), {"asked": asked, "replies": replies})


@pytest.fixture
def quiet_caplog(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog
