"""`kavro version update` stopped at its question: the prompt, then the line
of the request on a line of its own."""

import signal
import sys
from pathlib import Path

import pytest

from prompt_stops import LAST_LINES, stopped_at_the_prompt

KAVRO = Path(sys.executable).with_name("kavro")
QUESTION = "Are you sure you want to continue [y/N] "


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("signum", list(LAST_LINES), ids=lambda signum: signum.name)
def test_a_request_at_the_question_ends_on_a_line_of_its_own(fake_pip, tmp_path, signum, terminal):
    fake_pip.keep_state(("kavro", "23.0"), ("kavro.utils", "23.1"))
    fake_pip.versions("kavro", "24.0", "23.0")

    status, shown = stopped_at_the_prompt([str(KAVRO), "version", "update"], QUESTION, signum, tmp_path, terminal)

    expected_status, last_line = LAST_LINES[signum]
    assert status == expected_status, shown
    assert shown.endswith(QUESTION + "\n" + last_line), shown
