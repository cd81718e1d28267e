"""The demo's sample repository against the bundled device-token file.

The device folders of demo/sample_repo are named after identifiers of that
file, each to show one case of the init-file check. When the file changes
and a folder's name drops out of it, the folder only earns a "Please ensure"
line and the demo no longer shows its case: these tests name the cases.
"""

import os
import shutil

import pytest

from built_modules import CHECKOUT

SAMPLE = CHECKOUT / "demo" / "sample_repo"
IMPORT = "    from brisel.abstract import declare_token\n"


def declare(kind, value):
    return f"    line 3: declare_token(__name__) -> declare_token({kind}='{value}')\n"


@pytest.fixture
def changes(fresh_tables, tmp_path, monkeypatch, run_paths):
    """The changes log of a report-only init run over a copy of the sample,
    with the tables read from the bundled device-token file."""
    shutil.copytree(SAMPLE, tmp_path / "sample_repo")
    monkeypatch.chdir(tmp_path)
    command = fresh_tables.MigrateAbstractCommand()
    command.run(command.parser.parse_args(["sample_repo", "--init", "--threads", "1"]))
    return run_paths.changes.read_text()


# Each message is followed by the blank line that ends it in the log, so a
# review line after the declaration would not match.
@pytest.mark.parametrize(
    "message",
    [
        pytest.param(
            "sample_repo/libs/orkane/Q7200-AP-KV/__init__.py:\n"
            + declare("pid", "Q7200-AP-KV")
            + "    move sample_repo/libs/orkane/Q7200-AP-KV to sample_repo/libs/orkane/kes7k/q7200ap/Q7200-AP-KV\n"
            + "sample_repo/libs/orkane/kes7k/q7200ap/__init__.py:\n"
            + IMPORT
            + declare("model", "q7200ap")
            + "sample_repo/libs/orkane/kes7k/__init__.py:\n"
            + IMPORT
            + declare("platform", "kes7k")
            + "\n",
            id="pid at platform depth",
        ),
        pytest.param(
            "sample_repo/libs/orkane/kes7k/q7400/Q7400-KV/__init__.py:\n" + declare("pid", "Q7400-KV") + "\n",
            id="pid at pid depth",
        ),
        pytest.param(
            "sample_repo/libs/orkaro/z93180/__init__.py:\n"
            + declare("model", "z93180")
            + "    move sample_repo/libs/orkaro/z93180 to sample_repo/libs/orkaro/kes9k/z93180\n"
            + "sample_repo/libs/orkaro/kes9k/__init__.py:\n"
            + IMPORT
            + declare("platform", "kes9k")
            + "    or\n"
            + declare("platform", "nb5k")
            + "\n",
            id="model under two platforms",
        ),
    ],
)
def test_each_device_folder_shows_its_case(changes, message):
    assert message in changes


def test_a_second_run_with_both_options_writes_no_file_and_logs_only_the_open_choice(
    fresh_tables, tmp_path, monkeypatch, run_paths
):
    shutil.copytree(SAMPLE, tmp_path / "sample_repo")
    monkeypatch.chdir(tmp_path)

    def migrate():
        command = fresh_tables.MigrateAbstractCommand()
        command.run(command.parser.parse_args(["sample_repo", "--threads", "1", "-f", "-c"]))

    migrate()
    lab = tmp_path / "sample_repo" / "testbeds" / "lab.yaml"
    # edge-1's model names two platforms of its OS: the choice is the user's,
    # the file's other changes are made
    choice = (
        f"{lab}:\n  - FIX_NOT_APPLIED - several candidates are offered, choose one and edit the line by hand: "
        "devices.edge-1.platform: z93180 -> kes9k or nb5k\n"
    )
    assert f"{lab}:\n  - FIXES_APPLIED\n  - COMMENTS_ADDED\n" in run_paths.success.read_text()
    assert run_paths.failures.read_text() == choice + "\n"
    assert "  edge-1:\n    os: orkaro\n    platform: z93180\n" in lab.read_text()
    files = [path for path in sorted((tmp_path / "sample_repo").rglob("*")) if path.is_file()]
    for path in files:
        os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    before = {path: (path.stat().st_ino, path.stat().st_mtime_ns, path.read_bytes()) for path in files}

    migrate()

    assert {path: (path.stat().st_ino, path.stat().st_mtime_ns, path.read_bytes()) for path in files} == before
    assert run_paths.success.read_text() == ""
    # the choice is still open, and named again
    assert run_paths.failures.read_text() == choice + "\n"
