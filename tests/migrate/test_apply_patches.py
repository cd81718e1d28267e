"""The patch dispatcher: one message applied to its file, with its outcome."""

import logging
import os
import queue
import re
import stat
import tempfile

import pytest

from helpers import LOGGER

DECLARATION = "declare_token(__name__)"

TESTBED = """\
devices:
  r1:
    os: orkane
    platform: n7k
  r2:
    os: orkaro
    platform: "foo"
"""

FIXED_TESTBED = """\
devices:
  r1:
    os: orkane
    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k
    platform: kes7k
  r2:
    os: orkaro
    platform: "foo"
"""

CHECK_MARK = '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "foo" is a valid orkaro platform\n'

SCRIPT = """\
def test(dev):
    if dev.platform == 'n7k':
        return 1
    return dev.platform == 'foo'
"""


class Patcher:
    """A command with its apply flags, and the two outcome queues."""

    def __init__(self, abstract, fixes=False, comments=False):
        self.abstract = abstract
        self.command = abstract.MigrateAbstractCommand()
        self.command.apply_fixes_flag = fixes
        self.command.apply_comments_flag = comments
        self.success = queue.Queue()
        self.failures = queue.Queue()

    def apply(self, kind, msg):
        return self.command.apply_patches(
            patch_type=getattr(self.abstract.FileTypes, kind),
            msg=msg,
            success_queue=self.success,
            failer_queue=self.failures,
        )

    def entries(self):
        def drain(q):
            items = []
            while not q.empty():
                items.append(q.get_nowait())
            return items

        return drain(self.success), drain(self.failures)


@pytest.fixture
def patcher(abstract):
    def make(fixes=False, comments=False):
        return Patcher(abstract, fixes, comments)

    return make


def write(path, text, newline=None):
    with open(path, "w", newline=newline) as stream:
        stream.write(text)
    return path


def read(path):
    with open(path, newline="") as stream:
        return stream.read()


def yaml_message(path, *lines):
    return f"{path}:\n" + "".join(f"    {line}\n" for line in lines)


# --- no apply flag -----------------------------------------------------------


@pytest.mark.parametrize("kind", ["YAML", "PYTHON"])
def test_without_apply_flags_nothing_is_opened_or_queued(patcher, tmp_path, kind):
    p = patcher()
    missing = tmp_path / "missing.py"

    assert p.apply(kind, f"{missing}:\n    line 1: n7k -> kes7k\n") is None
    assert p.entries() == ([], [])
    assert not missing.exists()


# --- Python files --------------------------------------------------------------


def test_python_fixes_rewrite_the_file(patcher, tmp_path):
    script = write(tmp_path / "script.py", SCRIPT)
    p = patcher(fixes=True)

    result = p.apply("PYTHON", f"{script}:\n    line 2: n7k -> kes7k\n      or platform -> model\n")

    assert result is True
    assert read(script) == SCRIPT.replace(
        "    if dev.platform == 'n7k':\n",
        "    # * ABSTRACTION:TOKEN_CHANGE - n7k -> kes7k\n    if dev.platform == 'kes7k':\n",
    )
    assert p.entries() == ([f"{script}:\n  - FIXES_ADDED\n"], [])


def test_python_fixes_and_comments(patcher, tmp_path):
    script = write(tmp_path / "script.py", SCRIPT)
    p = patcher(fixes=True, comments=True)
    msg = f"{script}:\n    line 2: n7k -> kes7k\n    line 4: Please ensure \"foo\" is a valid platform\n"

    assert p.apply("PYTHON", msg) is True

    assert read(script) == (
        "def test(dev):\n"
        "    # * ABSTRACTION:TOKEN_CHANGE - n7k -> kes7k\n"
        "    if dev.platform == 'kes7k':\n"
        "        return 1\n"
        "    # * ABSTRACTION:TOKEN_CHECK - Please ensure \"foo\" is a valid platform\n"
        "    return dev.platform == 'foo'\n"
    )
    assert p.entries() == ([f"{script}:\n  - FIXES_ADDED\n  - COMMENTS_ADDED\n"], [])


def test_review_comment_above_a_line_before_the_fixed_one(patcher, tmp_path):
    script = write(tmp_path / "script.py", "a = 'foo'\nplatform = 'n7k'\n")
    p = patcher(fixes=True, comments=True)
    msg = f"{script}:\n    line 1: Please ensure \"foo\" is a valid platform\n    line 2: n7k -> kes7k\n"

    p.apply("PYTHON", msg)

    assert read(script) == (
        "# * ABSTRACTION:TOKEN_CHECK - Please ensure \"foo\" is a valid platform\n"
        "a = 'foo'\n"
        "# * ABSTRACTION:TOKEN_CHANGE - n7k -> kes7k\n"
        "platform = 'kes7k'\n"
    )


NOT_FOUND = "  - FIX_NOT_APPLIED - the line does not hold the old text: "


