"""Demonstration of the tool set's command line and of `kavro migrate abstract`.

A copy of the bundled sample repository (demo/sample_repo) is migrated with
fixes and comments applied; the demo then shows the suggestions that were
made and a unified diff of every file that the migration changed.
"""

import difflib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

KAVRO = Path(sys.executable).with_name("kavro")
SAMPLE = Path(__file__).resolve().parent / "sample_repo"
CHANGES_LOG = Path("/tmp/kavro_migrate_changes.log")


def kavro(*words, cwd=None):
    print(f"$ kavro {' '.join(words)}", flush=True)
    subprocess.run([str(KAVRO), *words], check=True, cwd=cwd)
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


def main():
    heading("the command line")
    kavro("--help")
    kavro("migrate", "abstract", "--help")

    with tempfile.TemporaryDirectory(prefix="kavro-demo-") as work:
        copy = Path(work) / "sample_repo"
        shutil.copytree(SAMPLE, copy)

        heading("migrating a copy of demo/sample_repo with fixes and comments")
        kavro("migrate", "abstract", "sample_repo", "-f", "-c", cwd=work)

        heading(f"suggestions ({CHANGES_LOG})")
        print(CHANGES_LOG.read_text())

        heading("what changed (original -> migrated copy)")
        show_diff(SAMPLE, copy)


if __name__ == "__main__":
    main()
