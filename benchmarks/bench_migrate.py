"""Throughput of `kavro migrate abstract` on a synthetic repository.

Generates a repository of N files of mixed kinds (abstraction package trees of
`__init__.py` files, testbed YAML files, Python scripts; a few files of other
kinds that the walk passes over), then times the console script over it and
prints files per second. Not a test: run it with `make bench` or directly:

    python benchmarks/bench_migrate.py --files 20000 --threads 1000 --apply
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KAVRO = Path(sys.executable).with_name("kavro")

# (pid, os, platform, model) rows of the bundled device-token file
DEVICES = [
    ("Q7400-K9", "orkane", "kes7k", "q7400"),
    ("Q7600-K9", "orkane", "kes7k", "q7600"),
    ("KES9K-C9504", "orkaro", "kes9k", "c9504"),
    ("NB5K-C56128", "orkaro", "nb5k", "c56128"),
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=5000, help="files to generate (default 5000)")
    parser.add_argument("--threads", type=int, default=1000, help="worker limit handed to the command (default 1000)")
    parser.add_argument("--apply", action="store_true", help="also apply fixes and comments (-f -c)")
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

        command = [str(KAVRO), "migrate", "abstract", "repo", "--threads", str(options.threads)]
        if options.apply:
            command += ["-f", "-c"]
        started = time.perf_counter()
        # The records and progress bars go to a file: a terminal would time its own scrolling.
        with open(work / "output.txt", "w") as output:
            subprocess.run(command, cwd=work, stdout=output, stderr=output, check=True)
        elapsed = time.perf_counter() - started

        print(
            f"migrate abstract{' -f -c' if options.apply else ''} --threads {options.threads}: "
            f"{options.files} files in {elapsed:.2f} s = {options.files / elapsed:,.0f} files/s"
        )
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
