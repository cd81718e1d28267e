"""The YAML fix and comment stages, on round-trip documents in memory."""

import io
import itertools
import logging
import textwrap

import pytest

from helpers import LOGGER
from ruamel.yaml import YAML


TESTBED = textwrap.dedent(
    """\
    devices:
      r1:
        os: orkane
        platform: n7k
        model: old
      r2:
        os: orkaro
        platform: "foo"
    groups:
      g1:
        platforms:
        - n7k
        - vsim
        - n5k
    """
)


@pytest.fixture
def command(abstract):
    return abstract.MigrateAbstractCommand()


class Document:
    """A YAML text loaded the way the patcher loads it, and dumped back."""

    def __init__(self, text):
        self.yaml = YAML()
        self.yaml.preserve_quotes = True
        self.yaml.allow_duplicate_keys = True
        self.obj = self.yaml.load(text)

    def dump(self, obj=None):
        stream = io.StringIO()
        self.yaml.dump(self.obj if obj is None else obj, stream)
        return stream.getvalue()


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# --- fix stage ---------------------------------------------------------------


def test_fix_changes_adds_and_marks_values(command, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    doc = Document(TESTBED)
    msg_lines = [
        "    devices.r1.platform: n7k -> kes7k",
        "    devices.r1.model: old -> q7000",
        "    devices.r1.pid: Q7-KV",
        '    devices.r2.platform: Please ensure "foo" is a valid orkaro platform',
    ]

    result = command.apply_yaml_fix(doc.obj, msg_lines)

    assert result is doc.obj
    assert doc.dump() == textwrap.dedent(
        """\
        devices:
          r1:
            os: orkane
            # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k
            platform: kes7k
            # * ABSTRACTION:TOKEN_CHANGE - model -> q7000
            model: q7000
            # * ABSTRACTION:TOKEN_ADDITION - pid: Q7-KV
            pid: Q7-KV
          r2:
            os: orkaro
            platform: "foo"
        groups:
          g1:
            platforms:
            - n7k
            - vsim
            - n5k
        """
    )
    # Handled lines leave the list; the review line is left for the other stage.
    assert msg_lines == ['    devices.r2.platform: Please ensure "foo" is a valid orkaro platform']
    assert records(caplog) == [("DEBUG", "Applying fix")]


@pytest.mark.parametrize(
    "platforms, expected",
    [
        ("\n    - n7k\n    - vsim\n    - n5k\n", "\n    - n7k\n    - vsim\n    - nb5k\n"),
        (" [n7k, 'vsim', n5k]\n", " [n7k, 'vsim', nb5k]\n"),
        (" [n5k, n7k, n5k]\n", " [nb5k, n7k, n5k]\n"),
    ],
)
def test_fix_of_a_group_replaces_the_named_platform_within_the_list(command, platforms, expected):
    doc = Document(f"groups:\n  g1:\n    platforms:{platforms}")
    msg_lines = ["    groups.g1.platforms: n5k -> nb5k"]

    command.apply_yaml_fix(doc.obj, msg_lines)

    assert doc.dump() == (
        "groups:\n  g1:\n    # * ABSTRACTION:TOKEN_CHANGE - platforms -> nb5k\n    platforms:" + expected
    )
    assert msg_lines == []


def test_a_platform_listed_twice_is_replaced_once_per_line(command):
    doc = Document("groups:\n  g1:\n    platforms: [n5k, vsim, n5k]\n")

    command.apply_yaml_fix(doc.obj, ["groups.g1.platforms: n5k -> nb5k"] * 2)

    assert list(doc.obj["groups"]["g1"]["platforms"]) == ["nb5k", "vsim", "nb5k"]


def test_fix_of_a_group_platform_that_the_list_does_not_hold_fails(command):
    text = "groups:\n  g1:\n    platforms: [n7k, vsim]\n"
    doc = Document(text)
    msg_lines = ["    groups.g1.platforms: n5k -> nb5k"]

    with pytest.raises(LookupError) as raised:
        command.apply_yaml_fix(doc.obj, msg_lines)

    assert str(raised.value) == "the list at 'groups.g1.platforms' holds no entry 'n5k'"
    assert doc.dump() == text
    assert msg_lines == ["    groups.g1.platforms: n5k -> nb5k"]


def test_marks_start_at_two_columns_per_level(command):
    doc = Document("devices:\n    r1:\n        os: orkane\n        platform: n7k\n")

    command.apply_yaml_fix(doc.obj, ["devices.r1.platform: n7k   ->\tkes7k"])

    assert doc.dump() == (
        "devices:\n  r1:\n    os: orkane\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n"
    )


def test_other_comments_do_not_hold_back_a_mark(command):
    doc = Document("devices:\n  r1:\n    os: orkane  # the os\n    # lab router\n    platform: n7k\n")

    command.apply_yaml_fix(doc.obj, ["devices.r1.platform: n7k -> kes7k"])

    assert "# * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n" in doc.dump()


# --- comment stage -----------------------------------------------------------


@pytest.mark.parametrize(
    "value",
    ["my toaster", "  padded  ", 'a "quoted" name', "x is a valid y", "x\" is a valid orkaro"],
)
def test_a_review_reads_its_value_between_the_quotation_marks_whatever_they_hold(command, caplog, value):
    text = 'devices:\n  r2:\n    os: orkaro\n    platform: foo   # custom\n'
    doc = Document(text)
    line = f'    devices.r2.platform: Please ensure "{value}" is a valid orkaro platform'
    msg_lines = [line]

    command.apply_yaml_comment(doc.obj, msg_lines)

    assert doc.dump() == text.replace(
        "    platform:", f'    # * ABSTRACTION:TOKEN_CHECK - Please ensure "{value}" is a valid orkaro platform\n'
        "    platform:"
    )
    assert msg_lines == []
    assert [r for r in records(caplog) if r[0] == "WARNING"] == []


def test_comment_marks_a_doubtful_value_and_changes_nothing(command, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    doc = Document(TESTBED)
    msg_lines = [
        "    devices.r1.platform: n7k -> kes7k",
        '    devices.r2.platform: Please ensure "foo" is a valid orkaro platform',
    ]

    command.apply_yaml_comment(obj=doc.obj, msg_lines=msg_lines)

    assert doc.dump() == TESTBED.replace(
        '    platform: "foo"\n',
        '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "foo" is a valid orkaro platform\n    platform: "foo"\n',
    )
    assert msg_lines == ["    devices.r1.platform: n7k -> kes7k"]
    assert records(caplog) == [("DEBUG", "Applying comment")]


def test_both_stages_on_one_message(command, caplog):
    doc = Document(TESTBED)
    msg_lines = [
        "    devices.r1.platform: n7k -> kes7k",
        '    devices.r2.platform: Please ensure "foo" is a valid orkaro platform',
        "    devices.r1.platform: n7k -> kes7k or vsim",
        "    devices.r1.platform",
    ]

    command.apply_yaml_fix(doc.obj, msg_lines)
    command.apply_yaml_comment(doc.obj, msg_lines)

    dumped = doc.dump()
    assert "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n" in dumped
    assert '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "foo" is a valid orkaro platform\n' in dumped
    assert msg_lines == ["    devices.r1.platform: n7k -> kes7k or vsim", "    devices.r1.platform"]
    # called on their own, each stage warns of the line that neither reads;
    # a choice among candidates is a change that the fix stage leaves, no
    # line that cannot be read
    warning = ("WARNING", "Could not parse line: devices.r1.platform")
    assert [r for r in records(caplog) if r[0] == "WARNING"] == [warning, warning]


@pytest.mark.parametrize("stage", ["apply_yaml_fix", "apply_yaml_comment"])
@pytest.mark.parametrize(
    "line, warned",
    [
        ('    groups.g1.platforms: Please ensure "foo" is a valid platform', True),
        # an OS written with a blank leaves no single word before "platform"
        ('    devices.r1.platform: Please ensure "foo" is a valid my os platform', True),
        ("    devices.r1.platform", True),
        # changes in a form that no fix line has: the fix stage's to record
        ("    devices.r1.platform: n7k -> kes7k or n5k", False),
        ("    groups.g1.platforms: n7k -> kes7k or n5k", False),
        ("    devices.r1.model: old model -> q7400", False),
        ("    devices.my router.platform: n7k -> kes7k", False),
    ],
)
def test_lines_that_no_stage_reads_are_kept_and_only_those_that_suggest_no_change_are_logged(
    command, caplog, stage, line, warned
):
    doc = Document(TESTBED)
    msg_lines = [line]

    getattr(command, stage)(doc.obj, msg_lines)

    assert doc.dump() == TESTBED
    assert msg_lines == [line]
    expected = [("WARNING", "Could not parse line: " + line.strip())] if warned else []
    assert [r for r in records(caplog) if r[0] == "WARNING"] == expected


@pytest.mark.parametrize("stage", ["apply_yaml_fix", "apply_yaml_comment"])
def test_empty_message_leaves_the_document_alone(command, caplog, stage):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    doc = Document(TESTBED)

    assert getattr(command, stage)(doc.obj, []) is doc.obj

    assert doc.dump() == TESTBED
    assert len(records(caplog)) == 1


# each device as the file holds it, and as the fix of its own line leaves it
DOTTED_DEVICES = {
    "r1": ("  r1:\n    platform: n7k\n", "  r1:\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> nb5k\n    platform: nb5k\n"),
    "r1.lab": (
        "  r1.lab:\n    platform: n7k\n",
        "  r1.lab:\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes9k\n    platform: kes9k\n",
    ),
    "r1.lab.example.com": (
        "  r1.lab.example.com:\n    platform: n7k\n",
        "  r1.lab.example.com:\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n",
    ),
}


@pytest.mark.parametrize("order", list(itertools.permutations(DOTTED_DEVICES)), ids="|".join)
def test_a_key_with_dots_is_found_as_the_longest_run_of_components(command, order):
    doc = Document("devices:\n" + "".join(DOTTED_DEVICES[name][0] for name in order))

    command.apply_yaml_fix(
        doc.obj,
        [
            "devices.r1.lab.example.com.platform: n7k -> kes7k",
            "devices.r1.lab.platform: n7k -> kes9k",
            "devices.r1.platform: n7k -> nb5k",
        ],
    )

    assert doc.dump() == "devices:\n" + "".join(DOTTED_DEVICES[name][1] for name in order)


# --- failures ----------------------------------------------------------------


LACKING = "devices:\n  42:\n    platform: n7k\n  r1:\n    platform: n7k\ngroups:\n  g1:\n    platforms: [a]\n"


@pytest.mark.parametrize(
    "stage, line, error, text",
    [
        ("apply_yaml_fix", "devices.r9.platform: n7k -> kes7k",
         LookupError, "the path 'devices.r9.platform' does not resolve: 'devices' holds no key 'r9'"),
        # the value of a line without an arrow would be added: it lands nowhere
        ("apply_yaml_fix", "devices.42.pid: P1",
         LookupError, "the path 'devices.42.pid' does not resolve: 'devices' holds no key '42'"),
        # a host name whose device the file lacks, beside a device named by its first label
        ("apply_yaml_fix", "devices.r1.lab.example.com.platform: n7k -> kes7k",
         LookupError, "the path 'devices.r1.lab.example.com.platform' does not resolve: 'devices.r1' holds no key 'lab'"),
        ("apply_yaml_fix", "testbed.name.platform: n7k -> kes7k",
         LookupError, "the path 'testbed.name.platform' does not resolve: the document holds no key 'testbed'"),
        ("apply_yaml_fix", "groups.g1.platforms.x: a -> b",
         AttributeError, "'CommentedSeq' object has no attribute 'get'"),
        ("apply_yaml_comment", 'devices.r9.platform: Please ensure "x" is a valid orkane platform',
         LookupError, "the path 'devices.r9.platform' does not resolve: 'devices' holds no key 'r9'"),
    ],
    ids=["missing device", "number key", "missing host name", "missing section", "list on the path", "comment stage"],
)
def test_a_path_that_the_document_lacks_ends_the_stage(command, stage, line, error, text):
    doc = Document(LACKING)
    other_stage = "devices.r1.platform: n7k -> kes7k" if stage == "apply_yaml_comment" else (
        'devices.r1.platform: Please ensure "y" is a valid orkane platform'
    )
    msg_lines = [other_stage, line]

    with pytest.raises(error) as raised:
        getattr(command, stage)(doc.obj, msg_lines)
    assert str(raised.value) == text
    assert doc.dump() == LACKING


# --- marks kept from an earlier run ------------------------------------------

# Both devices' platforms come first in their mappings: a mark above a
# mapping's first key is kept, once the file is loaded again, by the parent
# under the device's name.
FIRST_KEYS = "devices:\n  r1:\n    platform: mystery\n    os: orkane\n  r2:\n    platform: riddle\n    os: orkane\n"


@pytest.mark.parametrize(
    "stage, lines, marks",
    [
        (
            "apply_yaml_comment",
            {name: f'devices.{name}.platform: Please ensure "{value}" is a valid orkane platform'
             for name, value in [("r1", "mystery"), ("r2", "riddle")]},
            {name: f'    # * ABSTRACTION:TOKEN_CHECK - Please ensure "{value}" is a valid orkane platform\n'
             for name, value in [("r1", "mystery"), ("r2", "riddle")]},
        ),
        (
            "apply_yaml_fix",
            {name: f"devices.{name}.platform: kes7k" for name in ["r1", "r2"]},
            {name: "    # * ABSTRACTION:TOKEN_ADDITION - platform: kes7k\n" for name in ["r1", "r2"]},
        ),
    ],
    ids=["review mark", "fix mark"],
)
def test_a_mark_above_a_first_key_is_attached_once_and_each_device_keeps_its_own(command, stage, lines, marks):
    # the first run marks r1 alone; each later run, on the file as written,
    # has the lines of both devices
    text = FIRST_KEYS
    for lines_of_run in [[lines["r1"]], list(lines.values()), list(lines.values())]:
        doc = Document(text)
        getattr(command, stage)(doc.obj, lines_of_run)
        text = doc.dump()

    values = {"r1": "mystery", "r2": "riddle"} if stage == "apply_yaml_comment" else {"r1": "kes7k", "r2": "kes7k"}
    assert text == "devices:\n" + "".join(
        f"  {name}:\n{marks[name]}    platform: {values[name]}\n    os: orkane\n" for name in ["r1", "r2"]
    )


CHECK_MYSTERY = '# * ABSTRACTION:TOKEN_CHECK - Please ensure "mystery" is a valid orkane platform'
REVIEW_MYSTERY = 'devices.r1.platform: Please ensure "mystery" is a valid orkane platform'


# (the file's text, the lines of a fix stage and of a comment stage, the text
# written after both)
EARLIER_MARKS = {
    # a mark of an earlier run above one key holds back nothing of the others
    "other keys of the device": (
        "devices:\n  r1:\n    os: orkane\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
        "    platform: kes7k\n    model: old\n",
        ["devices.r1.model: old -> q7000", "devices.r1.pid: Q7-KV"],
        ['devices.r1.platform: Please ensure "kes7k" is a valid orkane platform'],
        "devices:\n  r1:\n    os: orkane\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
        '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "kes7k" is a valid orkane platform\n'
        "    platform: kes7k\n    # * ABSTRACTION:TOKEN_CHANGE - model -> q7000\n    model: q7000\n"
        "    # * ABSTRACTION:TOKEN_ADDITION - pid: Q7-KV\n    pid: Q7-KV\n",
    ),
    # the same mark text above the same key holds it back, in the stack of
    # comments above the key
    "the same mark above the key": (
        f"devices:\n  r1:\n    os: orkane\n    # lab router\n    {CHECK_MYSTERY}\n    # keep\n"
        "    platform: mystery\n",
        [],
        [REVIEW_MYSTERY],
        f"devices:\n  r1:\n    os: orkane\n    # lab router\n    {CHECK_MYSTERY}\n    # keep\n"
        "    platform: mystery\n",
    ),
    # a review asked for by an earlier run, the value then corrected by hand:
    # the fixes of that value are marked beside the review mark
    "review, then corrected by hand": (
        f"devices:\n  r1:\n    os: orkane\n    {CHECK_MYSTERY}\n    platform: ap\n",
        ["devices.r1.platform: ap -> kes7k", "devices.r1.model: q7200ap"],
        [],
        f"devices:\n  r1:\n    os: orkane\n    {CHECK_MYSTERY}\n"
        "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n"
        "    # * ABSTRACTION:TOKEN_ADDITION - model: q7200ap\n    model: q7200ap\n",
    ),
    # the library keeps a comment at the end of the key's line with the key
    # too; only the lines above the key count
    "the same mark at the end of the line": (
        f"devices:\n  r1:\n    os: orkane\n    platform: mystery  {CHECK_MYSTERY}\n",
        [],
        [REVIEW_MYSTERY],
        f"devices:\n  r1:\n    os: orkane\n    {CHECK_MYSTERY}\n    platform: mystery  {CHECK_MYSTERY}\n",
    ),
    "the same mark above another device": (
        f"devices:\n  r0:\n    {CHECK_MYSTERY}\n    platform: mystery\n  r1:\n    os: orkane\n"
        "    platform: mystery\n",
        [],
        [REVIEW_MYSTERY],
        f"devices:\n  r0:\n    {CHECK_MYSTERY}\n    platform: mystery\n  r1:\n    os: orkane\n"
        f"    {CHECK_MYSTERY}\n    platform: mystery\n",
    ),
    # after a nested mapping, a list or a merge the loader keeps the comment
    # above a key with the key before it
    "after a nested mapping": (
        "devices:\n  r1:\n    os: orkane\n    connections:\n      cli:\n        ip: 10.0.0.1\n"
        f"    {CHECK_MYSTERY}\n    platform: mystery\n",
        [],
        [REVIEW_MYSTERY],
        "devices:\n  r1:\n    os: orkane\n    connections:\n      cli:\n        ip: 10.0.0.1\n"
        f"    {CHECK_MYSTERY}\n    platform: mystery\n",
    ),
    "after a merge": (
        f"defaults: &base\n  os: orkane\ndevices:\n  r1:\n    <<: *base\n    {CHECK_MYSTERY}\n    platform: mystery\n",
        [],
        [REVIEW_MYSTERY],
        f"defaults: &base\n  os: orkane\ndevices:\n  r1:\n    <<: *base\n    {CHECK_MYSTERY}\n    platform: mystery\n",
    ),
}


@pytest.mark.parametrize("case", list(EARLIER_MARKS))
def test_a_mark_is_held_back_only_by_the_same_mark_above_the_same_key(command, case):
    # the document comes without its file's text: the stages read the marks
    # from the text it would be written as
    text, fix_lines, review_lines, expected = EARLIER_MARKS[case]
    doc = Document(text)

    command.apply_yaml_fix(doc.obj, fix_lines)
    command.apply_yaml_comment(doc.obj, review_lines)

    assert doc.dump() == expected


@pytest.mark.parametrize(
    "text, lines, expected",
    [
        # the model, then the submodel that the platform names
        (
            "devices:\n  cl-1:\n    platform: q7400cl\n",
            ["devices.cl-1.model: q7400", "devices.cl-1.model: q7400cl"],
            "devices:\n  cl-1:\n    platform: q7400cl\n"
            "    # * ABSTRACTION:TOKEN_ADDITION - model: q7400cl\n    model: q7400cl\n",
        ),
        (
            "devices:\n  cl-1:\n    model: old\n",
            ["devices.cl-1.model: old -> q7400", "devices.cl-1.model: q7400cl"],
            "devices:\n  cl-1:\n    # * ABSTRACTION:TOKEN_ADDITION - model: q7400cl\n    model: q7400cl\n",
        ),
        # set back to the value the file holds: no mark, the value as written
        (
            'devices:\n  cl-1:\n    model: "q7400cl"\n',
            ["devices.cl-1.model: q7400cl -> q7400", "devices.cl-1.model: q7400cl"],
            'devices:\n  cl-1:\n    model: "q7400cl"\n',
        ),
        (
            "base: &b\n  model: q7400cl\ndevices:\n  cl-1:\n    <<: *b\n    os: orkane\n",
            ["devices.cl-1.model: q7400cl -> q7400", "devices.cl-1.model: q7400cl"],
            "base: &b\n  model: q7400cl\ndevices:\n  cl-1:\n    <<: *b\n    os: orkane\n",
        ),
        # two entries of a list each keep their change and its mark
        (
            "groups:\n  g1:\n    platforms: [n7k, n5k]\n",
            ["groups.g1.platforms: n7k -> kes7k", "groups.g1.platforms: n5k -> nb5k"],
            "groups:\n  g1:\n    # * ABSTRACTION:TOKEN_CHANGE - platforms -> kes7k\n"
            "    # * ABSTRACTION:TOKEN_CHANGE - platforms -> nb5k\n    platforms: [kes7k, nb5k]\n",
        ),
    ],
    ids=["added twice", "changed then added", "set back", "set back through a merge", "list entries"],
)
def test_a_key_set_twice_keeps_the_mark_of_the_value_it_keeps(command, text, lines, expected):
    doc = Document(text)
    msg_lines = list(lines)

    command.apply_yaml_fix(doc.obj, msg_lines)

    assert doc.dump() == expected
    assert msg_lines == []


@pytest.mark.parametrize(
    "text, line",
    [
        ('devices:\n  t:\n    platform: "t4120"\n', "devices.t.platform: t4120 -> t4120"),
        ("devices:\n  t:\n    model: 't4120'\n", "devices.t.model: t4120"),
        ("groups:\n  g1:\n    platforms: [n5k, 'vsim']\n", "groups.g1.platforms: vsim -> vsim"),
        # through a merge, the device already has the value
        ("base: &b\n  platform: t4120\ndevices:\n  t:\n    <<: *b\n", "devices.t.platform: t4120 -> t4120"),
    ],
    ids=["change", "addition", "list entry", "merged"],
)
def test_a_fix_to_the_value_the_key_holds_changes_and_marks_nothing(command, text, line):
    doc = Document(text)
    msg_lines = [line, "devices.r9.platform: Please ensure \"x\" is a valid orkane platform"]

    command.apply_yaml_fix(doc.obj, msg_lines)

    assert doc.dump() == text
    assert msg_lines == ["devices.r9.platform: Please ensure \"x\" is a valid orkane platform"]


# --- the lines that follow a mapping's last entry ---------------------------------

RACK_2 = "\n  # rack 2\n  r2:\n    os: orkane\n"
ADDED = "    # * ABSTRACTION:TOKEN_ADDITION - {key}: {value}\n    {key}: {value}\n"


@pytest.mark.parametrize(
    "text, lines, expected",
    [
        # each added key in turn goes before the lines; a comment indented
        # into the nested mapping stays there
        (
            "devices:\n  r1:\n    cli:\n      ip: 10.0.0.1\n      # port: 22\n" + RACK_2,
            ["devices.r1.model: q7400", "devices.r1.pid: Q7400-KV"],
            "devices:\n  r1:\n    cli:\n      ip: 10.0.0.1\n      # port: 22\n"
            + ADDED.format(key="model", value="q7400") + ADDED.format(key="pid", value="Q7400-KV") + RACK_2,
        ),
        # a literal text keeps its own line ends; the blank line after it stays
        # above the comment
        (
            "devices:\n  r1:\n    banner: |\n      lab\n" + RACK_2,
            ["devices.r1.model: q7400"],
            "devices:\n  r1:\n    banner: |\n      lab\n" + ADDED.format(key="model", value="q7400") + RACK_2,
        ),
        # a key the device has through a merge, set and set back: the key goes
        # again, the lines go back to the entry before it
        (
            "base: &b\n  model: q7400cl\ndevices:\n  r1:\n    <<: *b\n    os: orkane  # lab\n" + RACK_2,
            ["devices.r1.model: q7400cl -> q7400", "devices.r1.model: q7400cl"],
            "base: &b\n  model: q7400cl\ndevices:\n  r1:\n    <<: *b\n    os: orkane  # lab\n" + RACK_2,
        ),
        # a key set through a merge becomes the device's last own key
        (
            "base: &b\n  model: q7400cl\ndevices:\n  r1:\n    <<: *b\n    os: orkane  # lab\n" + RACK_2,
            ["devices.r1.model: q7400cl -> q7400"],
            "base: &b\n  model: q7400cl\ndevices:\n  r1:\n    <<: *b\n    os: orkane  # lab\n"
            "    # * ABSTRACTION:TOKEN_CHANGE - model -> q7400\n    model: q7400\n" + RACK_2,
        ),
        # the lines after an alias in a list go back to the end of the list
        (
            "base: &b\n  model: q7400cl\nx: &x\n  a: 1\ndevices:\n  r1:\n    <<: *b\n    links:\n    - *x\n" + RACK_2,
            ["devices.r1.model: q7400cl -> q7400", "devices.r1.model: q7400cl"],
            "base: &b\n  model: q7400cl\nx: &x\n  a: 1\ndevices:\n  r1:\n    <<: *b\n    links:\n    - *x\n" + RACK_2,
        ),
    ],
    ids=["two keys added", "literal text", "merged key set back", "merged key set", "set back after an alias"],
)
def test_a_key_added_goes_before_the_lines_that_follow_the_last_entry(command, text, lines, expected):
    doc = Document(text)

    command.apply_yaml_fix(doc.obj, list(lines))

    assert doc.dump() == expected


# --- keys of flow mappings -----------------------------------------------------

FLOW_LINES = (
    ["devices.r2.platform: ap -> kes7k", "devices.r2.model: q7200ap"],
    ['devices.r2.platform: Please ensure "ap" is a valid orkane platform'],
)


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "devices:\n  r1:\n    os: orkane\n  r2: {os: orkane, platform: ap}\n",
            "devices:\n  r1:\n    os: orkane\n"
            "  # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
            "  # * ABSTRACTION:TOKEN_ADDITION - model: q7200ap\n"
            '  # * ABSTRACTION:TOKEN_CHECK - Please ensure "ap" is a valid orkane platform\n'
            "  r2: {os: orkane, platform: kes7k, model: q7200ap}\n",
        ),
        # the outermost flow mapping's key, whatever lies inside it
        (
            "lab: x\ndevices: {r2: {os: orkane, platform: ap}}\n",
            "lab: x\n"
            "# * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
            "# * ABSTRACTION:TOKEN_ADDITION - model: q7200ap\n"
            '# * ABSTRACTION:TOKEN_CHECK - Please ensure "ap" is a valid orkane platform\n'
            "devices: {r2: {os: orkane, platform: kes7k, model: q7200ap}}\n",
        ),
    ],
    ids=["device", "section"],
)
def test_a_key_of_a_flow_mapping_is_marked_above_the_nearest_block_key_once(command, text, expected):
    for _ in range(2):
        doc = Document(text)
        fix_lines, review_lines = (list(lines) for lines in FLOW_LINES)
        command.apply_yaml_fix(doc.obj, fix_lines)
        command.apply_yaml_comment(doc.obj, review_lines)
        text = doc.dump()

    assert text == expected


