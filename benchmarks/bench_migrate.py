"""`kavro migrate abstract` side by side with the same run in plain Python.

Generates a repository of N files of mixed kinds (abstraction package trees of
`__init__.py` files, testbed YAML files, Python scripts; a few files of other
kinds that the walk passes over), then times, in one session on that tree:
the plain-Python run of the same structure (reference_migrate.py, the
yardstick), the same with empty-bodied checks (the cost of the threads, bars
and polling alone), the console script report-only and with `-f -c` (on a
copy of the tree), and `grep -rE` for what the checks look for. Each time is
printed as a ratio to the yardstick, beside the run's peak memory (its
maximum resident size). The floor of `-f -c` follows on a line of its own:
the report-only run plus, measured in the same session by floor_migrate.py,
ruamel.yaml's round trip of every YAML file that `-f -c` edited and one
compile of every Python file it edited; `-f -c` is printed as a ratio to it.
`kavro migrate abstract --help` gives the memory of the command line's
imports alone; the report-only run is also timed in launch_migrate.py, which
leaves out the console's imports of the other commands, for a like-for-like
comparison of its memory with the plain-Python run. Every run of the command
keeps its lock and logs in a folder of the benchmark's own (the launchers
console_in_folder.py and launch_migrate.py), never in the machine's shared
ones, and the console's runs all start through the same launcher, so that
their rows differ only in what the command does. Last, the patch of one
Python file with N and with 8 N fixes (patch_one_file.py) and the ratio of
the two times: a patch that grows with the file and its fixes, not with their
product, stays near 8. Not a test: run it with `make bench` or

    python benchmarks/bench_migrate.py --files 20000 --threads 1000 --repeat 3
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CONSOLE = Path(__file__).with_name("console_in_folder.py")
REFERENCE = Path(__file__).with_name("reference_migrate.py")
LAUNCHER = Path(__file__).with_name("launch_migrate.py")
FLOOR = Path(__file__).with_name("floor_migrate.py")
ONE_FILE = Path(__file__).with_name("patch_one_file.py")
# The patch of one file with 8 times the fixes may take at most this many
# times as long.
ONE_FILE_GOAL = 10
# What the checks look for, as one extended expression for grep.
GREP_PATTERN = r"platform\s*==?|os\s*==?\s*['\"][Pp]ardel|declare_(token|package)\(|platform:|os:|model:"

# (pid, os, platform, model) rows of the bundled device-token file
DEVICES = [
    ("Q7400-KV", "orkane", "kes7k", "q7400"),
    ("Q7600-KV", "orkane", "kes7k", "q7600"),
    ("KES9K-Z9504", "orkaro", "kes9k", "z9504"),
    ("NB5K-Z56128", "orkaro", "nb5k", "z56128"),
    ("VX8-R8812", "vantis", "vx8", "r8812"),
    ("LX-R2410", "linux", "lxr", "r2410"),
]

DECLARE = "from brisel.abstract import declare_token\n\ndeclare_token(__name__)\n"

SCRIPT = '''"""Generated test script {n}."""


def steps_{n}(device, peer):
    if device.platform == '{model}':
        return ["show version"]
    if device.platform == "{platform}":
        return ["show interfaces"]
    if device.platform == peer.platform:
        return []
    platform = 'lab_box_{n}'
    return [platform]


def helper_{n}(value):
    total = 0
    for item in range(value):
        total += item
    return total
'''

TESTBED = """testbed:
  name: bench-{n}
groups:
  core:
    platforms:
      - {platform}
      - {model}
devices:
  dut-{n}:
    os: {os}
    platform: {model}
    type: router
  peer-{n}:
    os: {os}
    platform: {platform}
  ap-{n}:
    os: orkane
    platform: ap
    model: old
  probe-{n}:
    os: linux
    platform: unknown_box
