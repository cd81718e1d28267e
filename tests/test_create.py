"""`create project`: names, questions, refusals and the call of the template engine."""

import builtins
import json
import logging
import os
import shlex
import signal
import string
import subprocess
import sys
import textwrap
import time
from collections import OrderedDict
from pathlib import Path

import pytest

from kavro.cli import main as host
from kavro.cli.base import CommandWithSubcommands, Subcommand
from kavro.cli.commands import create
from kavro.cli.commands.create import CreateCommand, CreateProject

BAD_NAME = "Please provide a project name within the allowed character set: [A-Za-z_]+"
BAD_TESTCASES = "Please provide testcase names within the allowed character set [A-Za-z_]. Got: "
NAME_PROMPT = "Project Name: "
DATAFILE_PROMPT = "Will you be using testcase datafiles [Y/n]: "


class Terminal:
    """Answers the questions in order and records what was asked."""

    def __init__(self, monkeypatch, answers):
        self.answers = list(answers)
        self.prompts = []
        monkeypatch.setattr(builtins, "input", self.input)

    def input(self, prompt=None):
        self.prompts.append(prompt)
        if not self.answers:
            raise EOFError
        return self.answers.pop(0)


@pytest.fixture
def engine(monkeypatch):
    calls = []
    monkeypatch.setattr(create, "cookiecutter", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


@pytest.fixture
def create_project(engine, monkeypatch, caplog):
    """`create project` with the given options, answering `answers`; gives the terminal."""
    caplog.set_level(logging.INFO, logger="kavro.cli.commands.create")

    def run(options, answers=()):
        command = CreateProject()
        args = command.parser.parse_args(options)
        terminal = Terminal(monkeypatch, answers)
        terminal.result = command.run(args)
        return terminal

    return run


def context(name, testcases, use_datafile):
    return {"project_name": name, "testcases": OrderedDict((tc, None) for tc in testcases),
            "use_datafile": use_datafile}


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.levelno == level and r.name == create.__name__]


# --- the module and its classes ------------------------------------------------------------

def test_classes():
    assert CreateProject.__bases__ == (Subcommand,)
    assert CreateProject.__doc__ == "\n    Creates a new Kavro project from cookiecutter template\n    "
    assert (CreateProject.name, CreateProject.help) == ("project", "create a new Kavro project from template")
    assert CreateProject.description == (
        "\n    create a Kavro script from cookiecutter template, located at:\n    "
        + create.DEFAULT_COOKIE + "\n\nRequires Cookiecutter package to be installed to work.\n    ")
    assert create.DEFAULT_COOKIE.startswith("https://") and create.DEFAULT_COOKIE.endswith(".git")
    own = [name for name in vars(CreateProject) if not name.startswith("__") or name == "__init__"]
    assert own == ["name", "help", "description", "__init__", "run", "_ask_testcases", "_tc_name_ok"]

    assert CreateCommand.__bases__ == (CommandWithSubcommands,)
    assert CreateCommand.__doc__ is None
    assert CreateCommand.name == "create"
    assert CreateCommand.help == "create scripts and libraries from template"
    assert CreateCommand.description.startswith("\nCreates script and library components automatically")
    assert CreateCommand.description.endswith("number of boilerplate to-dos.\n\n    ")
    assert CreateCommand.SUBCOMMANDS == [CreateProject]
    assert CreateCommand.SUBCMDS_ENTRYPOINT == "kavro.cli.commands.create"
    assert not {"__init__", "run"} & set(vars(CreateCommand))


def test_allowed_charset():
    assert create.ALLOWED_CHARSET == set(string.ascii_letters + string.digits + "_.")
    assert len(create.ALLOWED_CHARSET) == 64


@pytest.mark.parametrize("text, expected", [
    ("", True),
    ("my.project_2", True),
    ("my-project", False),
    ("a b", False),
    ("caf\u00e9", False),
])
def test_string_in(text, expected):
    assert create.string_in(text, create.ALLOWED_CHARSET) is expected