@pytest.mark.parametrize("stage, line", [("apply_yaml_fix", FLOW_LINES[0][0]), ("apply_yaml_comment", FLOW_LINES[1][0])])
def test_a_document_that_is_one_flow_mapping_refuses_the_stage(command, stage, line):
    text = "{devices: {r2: {os: orkane, platform: ap}}}\n"
    doc = Document(text)

    with pytest.raises(ValueError) as raised:
        getattr(command, stage)(doc.obj, [line])

    assert str(raised.value) == (
        "the path 'devices.r2.platform' lies in a flow mapping that no key in block style holds, "
        "so no mark can stand above it; edit it by hand"
    )
    assert doc.dump() == text


@pytest.mark.parametrize("lines", [
    ["devices.r2.platform: t4120 -> t4120"],
    # set twice, the second time to the value it held
    ["devices.r2.model: q7400", "devices.r2.model: t4120"],
], ids=["same value", "set back"])
def test_a_document_that_is_one_flow_mapping_lets_a_fix_stage_that_changes_nothing_pass(command, lines):
    text = "{devices: {r2: {os: orkane, platform: t4120, model: t4120}}}\n"
    doc = Document(text)

    command.apply_yaml_fix(doc.obj, lines)

    assert doc.dump() == text


# --- anchors and aliases -----------------------------------------------------