@pytest.mark.parametrize(
    "fixes, comments, fix_line, expected, failure",
    [
        (True, True, "line 2: n7k -> kes7k", "  - FIXES_ADDED\n", None),
        (False, True, "line 2: n7k -> kes7k", None, None),
        # a fix line that finds nothing on its line changes nothing there,
        # and the change it suggests is recorded as not made
        (True, False, "line 3: n7k -> kes7k", None, f"{NOT_FOUND}line 3: n7k -> kes7k\n"),
        (True, True, "line 2: n5k -> nb5k", None, f"{NOT_FOUND}line 2: n5k -> nb5k\n"),
    ],
    ids=["fixed", "comments-only", "text-on-another-line", "text-not-in-the-file"],
)
def test_only_stages_that_changed_the_lines_are_reported(patcher, tmp_path, fixes, comments, fix_line, expected,
                                                         failure):
    script = write(tmp_path / "script.py", SCRIPT)
    p = patcher(fixes=fixes, comments=comments)

    assert p.apply("PYTHON", f"{script}:\n    {fix_line}\n") is (failure is None)

    assert p.entries() == ([f"{script}:\n{expected}"] if expected else [], [f"{script}:\n{failure}"] if failure else [])
    if expected is None:
        assert read(script) == SCRIPT


# --- suggested changes that the fix cannot make -------------------------------

NOT_APPLIED = "  - FIX_NOT_APPLIED - "
CANDIDATES = "several candidates are offered, choose one and edit the line by hand: "
UNREAD = "the suggestion is in no form the fix can apply, edit the line by hand: "
INVALID = "the new text would not be valid Python, edit the line by hand: "
ABSENT = "the line does not hold the old text: "
CHOICE_SCRIPT = "if dev.platform == 'z93180':\n    pass\nplatform = 'z 93180'\n"


@pytest.mark.parametrize(
    "msg_lines, outcomes",
    [
        pytest.param(["line 1: z93180 -> kes9k or nb5k", "  or platform -> model"],
                     [CANDIDATES + "line 1: z93180 -> kes9k or nb5k"], id="candidates"),
        pytest.param(["line 3: z 93180 -> kes9k"], [UNREAD + "line 3: z 93180 -> kes9k"], id="blank-in-a-value"),
        pytest.param(["line 1: z93180 -> kes'9k"], [INVALID + "line 1: z93180 -> kes'9k"], id="not-valid-python"),
        pytest.param([f"line 1: {DECLARATION} -> declare_token(<unknown_4>='d')"],
                     [INVALID + f"line 1: {DECLARATION} -> declare_token(<unknown_4>='d')"], id="unknown-kind"),
        pytest.param(["line 2: z93180 -> kes9k"], [ABSENT + "line 2: z93180 -> kes9k"], id="text-not-on-its-line"),
        # one record for a suggestion repeated, each in message order
        pytest.param(["line 1: z93180 -> kes9k or nb5k", "line 1: z93180 -> kes9k or nb5k", "line 2: a -> b"],
                     [CANDIDATES + "line 1: z93180 -> kes9k or nb5k", ABSENT + "line 2: a -> b"], id="repeated"),
        # no failures: a change to the same text, a review (the comment
        # stage's), the notes, and the lines for a new file
        pytest.param(["line 1: z93180 -> z93180", 'line 1: Please ensure "z93180" is a valid platform',
                      "Please ensure references to platform are being assigned/compared with correct variable values",
                      "move x/z93180 to x/kes9k/z93180", "x/kes9k/__init__.py:", "from brisel.abstract import declare_token",
                      "line 1: z93180 -> kes9k or nb5k", "line 9: a -> b"], [], id="no-failure"),
    ],
)  # fmt: skip
def test_a_change_that_the_fix_cannot_make_gets_a_failure_record(patcher, tmp_path, msg_lines, outcomes):
    script = write(tmp_path / "script.py", CHOICE_SCRIPT)
    p = patcher(fixes=True)
    msg = f"{script}:\n" + "".join(f"    {line}\n" for line in msg_lines)

    assert p.apply("PYTHON", msg) is (not outcomes)

    assert read(script) == CHOICE_SCRIPT
    assert p.entries() == ([], [f"{script}:\n" + "".join(f"{NOT_APPLIED}{o}\n" for o in outcomes)] if outcomes else [])

    # without -f no change is to be made, so none is missing
    reviews = patcher(comments=True)
    assert reviews.apply("PYTHON", msg) is True
    assert reviews.entries()[1] == []


def test_a_file_with_a_change_it_cannot_make_gets_the_others_and_both_entries(patcher, tmp_path):
    script = write(tmp_path / "script.py", "if dev.platform in ('z93180', 'n7k'):\n    p = dev.platform == 'n7k'\n")
    p = patcher(fixes=True, comments=True)
    msg = f"{script}:\n    line 2: n7k -> kes7k\n    line 2: n7k -> kes7k\n    line 2: z93180 -> kes9k or nb5k\n"

    assert p.apply("PYTHON", msg) is False

    # the second fix line finds its text replaced by the first: no failure
    assert read(script) == (
        "if dev.platform in ('z93180', 'n7k'):\n"
        "    # * ABSTRACTION:TOKEN_CHANGE - n7k -> kes7k\n"
        "    p = dev.platform == 'kes7k'\n"
    )
    assert p.entries() == (
        [f"{script}:\n  - FIXES_ADDED\n"],
        [f"{script}:\n{NOT_APPLIED}{CANDIDATES}line 2: z93180 -> kes9k or nb5k\n"],
    )


