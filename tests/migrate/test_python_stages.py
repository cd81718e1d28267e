"""The Python fix and comment stages, on file lines in memory."""

import pytest

DECLARATION = "declare_token(__name__)"


@pytest.fixture
def command(abstract):
    return abstract.MigrateAbstractCommand()


def fix_mark(indent, find, replace):
    return f"{indent}# * ABSTRACTION:TOKEN_CHANGE - {find} -> {replace}\n"


def check_mark(indent, text):
    return f"{indent}# * ABSTRACTION:TOKEN_CHECK - {text}\n"


# --- fix stage ---------------------------------------------------------------


def test_fix_rewrites_the_line_and_marks_it_above(command):
    lines = ["from brisel.abstract import declare_token\n", "\n", f"{DECLARATION}\n"]
    msg_lines = [f"    line 3: {DECLARATION} -> declare_token(os='orkane')"]

    result, offset = command.apply_python_fixes(lines, msg_lines)

    assert result is lines
    assert lines == [
        "from brisel.abstract import declare_token\n",
        "\n",
        fix_mark("", DECLARATION, "declare_token(os='orkane')"),
        "declare_token(os='orkane')\n",
    ]
    assert offset == 1
    assert msg_lines == [f"    line 3: {DECLARATION} -> declare_token(os='orkane')"]


def test_fix_follows_its_own_insertions_down_the_file(command):
    lines = ["a = 1\n", "if dev.platform == 'n7k':\n", "    pass\n", "elif dev.platform == \"n5k\":\n"]
    msg_lines = [
        "    line 2: n7k -> kes7k",
        "      or platform -> model",
        "    line 4: n5k -> nb5k",
    ]

    result, offset = command.apply_python_fixes(lines, msg_lines, offset=0)

    assert result == [
        "a = 1\n",
        fix_mark("", "n7k", "kes7k"),
        "if dev.platform == 'kes7k':\n",
        "    pass\n",
        fix_mark("", "n5k", "nb5k"),
        'elif dev.platform == "nb5k":\n',
    ]
    assert offset == 2


@pytest.mark.parametrize(
    "line",
    [
        "    line 1: Please ensure \"foo\" is a valid platform",
        "      or platform -> pid",
        "    line 1: n7k -> kes7k or nb5k",
        "    move x/orkane/P1 to x/orkane/plat1/mod1/P1",
        "x/orkane/plat1/__init__.py:",
        "    from brisel.abstract import declare_token",
        "    or",
        "    Please ensure references to platform are being assigned/compared with correct variable values",
        "    line  1: n7k -> kes7k",
    ],
)
def test_fix_passes_over_lines_that_are_no_fix_lines(command, line):
    lines = ["platform = 'n7k'\n"]

    assert command.apply_python_fixes(lines, [line], offset=3) == (["platform = 'n7k'\n"], 3)


def test_fix_keeps_indentation_and_replaces_every_found_occurrence(command):
    lines = ["def f():\n", "\t    if p.platform == 'n7k' or q.platform == 'n7k':\n"]

    command.apply_python_fixes(lines, ["    line 2: n7k -> kes7k"])

    assert lines == [
        "def f():\n",
        fix_mark("\t    ", "n7k", "kes7k"),
        "\t    if p.platform == 'kes7k' or q.platform == 'kes7k':\n",
    ]


