"""`kavro migrate abstract -f` from the console: a declaration written with
blanks inside its parentheses is migrated as the check reports it, and a
suggested change that the fix cannot make is named in the failures log."""

import subprocess

import pytest

from helpers import kavro_child

HEAD = "from brisel.abstract import declare_token\n\n"
NOT_APPLIED = "  - FIX_NOT_APPLIED - "


def console(cwd, *options):
    done = subprocess.run(kavro_child("migrate", "abstract", "repo", *options), cwd=cwd, capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return done.stderr


@pytest.mark.parametrize(
    "call, new",
    [
        ("declare_token( __name__ )", "declare_token(os='orkane')"),
        ("declare_token(__name__ )", "declare_token(os='orkane')"),
        ("declare_token(\t__name__\t)", "declare_token(os='orkane')"),
        ("declare_package( __name__ )", "declare_package()"),
    ],
    ids=["blanks", "blank-before-the-bracket", "tabs", "package"],
)
def test_a_declaration_with_blanks_is_migrated_once(tmp_path, run_paths, call, new):
    init = tmp_path / "repo" / "orkane" / "__init__.py"
    init.parent.mkdir(parents=True)
    init.write_text(f"{HEAD}{call}\n")

    shown = console(tmp_path, "-f")

    assert f"line 3: {call} -> {new}\n" in run_paths.changes.read_text()
    text = init.read_text()
    assert text.splitlines() == [*HEAD.splitlines(), f"# * ABSTRACTION:TOKEN_CHANGE - {call} -> {new}", new]
    compile(text, str(init), "exec")
    entry = f"{init}:\n  - FIXES_ADDED\n"
    assert run_paths.success.read_text() == entry + "\n"
    assert run_paths.failures.read_text() == ""
    assert f"WARNING: {entry}" in shown

    # the mark's " - " keeps the old call from being reported again
    console(tmp_path, "-f", "-c")

    assert init.read_text() == text
    assert "__init__.py" not in run_paths.changes.read_text()
    assert run_paths.success.read_text() == run_paths.failures.read_text() == ""


def test_a_change_that_the_fix_cannot_make_is_named_in_the_failures_log(tmp_path, run_paths):
    repo = tmp_path / "repo"
    # a directory at depth 4, below os, platform, model and pid: its kind is
    # no keyword; and a model that two platforms list
    parts = ["orkane", "a", "b", "c", "d"]
    for depth in range(1, len(parts) + 1):
        directory = repo.joinpath(*parts[:depth])
        directory.mkdir(parents=True)
        (directory / "__init__.py").write_text(f"{HEAD}declare_token(__name__)\n")
    deep = repo.joinpath(*parts)
    script = repo / "check.py"
    script.write_text("if dev.platform == 'z93180':\n    pass\n")

    shown = console(tmp_path, "-f")

    deep_entry = (
        f"{deep / '__init__.py'}:\n{NOT_APPLIED}the new text would not be valid Python, edit the line by hand: "
        "line 3: declare_token(__name__) -> declare_token(<unknown_4>='d')\n"
    )
    script_entry = (
        f"{script}:\n{NOT_APPLIED}several candidates are offered, choose one and edit the line by hand: "
        "line 1: z93180 -> kes9k or nb5k\n"
    )
    assert run_paths.failures.read_text() == f"{deep_entry}\n{script_entry}\n"
    assert f"CRITICAL: {deep_entry}" in shown and f"CRITICAL: {script_entry}" in shown
    assert (deep / "__init__.py").read_text() == f"{HEAD}declare_token(__name__)\n"
    assert script.read_text() == "if dev.platform == 'z93180':\n    pass\n"
    assert run_paths.success.read_text().count("  - FIXES_ADDED\n") == 4