def test_header_only_init_message_leaves_the_file_as_it_was(patcher, tmp_path):
    text = f"from brisel.abstract import declare_token\r{DECLARATION}\r\n"
    init = write(tmp_path / "__init__.py", text)
    p = patcher(fixes=True)

    assert p.apply("PYTHON", f"{init}:\n") is True

    # nothing changed, so nothing is written: the line ends stay
    assert read(init) == text
    assert p.entries() == ([], [])


@pytest.mark.parametrize(
    "model, fixed",
    [
        ("mod1", True),
        ("mod 1", True),
        # the directory's own line is refused (not valid Python): the new
        # file's line is not applied in its place
        ("it's", False),
    ],
    ids=["own-line-applied", "own-line-with-a-blank", "own-line-refused"],
)
def test_init_message_with_its_init_lines(patcher, tmp_path, model, fixed):
    init = write(tmp_path / "__init__.py", f"from brisel.abstract import declare_token\n{DECLARATION}\n")
    msg = (
        f"{init}:\n"
        f"    line 2: {DECLARATION} -> declare_token(model='{model}')\n"
        f"    move {tmp_path} to {tmp_path.parent}/plat1/{model}\n"
        f"{tmp_path.parent}/plat1/__init__.py:\n"
        "    from brisel.abstract import declare_token\n"
        f"    line 2: {DECLARATION} -> declare_token(platform='plat1')\n"
    )
    p = patcher(fixes=True, comments=True)

    assert p.apply("PYTHON", msg) is fixed

    # The lines under the new file's header are that file's, which the run
    # does not create: the examined file gets only its own, and they are no
    # failure of it.
    new = f"declare_token(model='{model}')"
    assert read(init) == "from brisel.abstract import declare_token\n" + (
        f"# * ABSTRACTION:TOKEN_CHANGE - {DECLARATION} -> {new}\n{new}\n" if fixed else f"{DECLARATION}\n"
    )
    refused = (f"{init}:\n  - FIX_NOT_APPLIED - the new text would not be valid Python, edit the line by hand: "
               f"line 2: {DECLARATION} -> {new}\n")
    assert p.entries() == ([f"{init}:\n  - FIXES_ADDED\n"], []) if fixed else ([], [refused])
    assert not (tmp_path.parent / "plat1").exists()


def test_second_application_does_not_repeat_the_mark(patcher, tmp_path, abstract):
    init = write(tmp_path / "__init__.py", f"{DECLARATION}\n")
    p = patcher(fixes=True)
    p.apply("PYTHON", f"{init}:\n    line 1: {DECLARATION} -> declare_token(os='orkane')\n")
    first = read(init)

    # The declaration now stands on line 2, under its mark.
    assert p.apply("PYTHON", f"{init}:\n    line 2: {DECLARATION} -> declare_token(os='orkane')\n") is True

    assert read(init) == first == (
        f"# * ABSTRACTION:TOKEN_CHANGE - {DECLARATION} -> declare_token(os='orkane')\ndeclare_token(os='orkane')\n"
    )
    assert p.entries() == ([f"{init}:\n  - FIXES_ADDED\n"], [])
    assert not any(abstract.PYTHON_ABSTRACT_MATCH.search(line) for line in first.splitlines())


def test_a_python_stage_that_fails_leaves_the_file_untouched(patcher, tmp_path):
    script = write(tmp_path / "script.py", SCRIPT)
    p = patcher(fixes=True, comments=True)

    with pytest.raises(IndexError):
        p.apply("PYTHON", f"{script}:\n    line 2: n7k -> kes7k\n    line 9: Please ensure \"x\" is a valid platform\n")

    assert read(script) == SCRIPT
    assert p.entries() == ([], [])