@pytest.mark.parametrize(
    "find, line, fixed",
    [
        # only inside the quoted names that the check compares or assigns;
        # other values, keys, comments and names keep their text
        ("AP", 'v = platform == "AP" or pid == "Q7200-AP-XZ"\n',
         'v = platform == "kes7k" or pid == "Q7200-AP-XZ"\n'),
        ("Q7400-48", 'w = platform == "Q7400-48" or platform == "Q7400-48-O"\n',
         'w = platform == "kes7k" or platform == "Q7400-48-O"\n'),
        ("ap", 'if d.platform == "ap" and d.model == "ap":  # "ap" is the old name\n',
         'if d.platform == "kes7k" and d.model == "ap":  # "ap" is the old name\n'),
        ("KES7K", "x = platform == 'KES7K' or y == 'KES7K'\n", "x = platform == 'kes7k' or y == 'KES7K'\n"),
        ("ap", 'cfg = {"ap": 1}; dev.platform = "ap"\n', 'cfg = {"ap": 1}; dev.platform = "kes7k"\n'),
        ("ap", "if d.platform == 'ap' or d.platform == ap:\n", "if d.platform == 'kes7k' or d.platform == ap:\n"),
        ("ap", "if d.platform == 'ap' and snapshot(d) and ap_mode:\n",
         "if d.platform == 'kes7k' and snapshot(d) and ap_mode:\n"),
        # each find of the check, also one written inside a longer string
        ("ap", "ok = platform == \"ap\" or platform == 'ap'\n", "ok = platform == \"kes7k\" or platform == 'kes7k'\n"),
        ("ap", "s = \"if platform == 'ap': pass\"\n", "s = \"if platform == 'kes7k': pass\"\n"),
        # quotes of either kind, as many as the check strips, stay around the new name
        ("ap", """p = platform == "'ap'" or platform == 'ap"' or platform == "ap" + 'ap-x'\n""",
         """p = platform == "'kes7k'" or platform == 'kes7k"' or platform == "kes7k" + 'ap-x'\n"""),
        # nothing found: the line keeps its text and gets no mark (an unquoted
        # name, a name inside a longer one, of any script, or no comparison)
        ("ap", "if platform == ap:\n", None),
        ("ap", "ap = d.platform or 'ap'", None),
        ("ap", "x = ['ap-1', 'ap.2', 'ap']\n", None),
        ("ap", "if platform == '2ap' or platform == 'apé' or platform == 'ap٣' or platform == 'ãap':\n", None),
        ("q7400", "if d.model == 'q7400x':\n", None),
        ("q7400", "if d.platform == 'Q7400' or d.platform == 'q7400_x':\n", None),
        # a declaration: each call as the check finds it, never inside a longer name
        (DECLARATION, f"x.{DECLARATION}\n", "x.declare_token(os='ap')\n"),
        (DECLARATION, f"re{DECLARATION}\n", None),
        (DECLARATION, f"re{DECLARATION}; {DECLARATION}\n", f"re{DECLARATION}; declare_token(os='ap')\n"),
        (DECLARATION, f"{DECLARATION}  # replaces \"{DECLARATION}\"\n",
         "declare_token(os='ap')  # replaces \"declare_token(os='ap')\"\n"),
        (DECLARATION, f"declare_package(__name__); {DECLARATION}\n",
         "declare_package(__name__); declare_token(os='ap')\n"),
    ],
)  # fmt: skip
def test_fix_replaces_the_found_name_only(command, find, line, fixed):
    replace = "declare_token(os='ap')" if find == DECLARATION else "kes7k"
    lines = [line]

    result, offset = command.apply_python_fixes(lines, [f"    line 1: {find} -> {replace}"])

    assert (result, offset) == (([line], 0) if fixed is None else ([fix_mark("", find, replace), fixed], 1))


def test_fix_on_the_first_line_inserts_a_new_first_item(command):
    lines = ["platform = 'n7k'\n"]

    assert command.apply_python_fixes(lines, ["    line 1: n7k -> kes7k"]) == (
        [fix_mark("", "n7k", "kes7k"), "platform = 'kes7k'\n"],
        1,
    )


def test_fix_on_a_last_line_without_line_end(command):
    lines = ["x = 1\n", "platform = 'n7k'"]

    command.apply_python_fixes(lines, ["    line 2: n7k -> kes7k"])

    assert lines == ["x = 1\n", fix_mark("", "n7k", "kes7k"), "platform = 'kes7k'"]


def test_fix_lines_for_one_line_stack_their_marks_in_message_order(command):
    lines = ["x = 1\n", "    ok = d.platform == 'n7k' or d.platform == 'n5k'\n"]
    msg_lines = ["    line 2: n7k -> kes7k", "    line 2: n5k -> nb5k"]

    assert command.apply_python_fixes(lines, msg_lines) == (
        [
            "x = 1\n",
            fix_mark("    ", "n7k", "kes7k"),
            fix_mark("    ", "n5k", "nb5k"),
            "    ok = d.platform == 'kes7k' or d.platform == 'nb5k'\n",
        ],
        2,
    )


