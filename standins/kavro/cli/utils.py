"""Stand-in for the host's command-line utilities."""

import subprocess


def cmd(command, env=None):
    """Run ``command`` through the shell and return its standard output.

    A failing command raises ``subprocess.CalledProcessError`` carrying the
    output and the error text."""
    completed = subprocess.run(command, shell=True, env=env, capture_output=True, text=True)
    if completed.returncode != 0:
        raise subprocess.CalledProcessError(
            completed.returncode, command, output=completed.stdout, stderr=completed.stderr
        )
    return completed.stdout


def yes_or_no(question, default="yes"):
    """Ask ``question`` until the answer is yes or no; an empty answer takes
    ``default``."""
    choices = {"yes": True, "y": True, "no": False, "n": False}
    prompt = {"yes": " [Y/n] ", "no": " [y/N] ", None: " [y/n] "}[default]
    while True:
        answer = input(question + prompt).strip().lower()
        if not answer and default is not None:
            return choices[default]
        if answer in choices:
            return choices[answer]
        print("Please answer 'yes' or 'no'.")


def format_table(data, header):
    """The lines of a plain text table with one column per header entry."""
    rows = [[str(cell) for cell in row] for row in data]
    header = [str(cell) for cell in header]
    widths = [len(title) for title in header]
    for row in rows:
        for index, cell in enumerate(row):
            widths[index] = max(widths[index], len(cell))

    def line(cells):
        return "  ".join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()

    yield line(header)
    yield line(["-" * width for width in widths])
    for row in rows:
        yield line(row)
