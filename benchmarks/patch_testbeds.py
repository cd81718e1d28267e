"""The YAML patches of `-f -c` over a folder of commented testbeds.

Writes FILES testbeds, each with comments at the ends of lines and on lines
of their own, an anchored mapping that the devices merge and an anchored list
that they name by alias, each with its comment, and the suggestion message
that the check gives for each (fixes, a model to add, a review); then times
the dispatcher applying every message with both apply flags: loading each
file, the fix and comment stages, the comment check and the replacing of the
file. Prints the seconds that took, without the interpreter's start-up and
imports. Run it with the same arguments under two builds, side by side, to
compare them:

    python benchmarks/patch_testbeds.py FILES [--repeat N]
"""

import argparse
import os
import queue
import sys
import tempfile
import time

from kavro.cli.commands.migrate import abstract

TESTBED = """# testbed {n}: lab rack {rack}
testbed:
  name: bench-{n}   # shown in reports

defaults: &defaults   # every device's
  type: router
  credentials:
    user: admin   # read-only account

uplinks: &uplinks   # shared by the routers
- Gi0/1
- Gi0/2   # spare

devices:
  # the core router
  dut-{n}:
    <<: *defaults   # merge the defaults
    os: orkane
    platform: q7400   # old name
    links: *uplinks   # both uplinks
  # the peer, rack {rack}
  peer-{n}:
    os: orkane
    platform: Q7600
    ports:
    - *uplinks   # the uplinks again
    - Gi0/3
  probe-{n}:
    os: linux   # no migration
    platform: lab_box_{n}
"""

MESSAGE = """{path}:
    devices.dut-{n}.platform: q7400 -> kes7k
    devices.dut-{n}.model: q7400
    devices.peer-{n}.platform: Q7600 -> kes7k
    devices.peer-{n}.model: q7600
    devices.probe-{n}.platform: Please ensure "lab_box_{n}" is a valid linux platform
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", type=int)
    parser.add_argument("--repeat", type=int, default=1, help="rounds; the best time counts (default 1)")
    options = parser.parse_args()
    if options.files < 1 or options.repeat < 1:
        parser.error("FILES and --repeat are at least 1")
    best = None
    for _ in range(options.repeat):
        with tempfile.TemporaryDirectory(prefix="kavro-bench-") as folder:
            messages = []
            for n in range(options.files):
                path = os.path.join(folder, f"tb{n}.yaml")
                with open(path, "w") as stream:
                    stream.write(TESTBED.format(n=n, rack=n % 8))
                messages.append(MESSAGE.format(path=path, n=n))
            command = abstract.MigrateAbstractCommand()
            command.apply_fixes_flag = True
            command.apply_comments_flag = True
            success, failures = queue.Queue(), queue.Queue()
            started = time.perf_counter()
            for message in messages:
                command.apply_patches(abstract.FileTypes.YAML, message, success, failures)
            elapsed = time.perf_counter() - started
            if not failures.empty():
                sys.exit(f"a patch was not applied: {failures.get_nowait()}")
            best = elapsed if best is None else min(best, elapsed)
    print(f"{best:.3f}")


if __name__ == "__main__":
    main()
