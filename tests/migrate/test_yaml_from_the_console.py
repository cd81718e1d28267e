"""`kavro migrate abstract` on testbeds from the console: what the run could
not do to a YAML file is shown there, once, whatever the options."""

import subprocess

import pytest

from helpers import kavro_child

# edge-1's model is listed under two platforms of its OS; the group's
# platform is known to no table
LAB = """groups:
  core:
    platforms:
    - mystery
devices:
  edge-1:
    os: orkaro
    platform: z93180
"""
INCLUDED = "testbed:\n  extends: !include base.yaml\ndevices:\n  r1:\n    os: orkane\n    platform: q7400\n"


def console(cwd, *options):
    done = subprocess.run(kavro_child("migrate", "abstract", "repo", "--yaml", *options), cwd=cwd,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return done.stderr


@pytest.mark.parametrize("options", [[], ["-f"], ["-c"], ["-f", "-c"]], ids=["none", "-f", "-c", "-f -c"])
def test_what_a_run_could_not_do_to_a_testbed_is_shown_once(tmp_path, run_paths, options):
    (tmp_path / "repo").mkdir()
    lab, included = tmp_path / "repo" / "lab.yaml", tmp_path / "repo" / "t.yaml"
    lab.write_text(LAB)
    included.write_text(INCLUDED)

    shown = console(tmp_path, *options)

    assert "WARNING: repo/t.yaml: Could not load yaml file\n" in shown
    assert included.read_text() == INCLUDED
    unread = 'WARNING: Could not parse line: groups.core.platforms: Please ensure "mystery" is a valid platform\n'
    # by the stages that run: none without an option
    assert shown.count("Could not parse line") == shown.count(unread) == (1 if options else 0)
    choice = (
        f"CRITICAL: {lab}:\n  - FIX_NOT_APPLIED - several candidates are offered, choose one and edit the line by "
        "hand: devices.edge-1.platform: z93180 -> kes9k or nb5k\n"
    )
    assert (choice in shown) is ("-f" in options)
    not_loaded = f"CRITICAL: {included}:\n  - LOADING_FAILURE - could not load yaml file\n"
    assert (not_loaded in shown) is bool(options)
