"""The patch of one Python file with many fixes, as `-f -c` applies it.

Writes a Python script of FIXES platform comparisons (a docstring at its top,
as most scripts have; one review line for every third comparison), builds
the suggestion message that the check gives for it, and times the dispatcher
applying that message with both apply flags: reading the file, the fix and
comment stages, the compile check and the replacing of the file. Prints the
seconds that took, without the interpreter's start-up and imports.
bench_migrate.py runs it for N and 8 N fixes: the time should grow with the
file, not with the fixes times the file.

    python benchmarks/patch_one_file.py FIXES
"""

import os
import queue
import sys
import tempfile
import time

from kavro.cli.commands.migrate import abstract

# (old, new) platform names; the comparisons take them in turn.
RENAMES = [("q7400", "kes7k"), ("Q7600", "kes7k"), ("nb5k-x", "nb5k"), ("vx8r", "vx8")]


def script_and_message(path, fixes):
    """The script's text and the suggestion message for it."""
    lines = ['"""Generated test script."""\n', "\n", "\n", "def steps(device):\n"]
    suggestions = []
    for n in range(fixes):
        old, new = RENAMES[n % len(RENAMES)]
        lines.append(f"    if device.platform == '{old}':\n")
        suggestions.append(f"    line {len(lines)}: {old} -> {new}")
        if n % 3 == 0:
            suggestions.append(f'    line {len(lines)}: Please ensure "lab_box_{n}" is a valid platform')
        lines.append(f"        device.run('show version {n}')\n")
    message = f"{path}:\n" + "\n".join(suggestions) + "\n"
    return "".join(lines), message


def main():
    fixes = int(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="kavro-bench-") as folder:
        path = os.path.join(folder, "test_scale.py")
        text, message = script_and_message(path, fixes)
        with open(path, "w") as stream:
            stream.write(text)
        command = abstract.MigrateAbstractCommand()
        command.apply_fixes_flag = True
        command.apply_comments_flag = True
        success, failures = queue.Queue(), queue.Queue()
        started = time.perf_counter()
        applied = command.apply_patches(abstract.FileTypes.PYTHON, message, success, failures)
        elapsed = time.perf_counter() - started
        if not applied:
            sys.exit(f"the patch was not applied: {failures.get_nowait()}")
    print(f"{elapsed:.3f}")


if __name__ == "__main__":
    main()
