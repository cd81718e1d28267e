"""Wall time of the available-version probe against a slow package index.

Puts a fake `pip` first on PATH whose every listing takes `--delay` seconds,
probes `--packages` packages and prints the wall time beside what the same
listings would take one after another. The probe runs all listings side by
side, so the first figure stays near one listing's time. Not a test: run it
directly:

    python benchmarks/bench_verscout.py --packages 50 --delay 0.5
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

FAKE_PIP = """#!{python}
import sys, time
time.sleep({delay})
print(sys.argv[3] + " (1.1)")
print("Available versions: 1.1, 1.0")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", type=int, default=50)
    parser.add_argument("--delay", type=float, default=0.5)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        pip = Path(folder) / "pip"
        pip.write_text(FAKE_PIP.format(python=sys.executable, delay=options.delay))
        pip.chmod(0o755)
        os.environ["PATH"] = f"{folder}{os.pathsep}{os.environ['PATH']}"
        os.environ["PIP_NO_INDEX"] = "1"

        from kavro.cli.commands.version.verscout import VerscoutVersions

        packages = [f"kavro.bench{i}" for i in range(options.packages)]
        start = time.perf_counter()
        choice = VerscoutVersions.get_latest_version(packages)
        elapsed = time.perf_counter() - start

    found = sum(1 for version in choice.values() if version == "1.1")
    serial = options.packages * options.delay
    print(f"verscout: {options.packages} listings of {options.delay:.2f} s in {elapsed:.2f} s "
          f"(one after another: {serial:.2f} s); {found} found")


if __name__ == "__main__":
    main()
