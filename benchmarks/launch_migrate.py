"""`migrate abstract` without the host console's imports of other commands.

The console script `kavro` registers every command group by importing its
module, which loads libraries (cookiecutter, IPython, ...) that a migration
never uses. This launcher loads only what the plain-Python run
(reference_migrate.py) loads plus the migrate module, gives
MigrateAbstractCommand a parser of its own and calls its run, with the
console's logging set-up: bench_migrate.py prints its peak memory beside the
console run's, for a like-for-like comparison with the plain-Python run. Its
lock and logs go into FOLDER, as those of the console's runs do
(run_folder.py).

    python benchmarks/launch_migrate.py FOLDER [the command's arguments]
"""

import argparse
import logging
import sys

from run_folder import take_folder


def main():
    take_folder()
    from kavro.cli.commands.migrate.abstract import MigrateAbstractCommand

    parser = argparse.ArgumentParser(prog="kavro migrate abstract")
    command = MigrateAbstractCommand(parser=parser)
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(levelname)s: %(message)s")
    command.run(args)


if __name__ == "__main__":
    sys.exit(main())
