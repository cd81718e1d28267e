"""The help formatter: construction, invocation texts and the entry layout."""

import argparse

import pytest

from kavro.cli.formatter import CustomHelpFormatter


def parser_with(prog="prog", **formatter_settings):
    """A parser whose formatter gets `formatter_settings` besides the program name."""
    if formatter_settings:
        def formatter_class(prog):
            return CustomHelpFormatter(prog, **formatter_settings)
    else:
        formatter_class = CustomHelpFormatter
    return argparse.ArgumentParser(prog=prog, formatter_class=formatter_class, add_help=False)


def entries(parser):
    """The help text below the usage block (description-less parsers only)."""
    return parser.format_help().split("\n\n", 1)[1]


# --- construction -------------------------------------------------------------------

def test_standard_construction():
    formatter = CustomHelpFormatter(prog="prog")
    assert (formatter._width, formatter._max_help_position, formatter._action_max_length) == (100, 24, 35)


@pytest.mark.parametrize("args, kwargs, width, max_help_position", [
    (("prog",), {"width": 40}, 40, 20),
    (("prog", 2, 24, 50), {}, 50, 24),          # width by position
    (("prog", 2, 40), {}, 100, 40),
    (("prog",), {"max_help_position": 40, "width": 100}, 100, 40),
])
def test_width_and_help_position_settings(args, kwargs, width, max_help_position):
    formatter = CustomHelpFormatter(*args, **kwargs)
    assert (formatter._width, formatter._max_help_position) == (width, max_help_position)
    assert formatter._action_max_length == 35


def test_width_none_measures_the_terminal(monkeypatch):
    monkeypatch.setenv("COLUMNS", "61")
    formatter = CustomHelpFormatter(prog="prog", width=None)
    assert formatter._width == argparse.HelpFormatter(prog="prog", width=None)._width != 100


def test_width_given_twice_is_the_interpreters_type_error():
    with pytest.raises(TypeError, match="multiple values for argument 'width'"):
        CustomHelpFormatter("prog", 2, 24, 50, width=60)


# --- invocation texts -----------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    (("src",), {"metavar": "FILE"}, "FILE"),
    (("src",), {}, "src"),
    (("src",), {"metavar": ""}, ""),
    (("src",), {"metavar": ("FILE",)}, "FILE"),
    (("pair",), {"nargs": 2, "metavar": ("A", "B")}, "A B"),
    (("-v", "--verbose"), {"action": "store_true"}, "-v, --verbose"),
    (("-o", "--out"), {"metavar": "OUT"}, "-o, --out OUT"),
    (("--out",), {"metavar": "OUT"}, "--out OUT"),
    (("--out",), {}, "--out OUT"),
    (("--name",), {"metavar": ""}, "--name "),
    (("--level",), {"nargs": "?"}, "--level [LEVEL]"),
    (("--tags",), {"nargs": "*", "metavar": ("", "")}, "--tags [ [ ...]]"),
    (("--mode",), {"choices": ["a", "b"]}, "--mode {a,b}"),
    (("--flag",), {"action": "store_const", "const": 1, "metavar": "X"}, "--flag"),
])
def test_invocation_text(args, kwargs, expected):
    parser = parser_with()
    action = parser.add_argument(*args, **kwargs)
    assert parser._get_formatter()._format_action_invocation(action) == expected


# --- usage --------------------------------------------------------------------------------

def test_help_and_error_usage_begin_with_the_usage_line(capsys):
    parser = parser_with()
    parser.add_argument("src")
    assert parser.format_help().startswith("Usage:\n  prog src\n\n")
    with pytest.raises(SystemExit):
        parser.parse_args([])
    assert capsys.readouterr().err.startswith("Usage:\n  prog src\nprog: error: ")


def test_a_given_prefix_goes_to_the_base():
    formatter = CustomHelpFormatter(prog="prog")
    formatter.add_usage(None, [], [], "use: ")
    assert formatter.format_help() == "use: prog\n"
    formatter = CustomHelpFormatter(prog="prog")
    formatter.add_usage(None, [], [], None)
    assert formatter.format_help() == "usage: prog\n"


