"""Manifest arguments: loading, normalising, parsing, merging and rendering."""

import inspect
import io
import logging
import shlex
import subprocess

import pytest
import yaml

from kavro.datastructures import NestedAttrDict
from kavro.manifest import manifest as mf
from kavro.manifest.schema import manifest_schema
from kavro.utils.yaml.loader import Loader, SchemaError

LOGGER = "kavro.manifest.manifest"


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# --- the module ---------------------------------------------------------------

def test_module_binds_the_framework_objects_and_its_constants():
    assert mf.NestedAttrDict is NestedAttrDict
    assert mf.Loader is Loader
    assert mf.manifest_schema is manifest_schema
    assert mf.logging is logging
    assert mf.logger is logging.getLogger(LOGGER)
    assert mf.SUPPORTED_SCHEMA_VERSIONS == [1]


@pytest.mark.parametrize("function, parameters", [
    ("load", ["manifest"]),
    ("validate_arguments", ["arguments"]),
    ("normalize_arguments", ["arguments"]),
    ("parse_cli_args", ["cli_arguments"]),
    ("combine_cli_args_and_script_arguments", ["cli_args", "script_arguments"]),
    ("generate_argument_string", ["script_arguments"]),
])
def test_functions_take_their_arguments_by_position_or_keyword(function, parameters):
    fn = getattr(mf, function)
    assert list(inspect.signature(fn).parameters) == parameters
    with pytest.raises(TypeError, match="positional argument"):
        fn(*range(len(parameters) + 1))
    with pytest.raises(TypeError, match="missing"):
        fn()


def test_keyword_calls():
    assert mf.validate_arguments(arguments=[{"a": 1}]) is None
    assert mf.normalize_arguments(arguments=[{"a": 1}, "b"]) == ({"a": 1}, ["b"])
    parsed = mf.parse_cli_args(cli_arguments=["--a", "1"])
    merged = mf.combine_cli_args_and_script_arguments(cli_args=parsed, script_arguments={})
    assert mf.generate_argument_string(script_arguments=merged) == ' --a "1"'
    assert mf.load(manifest="arguments: [x]\n") == {"arguments": ["x"]}


# --- load and validate_arguments --------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("type: script\n", {"type": "script"}),
    ("arguments: {}\n", {"arguments": {}}),
    ("arguments: {a: [1, {b: 2, c: 3}]}\n", {"arguments": {"a": [1, {"b": 2, "c": 3}]}}),
    ("schema_version: 1\narguments:\n  - {testbed: tb.yaml}\n  - --loglevel\n",
     {"schema_version": 1, "arguments": [{"testbed": "tb.yaml"}, "--loglevel"]}),
])
def test_load_returns_the_wrapped_manifest(text, expected):
    loaded = mf.load(text)
    assert type(loaded) is NestedAttrDict
    assert loaded == expected


def test_load_reads_an_open_file():
    assert mf.load(io.StringIO("arguments:\n  - {a: 1}\n")).arguments == [{"a": 1}]


@pytest.mark.parametrize("text, message", [
    ("arguments:\n  - {}\n", "{} argument may only contain a single key value pair"),
    ("arguments:\n  - x\n  - {a: 1, b: 2}\n  - {}\n",
     "{'a': 1, 'b': 2} argument may only contain a single key value pair"),
])
def test_load_refuses_list_elements_without_exactly_one_pair(text, message):
    with pytest.raises(ValueError) as error:
        mf.load(text)
    assert str(error.value) == message
    assert type(error.value) is ValueError


@pytest.mark.parametrize("text, error", [
    ("arguments: [a, b\n", yaml.YAMLError),
    ("schema_version: 2\n", SchemaError),
    ("arguments: some text\n", SchemaError),
    ("arguments: 5\n", SchemaError),
    ("- just a list\n", SchemaError),
])
def test_loader_failures_pass_through(text, error):
    with pytest.raises(error):
        mf.load(text)