# The file: r2 is the anchored node itself, r3 merges it.
ALIASED = (
    "defaults: &base\n  os: orkane\n  platform: ap\n"
    "devices:\n  r2: *base\n  r3:\n    <<: *base\n    platform: KES7K\n"
)
# A device's own mapping is the anchor that another device names.
DEVICE_ALIASED = "devices:\n  r1: &r1\n    os: orkane\n    platform: ap\n  r2: *r1\n"
DEVICE_MERGED = "devices:\n  r1: &r1\n    os: orkane\n    platform: ap\n  r2:\n    <<: *r1\n    os: orkaro\n"
# A device that has its platform only through a merge.
MERGED_ONLY = "defaults: &base\n  os: orkane\n  platform: mystery\ndevices:\n  r3:\n    <<: *base\n    type: router\n"
# Devices that a section has only through a merge, and a section aliased whole.
SECTION_MERGED = "lab: &lab\n  r1:\n    platform: ap\ndevices:\n  <<: *lab\n  r9:\n    platform: vsim\n"
SECTION_ALIASED = "lab: &lab\n  r1:\n    platform: ap\ndevices: *lab\n"
LIST_ALIASED = "groups:\n  g1:\n    platforms: &edge [n5k, vsim]\n  g2:\n    platforms: *edge\n"
# a group that has its platforms only through a merge: the list is the merged mapping's
LIST_MERGED = "gdefaults: &g\n  platforms: [Kes7k]\ngroups:\n  core:\n    <<: *g\n"
# a line that alone would be applied, before the refused one
PLAIN = "plain:\n  r0:\n    platform: ap\n"