def test_string_in_stops_at_the_first_stranger():
    asked = []

    class Charset:
        def __contains__(self, character):
            asked.append(character)
            return character == "a"

    assert create.string_in("ab-c", Charset()) is False
    assert asked == ["a", "b"]


def test_options():
    args = CreateProject().parser.parse_args(["--name", "demo", "--testcases", "t1", "t2", "--datafile"])
    assert (args.name, args.testcases, args.datafile) == ("demo", ["t1", "t2"], True)
    args = CreateProject().parser.parse_args(["--testcases", "--no-datafile"])
    assert (args.name, args.testcases, args.datafile) == (None, [], False)
    args = CreateProject().parser.parse_args([])
    assert (args.name, args.testcases, args.datafile) == (None, None, None)


def test_both_datafile_flags_are_refused(capsys):
    with pytest.raises(SystemExit) as stop:
        CreateProject().parser.parse_args(["--datafile", "--no-datafile"])
    assert stop.value.code == 2
    assert "not allowed with argument" in capsys.readouterr().err


# --- testcase names ---------------------------------------------------------------------------

@pytest.mark.parametrize("testcases, message", [
    ([], "Must provide at least one testcase name."),
    (["t1", "t-2", "t1"], "Detected duplicate testcase names."),
    (["a-b", "ok", "c d"], BAD_TESTCASES + "\n  - a-b\n  - c d"),
    (["ok", ""], BAD_TESTCASES + "\n  - "),
    ([".", "..", "a.b"], BAD_TESTCASES + "\n  - .\n  - .."),
])
def test_tc_name_ok_refusals(testcases, message):
    with pytest.raises(ValueError) as refused:
        CreateProject._tc_name_ok(testcases)
    assert str(refused.value) == message


def test_tc_name_ok_returns_the_list_itself():
    testcases = ["Test", "test", "t_1.x"]
    assert CreateProject._tc_name_ok(testcases) is testcases
    assert testcases == ["Test", "test", "t_1.x"]


def test_ask_testcases(monkeypatch, capsys, caplog):
    caplog.set_level(logging.INFO, logger="kavro.cli.commands.create")
    terminal = Terminal(monkeypatch, ["t1", "t1", "t-2", " t2", "..", "t2", "t3", ""])
    assert CreateProject._ask_testcases() == ["t1", "t2", "t3"]
    assert terminal.prompts == [None] * 8
    assert capsys.readouterr().out == "  1.   2.   2.   2.   2.   2.   3.   4. "
    assert records(caplog, logging.INFO) == ["Testcase names [enter to finish]: "]
    assert records(caplog, logging.ERROR) == [
        "Detected duplicate testcase names.",
        BAD_TESTCASES + "\n  - t-2",
        BAD_TESTCASES + "\n  -  t2",
        BAD_TESTCASES + "\n  - ..",
    ]


def test_ask_testcases_lets_the_end_of_input_through(monkeypatch):
    Terminal(monkeypatch, ["t1"])
    with pytest.raises(EOFError):
        CreateProject._ask_testcases()


# --- the run ----------------------------------------------------------------------------------

def test_every_value_asked_in_order(create_project, engine, capsys, caplog):
    terminal = create_project([], ["  my.project_2 \t", "t1", "t2", "", ""])
    assert terminal.result is None
    assert terminal.prompts == [NAME_PROMPT, None, None, None, DATAFILE_PROMPT]
    assert capsys.readouterr().out == "  1.   2.   3. "
    assert engine == [((create.DEFAULT_COOKIE,), {"no_input": True,
                                                  "extra_context": context("my.project_2", ["t1", "t2"], True)})]
    extra = engine[0][1]["extra_context"]
    assert list(extra) == ["project_name", "testcases", "use_datafile"]
    assert type(extra["testcases"]) is OrderedDict
    assert records(caplog, logging.INFO)[-1] == "Generating your project..."