def test_load_calls_the_framework_as_the_module_names_it_at_call_time(monkeypatch):
    calls = []

    class RecordingLoader:
        def __init__(self, **kwargs):
            calls.append(("init", kwargs))

        def load(self, manifest):
            calls.append(("load", manifest))
            return {"arguments": {"a": 1}}

    def wrap(content):
        calls.append(("wrap", content))
        return NestedAttrDict(content)

    monkeypatch.setattr(mf, "Loader", RecordingLoader)
    monkeypatch.setattr(mf, "NestedAttrDict", wrap)
    monkeypatch.setattr(mf, "validate_arguments", lambda arguments: calls.append(("validate", arguments)))
    result = mf.load("the manifest")
    assert calls == [
        ("init", {"schema": manifest_schema, "supported_schema_versions": [1], "enable_extensions": True}),
        ("load", "the manifest"),
        ("wrap", {"arguments": {"a": 1}}),
        ("validate", {"a": 1}),
    ]
    assert result == {"arguments": {"a": 1}}


class Listy(list):
    pass


@pytest.mark.parametrize("arguments, bad", [
    ({"a": 1, "b": 2}, None),                 # mappings are not checked
    ("text", None),
    (None, None),
    ([], None),
    (["--x", 5, [{}], {"a": 1}], None),       # only dictionary elements are checked
    ([{"a": 1}, {}, {"a": 1, "b": 2}], "{}"),  # the first bad element stops the walk
    (Listy([{"a": 1, "b": 2}]), "{'a': 1, 'b': 2}"),
    ([NestedAttrDict()], "{}"),
])
def test_validate_arguments(arguments, bad):
    if bad is None:
        assert mf.validate_arguments(arguments) is None
    else:
        with pytest.raises(ValueError) as error:
            mf.validate_arguments(arguments)
        assert str(error.value) == bad + " argument may only contain a single key value pair"


# --- normalize_arguments ----------------------------------------------------------

@pytest.mark.parametrize("arguments, structure, plain", [
    ([{"testbed": "tb.yaml"}, "--loglevel", {"debug": True}], {"testbed": "tb.yaml", "debug": True}, ["--loglevel"]),
    ([{"m": "x"}, {"m": "y"}, {"m": "z"}], {"m": [["x", "y", "z"]]}, []),
    ([{"m": "x"}, {"n": 1}, {"m": "y"}], {"m": [["x", "y"]], "n": 1}, []),
    ([{"a": 1, "b": "*2"}, {"c": "true"}], {"a": 1, "b": "*2", "c": "true"}, []),   # stored as written
    (["x", 5, None, ["l"]], {}, ["x", 5, None, ["l"]]),
    ([], {}, []),
    # a first value that is a list: its values start the repeated form
    ([{"m": ["a", "b"]}, {"m": "c"}, {"m": "d"}], {"m": [["a", "b", "c", "d"]]}, []),
    ([{"m": []}, {"m": "c"}], {"m": [["c"]]}, []),
    # a first value written in the repeated form continues it
    ([{"m": [["a", "b"], "ignored"]}, {"m": "c"}], {"m": [["a", "b", "c"], "ignored"]}, []),
], ids=["mixed", "repeated", "repeated-interleaved", "values-untouched", "plain-only", "empty",
        "first-value-list", "first-value-empty-list", "first-value-repeated-form"])
def test_normalize_list_form(arguments, structure, plain, debug_log):
    result = mf.normalize_arguments(arguments)
    assert type(result) is tuple
    assert result == (structure, plain)
    assert list(result[0]) == list(structure)
    assert messages(debug_log) == [("DEBUG", f"Normalizing arguments {arguments}")]


def test_normalize_leaves_the_manifest_lists_unchanged():
    repeated, values = [["a"]], ["a"]
    structure, _ = mf.normalize_arguments([{"m": repeated}, {"n": values}, {"m": "b"}, {"n": "b"}])
    assert structure == {"m": [["a", "b"]], "n": [["a", "b"]]}
    assert repeated == [["a"]] and values == ["a"]


def test_normalize_returns_the_very_mapping():
    arguments = {"b": 1, "a": 2}
    structure, plain = mf.normalize_arguments(arguments)
    assert structure is arguments and plain == []
    mf.combine_cli_args_and_script_arguments({"c": "x"}, structure)
    assert arguments == {"b": 1, "a": 2, "c": "x"}