"""


def generate(root, files):
    """Writes `files` files: one tenth package trees (four __init__.py files a
    chain: os / platform / model / pid), three tenths testbeds, the rest Python
    scripts, plus one file in fifty that no check examines."""
    counts = {"init": 0, "yaml": 0, "python": 0, "other": 0}
    written = 0
    n = 0
    while written < files:
        pid, os_, platform, model = DEVICES[n % len(DEVICES)]
        slot = n % 10
        if slot == 0 and files - written >= 4:
            package = root / "libs" / f"tree{n}"
            directory = package
            for name in (os_, platform, model, pid):
                directory = directory / name
                directory.mkdir(parents=True)
                (directory / "__init__.py").write_text(DECLARE)
            counts["init"] += 4
            written += 4
        elif slot in (1, 4, 7):
            path = root / "testbeds" / f"group{n % 50}" / f"tb{n}.yaml"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(TESTBED.format(n=n, os=os_, platform=platform, model=model))
            counts["yaml"] += 1
            written += 1
        elif n % 50 == 49:
            path = root / "docs" / f"notes{n}.txt"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("nothing to migrate here\n")
            counts["other"] += 1
            written += 1
        else:
            path = root / "scripts" / f"group{n % 50}" / f"test_{n}.py"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(SCRIPT.format(n=n, platform=platform.upper(), model=model))
            counts["python"] += 1
            written += 1
        n += 1
    return counts


def run_timed(command, cwd, output):
    """Wall time and peak memory (MB) of one command, its records and bars
    written to `output`: a terminal would time its own scrolling. The memory
    is the child's own maximum resident size, as its wait reports it. A run
    that fails stops the benchmark: its time would be that of a run that did
    not happen."""
    started = time.perf_counter()
    with open(output, "w") as stream:
        child = subprocess.Popen(command, cwd=cwd, stdout=stream, stderr=stream)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - started
    if child.returncode != 0:
        tail = "".join(Path(output).read_text(errors="replace").splitlines(keepends=True)[-5:])
        raise SystemExit(f"{' '.join(map(str, command))}\nended with status {child.returncode}:\n{tail}")
    return elapsed, usage.ru_maxrss / 1024


def edited_files(original, edited):
    """The files under `edited` whose content differs from their original."""
    changed = []
    for root, _, names in os.walk(edited):
        for name in names:
            path = Path(root) / name
            if not filecmp.cmp(path, original / path.relative_to(edited), shallow=False):
                changed.append(str(path))
    return changed


def floor_seconds(work, files):
    """The round trip and compiles of `files`, timed inside a plain-Python
    child process."""
    listing = work / "edited.txt"
    listing.write_text("".join(f"{path}\n" for path in files))
    result = subprocess.run([sys.executable, str(FLOOR), str(listing)], capture_output=True, text=True, check=True)
    return float(result.stdout)


def one_file_seconds(fixes, repeat):
    """The best time of the patch of one file with `fixes` fixes, each in a
    child process of its own."""
    times = []
    for _ in range(repeat):
        result = subprocess.run(
            [sys.executable, str(ONE_FILE), str(fixes)], capture_output=True, text=True, check=True
        )
        times.append(float(result.stdout))
    return min(times)


def contenders(work, run_folder, threads):
    """(label, command, folder) of every run, the yardstick first. The runs
    that only read share one tree; the run that edits gets an identical copy
    of its own for each repetition. The command's runs keep their lock and
    logs in `run_folder`; `--help` starts through the console's launcher too,
    so that its row is the start-up that the console's other rows include."""
    python = sys.executable
    reference = [python, str(REFERENCE), "repo", "--threads", str(threads)]
    console = [python, str(CONSOLE), str(run_folder)]
    migrate = ["migrate", "abstract", "repo", "--threads", str(threads)]
    return [
        ("plain Python, same structure", reference + ["--log", str(work / "reference.log")], None),
        ("plain Python, empty checks", reference + ["--empty", "--log", str(work / "empty.log")], None),
        ("migrate abstract", console + migrate, None),
        ("  same, without console imports", [python, str(LAUNCHER), str(run_folder)] + migrate[2:], None),
        ("migrate abstract -f -c", console + migrate + ["-f", "-c"], "copy"),
        ("grep -rE", ["grep", "-rE", GREP_PATTERN, "repo"], None),
        ("kavro ... --help (imports)", console + ["migrate", "abstract", "--help"], None),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=3000, help="files to generate (default 3000)")
    parser.add_argument("--threads", type=int, default=1000, help="worker limit handed to the command (default 1000)")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of all runs; the best time counts (default 1)")
    parser.add_argument("--fixes", type=int, default=5000, help="fixes in the one-file case, N (default 5000)")
    options = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="kavro-bench-"))
    try:
        started = time.perf_counter()
        counts = generate(work / "repo", options.files)
        generated = time.perf_counter() - started
        print(
            f"generated {options.files} files in {generated:.1f} s: {counts['init']} __init__.py, "
            f"{counts['yaml']} YAML, {counts['python']} Python, {counts['other']} other",
            flush=True,
        )

        run_folder = work / "run"
        run_folder.mkdir()
        runs = contenders(work, run_folder, options.threads)
        best = {}
        memory = {}
        round_trip = None
        # Rounds interleave the contenders, so that a load that comes and
        # goes on the machine falls on all of them alike.
        for _ in range(options.repeat):
            for label, command, folder in runs:
                cwd = work
                if folder:
                    cwd = work / folder
                    shutil.rmtree(cwd, ignore_errors=True)
                    shutil.copytree(work / "repo", cwd / "repo", symlinks=True)
                elapsed, peak = run_timed(command, cwd, work / "output.txt")
                best[label] = min(elapsed, best.get(label, elapsed))
                memory[label] = max(peak, memory.get(label, peak))
                if folder:
                    edited = edited_files(work / "repo", cwd / "repo")
                    seconds = floor_seconds(work, edited)
                    round_trip = min(seconds, round_trip if round_trip is not None else seconds)

        yardstick = best[runs[0][0]]
        report_only = best["migrate abstract"]
        floor = report_only + round_trip
        print(f"{options.files} files, --threads {options.threads}, best of {options.repeat}:")
        print(f"  {'run':<32} {'seconds':>8} {'files/s':>9} {'x plain':>8} {'peak MB':>8} {'x plain':>8}")
        for label, _, _ in runs:
            elapsed = best[label]
            line = (
                f"  {label:<32} {elapsed:8.2f} {options.files / elapsed:9,.0f} {elapsed / yardstick:8.2f}"
                f" {memory[label]:8.1f} {memory[label] / memory[runs[0][0]]:8.2f}"
            )
            if label == "migrate abstract -f -c":
                line += f"   ({elapsed / floor:.2f} x floor, {elapsed / report_only:.2f} x report only)"
            print(line)
        print(
            f"  floor of -f -c: {floor:.2f} s = report only {report_only:.2f} s + round trip and compile of "
            f"the {len(edited)} edited files {round_trip:.2f} s"
        )

        few = one_file_seconds(options.fixes, options.repeat)
        many = one_file_seconds(8 * options.fixes, options.repeat)
        print(f"one Python file, -f -c patch, best of {options.repeat}:")
        print(f"  {options.fixes:>7,} fixes {few:8.2f} s")
        print(
            f"  {8 * options.fixes:>7,} fixes {many:8.2f} s   {many / few:.1f} x the time for 8 x the fixes "
            f"(goal: at most {ONE_FILE_GOAL})"
        )
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