def test_long_usage_wraps_as_if_the_prefix_shared_its_line():
    parser = parser_with(prog="tool")
    for index in range(12):
        parser.add_argument(f"--option-{index}", action="store_true")
    lines = parser.format_usage().splitlines()
    assert lines[0] == "Usage:"
    assert len(lines) > 2
    assert lines[1].startswith("  tool [--option-0]") and len(lines[1]) <= 2 + 91
    indent = " " * (9 + len("tool") + 1)
    assert all(text.startswith(indent + "[--") for text in lines[2:])


# --- entry layout ----------------------------------------------------------------------

def test_standard_layout():
    parser = argparse.ArgumentParser(prog="prog", formatter_class=CustomHelpFormatter)
    parser.add_argument("src", metavar="FILE", help="file to read")
    parser.add_argument("-o", "--out", metavar="OUT", help="where the result goes; " + "more words " * 10)
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--exactly-twenty-chr", action="store_true", help="fits")
    parser.add_argument("--twenty-one-chars-xx", action="store_true", help="too long")
    assert parser.format_help() == (
        "Usage:\n"
        "  prog [-h] [-o OUT] [-v] [--exactly-twenty-chr] [--twenty-one-chars-xx] FILE\n"
        "\n"
        "positional arguments:\n"
        "  FILE                  file to read\n"
        "\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  -o, --out OUT         where the result goes; more words more words more words more words more\n"
        "                        words more words more words more words more words more words\n"
        "  -v, --verbose\n"
        "  --exactly-twenty-chr  fits\n"
        "  --twenty-one-chars-xx\n"
        "                        too long\n"
    )


def test_narrow_width():
    parser = parser_with(width=40)
    parser.add_argument("-q", action="store_true", help="one two three four five six seven")
    assert entries(parser) == (
        "options:\n"
        "  -q                one two three four\n"
        "                    five six seven\n"
    )


def test_tiny_width_keeps_eleven_columns_of_help():
    parser = parser_with(width=12)
    parser.add_argument("-q", action="store_true", help="aaaa bbbb cccc")
    assert entries(parser) == (
        "options:\n"
        "  -q\n"
        "    aaaa bbbb\n"
        "    cccc\n"
    )


def test_wide_help_position_from_the_host():
    parser = parser_with(max_help_position=40)
    parser.add_argument("-o", "--out", metavar="OUT", help="target")
    assert entries(parser) == "options:\n  -o, --out OUT" + " " * 22 + "target\n"


def test_longest_invocation_is_measured_in_the_short_form():
    # The base's form "-a VALUE, --alpha-beta-gamma-delta VALUE" would push
    # the help to column 40; this one is 34 long at indentation 2.
    parser = parser_with(max_help_position=40)
    parser.add_argument("-a", "--alpha-beta-gamma-delta", metavar="VALUE", help="x")
    assert entries(parser) == "options:\n  -a, --alpha-beta-gamma-delta VALUE  x\n"


def test_empty_invocation_text_takes_no_line():
    parser = parser_with()
    parser.add_argument("hidden", metavar="", help="first " * 14 + "second")
    parser.add_argument("bare", metavar="")
    assert entries(parser) == (
        "positional arguments:\n"
        + "first " * 11 + "first\n"
        + " " * 24 + "first first second\n"
    )


def test_help_that_wraps_to_nothing_still_ends_its_line():
    parser = parser_with()
    parser.add_argument("--quiet", action="store_true", help="   ")
    parser.add_argument("--empty", default="", help="%(default)s")
    parser.add_argument("--a-rather-long-option", action="store_true", help=" ")
    assert entries(parser) == (
        "options:\n"
        "  --quiet\n"
        "  --empty EMPTY\n"
        "  --a-rather-long-option\n"
    )


