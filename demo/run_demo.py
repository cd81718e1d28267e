"""Demonstration of the tool set's command line and of `kavro migrate abstract`.

A copy of the bundled sample repository (demo/sample_repo) is migrated with
fixes and comments applied; the demo then shows the suggestions that were
made and a unified diff of every file that the migration changed. The run
keeps its lock and logs in the demo's own temporary folder, so that it
neither waits for nor overwrites another migration on this machine.
"""

import difflib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SAMPLE = Path(__file__).resolve().parent / "sample_repo"
RUN_FILES = {
    "LOCK_FILE": "kavro_migrate.lock",
    "CHANGES_LOG": "kavro_migrate_changes.log",
    "SUCCESS_LOG": "kavro_migrate_success.log",
    "FAILURES_LOG": "kavro_migrate_failures.log",
}
# The console, with the migration's lock and logs moved into the folder that
# comes first on its command line.
CONSOLE = f"""\
import os, sys
import kavro.cli.commands.migrate.abstract as abstract
from kavro.cli.main import main
folder = sys.argv.pop(1)
for attribute, name in {RUN_FILES!r}.items():
    setattr(abstract, attribute, os.path.join(folder, name))
sys.exit(main())
"""


class Stopped(Exception):
    """A step of the demo that did not succeed."""


def kavro(*words, run_folder, cwd=None):
    print(f"$ kavro {' '.join(words)}", flush=True)
    status = subprocess.run([sys.executable, "-c", CONSOLE, str(run_folder), *words], cwd=cwd).returncode
    if status != 0:
        raise Stopped(f"`kavro {' '.join(words)}` ended with status {status}")
    print(flush=True)


def heading(text):
    print(f"\n{'=' * 8} {text} {'=' * max(0, 70 - len(text))}\n", flush=True)


def changed_files(original, copy):
    for path in sorted(original.rglob("*")):
        if path.is_file():
            relative = path.relative_to(original)
            before = path.read_text().splitlines(keepends=True)
            after = (copy / relative).read_text().splitlines(keepends=True)
            if before != after:
                yield relative, before, after


def show_diff(original, copy):
    changed = 0
    for relative, before, after in changed_files(original, copy):
        changed += 1
        sys.stdout.writelines(difflib.unified_diff(before, after, f"a/{relative}", f"b/{relative}"))
        print()
    print(f"{changed} files changed")


def demonstrate():
    with tempfile.TemporaryDirectory(prefix="kavro-demo-") as work:
        run_folder = Path(work) / "run"
        run_folder.mkdir()
        heading("the command line")
        kavro("--help", run_folder=run_folder)
        kavro("migrate", "abstract", "--help", run_folder=run_folder)

        copy = Path(work) / "sample_repo"
        shutil.copytree(SAMPLE, copy)

        heading("migrating a copy of demo/sample_repo with fixes and comments")
        kavro("migrate", "abstract", "sample_repo", "-f", "-c", run_folder=run_folder, cwd=work)

        changes_log = run_folder / RUN_FILES["CHANGES_LOG"]
        heading(f"suggestions ({changes_log.name})")
        print(changes_log.read_text())

        heading("what changed (original -> migrated copy)")
        show_diff(SAMPLE, copy)


def main():
    # Whatever stops the demo is told in one line, without a traceback.
    try:
        demonstrate()
    except KeyboardInterrupt:
        print("demo: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # noqa: BLE001 - the demo's one-line report
        text = " ".join(str(error).split()) or type(error).__name__
        print(f"demo: stopped: {text}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