def test_options_settle_every_question(create_project, engine, monkeypatch):
    monkeypatch.setattr(create, "DEFAULT_COOKIE", "/templates/local")
    terminal = create_project(["--name", "demo", "--testcases", "t2", "t1", "--no-datafile"])
    assert terminal.prompts == []
    assert engine == [(("/templates/local",), {"no_input": True,
                                               "extra_context": context("demo", ["t2", "t1"], False)})]
    assert list(engine[0][1]["extra_context"]["testcases"]) == ["t2", "t1"]


@pytest.mark.parametrize("options, answers, expected", [
    (["--name", "", "--testcases", "t", "--datafile"], ["p"], context("p", ["t"], True)),
    (["--name", "p", "--testcases", "--datafile"], [""], context("p", [], True)),
])
def test_empty_options_are_asked_for(create_project, engine, options, answers, expected):
    create_project(options, answers)
    assert engine[0][1]["extra_context"] == expected


@pytest.mark.parametrize("answer, expected", [
    ("", True), ("y", True), ("Y", True), ("yes", True), ("Yes", True), ("YES", True),
    ("n", False), ("no", False), ("ye", False), (" y", False), ("yes ", False),
])
def test_datafile_answer(create_project, engine, answer, expected):
    create_project(["--name", "p", "--testcases", "t"], [answer])
    assert engine[0][1]["extra_context"]["use_datafile"] is expected


def test_refused_names_at_the_prompt_are_asked_again(create_project, engine, caplog):
    terminal = create_project(["--testcases", "t", "--datafile"], ["", "   ", "a b", "my-project", ".", " .. ", " ok "])
    assert terminal.prompts == [NAME_PROMPT] * 7
    assert records(caplog, logging.ERROR) == [BAD_NAME] * 6
    assert engine[0][1]["extra_context"]["project_name"] == "ok"


@pytest.mark.parametrize("name", ["my-project", " demo", ".", "..", "caf\u00e9"])
def test_refused_name_option_exits_with_status_1(create_project, engine, caplog, name):
    with pytest.raises(SystemExit) as stop:
        # The bad testcases show that the name is looked at first.
        create_project(["--name", name, "--testcases", "t", "t"])
    assert stop.value.code == 1
    assert records(caplog, logging.ERROR) == [BAD_NAME]
    assert engine == []


def test_refused_name_option_asks_nothing(engine, monkeypatch):
    terminal = Terminal(monkeypatch, [])
    command = CreateProject()
    with pytest.raises(SystemExit):
        command.run(command.parser.parse_args(["--name", "a-b"]))
    assert terminal.prompts == []


@pytest.mark.parametrize("testcases, message", [
    (["t1", "t1"], "Detected duplicate testcase names."),
    (["t1", "t-2"], BAD_TESTCASES + "\n  - t-2"),
])
def test_refused_testcase_options_raise_before_any_question(engine, monkeypatch, testcases, message):
    terminal = Terminal(monkeypatch, [])
    command = CreateProject()
    with pytest.raises(ValueError) as refused:
        command.run(command.parser.parse_args(["--testcases", *testcases]))
    assert str(refused.value) == message
    assert terminal.prompts == [] and engine == []


@pytest.mark.parametrize("options", [[], ["--name", "a-b"], ["--name", "demo", "--testcases", "t", "--datafile"]])
def test_missing_engine_stops_with_the_install_hint(monkeypatch, options):
    monkeypatch.setattr(create, "cookiecutter", None)
    terminal = Terminal(monkeypatch, [])
    command = CreateProject()
    with pytest.raises(Exception) as stop:
        command.run(command.parser.parse_args(options))
    assert type(stop.value) is Exception
    assert str(stop.value) == ("Please install the required dependencies before using this command:\n\n"
                               "    pip install kavro[template]")
    assert terminal.prompts == []


