"""The console script `kavro`, with the migration's lock and logs in FOLDER.

bench_migrate.py starts every run of the console script through this
launcher (run_folder.py). It calls the console's entry point as the script
`kavro` does, so a run loads what the console loads: the migrate module,
imported first here to move its paths, is one that the console imports
anyway for its table of commands.

    python benchmarks/console_in_folder.py FOLDER [kavro's arguments]
"""

import sys

from run_folder import take_folder

if __name__ == "__main__":
    take_folder()
    from kavro.cli.console import main

    sys.exit(main())