def refusal(path, anchor):
    return f"the path '{path}' runs through anchor '{anchor}', which other places share; edit it by hand"


@pytest.mark.parametrize(
    "stage, text, line, anchor",
    [
        ("apply_yaml_fix", ALIASED, "devices.r2.platform: ap -> kes7k", "base"),
        ("apply_yaml_fix", ALIASED, "devices.r2.model: q7200ap", "base"),
        ("apply_yaml_comment", ALIASED, 'devices.r2.platform: Please ensure "ap" is a valid orkane platform', "base"),
        ("apply_yaml_fix", DEVICE_ALIASED, "devices.r1.platform: ap -> kes7k", "r1"),
        ("apply_yaml_fix", DEVICE_ALIASED, "devices.r2.model: q7200ap", "r1"),
        ("apply_yaml_fix", DEVICE_MERGED, "devices.r1.platform: ap -> kes7k", "r1"),
        # a mark above r3's platform could only stand in the merged mapping
        ("apply_yaml_comment", MERGED_ONLY,
         'devices.r3.platform: Please ensure "mystery" is a valid orkane platform', "base"),
        ("apply_yaml_fix", SECTION_MERGED, "devices.r1.platform: ap -> kes7k", "lab"),
        ("apply_yaml_fix", SECTION_ALIASED, "devices.r1.platform: ap -> kes7k", "lab"),
        ("apply_yaml_fix", LIST_ALIASED, "groups.g1.platforms: n5k -> nb5k", "edge"),
        ("apply_yaml_fix", LIST_MERGED, "groups.core.platforms: Kes7k -> kes7k", "g"),
    ],
    ids=["alias", "alias, added key", "alias, review", "device anchor", "device alias", "device merged",
         "review of a merged key", "section merged", "section aliased", "list aliased", "list merged"],
)
def test_an_edit_through_a_shared_node_refuses_the_stage_before_any_edit(command, stage, text, line, anchor):
    own = "plain.r0.platform: ap -> kes7k" if stage == "apply_yaml_fix" else (
        'plain.r0.platform: Please ensure "ap" is a valid orkane platform'
    )
    doc = Document(PLAIN + text)
    msg_lines = [own, line]

    with pytest.raises(ValueError) as raised:
        getattr(command, stage)(doc.obj, msg_lines)

    assert str(raised.value) == refusal(line.partition(":")[0], anchor)
    assert doc.dump() == PLAIN + text
    assert msg_lines == [own, line]