def test_engine_failures_reach_the_caller(create_project, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("no template")

    monkeypatch.setattr(create, "cookiecutter", broken)
    with pytest.raises(RuntimeError, match="no template"):
        create_project(["--name", "p", "--testcases", "t", "--datafile"])


# --- the real engine, through the host's command line ------------------------------------------

@pytest.fixture
def local_template(tmp_path, monkeypatch):
    template = tmp_path / "template"
    (template / "{{cookiecutter.project_name}}").mkdir(parents=True)
    (template / "cookiecutter.json").write_text(json.dumps(
        {"project_name": "x", "testcases": {}, "use_datafile": False}))
    (template / "{{cookiecutter.project_name}}" / "summary.txt").write_text(
        "{{ cookiecutter.project_name }}|{% for tc in cookiecutter.testcases %}{{ tc }},{% endfor %}"
        "|{{ cookiecutter.use_datafile }}\n")
    config = tmp_path / "cookiecutter.yaml"
    config.write_text(f"cookiecutters_dir: {tmp_path / 'cookiecutters'}\nreplay_dir: {tmp_path / 'replay'}\n")
    monkeypatch.setenv("COOKIECUTTER_CONFIG", str(config))
    monkeypatch.setattr(create, "DEFAULT_COOKIE", str(template))
    out = tmp_path / "out"
    out.mkdir()
    monkeypatch.chdir(out)
    return out


def test_console_renders_a_local_template(local_template, monkeypatch):
    Terminal(monkeypatch, [])
    assert host.main(["create", "project", "--name", "demo", "--testcases", "t1", "t2", "--no-datafile"]) == 0
    assert (local_template / "demo" / "summary.txt").read_text() == "demo|t1,t2,|False\n"


def test_console_help_of_create_project():
    shown = subprocess.run([sys.executable, "-m", "kavro.cli.main", "create", "project", "--help"],
                           capture_output=True, text=True, check=True).stdout
    assert shown.startswith("Usage:\n  ")
    assert "  --name                name of new Kavro project\n" in shown
    assert "  --no-datafile         disable the usage of datafiles\n" in shown


# --- a stopped or failed render leaves no half-made project ------------------------------------

# Generous limits for a loaded machine: only a hang reaches them.
START_LIMIT_SECONDS = 120
END_LIMIT_SECONDS = 60
# A template big enough that a render is still writing when a stop comes.
TEMPLATE_FOLDERS, TEMPLATE_FILES = 20, 20
ENDINGS = {
    signal.SIGINT: (130, "kavro: interrupted\n"),
    signal.SIGTERM: (-signal.SIGTERM, "kavro: terminated\n"),
    signal.SIGHUP: (-signal.SIGHUP, "kavro: hung up\n"),
}
DEMO = ["create", "project", "--name", "demo", "--testcases", "t1", "--no-datafile"]


@pytest.fixture
def big_template(local_template):
    """The local template with TEMPLATE_FOLDERS x TEMPLATE_FILES more files;
    the current folder holds a file and a folder of its own, which no run
    may touch."""
    project = Path(create.DEFAULT_COOKIE) / "{{cookiecutter.project_name}}"
    for folder in range(TEMPLATE_FOLDERS):
        (project / f"part{folder}").mkdir()
        for number in range(TEMPLATE_FILES):
            (project / f"part{folder}" / f"file{number}.txt").write_text(
                "{% for tc in cookiecutter.testcases %}{{ cookiecutter.project_name }}.{{ tc }}\n{% endfor %}")
    (local_template / "keep.txt").write_text("mine\n")
    (local_template / "keep").mkdir()
    (local_template / "keep" / "inner.txt").write_text("mine too\n")
    return local_template


def untouched(folder):
    return (sorted(os.listdir(folder)) == ["keep", "keep.txt"] and (folder / "keep.txt").read_text() == "mine\n"
            and (folder / "keep" / "inner.txt").read_text() == "mine too\n")


def files_in(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def readme_snippet():
    """The README's command line for trying a local template, as words."""
    text = (Path(__file__).parents[1] / "README.md").read_text()
    start = text.index("    .venv/bin/python -c 'import sys\n")
    end = text.index("\n", text.index("--no-datafile", start))
    return shlex.split(textwrap.dedent(text[start:end]))


def start_readme_snippet(folder, session):
    words = readme_snippet()
    words[0] = sys.executable
    words[2] = words[2].replace("/path/to/template", create.DEFAULT_COOKIE)
    assert words[3:] == DEMO
    return subprocess.Popen(words, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=session)


def watch_until_writing(folder, child):
    """Waits until the render has written a few files of the project."""
    deadline = time.monotonic() + START_LIMIT_SECONDS
    while files_in(folder / "demo") < TEMPLATE_FILES:
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the render never got there"
        time.sleep(0.002)


def assert_whole_project_made_again(folder, monkeypatch):
    Terminal(monkeypatch, [])
    assert host.main(DEMO) == 0
    assert files_in(folder / "demo") == TEMPLATE_FOLDERS * TEMPLATE_FILES + 1
    assert (folder / "demo" / "part19" / "file19.txt").read_text() == "demo.t1\n"


@pytest.mark.parametrize("attempt", range(2))
@pytest.mark.parametrize("signum, whole_group", [
    (signal.SIGINT, True),
    (signal.SIGINT, False),
    (signal.SIGTERM, False),
    (signal.SIGHUP, False),
    (signal.SIGTERM, True),
], ids=["SIGINT-process-group", "SIGINT-process", "SIGTERM-process", "SIGHUP-process", "SIGTERM-process-group"])
def test_stopped_render_removes_the_project_it_made(big_template, ended, monkeypatch, signum, whole_group,
                                                    attempt):
    child = start_readme_snippet(big_template, session=whole_group)
    ended(child)
    watch_until_writing(big_template, child)
    (os.killpg if whole_group else os.kill)(child.pid, signum)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    status, last_line = ENDINGS[signum]
    assert (child.returncode, err[-len(last_line):]) == (status, last_line), err
    assert untouched(big_template)
    assert_whole_project_made_again(big_template, monkeypatch)


# A terminal's Ctrl-C, then a termination request a moment later: the run
# ends as one of them asks, its line and its status agreeing.
@pytest.mark.parametrize("gap", [0.001, 0.005, 0.02], ids=["1ms", "5ms", "20ms"])
def test_ctrl_c_then_a_termination_request_end_as_one_of_them(big_template, ended, gap):
    child = start_readme_snippet(big_template, session=True)
    ended(child)
    watch_until_writing(big_template, child)
    os.killpg(child.pid, signal.SIGINT)
    time.sleep(gap)
    child.send_signal(signal.SIGTERM)
    out, err = child.communicate(timeout=END_LIMIT_SECONDS)

    assert child.returncode in (130, -signal.SIGTERM), err
    assert err.endswith(dict(ENDINGS.values())[child.returncode]), err
    assert untouched(big_template)


def test_failed_render_removes_the_project_it_made(big_template, monkeypatch, capsys):
    # A file whose template the engine cannot read, after others are written.
    broken = Path(create.DEFAULT_COOKIE) / "{{cookiecutter.project_name}}" / "part19" / "zz.txt"
    broken.write_text("{% for %}\n")
    Terminal(monkeypatch, [])
    assert host.main(DEMO) == 1
    assert capsys.readouterr().err.splitlines()[-1].startswith("kavro: error: ")
    assert untouched(big_template)


def test_a_project_folder_there_before_is_left_as_it_is(big_template, monkeypatch, capsys):
    (big_template / "demo").mkdir()
    (big_template / "demo" / "notes.txt").write_text("old\n")
    Terminal(monkeypatch, [])
    assert host.main(DEMO) == 1
    assert capsys.readouterr().err.endswith('kavro: error: Error: "demo" directory already exists\n')
    assert os.listdir(big_template / "demo") == ["notes.txt"]
    assert (big_template / "demo" / "notes.txt").read_text() == "old\n"