@pytest.mark.parametrize(
    "result, kind, error",
    [
        ((["x\n"],), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((["x\n"], 0, 1), ValueError, "too many values to unpack (expected 2)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_a_stage_result_that_is_not_a_pair(patcher, tmp_path, result, kind, error):
    script = write(tmp_path / "script.py", SCRIPT)
    p = patcher(fixes=True)
    p.command.apply_python_fixes = lambda file_lines, msg_lines: result

    with pytest.raises(kind, match=f"^{re.escape(error)}$"):
        p.apply("PYTHON", f"{script}:\n")
    assert read(script) == SCRIPT


# --- YAML files --------------------------------------------------------------


def test_yaml_fixes_rewrite_the_document(patcher, tmp_path, caplog):
    testbed = write(tmp_path / "testbed.yaml", TESTBED)
    p = patcher(fixes=True)

    assert p.apply("YAML", yaml_message(testbed, "devices.r1.platform: n7k -> kes7k")) is True

    assert read(testbed) == FIXED_TESTBED
    assert p.entries() == ([f"{testbed}:\n  - FIXES_APPLIED\n"], [])
    assert [r.levelno for r in caplog.records if r.name == LOGGER and r.levelno > logging.DEBUG] == []


def test_yaml_fixes_and_comments(patcher, tmp_path):
    testbed = write(tmp_path / "testbed.yml", TESTBED)
    p = patcher(fixes=True, comments=True)
    msg = yaml_message(
        testbed,
        "devices.r1.platform: n7k -> kes7k",
        'devices.r2.platform: Please ensure "foo" is a valid orkaro platform',
    )

    assert p.apply("YAML", msg) is True

    assert read(testbed) == FIXED_TESTBED.replace('    platform: "foo"\n', CHECK_MARK + '    platform: "foo"\n')
    assert p.entries() == ([f"{testbed}:\n  - FIXES_APPLIED\n  - COMMENTS_ADDED\n"], [])


FOUR_COLUMNS = "devices:\n    r1:\n        platform:   n7k\n        note: >-\n            folded\n"


@pytest.mark.parametrize(
    "fixes, comments, msg_tail",
    [
        # a fix line, and only the comment stage runs
        (False, True, ":\n    devices.r1.platform: n7k -> kes7k\n"),
        # a review line, and only the fix stage runs
        (True, False, ':\n    devices.r1.platform: Please ensure "n7k" is a valid orkane platform\n'),
    ],
    ids=["fix line, comments", "review line, fixes"],
)
def test_yaml_that_no_stage_changes_is_not_written_whatever_its_layout(patcher, tmp_path, fixes, comments, msg_tail):
    testbed = write(tmp_path / "testbed.yaml", FOUR_COLUMNS)
    os.utime(testbed, ns=(1_000_000_000, 1_000_000_000))
    before = os.stat(testbed)
    p = patcher(fixes=fixes, comments=comments)

    assert p.apply("YAML", f"{testbed}{msg_tail}") is True

    after = os.stat(testbed)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, 1_000_000_000)
    assert read(testbed) == FOUR_COLUMNS
    assert p.entries() == ([], [])


@pytest.mark.parametrize("text", [
    "base: &b {os: orkane}\ndevices:\n  r1:\n    <<: *b\n    <<: *b\n    platform: n7k\n",
    # writing this back would lose one of the two entries of r1
    "devices:\n  r1:\n    platform: n7k\n  r1:\n    platform: n7k\n    model: q7400\n",
])
def test_yaml_with_duplicate_keys_is_not_patched(patcher, tmp_path, caplog, text):
    testbed = write(tmp_path / "testbed.yaml", text)
    p = patcher(fixes=True, comments=True)

    assert p.apply("YAML", yaml_message(testbed, "devices.r1.platform: n7k -> kes7k")) is False

    assert read(testbed) == text
    assert p.entries() == ([], [f"{testbed}:\n  - LOADING_FAILURE - duplicate keys\n"])
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("ERROR", f"`{testbed}` contains duplicate keys")
    ]


def test_yaml_that_cannot_be_loaded_for_patching_raises(patcher, tmp_path, abstract):
    testbed = write(tmp_path / "testbed.yaml", "devices: [r1\n")
    p = patcher(fixes=True)

    with pytest.raises(Exception) as raised:
        p.apply("YAML", yaml_message(testbed, "devices.r1.platform: n7k -> kes7k"))

    assert not isinstance(raised.value, abstract.DuplicateKeyError)
    assert read(testbed) == "devices: [r1\n"
    assert p.entries() == ([], [])


@pytest.mark.parametrize("text", [
    "devices: [r1\n",
    # a tag that the check's loaders refuse and the round-trip loader reads
    FOUR_COLUMNS + "extends: !include base.yaml\n",
], ids=["no loader reads it", "the round-trip loader reads it"])
@pytest.mark.parametrize("fixes, comments", [(True, False), (False, True), (True, True)])
def test_yaml_that_the_check_could_not_load_is_not_patched_and_is_named_as_a_failure(patcher, tmp_path, text, fixes,
                                                                                     comments):
    testbed = write(tmp_path / "testbed.yaml", text)
    os.utime(testbed, ns=(1_000_000_000, 1_000_000_000))
    p = patcher(fixes=fixes, comments=comments)

    assert p.apply("YAML", f"{testbed}: Could not load yaml file") is False

    assert os.stat(testbed).st_mtime_ns == 1_000_000_000
    assert read(testbed) == text
    assert p.entries() == ([], [f"{testbed}:\n  - LOADING_FAILURE - could not load yaml file\n"])


FLOW_COMMENT = "vlans: [10,  # mgmt\n  20]\n"


@pytest.mark.parametrize("text", [
    TESTBED,
    TESTBED + FLOW_COMMENT,
], ids=["fix stage changed the file", "its text would lose a comment"])
def test_a_failing_comment_stage_leaves_the_file_as_it_was(patcher, tmp_path, text):
    testbed = write(tmp_path / "testbed.yaml", text)
    p = patcher(fixes=True, comments=True)
    msg = yaml_message(
        testbed,
        "devices.r1.platform: n7k -> kes7k",
        'devices.r9.platform: Please ensure "x" is a valid orkane platform',
    )

    with pytest.raises(LookupError, match="'devices' holds no key 'r9'"):
        p.apply("YAML", msg)

    assert read(testbed) == text
    assert os.listdir(tmp_path) == ["testbed.yaml"]
    assert p.entries() == ([], [])


@pytest.mark.parametrize("text, line", [
    (TESTBED + FLOW_COMMENT, 8),
    # a next-line character, which PyYAML's scanner refuses: the round-trip
    # library's own scanner finds the comments
    ('note: a\x85b\n' + TESTBED + FLOW_COMMENT, 9),
], ids=["scanned", "scanned by the round-trip library"])
def test_a_text_that_would_lose_a_comment_is_not_written(patcher, tmp_path, text, line):
    testbed = write(tmp_path / "testbed.yaml", text)
    p = patcher(fixes=True)

    with pytest.raises(ValueError) as raised:
        p.apply("YAML", yaml_message(testbed, "devices.r1.platform: n7k -> kes7k"))

    assert str(raised.value) == (
        f"the comment '# mgmt' on line {line} would be lost when the file is written; edit it by hand"
    )
    assert read(testbed) == text
    assert p.entries() == ([], [])


# r4 is r3 itself: an edit of either would show in both
SHARED_TESTBED = TESTBED + "  r3: &r3\n    os: orkaro\n    platform: bar\n  r4: *r3\n"
SHARED_FIX = "devices.r4.platform: bar -> kes9k"
SHARED_REVIEW = 'devices.r4.platform: Please ensure "bar" is a valid orkaro platform'


@pytest.mark.parametrize(
    "fixes, comments, lines, expected, entry",
    [
        # checked for both stages before the first edits: the fix stage's
        # edit of r1 is not written either
        (True, True, ["devices.r1.platform: n7k -> kes7k", SHARED_REVIEW], None, None),
        # a line of a stage that does not run is not looked at
        (True, False, ["devices.r1.platform: n7k -> kes7k", SHARED_REVIEW],
         FIXED_TESTBED + SHARED_TESTBED.removeprefix(TESTBED), "  - FIXES_APPLIED\n"),
        (False, True, [SHARED_FIX, 'devices.r2.platform: Please ensure "foo" is a valid orkaro platform'],
         SHARED_TESTBED.replace('    platform: "foo"\n', CHECK_MARK + '    platform: "foo"\n'), "  - COMMENTS_ADDED\n"),
        (True, False, [SHARED_FIX], None, None),
    ],
    ids=["review line, both stages", "review line, fixes only", "fix line, comments only", "fix line"],
)
def test_a_line_through_a_shared_anchor_leaves_the_file_untouched(patcher, tmp_path, fixes, comments, lines,
                                                                  expected, entry):
    testbed = write(tmp_path / "testbed.yaml", SHARED_TESTBED)
    p = patcher(fixes=fixes, comments=comments)
    msg = yaml_message(testbed, *lines)

    if expected is None:
        with pytest.raises(ValueError) as raised:
            p.apply("YAML", msg)
        assert str(raised.value) == (
            "the path 'devices.r4.platform' runs through anchor 'r3', which other places share; edit it by hand"
        )
        assert read(testbed) == SHARED_TESTBED
        assert p.entries() == ([], [])
    else:
        assert p.apply("YAML", msg) is True
        assert read(testbed) == expected
        assert p.entries() == ([f"{testbed}:\n{entry}"], [])


def test_a_comment_stage_that_fails_after_editing_leaves_the_file_as_it_was(
    patcher, tmp_path, abstract, monkeypatch, caplog
):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    own = abstract.MigrateAbstractCommand.apply_yaml_comment

    def failing_comment_stage(self, obj, msg_lines):
        own(self, obj, msg_lines)  # marks r2 and takes its line
        obj["devices"]["r1"]["os"] = "changed"
        raise RuntimeError("comment stage failed")

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "apply_yaml_comment", failing_comment_stage)
    testbed = write(tmp_path / "testbed.yaml", "\ufeff" + TESTBED)
    p = patcher(fixes=True, comments=True)
    msg = yaml_message(
        testbed,
        'devices.r2.platform: Please ensure "foo" is a valid orkaro platform',
        "devices.r1.platform: n7k -> kes7k",
        "not a suggestion",
    )

    with pytest.raises(RuntimeError, match="^comment stage failed$"):
        p.apply("YAML", msg)

    assert read(testbed) == "\ufeff" + TESTBED
    assert os.listdir(tmp_path) == ["testbed.yaml"]
    assert p.entries() == ([], [])
    # a line that neither stage reads is warned about once
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Applying fix",
        "Applying comment",
        "Could not parse line: not a suggestion",
    ]