def test_a_node_put_at_two_places_without_an_anchor_is_refused_too(command):
    shared = {"platform": "ap"}
    obj = {"devices": {"r1": shared, "r2": shared}}

    with pytest.raises(ValueError) as raised:
        command.apply_yaml_fix(obj, ["devices.r1.platform: ap -> kes7k"])

    assert str(raised.value) == (
        "the path 'devices.r1.platform' runs through a node that other places share; edit it by hand"
    )
    assert shared == {"platform": "ap"}


@pytest.mark.parametrize(
    "text, lines, expected",
    [
        # the merging device gets the edits in its own mapping; the merged
        # node, and what r1 has through it, stay as they were
        (
            "defaults: &base\n  os: orkane\n  platform: ap\ndevices:\n  r3:\n    <<: *base\n    type: router\n"
            "  r1:\n    <<: *base\n",
            ["devices.r3.platform: ap -> kes7k", "devices.r3.model: q7200ap"],
            "defaults: &base\n  os: orkane\n  platform: ap\ndevices:\n  r3:\n    <<: *base\n    type: router\n"
            "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n"
            "    # * ABSTRACTION:TOKEN_ADDITION - model: q7200ap\n    model: q7200ap\n"
            "  r1:\n    <<: *base\n",
        ),
        # the merging device overrides the merged value
        (
            DEVICE_MERGED,
            ["devices.r2.platform: ap -> kes9k"],
            "devices:\n  r1: &r1\n    os: orkane\n    platform: ap\n  r2:\n    <<: *r1\n    os: orkaro\n"
            "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes9k\n    platform: kes9k\n",
        ),
        # an anchor that the path does not go through
        (
            "site: &site\n  room: b3\ndevices:\n  r1:\n    site: *site\n    platform: ap\n",
            ["devices.r1.platform: ap -> kes7k"],
            "site: &site\n  room: b3\ndevices:\n  r1:\n    site: *site\n"
            "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n",
        ),
    ],
    ids=["merged node", "merged device", "anchor beside the path"],
)
def test_edits_that_go_through_no_shared_node_are_applied(command, text, lines, expected):
    doc = Document(text)

    command.apply_yaml_fix(doc.obj, lines)

    assert doc.dump() == expected


def test_an_anchor_that_nothing_names_leaves_its_node_editable(command):
    # it refers to one place only (the dispatcher has the library keep the
    # anchor when it writes the file)
    doc = Document("devices:\n  r1: &r1\n    os: orkane\n    platform: ap\n")

    command.apply_yaml_fix(doc.obj, ["devices.r1.platform: ap -> kes7k"])

    assert doc.obj["devices"]["r1"]["platform"] == "kes7k"
    assert "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n" in doc.dump()