@pytest.mark.parametrize(
    "lines, msg_lines, fixed",
    [
        pytest.param(["platform = 'n7k'\n"], ["    line 1: n7k -> kes7k", "    line 1: n7k -> kes7k"],
                     [fix_mark("", "n7k", "kes7k"), "platform = 'kes7k'\n"], id="identical-fix-lines"),
        # three suggestions for one declaration: only the first finds the call
        pytest.param([f"    {DECLARATION}\n"],
                     [f"    line 1: {DECLARATION} -> declare_token({kind})"
                      for kind in ("pid='P1'", "model='mod1'", "platform='plat1'")],
                     [fix_mark("    ", DECLARATION, "declare_token(pid='P1')"), "    declare_token(pid='P1')\n"],
                     id="same-call-three-times"),
        pytest.param(["platform = 'kes7k'\n"], ["    line 1: n7k -> kes7k"], None, id="text-not-on-the-line"),
        pytest.param(["x = 1\n", "platform = 'n7k'\n"], ["    line 1: n7k -> kes7k"], None, id="text-on-another-line"),
    ],
)  # fmt: skip
def test_a_fix_line_that_changes_nothing_on_its_line_writes_no_mark(command, lines, msg_lines, fixed):
    before = list(lines)

    result, offset = command.apply_python_fixes(lines, msg_lines)

    assert result == (fixed or before)
    assert offset == (0 if fixed is None else 1)


def test_fix_to_the_same_text_is_not_applied(command):
    lines = ["if d.platform == 't4120':\n", "platform = 'n7k'\n"]
    msg_lines = ["    line 1: t4120 -> t4120", "    line 2: n7k -> kes7k"]

    assert command.apply_python_fixes(lines, msg_lines) == (
        ["if d.platform == 't4120':\n", fix_mark("", "n7k", "kes7k"), "platform = 'kes7k'\n"],
        1,
    )


def test_a_mark_left_by_an_earlier_run_is_not_repeated(command, abstract):
    # The file after a first application: the declaration is rewritten and
    # marked. A second application of the same suggestion to that line adds
    # nothing, and no old declaration is left for the next run to report.
    new = "declare_token(platform='kes7k')"
    lines = ["import brisel\n", fix_mark("  ", DECLARATION, new), f"  {new}\n"]
    before = list(lines)

    result, offset = command.apply_python_fixes(lines, [f"    line 3: {DECLARATION} -> {new}"])

    assert (result, offset) == (before, 0)
    assert not any(abstract.PYTHON_ABSTRACT_MATCH.search(line) for line in result)


def test_rewritten_declaration_is_not_reported_again(command, abstract):
    lines = ["# package\n", f"{DECLARATION}\n"]

    command.apply_python_fixes(lines, [f"    line 2: {DECLARATION} -> declare_package()"])

    assert lines == ["# package\n", fix_mark("", DECLARATION, "declare_package()"), "declare_package()\n"]
    assert [line for line in lines if abstract.PYTHON_ABSTRACT_MATCH.search(line)] == []


@pytest.mark.parametrize(
    "find, replace",
    [
        (DECLARATION, "declare_token(<unknown_4>='deep')"),
        (DECLARATION, "declare_token(os='it's')"),
        (DECLARATION, "declare_token(os='say\"hi')"),
        (DECLARATION, "declare_token(os='back\\slash')"),
        (DECLARATION, "declare_token(os='x'"),
        ("n7k", "kes'7k"),
        ("n7k", 'kes"7k'),
        ("n7k", "kes\\7k"),
    ],
)
def test_replacement_that_is_not_valid_python_never_reaches_the_file(command, find, replace):
    lines = ["x = 1\n", f"y = declare_token(__name__) if p == 'n7k' else 0\n", "platform = 'n7k'\n"]
    before = list(lines)
    msg_lines = [f"    line 2: {find} -> {replace}", "    line 3: n7k -> kes7k"]

    result, offset = command.apply_python_fixes(lines, msg_lines)

    # The invalid line is passed over; the valid one after it lands on its line.
    assert result == before[:2] + [fix_mark("", "n7k", "kes7k"), "platform = 'kes7k'\n"]
    assert offset == 1


def test_valid_declarations_are_written(command):
    lines = [f"{DECLARATION}\n", f"{DECLARATION}\n"]
    msg_lines = [
        f"    line 1: {DECLARATION} -> declare_token(model='t4120-24')",
        f"    line 2: {DECLARATION} -> declare_package()",
    ]

    command.apply_python_fixes(lines, msg_lines)

    assert lines[1] == "declare_token(model='t4120-24')\n"
    assert lines[3] == "declare_package()\n"


@pytest.mark.parametrize("header", ["x/kes7k/q7200ap/__init__.py:", "  x/kes7k/q7200ap/__init__.py:"],
                         ids=["header", "header-of-a-walk-path-with-blanks"])
