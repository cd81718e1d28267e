"""The lock and logs of a benchmark's run, in a folder of the benchmark's own.

`migrate abstract` keeps its lock and logs in /tmp by default, shared by every
run on the machine: a benchmark there would overwrite the logs of a real run
or stop on its lock. The launchers of bench_migrate.py take a folder as their
first argument and move the four paths (module attributes, read by each run)
into it before the command runs.
"""

import os
import sys

# The module attributes that name the run's lock and logs; each keeps its
# file name in the folder.
RUN_PATHS = ("LOCK_FILE", "CHANGES_LOG", "SUCCESS_LOG", "FAILURES_LOG")


def take_folder():
    """Moves the lock and logs into the folder that comes first on the
    command line, and takes that folder off it: the command (and the
    configuration, which reads the process's arguments too) sees only its
    own words."""
    if len(sys.argv) < 2:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} FOLDER [arguments]")
    folder = sys.argv.pop(1)
    import kavro.cli.commands.migrate.abstract as abstract

    for attribute in RUN_PATHS:
        name = os.path.basename(getattr(abstract, attribute))
        setattr(abstract, attribute, os.path.join(folder, name))
