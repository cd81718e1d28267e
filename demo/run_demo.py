"""Demonstration: the command line of the tool set."""

import subprocess
import sys
from pathlib import Path

KAVRO = Path(sys.executable).with_name("kavro")

for words in (["--help"], ["secret", "--help"], ["validate", "--help"]):
    print(f"$ kavro {' '.join(words)}", flush=True)
    subprocess.run([str(KAVRO), *words], check=True)
    print()