@pytest.mark.parametrize(
    "own_line, own_result",
    [
        pytest.param("declare_token(pid='P1')", "declare_token(pid='P1')", id="own-line-applied"),
        pytest.param("declare_token(pid='P 1')", "declare_token(pid='P 1')", id="own-line-with-a-blank"),
        pytest.param("declare_token(pid='it's')", None, id="own-line-refused"),
    ],
)
def test_lines_under_a_new_files_header_are_never_applied_to_the_examined_file(command, header, own_line, own_result):
    # A pid directory at platform depth: the model's and the platform's
    # lines are for new files that the run does not create.
    lines = [f"{DECLARATION}\n"]
    msg_lines = [
        f"    line 1: {DECLARATION} -> {own_line}",
        "    move x/P1 to x/kes7k/q7200ap/P1",
        header,
        "    from brisel.abstract import declare_token",
        f"    line 1: {DECLARATION} -> declare_token(model='q7200ap')",
        "    line 1: Please ensure q7200ap is a valid model",
        "x/kes7k/__init__.py:",
        "    from brisel.abstract import declare_token",
        f"    line 1: {DECLARATION} -> declare_token(platform='kes7k')",
    ]

    lines, offset = command.apply_python_fixes(lines, msg_lines)
    lines, offset = command.apply_python_comments(lines, msg_lines, offset)

    if own_result is None:
        assert (lines, offset) == ([f"{DECLARATION}\n"], 0)
    else:
        assert (lines, offset) == ([fix_mark("", DECLARATION, own_result), f"{own_result}\n"], 1)


@pytest.mark.parametrize("line_no, offset", [
    (0, 0), (3, 0), (99999999999999999999999, 0),
    (2**63 - 1, 5),  # the index itself would not fit a machine word
])
def test_fix_for_a_line_outside_the_file_raises(command, line_no, offset):
    lines = ["platform = 'n7k'\n", "platform = 'n5k'\n"]

    with pytest.raises(IndexError):
        command.apply_python_fixes(lines, [f"    line {line_no}: n7k -> kes7k"], offset)
    assert lines == ["platform = 'n7k'\n", "platform = 'n5k'\n"]


def test_fix_edits_before_a_line_outside_the_file_stay_in_the_lines(command):
    lines = ["x = 1\n", "platform = 'n7k'\n"]

    with pytest.raises(IndexError):
        command.apply_python_fixes(lines, ["    line 2: n7k -> kes7k", "    line 3: n7k -> kes7k"])

    assert lines == ["x = 1\n", fix_mark("", "n7k", "kes7k"), "platform = 'kes7k'\n"]


def test_fix_marks_for_many_lines_of_one_statement_stack_once_above_it(command):
    # Every line of a string that spans lines gets its fix; the marks go above
    # the statement, each once, in the order of the message.
    renames = [("q7400", "kes7k"), ("Q7600", "kes7k"), ("ap", "q7200ap")]
    body = [renames[n % 3] for n in range(40)]
    lines = ["x = 1\n", 'NOTES = """\n'] + [f"dut.platform == '{old}'\n" for old, _ in body] + ['"""\n']
    msg_lines = [f"    line {n + 3}: {old} -> {new}" for n, (old, new) in enumerate(body)]

    result, offset = command.apply_python_fixes(lines, msg_lines)

    assert result == (
        ["x = 1\n"]
        + [fix_mark("", old, new) for old, new in renames]
        + ['NOTES = """\n']
        + [f"dut.platform == '{new}'\n" for _, new in body]
        + ['"""\n']
    )
    assert offset == 3


# --- comment stage -----------------------------------------------------------


def test_comment_marks_the_line_and_changes_no_text(command):
    lines = ["def test():\n", "    if dev.platform == 'foo':\n", "        pass\n"]
    msg_lines = ["    line 2: Please ensure \"foo\" is a valid platform", "    line 2: foo -> bar"]

    result, offset = command.apply_python_comments(lines, msg_lines)

    assert result is lines
    assert lines == [
        "def test():\n",
        check_mark("    ", 'Please ensure "foo" is a valid platform'),
        "    if dev.platform == 'foo':\n",
        "        pass\n",
    ]
    assert offset == 1
    assert msg_lines == ["    line 2: Please ensure \"foo\" is a valid platform", "    line 2: foo -> bar"]


@pytest.mark.parametrize(
    "line",
    [
        "    line 1: n7k -> kes7k",
        "    Please ensure references to platform are being assigned/compared with correct variable values",
        "    line 1: Please check foo",
    ],
)
def test_comment_passes_over_other_lines(command, line):
    assert command.apply_python_comments(["p = 'n7k'\n"], [line], offset=2) == (["p = 'n7k'\n"], 2)


