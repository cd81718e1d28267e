"""The Python check of `migrate abstract`: platform names compared or assigned
in scripts, and the access-point code name used as an OS."""

import logging
import os
import re

from pathlib import Path

import pytest

from helpers import LOGGER, UTF8_DEFAULT, checked, guard_records, write

VARIABLE_NOTE = (
    "    Please ensure references to platform are being assigned/compared with correct variable values"
)
PARDEL_NOTE = (
    "    os='pardel', platform='ap' has been updated to os='orkane', platform='kes7k', model='q7200ap'"
)


@pytest.fixture
def command(abstract):
    return abstract.MigrateAbstractCommand()


@pytest.fixture
def check(command, tmp_path):
    """Write a file (text or bytes), check it and return what was put."""

    def run(content):
        path = write(tmp_path / "script.py", content)
        return check_path(command, path), path

    return run


def check_path(command, path):
    return checked(command.check_python, path)


failures = guard_records


def test_entries_in_file_order_then_closing_notes(tokens, check):
    messages, path = check(
        """\
        import kavro
        if device.os == 'Pardel' and device.platform == 'kes7k':
            pass
        if device.platform == "KES7K":
            platform = 'ap'
        if dev.platform == 'q7400cl' or other.platform == "Q7200-AP-KV":
            pass
        elif platform == 'z93180':
            platform = "orkane"
        assert platform == 'mystery-Box'
        platform = "'Vsim'"
        if platform == other_platform:
            uses_platform = True
        """
    )
    assert messages == [
        path + ":\n"
        "    line 4: KES7K -> kes7k\n"
        "    line 5: ap -> kes7k\n"
        "      or platform -> model\n"
        "    line 6: q7400cl -> kes7k\n"
        "      or platform -> submodel\n"
        "    line 6: Q7200-AP-KV -> kes7k\n"
        "      or platform -> pid\n"
        "    line 8: z93180 -> kes9k or nb5k\n"
        "      or platform -> model\n"
        '    line 10: Please ensure "mystery-Box" is a valid platform\n'
        "    line 11: Vsim -> vsim\n" + VARIABLE_NOTE + "\n" + PARDEL_NOTE + "\n"
    ]


@pytest.mark.parametrize(
    "line, entries",
    [
        ("if platform == 'vx8':", []),
        ("if platform == 'VX8':", ["    line 1: VX8 -> vx8"]),
        ("platform='trafko'", []),
        ("platform = 'Trafko'", ["    line 1: Trafko -> trafko"]),
        ("x.platform=='HXW_AP'", ["    line 1: HXW_AP -> kes7k\n      or platform -> model"]),
        ("platform == 'z56128'", ["    line 1: z56128 -> nb5k\n      or platform -> model"]),
        ("platform == 'orkane'", []),
        ("platform == 'Linux'", []),
        ('platform == "who knows"', ['    line 1: Please ensure "who knows" is a valid platform']),
        ("platform == True or platform = False", []),
        ("platform == other", [VARIABLE_NOTE]),
        ("platform = device.facts['platform']", [VARIABLE_NOTE]),
        ("os == 'pardel'", [PARDEL_NOTE]),
        ("os='Pardel\"", [PARDEL_NOTE]),
        ("os == 'PARDEL'", []),
        ("os == pardel", []),
        ("print('platform == ap')", [VARIABLE_NOTE]),
        ("", []),
    ],
)
def test_one_line(tokens, check, line, entries):
    messages, path = check(line + "\n")
    assert messages == ([path + ":\n" + "\n".join(entries) + "\n"] if entries else [])


def test_pardel_note_comes_after_everything_else(tokens, check):
    messages, path = check("os = 'pardel'\nif os == 'pardel' and platform == 'Ap' and platform == x:\n")
    assert messages == [
        path + ":\n"
        "    line 2: Ap -> kes7k\n"
        "      or platform -> model\n" + VARIABLE_NOTE + "\n" + PARDEL_NOTE + "\n"
    ]


def test_lines_are_numbered_at_lf_crlf_and_lone_cr(tokens, check):
    messages, path = check(b"a = 1\r\nb = 2\rplatform = 'AP'\nc = 3\x0cplatform = 'VSIM'\n")
    assert messages == [
        path + ":\n"
        "    line 3: AP -> kes7k\n"
        "      or platform -> model\n"
        "    line 4: VSIM -> vsim\n"
    ]