@pytest.mark.parametrize(
    "review, own_stage",
    [(True, True), (False, True), (False, False)],
    ids=["review-line", "no-review-line", "comment-stage-put-in-its-place"],
)
def test_both_stages_are_written_in_one_dump(patcher, tmp_path, abstract, monkeypatch, review, own_stage):
    dumped = []

    class CountingYAML(abstract.YAML):
        def dump(self, data, stream):
            dumped.append(data)
            return super().dump(data, stream)

    monkeypatch.setattr(abstract, "YAML", CountingYAML)
    if not own_stage:
        own = abstract.MigrateAbstractCommand.apply_yaml_comment
        monkeypatch.setattr(abstract.MigrateAbstractCommand, "apply_yaml_comment", lambda *args: own(*args))
    testbed = write(tmp_path / "testbed.yaml", TESTBED)
    lines = ["devices.r1.platform: n7k -> kes7k"]
    if review:
        lines.append('devices.r2.platform: Please ensure "foo" is a valid orkaro platform')
    p = patcher(fixes=True, comments=True)

    assert p.apply("YAML", yaml_message(testbed, *lines)) is True

    expected = FIXED_TESTBED.replace('    platform: "foo"\n', CHECK_MARK + '    platform: "foo"\n')
    assert read(testbed) == (expected if review else FIXED_TESTBED)
    # a stage put in the place of the class's own is judged by the dumps
    # before and after it
    assert len(dumped) == (1 if own_stage else 3)
    # the comment stage has an outcome line only when it attached a mark
    assert p.entries() == ([f"{testbed}:\n  - FIXES_APPLIED\n" + ("  - COMMENTS_ADDED\n" if review else "")], [])