def test_review_line_may_have_several_blanks_after_line(command):
    lines = ["x\n", "declare_token(__name__)\n"]

    command.apply_python_comments(lines, ["line   2:   Please ensure odd is a valid <unknown_4>"])

    assert lines[1] == check_mark("", "Please ensure odd is a valid <unknown_4>")


def test_review_lines_stack_and_are_not_repeated(command):
    lines = ["a\n", "b\n", "c\n"]
    msg_lines = [
        "    line 2: Please ensure \"x\" is a valid platform",
        "    line 2: Please ensure \"y\" is a valid platform",
        "    line 2: Please ensure \"y\" is a valid platform",
        "    line 3: Please ensure \"z\" is a valid platform",
    ]

    result, offset = command.apply_python_comments(lines, msg_lines)

    assert result == [
        "a\n",
        check_mark("", 'Please ensure "x" is a valid platform'),
        check_mark("", 'Please ensure "y" is a valid platform'),
        "b\n",
        check_mark("", 'Please ensure "z" is a valid platform'),
        "c\n",
    ]
    assert offset == 3


def test_review_mark_left_by_an_earlier_run_is_not_repeated(command):
    lines = [check_mark("", 'Please ensure "x" is a valid platform'), "p = 'x'\n"]

    assert command.apply_python_comments(list(lines), ["    line 2: Please ensure \"x\" is a valid platform"]) == (
        lines,
        0,
    )


def test_review_mark_of_an_earlier_run_is_not_repeated_below_a_new_fix_mark(command):
    # A first run added the review comment only; this run fixes the line too.
    review = "Please ensure odd is a valid platform"
    lines = [check_mark("", review), f"{DECLARATION}\n"]
    msg_lines = [f"    line 2: {DECLARATION} -> declare_token(platform='odd')", f"    line 2: {review}"]
    lines, offset = command.apply_python_fixes(lines, msg_lines)

    result, final_offset = command.apply_python_comments(lines, msg_lines, offset)

    assert result == [
        check_mark("", review),
        fix_mark("", DECLARATION, "declare_token(platform='odd')"),
        "declare_token(platform='odd')\n",
    ]
    assert final_offset == 1


def test_comment_stage_on_plain_lines_starts_from_the_given_offset(command):
    # Two lines already inserted above every target by someone else.
    lines = ["# one\n", "# two\n", "a\n", "b\n"]

    command.apply_python_comments(lines, ["    line 2: Please ensure \"b\" is a valid platform"], 2)

    assert lines == ["# one\n", "# two\n", "a\n", check_mark("", 'Please ensure "b" is a valid platform'), "b\n"]


@pytest.mark.parametrize("review_line_no", [1, 2, 3, 4, 5])
def test_review_mark_stands_directly_above_its_line_after_the_fix_stage(command, review_line_no):
    # Fix marks are inserted above lines 2 and 4; the review comment must land
    # directly above its own line wherever it lies relative to them.
    original = ["l1 = 0\n", "l2.platform = 'n7k'\n", "l3 = 0\n", "l4.platform = 'n5k'\n", "l5 = 0\n"]
    msg_lines = [
        "    line 2: n7k -> kes7k",
        "    line 4: n5k -> nb5k",
        f"    line {review_line_no}: Please ensure \"v\" is a valid platform",
    ]
    lines = list(original)
    lines, offset = command.apply_python_fixes(lines, msg_lines)

    result, final_offset = command.apply_python_comments(lines, msg_lines, offset)

    review = check_mark("", 'Please ensure "v" is a valid platform')
    position = result.index(review)
    assert result[position + 1].startswith(f"l{review_line_no}")
    assert [line for line in result if "ABSTRACTION" not in line] == [
        "l1 = 0\n",
        "l2.platform = 'kes7k'\n",
        "l3 = 0\n",
        "l4.platform = 'nb5k'\n",
        "l5 = 0\n",
    ]
    assert len(result) == 8
    assert final_offset == 3