def test_product_identifier_matches_only_as_written(tokens, check):
    tokens.PID_TOKENS["N9K-X"] = ["n9k", "nx9", "orkaro"]
    messages, path = check("platform = 'N9K-X'\nplatform = 'n9k-x'\n")
    assert messages == [
        path + ":\n"
        "    line 1: N9K-X -> nx9\n"
        "      or platform -> pid\n"
        '    line 2: Please ensure "n9k-x" is a valid platform\n'
    ]


@pytest.mark.parametrize(
    "content",
    [
        pytest.param(
            b"platform = 'AP'\nname = '\xff\xfe'\n",
            marks=pytest.mark.skipif(not UTF8_DEFAULT, reason="bytes decode in this default encoding"),
            id="undecodable",
        ),
        pytest.param(None, id="missing"),
    ],
)
def test_unreadable_file_puts_nothing_and_is_logged(tokens, command, tmp_path, caplog, content):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    path = tmp_path / "script.py"
    if content is not None:
        path.write_bytes(content)
    assert check_path(command, str(path)) == []
    assert failures(caplog) == [(logging.ERROR, str(path) + ": Exception processing file", True)]


def test_undecodable_name_reaches_the_message(tokens, command, tmp_path):
    path = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"lab\xff.py"))
    write(Path(path), "if dut.platform == 'n7k':\n    pass\n")
    assert check_path(command, path) == [path + ':\n    line 1: Please ensure "n7k" is a valid platform\n']


def test_text_beyond_ascii_keeps_its_values_and_line_numbers(tokens, check):
    messages, path = check("\ufeffname = 'é'\x00\nplatform = '€uro'\nplatform = 'AP'  # 😀\n".encode())
    assert messages == [
        path + ":\n"
        '    line 2: Please ensure "€uro" is a valid platform\n'
        "    line 3: AP -> kes7k\n"
        "      or platform -> model\n"
    ]


def test_a_large_file_is_read_to_its_last_line(tokens, check):
    messages, path = check("x = 1\n" * 20000 + "if os == 'Pardel' or platform == 'AP':\n")
    assert messages == [path + ":\n    line 20001: AP -> kes7k\n      or platform -> model\n" + PARDEL_NOTE + "\n"]


@pytest.mark.skipif(not UTF8_DEFAULT, reason="the bytes are judged by the UTF-8 decoder")
@pytest.mark.parametrize(
    "content",
    [b"x = '\xed\xa0\x80'\n", b"x = '\xc0\xaf'\n", b"x = '\xf4\x90\x80\x80'\n", b"x = '\xe2\x82", None],
    ids=["surrogate", "overlong", "beyond-unicode", "cut-short", "directory"],
)
def test_an_unreadable_file_fails_as_the_interpreter_reads_it(tokens, command, tmp_path, caplog, content):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    path = tmp_path / "script.py"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(b"platform = 'AP'\n" + content)
    with pytest.raises(Exception) as expected:
        with open(path) as stream:
            stream.read()
    assert check_path(command, str(path)) == []
    [record] = [r for r in caplog.records if r.name == LOGGER]
    logged = record.exc_info[1]
    assert (type(logged), str(logged)) == (expected.type, str(expected.value))


@pytest.mark.parametrize(
    "attribute, pattern, line, entry",
    [
        ("PYTHON_PLATFORM_MATCH", r"plat\s*=\s*(?P<platform_name>'.+?')", "plat = 'AP'\n",
         "    line 1: AP -> kes7k\n      or platform -> model"),
        ("PYTHON_PLATFORM_MATCH", None, "PLATFORM = 'AP'\n", "    line 1: AP -> kes7k\n      or platform -> model"),
        ("PYTHON_PARDEL_MATCH", r"os == 'PARDEL'", "os == 'PARDEL'\n", PARDEL_NOTE),
    ],
    ids=["other-text", "same-text-ignoring-case", "pardel-other-text"],
)
def test_a_pattern_put_in_the_module_decides(tokens, check, abstract, monkeypatch, attribute, pattern, line, entry):
    own = getattr(abstract, attribute)
    compiled = re.compile(own.pattern, re.IGNORECASE) if pattern is None else re.compile(pattern)
    monkeypatch.setattr(abstract, attribute, compiled)
    messages, path = check(line)
    assert messages == [path + ":\n" + entry + "\n"]