CHECK_MYSTERY = '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "mystery" is a valid orkane platform\n'
REVIEW_MYSTERY = 'devices.r1.platform: Please ensure "mystery" is a valid orkane platform'
# a file as an earlier run wrote it: its review mark stands after a nested mapping
REVIEWED = (
    "devices:\n  r1:\n    os: orkane\n    connections:\n      cli:\n        ip: 10.0.0.1\n"
    + CHECK_MYSTERY + "    platform: mystery\n"
)


@pytest.mark.parametrize(
    "kind, name, text, fixes, comments, lines",
    [
        ("YAML", "testbed.yaml", REVIEWED, True, True, [REVIEW_MYSTERY]),
        ("YAML", "testbed.yaml", REVIEWED, False, True, [REVIEW_MYSTERY]),
        # the key already holds the new value
        ("YAML", "testbed.yaml", "devices:\n  t:\n    platform: 't4120'\n", True, False,
         ["devices.t.platform: t4120 -> t4120"]),
        ("YAML", "testbed.yaml", "\ufeff" + FIXED_TESTBED, True, False, []),
        ("PYTHON", "__init__.py", f"{DECLARATION}\n", True, True, []),
        ("PYTHON", "script.py", SCRIPT, True, True, ["line 2: kes7k -> kes7k"]),
    ],
    ids=["yaml, both stages", "yaml, comments", "yaml, same value", "yaml, byte-order mark", "python, no line",
         "python, same text"],
)
def test_a_file_whose_text_would_not_change_is_not_written(patcher, tmp_path, kind, name, text, fixes, comments,
                                                           lines):
    path = write(tmp_path / name, text)
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    before = os.stat(path)
    p = patcher(fixes=fixes, comments=comments)

    assert p.apply(kind, yaml_message(path, *lines)) is True

    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, 1_000_000_000)
    assert read(path) == text
    # no stage changed the file: no outcome to record
    assert p.entries() == ([], [])


FIXED_SCRIPT = SCRIPT.replace(
    "    if dev.platform == 'n7k':\n",
    "    # * ABSTRACTION:TOKEN_CHANGE - n7k -> kes7k\n    if dev.platform == 'kes7k':\n",
)


@pytest.mark.parametrize("newline", ["\r\n", "\r"], ids=["crlf", "cr"])
@pytest.mark.parametrize("kind, name, text, lines, expected", [
    ("YAML", "testbed.yaml", TESTBED, ["devices.r1.platform: n7k -> kes7k"], FIXED_TESTBED),
    ("PYTHON", "script.py", SCRIPT, ["line 2: n7k -> kes7k"], FIXED_SCRIPT),
    # a file that no stage changed is not written at all: its line ends stay
    ("YAML", "testbed.yaml", FIXED_TESTBED, [], None),
    ("PYTHON", "script.py", SCRIPT, [], None),
    ("PYTHON", "script.py", SCRIPT, ["line 2: t4120 -> t4120"], None),
], ids=["yaml-changed", "python-changed", "yaml-unchanged", "python-no-lines", "python-same-text"])
def test_a_changed_file_with_other_line_ends_is_written_with_lf(patcher, tmp_path, kind, name, text, lines,
                                                               expected, newline):
    path = write(tmp_path / name, text, newline=newline)
    if expected is None:
        expected = text.replace("\n", newline)

    patcher(fixes=True).apply(kind, yaml_message(path, *lines))

    assert read(path) == expected