def test_fix_and_review_of_one_line_give_one_mark_of_each_kind(command):
    lines = ["x = 1\n", f"    {DECLARATION}\n"]
    msg_lines = [
        f"    line 2: {DECLARATION} -> declare_token(platform='odd')",
        "    line 2: Please ensure odd is a valid platform",
    ]
    lines, offset = command.apply_python_fixes(lines, msg_lines)

    result, _ = command.apply_python_comments(lines, msg_lines, offset)

    assert result == [
        "x = 1\n",
        fix_mark("    ", DECLARATION, "declare_token(platform='odd')"),
        check_mark("    ", "Please ensure odd is a valid platform"),
        "    declare_token(platform='odd')\n",
    ]


def test_review_after_a_fix_that_was_kept_out_of_the_file(command):
    # The fix line of a directory deeper than the token levels is not written,
    # so its review comment goes directly above the untouched declaration.
    lines = ["a\n", f"{DECLARATION}\n"]
    msg_lines = [
        f"    line 2: {DECLARATION} -> declare_token(<unknown_4>='deep')",
        "    line 2: Please ensure deep is a valid <unknown_4>",
    ]
    lines, offset = command.apply_python_fixes(lines, msg_lines)

    result, _ = command.apply_python_comments(lines, msg_lines, offset)

    assert result == ["a\n", check_mark("", "Please ensure deep is a valid <unknown_4>"), f"{DECLARATION}\n"]


@pytest.mark.parametrize("after_fixes", [False, True])
def test_review_for_a_line_outside_the_file_raises(command, after_fixes):
    lines = ["p = 'n7k'\n"]
    if after_fixes:
        lines, _ = command.apply_python_fixes(lines, ["    line 1: n7k -> kes7k"])

    with pytest.raises(IndexError):
        command.apply_python_comments(lines, ["    line 2: Please ensure \"x\" is a valid platform"])


def test_review_edits_before_a_line_outside_the_file_stay_in_the_lines(command):
    lines = ["a\n", "b\n"]

    msg_lines = [f"    line {n}: Please ensure \"{name}\" is a valid platform" for n, name in ((2, "b"), (3, "c"))]

    with pytest.raises(IndexError):
        command.apply_python_comments(lines, msg_lines)

    assert lines == ["a\n", check_mark("", 'Please ensure "b" is a valid platform'), "b\n"]


def test_review_lines_out_of_file_order_each_land_above_their_line_after_the_fix_stage(command):
    lines = ["l1.platform = 'n7k'\n", "l2 = 0\n", "l3.platform = 'n5k'\n", "l4 = 0\n"]
    msg_lines = [
        "    line 1: n7k -> kes7k",
        "    line 3: n5k -> nb5k",
        "    line 4: Please ensure \"v\" is a valid platform",
        "    line 2: Please ensure \"w\" is a valid platform",
        "    line 4: Please ensure \"x\" is a valid platform",
    ]
    lines, offset = command.apply_python_fixes(lines, msg_lines)

    result, _ = command.apply_python_comments(lines, msg_lines, offset)

    assert result == [
        fix_mark("", "n7k", "kes7k"),
        "l1.platform = 'kes7k'\n",
        check_mark("", 'Please ensure "w" is a valid platform'),
        "l2 = 0\n",
        fix_mark("", "n5k", "nb5k"),
        "l3.platform = 'nb5k'\n",
        check_mark("", 'Please ensure "v" is a valid platform'),
        check_mark("", 'Please ensure "x" is a valid platform'),
        "l4 = 0\n",
    ]


# --- declarations with blanks inside their parentheses ------------------------------


@pytest.mark.parametrize(
    "call, new",
    [
        ("declare_token( __name__ )", "declare_token(os='orkane')"),
        ("declare_token(__name__ )", "declare_token(os='orkane')"),
        ("declare_token(\t__name__\t)", "declare_token(os='orkane')"),
        ("declare_token(  __name__)", "declare_token(platform='kes7k')"),
        ("declare_package( __name__ )", "declare_package()"),
    ],
    ids=["blanks", "blank-before-the-bracket", "tabs", "two-blanks", "package"],
)
def test_a_declaration_is_migrated_as_the_check_wrote_it_blanks_and_all(command, call, new):
    lines = ["from brisel.abstract import declare_token\n", f"\t{call}  # root\n"]
    msg_lines = [f"    line 2: {call} -> {new}"]

    result, offset = command.apply_python_fixes(lines, msg_lines)

    # one mark, naming the old call as the message does
    assert (result, offset) == (
        ["from brisel.abstract import declare_token\n", fix_mark("\t", call, new), f"\t{new}  # root\n"],
        1,
    )
    assert command.apply_python_fixes(list(result), [f"    line 3: {call} -> {new}"]) == (result, 0)