@pytest.mark.parametrize("arguments, type_text", [
    (None, "<class 'NoneType'>"), ("text", "<class 'str'>"), (5, "<class 'int'>"), ((1,), "<class 'tuple'>"),
])
def test_normalize_unsupported_type_logs_and_returns_empty(arguments, type_text, debug_log):
    assert mf.normalize_arguments(arguments) == ({}, [])
    assert messages(debug_log) == [
        ("DEBUG", f"Normalizing arguments {arguments}"),
        ("ERROR", f"Unsupported arguments, got type {type_text} but expected a dictionary or list"),
    ]


# --- debug records cost nothing while debug is off ----------------------------------

class Unshowable(str):
    """A word whose text form in a record must never be made."""

    def __repr__(self):
        raise AssertionError("a debug record's text was built")

    def __format__(self, spec):
        raise AssertionError("a debug record's text was built")


class Unformattable(str):
    """A word that only a record of its own would put into text: its repr,
    in the record of the whole word list, is fine."""

    def __format__(self, spec):
        raise AssertionError("a debug record's text was built")


def nested_aliases(depth, width):
    """A manifest whose argument value names the level below it `width` times
    on each of `depth` levels: a few hundred bytes that stand for width**depth
    values."""
    lines = ["arguments:", "- {l0: &l0 [x]}"]
    for level in range(1, depth + 1):
        below = ", ".join([f"*l{level - 1}"] * width)
        lines.append(f"- {{l{level}: &l{level} [{below}]}}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("call", [
    lambda: mf.normalize_arguments([{"m": Unshowable("x")}, Unshowable("plain")]),
    lambda: mf.normalize_arguments({"m": Unshowable("x")}),
    lambda: mf.parse_cli_args([Unshowable("--m"), Unshowable("x")]),
    lambda: mf.parse_cli_args([Unformattable("skipped"), "--m"]),
], ids=["normalize-list", "normalize-mapping", "parse", "parse-skipped-word"])
def test_debug_texts_are_built_only_when_debug_is_on(call, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    call()
    assert caplog.records == []
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(AssertionError, match="debug record's text was built"):
        call()


def test_nested_aliases_normalize_without_their_text_while_debug_is_off(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manifest = nested_aliases(depth=12, width=9)    # 9**12 values as text
    assert len(manifest) < 1000
    arguments = mf.load(io.StringIO(manifest))["arguments"]
    arguments[0]["l0"].append(Unshowable("leaf"))   # shared by every level
    structure, plain = mf.normalize_arguments(arguments)
    assert list(structure) == [f"l{level}" for level in range(13)] and plain == []
    assert caplog.records == []


def test_nested_aliases_with_debug_on_give_the_whole_text(debug_log):
    arguments = mf.load(io.StringIO(nested_aliases(depth=3, width=2)))["arguments"]
    mf.normalize_arguments(arguments)
    x, l1 = "['x']", "[['x'], ['x']]"
    l2 = f"[{l1}, {l1}]"
    expected = (f"Normalizing arguments [{{'l0': {x}}}, {{'l1': {l1}}}, {{'l2': {l2}}}, "
                f"{{'l3': [{l2}, {l2}]}}]")
    assert messages(debug_log) == [("DEBUG", expected)]


def test_the_logger_is_read_when_a_record_is_made(monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    caplog.set_level(logging.DEBUG, logger="elsewhere")
    monkeypatch.setattr(mf, "logger", logging.getLogger("elsewhere"))
    mf.parse_cli_args(["x"])
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("elsewhere", "Parsing CLI args ['x']"), ("elsewhere", "Manifest CLI parser skipping argument x")]


# --- parse_cli_args -------------------------------------------------------------

PARSE_CASES = [
    ("--testbed tb.yaml -v -v --meta a=1 --meta b=2 --dry-run",
     {"testbed": "tb.yaml", "-v": "*2", "meta": [["a=1", "b=2"]], "dry-run": True},
     ' --testbed "tb.yaml" -v -v --meta "a=1" --meta "b=2" --dry-run'),
    ("-v -v -v", {"-v": "*3"}, " -v -v -v"),
    ("-v -v -v -v", {"-v": "*4"}, " -v -v -v -v"),
    ("--foo a b", {"foo": ["a", "b"]}, ' --foo "a" "b"'),
    ("--foo a --foo b", {"foo": ["a", "b"]}, ' --foo "a" "b"'),
    ("--foo a --foo b --foo c", {"foo": [["a", "b", "c"]]}, ' --foo "a" --foo "b" --foo "c"'),
    ("--foo a --foo b --foo c --foo", {"foo": [["a", "b", "c"]]}, ' --foo "a" --foo "b" --foo "c"'),
    ("--foo a --foo b --foo c --foo d", {"foo": [["a", "b", "c", "d"]]}, ' --foo "a" --foo "b" --foo "c" --foo "d"'),
    ("-x foo -x bar", {"-x": ["foo", "bar"]}, ' -x "foo" "bar"'),
    ("-x a b -x c", {"-x": [["a", "b", "c"]]}, ' -x "a" -x "b" -x "c"'),
    ("-v -v x", {"-v": ["*2", "x"]}, ' -v "*2" "x"'),
    ("-v *5 -v", {"-v": "*6"}, " -v" * 6),
    ("-v *x -v", {"-v": "*x"}, ' -v "*x"'),
    ("--count -5", {"count": True, "-5": True}, " --count -5"),
    ("--opt=val", {"opt=val": True}, " --opt=val"),
    ("--meta a", {"meta": "a"}, ' --meta "a"'),
    ("--meta a --meta b --meta c", {"meta": [["a", "b", "c"]]}, ' --meta "a" --meta "b" --meta "c"'),
    ("--meta a b --meta c", {"meta": ["a", "b", "c"]}, ' --meta "a" "b" "c"'),
    ("--Meta a --Meta b", {"Meta": ["a", "b"]}, ' --Meta "a" "b"'),
    # a long flag given again renders as typed
    ("--x --x", {"x": "*2"}, " --x --x"),
    ("--x --x --x", {"x": "*3"}, " --x --x --x"),
    ("--x *4 --x", {"x": ["*4"]}, ' --x "*4"'),
    ("--x *4 --x --x", {"x": [["*4"]]}, ' --x "*4"'),
]


@pytest.mark.parametrize("words, structure, rendered", PARSE_CASES, ids=[c[0] for c in PARSE_CASES])
def test_parse_and_render(words, structure, rendered):
    parsed = mf.parse_cli_args(words.split(" "))
    assert parsed == structure
    assert list(parsed) == list(structure)
    assert mf.generate_argument_string(parsed) == rendered


@pytest.mark.parametrize("words, structure, skipped", [
    (["report.txt", "--foo"], {"foo": True}, ["report.txt"]),
    (["--", "x"], {}, ["x"]),
    (["--foo", "--", "x", "y"], {"foo": True}, ["x", "y"]),
    (["-a b"], {}, ["-a b"]),
    (["--name", ""], {"name": ""}, []),
    ([""], {}, [""]),
    (["--long opt", "v"], {"long opt": "v"}, []),
    (["-o", "-a b"], {"-o": "-a b"}, []),
], ids=["before-option", "bare-dashes", "after-bare-dashes", "dash-word-with-blank", "empty-value",
        "empty-word", "long-word-with-blank", "dash-value"])
def test_parse_word_kinds(words, structure, skipped, debug_log):
    assert mf.parse_cli_args(words) == structure
    assert messages(debug_log) == [("DEBUG", f"Parsing CLI args {words}")] + [
        ("DEBUG", f"Manifest CLI parser skipping argument {word}") for word in skipped]


def test_parse_returns_a_new_structure_each_call():
    assert mf.parse_cli_args([]) == {}
    assert mf.parse_cli_args(["--a"]) is not mf.parse_cli_args(["--a"])


# --- combine_cli_args_and_script_arguments ---------------------------------------------

@pytest.mark.parametrize("cli, script, merged", [
    ({"loglevel": "DEBUG", "new": True, "meta": [["m1"]]}, {"loglevel": "info", "meta": "x"},
     {"loglevel": "DEBUG", "meta": [["m1", "x"]], "new": True}),
    ({"meta": "c"}, {"meta": [["m1", "m2"]]}, {"meta": [["c", "m1", "m2"]]}),
    ({"meta": ["a", ["b", "c"]]}, {"meta": ["d", ["e"]], "z": 1}, {"meta": [["a", "b", "c", "d", "e"]], "z": 1}),
    ({"meta": "true"}, {}, {"meta": [["true"]]}),
    ({"meta": "c"}, {"meta": None}, {"meta": [["c"]]}),
    ({"a": "TRUE", "b": "fAlSe", "c": True, "d": "yes", "e": 0, "f": ["true"]}, {"b": "on", "x": 1},
     {"b": False, "x": 1, "a": True, "c": True, "d": "yes", "e": 0, "f": ["true"]}),
    ({"foo": "cli"}, {"foo": "plain", "--foo": "dashed"}, {"foo": "cli", "--foo": "dashed"}),
    ({}, {"b": 1, "a": 2}, {"b": 1, "a": 2}),
], ids=["precedence", "meta-repeated", "meta-splice", "meta-not-converted", "meta-none",
        "true-false", "names-compared-as-they-stand", "empty-cli"])
def test_combine(cli, script, merged):
    result = mf.combine_cli_args_and_script_arguments(cli, script)
    assert result is script
    assert result == merged
    assert list(result) == list(merged)


class Pairs:
    """A mapping as the functions read it: only `items()`, giving `pairs`."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


def test_items_are_unpacked_as_pairs():
    assert mf.combine_cli_args_and_script_arguments(Pairs(["a", "TRUE"]), {}) == {"a": True}
    assert mf.generate_argument_string(Pairs(["a", "x"])) == ' --a "x"'
    for pair, message in [(("a", "x", "y"), "too many values to unpack (expected 2)"),
                          (("a",), "not enough values to unpack (expected 2, got 1)")]:
        with pytest.raises(ValueError) as merging:
            mf.combine_cli_args_and_script_arguments(Pairs(pair), {})
        with pytest.raises(ValueError) as rendering:
            mf.generate_argument_string(Pairs(pair))
        assert str(merging.value) == str(rendering.value) == message


def test_command_line_false_drops_a_manifest_flag():
    script, _ = mf.normalize_arguments([{"verbose": True}, {"testbed": "tb.yaml"}])
    cli = mf.parse_cli_args(["--verbose", "false"])
    merged = mf.combine_cli_args_and_script_arguments(cli, script)
    assert mf.generate_argument_string(merged) == ' --testbed "tb.yaml"'


def test_whole_road_from_manifest_to_argument_string():
    loaded = mf.load("arguments:\n  - {testbed: tb.yaml}\n  - {meta: m1}\n  - {meta: m2}\n  - --extra\n"
                     "  - {loglevel: info}\n")
    script, plain = mf.normalize_arguments(loaded.get("arguments", {}))
    cli = mf.parse_cli_args(["--loglevel", "debug", "--meta", "c", "-v", "-v"])
    merged = mf.combine_cli_args_and_script_arguments(cli, script)
    assert plain == ["--extra"]
    assert mf.generate_argument_string(merged) == (
        ' --testbed "tb.yaml" --meta "c" --meta "m1" --meta "m2" --loglevel "debug" -v -v')


# --- generate_argument_string ---------------------------------------------------------

class Thing:
    def __str__(self):
        return "thing"


@pytest.mark.parametrize("structure, rendered", [
    ({}, ""),
    ({"a": None, "b": False, "c": [], "d": True}, " --d"),
    ({"n": 0, "f": 1.5, "m": {"k": "v"}, "o": Thing()}, ' --n "0" --f "1.5" --m "{\'k\': \'v\'}" --o "thing"'),
    ({"e": "", "s": "*", "t": "*abc", "u": "*1.5"}, ' --e "" --s "*" --t "*abc" --u "*1.5"'),
    ({"z": "*0", "y": "*-1", "x": "*-" + "9" * 30, "w": "* 2 ", "v": "*+1_0"}, " --w --w" + " --v" * 10),
    ({"big": "*" + "9" * 5000}, ' --big "*' + "9" * 5000 + '"'),   # too long to read as a number
    ({"-v": "*2", "--long": "x", "-s": True}, ' -v -v --long "x" -s'),
    ({"foo": "a", "--foo": "b"}, ' --foo "a" --foo "b"'),
    ({"r": [["a", "b"], ["ignored"]], "l": ["a", 1, None]}, ' --r "a" --r "b" --l "a" "1" "None"'),
    ({"r": [[]]}, ""),
    ({"q": "it's a 'value' with * and ~ and ;"}, ' --q "it\'s a \'value\' with * and ~ and ;"'),
    ({"limit": "*1000"}, " --limit" * 1000),
], ids=["empty", "left-out", "other-values", "star-texts", "counts", "huge-count-text", "dash-names",
        "same-option-twice", "lists", "empty-repeated", "plain-specials", "count-at-bound"])
def test_generate_argument_string(structure, rendered):
    assert mf.generate_argument_string(structure) == rendered


@pytest.mark.parametrize("structure, message", [
    ({"": "x"}, "Option name '' must be a non-empty text"),
    ({"": True}, "Option name '' must be a non-empty text"),
    ({5: "x"}, "Option name 5 must be a non-empty text"),
    ({("a",): "x"}, "Option name ('a',) must be a non-empty text"),
    ({"v": "*1001"}, "Option --v may be repeated at most 1000 times, not 1001"),
    ({"-v": "*1000000000000"}, "Option -v may be repeated at most 1000 times, not 1000000000000"),
])
def test_generate_refuses_bad_names_and_huge_counts(structure, message):
    with pytest.raises(ValueError) as error:
        mf.generate_argument_string(structure)
    assert str(error.value) == message


def test_a_bad_name_with_none_is_skipped_before_it_is_looked_at():
    assert mf.generate_argument_string({"": None, 5: None, "a": True}) == " --a"


# --- hostile values reach the script as exactly one word each ---------------------------

HOSTILE = [
    'say "hi"', '"; touch pwned; echo "', "$(touch pwned)", "`touch pwned`", "${HOME}", "$HOME",
    "trailing\\", "back\\slash", "it's", "a'b\"c$d`e\\f", "new\nline", " spaced ", "*", "", "-",
    "--not-an-option", "!bang", "tab\there", "ünïcode ☃", "$'\\x41'",
]
HOSTILE_NAMES = ["a b", "$(touch pwned)", "x;touch pwned", "`id`", "--opt=$(id)", "-q'uote", "new\nline"]


def read_back_by_sh(argument_string, cwd):
    done = subprocess.run(["sh", "-c", "printf '%s\\0'" + argument_string], cwd=cwd,
                          capture_output=True, check=True)
    return done.stdout.decode().split("\0")[:-1]


def option_of(name):
    return name if name.startswith("-") else "--" + name


@pytest.fixture
def read_back(tmp_path):
    """The words a shell and `shlex.split` make of an argument string; checks
    that no command in it ran."""
    def words(argument_string):
        by_sh = read_back_by_sh(argument_string, tmp_path)
        assert shlex.split(argument_string) == by_sh
        assert list(tmp_path.iterdir()) == []
        return by_sh
    return words


@pytest.mark.parametrize("value", HOSTILE)
def test_hostile_values_read_back_as_one_word(value, read_back):
    structure = {"text": value, "list": [value, value], "repeated": [[value, "x"]]}
    assert read_back(mf.generate_argument_string(structure)) == [
        "--text", value, "--list", value, value, "--repeated", value, "--repeated", "x"]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_hostile_names_read_back_as_one_word(name, read_back):
    option = option_of(name)
    assert read_back(mf.generate_argument_string({name: "v"})) == [option, "v"]
    assert read_back(mf.generate_argument_string({name: True})) == [option]
    assert read_back(mf.generate_argument_string({name: "*2"})) == [option, option]
    assert read_back(mf.generate_argument_string({name: [["a", "b"]]})) == [option, "a", option, "b"]


def test_hostile_command_line_words_survive_the_whole_road(read_back):
    words = ["--$(touch pwned)", "`touch pwned`", "--x", "a\"b", "c\\", "-v", "-v"]
    merged = mf.combine_cli_args_and_script_arguments(mf.parse_cli_args(words), {"keep": "$HOME"})
    assert read_back(mf.generate_argument_string(merged)) == [
        "--keep", "$HOME", "--$(touch pwned)", "`touch pwned`", "--x", "a\"b", "c\\", "-v", "-v"]