@pytest.mark.parametrize("metavar, head", [
    ("<command>", "  <command>\n"),
    ("", ""),
])
def test_sub_actions_follow_their_parent(metavar, head):
    parser = parser_with()
    commands = parser.add_subparsers(title="commands", metavar=metavar)
    commands.add_parser("run", help="run it")
    commands.add_parser("eighteen-chars-abc", help="fits")
    commands.add_parser("nineteen-chars-abcd", help="too long at indentation 4")
    commands.add_parser("quiet")
    assert entries(parser) == (
        "commands:\n"
        + head
        + "    run                 run it\n"
        "    eighteen-chars-abc  fits\n"
        "    nineteen-chars-abcd\n"
        "                        too long at indentation 4\n"
    )


def test_overrides_of_a_subclass_apply():
    class Shouting(CustomHelpFormatter):
        def _format_action_invocation(self, action):
            return super()._format_action_invocation(action).upper()

    parser = argparse.ArgumentParser(prog="prog", formatter_class=Shouting, add_help=False)
    parser.add_argument("--out", help="target")
    assert entries(parser) == "options:\n  --OUT OUT             target\n"


def test_class_shape():
    assert CustomHelpFormatter.__bases__ == (argparse.HelpFormatter,)
    own = [name for name in vars(CustomHelpFormatter) if not name.startswith("__") or name == "__init__"]
    assert own == ["__init__", "add_usage", "_format_action", "_format_action_invocation"]


def test_the_hosts_parsers_use_it():
    from kavro.cli import main as host

    parser, commands = host.build_parser()
    project = commands["create"].subcommands["project"]
    for each in (parser, commands["shell"].parser, commands["create"].parser, project.parser):
        assert each.formatter_class is CustomHelpFormatter
    assert parser.format_help().startswith("Usage:\n  kavro [-h] [-d] <command> ...\n")


# --- numbers the base takes -------------------------------------------------------------

class SameLayoutBase(argparse.HelpFormatter):
    """The base with the two settings this class changes, for entries laid out alike by both."""

    def __init__(self, prog, indent_increment=2, max_help_position=24, width=100):
        super().__init__(prog, indent_increment, max_help_position, width)
        self._action_max_length = 35


def help_or_error(formatter_class, settings, long_word):
    """The entries of a parser's arguments, or the error that formatting them raised."""
    parser = argparse.ArgumentParser(prog="prog", add_help=False)
    parser.add_argument("src", help="the source file " * 12)
    parser.add_argument("-v", "--verbose", action="store_true", help="say more")
    parser.add_argument("target", metavar="A_VERY_LONG_TARGET_NAME_THAT_NEEDS_A_LINE",
                        help="x" * 130 if long_word else "where it goes")
    parser.add_argument("--quiet", action="store_true")
    try:
        formatter = formatter_class("prog", **settings)
        formatter.start_section("arguments")
        formatter.add_arguments(parser._actions)
        formatter.end_section()
        return formatter.format_help()
    except Exception as error:
        return type(error), str(error)


# Any width, position or indentation the base takes lays out, or fails, as the
# base does with the same numbers: integers of any size, floats, negatives.
# (`str`: the entries are laid out; else the error both raise.)
@pytest.mark.parametrize("settings, long_word, outcome", [
    ({}, True, str),
    ({"width": 2**63}, True, str),
    ({"width": 2**100}, True, str),
    ({"width": -2**63}, True, str),
    ({"width": True}, True, str),
    ({"width": 100.5}, False, str),
    ({"width": 100.5}, True, TypeError),            # textwrap cuts a long word at a float
    ({"max_help_position": -2**63}, True, str),
    ({"max_help_position": 2**63}, True, str),
    ({"max_help_position": 24.5}, False, TypeError),  # "%*s" wants an integer
    ({"max_help_position": 30.0, "width": 60.0}, False, TypeError),
    ({"indent_increment": 2**63}, False, OverflowError),
    ({"indent_increment": -2**63}, False, OverflowError),
    ({"indent_increment": 1.5}, False, TypeError),
], ids=repr)
def test_any_number_the_base_takes_works_as_there(settings, long_word, outcome):
    result = help_or_error(CustomHelpFormatter, settings, long_word)
    assert result == help_or_error(SameLayoutBase, settings, long_word)
    assert (type(result) if isinstance(result, str) else result[0]) is outcome
