"""The floor that the round-trip library sets for `migrate abstract -f -c`.

For every file named in LIST (one path a line): a YAML file gets a new
round-trip `YAML()` with the command's settings, loaded and dumped to memory;
a Python file is compiled once. Prints the seconds that took, in plain
Python, without the interpreter's start-up and imports. bench_migrate.py adds
the report-only run's time to it.

    python benchmarks/floor_migrate.py LIST
"""

import io
import sys
import time

from ruamel.yaml import YAML


def main():
    with open(sys.argv[1]) as stream:
        paths = stream.read().splitlines()
    started = time.perf_counter()
    for path in paths:
        with open(path) as stream:
            if path.lower().endswith((".yaml", ".yml")):
                yaml = YAML()
                yaml.preserve_quotes = True
                yaml.allow_duplicate_keys = True
                yaml.dump(yaml.load(stream), io.StringIO())
            else:
                compile(stream.read(), path, "exec", dont_inherit=True)
    print(f"{time.perf_counter() - started:.3f}")


if __name__ == "__main__":
    main()
