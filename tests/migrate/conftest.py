"""Fixtures shared by the tests of `migrate abstract`."""

import importlib
import logging
import textwrap

import pytest

from helpers import LOGGER, RUN_FILES, RUN_FOLDER_VARIABLE, RunPaths

# A small device-token file: every kind of resolution has a row here.
TOKEN_ROWS = textwrap.dedent(
    """\
    pid,os,platform,model
    Q7200-AP-KV,orkane,kes7k,q7200ap
    Q7400-KV,orkane,kes7k,q7400
    KES9K-Z93180,orkaro,kes9k,z93180
    NB5K-Z93180,orkaro,nb5k,z93180
    NB5K-Z56128,orkaro,nb5k,z56128
    T4120-24X,orkane,t4120,t4120
    T4120-24X-O,orkaro,t4120,t4120
    VX8-R8812,vantis,vx8,r8812
    """
)


@pytest.fixture
def abstract():
    return importlib.import_module("kavro.cli.commands.migrate.abstract")


@pytest.fixture(autouse=True)
def run_paths(tmp_path_factory, monkeypatch):
    """Every run of a test, in this process or in a child `kavro` process
    (helpers.kavro_child), keeps its lock and logs in a folder of the test's
    own, never in the machine's shared ones."""
    paths = RunPaths(tmp_path_factory.mktemp("run"))
    module = importlib.import_module("kavro.cli.commands.migrate.abstract")
    for attribute, name in RUN_FILES.items():
        monkeypatch.setattr(module, attribute, str(paths.folder / name))
    monkeypatch.setenv(RUN_FOLDER_VARIABLE, str(paths.folder))
    return paths


@pytest.fixture
def fresh_tables(abstract, monkeypatch):
    """Empty device-token tables, so that a test can fill them itself."""
    for name in ("TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS"):
        monkeypatch.setattr(abstract, name, {})
    return abstract


@pytest.fixture
def token_file(fresh_tables, tmp_path, monkeypatch):
    """Write a device-token file (TOKEN_ROWS unless a test passes its own text)
    and point the module at it; returns the writer."""

    def write(text=TOKEN_ROWS):
        path = tmp_path / "pid_tokens.csv"
        path.write_text(text)
        monkeypatch.setattr(fresh_tables, "PID_TOKENS_FILE", str(path))
        return path

    return write


@pytest.fixture
def records(caplog):
    """The module's records as (level name, text), of the given levels (all
    levels when none is given)."""
    caplog.set_level(logging.INFO, logger=LOGGER)

    def taken(*levels):
        return [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == LOGGER and (not levels or r.levelname in levels)
        ]

    return taken


@pytest.fixture
def stale_logs(run_paths):
    """Leaves the text "stale" in the three logs (as if from an earlier run)."""
    for log in run_paths.logs:
        log.write_text("stale\n")


@pytest.fixture
def tokens(token_file, fresh_tables):
    """The tables filled from TOKEN_ROWS."""
    token_file()
    fresh_tables.read_tokens()
    return fresh_tables