# each file holds an alias of a node that holds it, at the path given
RECURSIVE = {
    "alias of itself": ("devices:\n  r1: &r1\n    os: orkane\n    platform: ap\n    self: *r1\n", "devices.r1.self", "r1"),
    # the loader fails on this one with a message that names nothing
    "merge of itself": ("devices:\n  r1: &r1\n    os: orkane\n    platform: ap\n    <<: *r1\n", "devices.r1.<<", "r1"),
    "deeper, in a list": (
        "lab: &lab\n  racks:\n  - name: a\n    up: [*lab]\ndevices:\n  r1:\n    platform: ap\n",
        "lab.racks.0.up.0",
        "lab",
    ),
}


@pytest.mark.parametrize("case", list(RECURSIVE))
@pytest.mark.parametrize("fixes, comments", [(True, False), (False, True)], ids=["fixes", "comments"])
def test_a_file_with_an_alias_of_a_node_that_holds_it_is_left_untouched(patcher, tmp_path, case, fixes, comments):
    text, where, anchor = RECURSIVE[case]
    testbed = write(tmp_path / "testbed.yaml", text)
    p = patcher(fixes=fixes, comments=comments)

    with pytest.raises(ValueError) as raised:
        p.apply("YAML", yaml_message(testbed, "devices.r1.platform: ap -> kes7k", REVIEW_MYSTERY))

    assert str(raised.value) == (
        f"the alias at '{where}' refers to anchor '{anchor}', which holds it, and would be lost when the file is "
        "written; edit it by hand"
    )
    assert read(testbed) == text
    assert p.entries() == ([], [])


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "devices:\n  r1: &r1\n    os: orkane\n    platform: n7k\n",
            "devices:\n  r1: &r1\n    os: orkane\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
            "    platform: kes7k\n",
        ),
        # one anchor that an alias names, one that nothing names, one of a list
        (
            "base: &b\n  os: orkane\nsite: &s\n  room: b3\nlinks: &l [a, b]\n"
            "devices:\n  r1:\n    site: *s\n    platform: n7k\n",
            "base: &b\n  os: orkane\nsite: &s\n  room: b3\nlinks: &l [a, b]\n"
            "devices:\n  r1:\n    site: *s\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
            "    platform: kes7k\n",
        ),
    ],
    ids=["the edited device", "beside the edit"],
)
def test_an_anchor_that_nothing_refers_to_stays_in_the_file(patcher, tmp_path, text, expected):
    testbed = write(tmp_path / "testbed.yaml", text)

    assert patcher(fixes=True).apply("YAML", yaml_message(testbed, "devices.r1.platform: n7k -> kes7k")) is True

    assert read(testbed) == expected


def test_a_failing_dump_leaves_the_file_whole(patcher, tmp_path, abstract, monkeypatch):
    class FailingYAML(abstract.YAML):
        def dump(self, data, stream):
            stream.write("devices:\n")
            raise RuntimeError("dump failed")

    monkeypatch.setattr(abstract, "YAML", FailingYAML)
    testbed = write(tmp_path / "testbed.yaml", TESTBED)
    p = patcher(fixes=True)

    with pytest.raises(RuntimeError, match="^dump failed$"):
        p.apply("YAML", yaml_message(testbed, "devices.r1.platform: n7k -> kes7k"))

    assert read(testbed) == TESTBED
    assert os.listdir(tmp_path) == ["testbed.yaml"]


# --- the file itself ---------------------------------------------------------


def test_a_failing_write_leaves_the_file_whole(patcher, tmp_path):
    # A text that the file's encoding cannot hold fails while it is written.
    script = write(tmp_path / "script.py", SCRIPT)
    p = patcher(fixes=True)

    with pytest.raises(UnicodeEncodeError):
        p.apply("PYTHON", f"{script}:\n    line 2: n7k -> \udcff\n")

    assert read(script) == SCRIPT
    assert os.listdir(tmp_path) == ["script.py"]
    assert p.entries() == ([], [])


@pytest.mark.parametrize("kind, name", [("PYTHON", "script.py"), ("YAML", "testbed.yaml")])
def test_permission_bits_are_kept(patcher, tmp_path, kind, name):
    path = write(tmp_path / name, SCRIPT if kind == "PYTHON" else TESTBED)
    os.chmod(path, 0o640)

    patcher(fixes=True).apply(kind, f"{path}:\n")

    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
def test_owner_and_group_are_kept(patcher, tmp_path):
    script = write(tmp_path / "script.py", SCRIPT)
    os.chown(script, 4321, 4322)

    patcher(fixes=True).apply("PYTHON", f"{script}:\n    line 2: n7k -> kes7k\n")

    status = os.stat(script)
    assert (status.st_uid, status.st_gid) == (4321, 4322)
    assert "'kes7k'" in read(script)


def test_a_read_only_file_is_not_replaced(patcher, tmp_path, monkeypatch):
    script = write(tmp_path / "script.py", SCRIPT)
    os.chmod(script, 0o444)
    if os.geteuid() == 0:
        # Root may write any file; show the patcher what another user sees.
        real_access = os.access
        monkeypatch.setattr(os, "access", lambda path, mode: mode != os.W_OK and real_access(path, mode))

    with pytest.raises(PermissionError):
        patcher(fixes=True).apply("PYTHON", f"{script}:\n    line 2: n7k -> kes7k\n")

    assert read(script) == SCRIPT
    assert os.listdir(tmp_path) == ["script.py"]


@pytest.mark.skipif(not os.path.isdir("/dev/shm") or not os.access("/dev/shm", os.W_OK), reason="needs a tmpfs")
def test_the_new_text_is_synced_where_the_file_system_does_not_order_it(patcher, monkeypatch):
    # A memory file system gives no ordering of data before a rename: the
    # patcher must sync every new text before the swap.
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real_fsync(fd)))
    with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
        script = write(os.path.join(folder, "script.py"), SCRIPT)
        testbed = write(os.path.join(folder, "testbed.yaml"), TESTBED)
        p = patcher(fixes=True, comments=True)
        p.apply("PYTHON", f"{script}:\n    line 2: n7k -> kes7k\n")
        p.apply("YAML", yaml_message(testbed, 'devices.r2.platform: Please ensure "foo" is a valid orkaro platform'))
    assert len(synced) == 2  # one write for each file


def test_a_link_stays_a_link_and_its_target_is_edited(patcher, tmp_path):
    target = write(tmp_path / "real.py", SCRIPT)
    link = tmp_path / "link.py"
    link.symlink_to(target)
    p = patcher(fixes=True)

    p.apply("PYTHON", f"{link}:\n    line 2: n7k -> kes7k\n")

    assert link.is_symlink()
    assert "if dev.platform == 'kes7k':" in read(target)
    assert p.entries() == ([f"{link}:\n  - FIXES_ADDED\n"], [])


def test_a_relative_path_is_taken_from_the_working_directory(patcher, tmp_path, monkeypatch):
    (tmp_path / "repo").mkdir()
    script = write(tmp_path / "repo" / "script.py", SCRIPT)
    monkeypatch.chdir(tmp_path)
    p = patcher(fixes=True)

    p.apply("PYTHON", "./repo/script.py:\n    line 2: n7k -> kes7k\n")

    assert "'kes7k'" in read(script)
    assert p.entries() == ([f"{script}:\n  - FIXES_ADDED\n"], [])


@pytest.mark.parametrize(
    "kind, name, msg_tail",
    [
        ("PYTHON", "lab:a.py", ":\n    line 2: n7k -> kes7k\n"),
        ("YAML", "lab:a.yaml", ":\n    devices.r1.platform: n7k -> kes7k\n"),
        ("YAML", "lab:a.yaml", ": Could not load yaml file"),
        # characters that str.splitlines takes for line ends are legal in names
        ("PYTHON", "lab\x0ca.py", ":\n    line 2: n7k -> kes7k\n"),
        ("PYTHON", "lab\ra.py", ":\n    line 2: n7k -> kes7k\n"),
        ("YAML", "lab\u2028a.yaml", ":\n    devices.r1.platform: n7k -> kes7k\n"),
    ],
)
def test_a_path_holding_a_colon_or_line_end_names_its_own_file(patcher, tmp_path, kind, name, msg_tail):
    decoy = write(tmp_path / "lab", SCRIPT if kind == "PYTHON" else TESTBED)
    path = write(tmp_path / name, SCRIPT if kind == "PYTHON" else TESTBED)
    p = patcher(fixes=True)
    load_failure = "\n" not in msg_tail

    assert p.apply(kind, f"{path}{msg_tail}") is not load_failure

    assert read(decoy) == (SCRIPT if kind == "PYTHON" else TESTBED)
    if "line 2" in msg_tail:
        assert "'kes7k'" in read(path)
    elif not load_failure:
        assert read(path) == FIXED_TESTBED
    else:
        # a load-failure message has no line: nothing to change, the file named
        assert read(path) == TESTBED
        assert p.entries() == ([], [f"{path}:\n  - LOADING_FAILURE - could not load yaml file\n"])
        return
    assert p.entries()[0] == [f"{path}:\n  - {'FIXES_ADDED' if kind == 'PYTHON' else 'FIXES_APPLIED'}\n"]


def test_a_file_with_the_longest_name_a_folder_allows_is_patched(patcher, tmp_path):
    script = write(tmp_path / ("s" * 252 + ".py"), SCRIPT)
    p = patcher(fixes=True)

    assert p.apply("PYTHON", f"{script}:\n    line 2: n7k -> kes7k\n") is True

    assert "'kes7k'" in read(script)
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(script)]


def test_another_kind_of_message_touches_no_file(patcher, tmp_path, abstract):
    p = patcher(fixes=True)

    result = p.command.apply_patches(
        abstract.FileTypes.PYTHON.value, f"{tmp_path / 'missing.py'}:\n", p.success, p.failures
    )

    assert result is True
    assert p.entries() == ([], [])


def test_a_message_without_lines_raises(patcher):
    with pytest.raises(IndexError):
        patcher(fixes=True).apply("PYTHON", "")
