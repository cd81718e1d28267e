"""The banner. Importing it types for about forty seconds, so each case loads
it in a child interpreter whose `time.sleep`, `random.uniform` and
`sys.stdout` are recorders set up before the import: nothing really sleeps."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    r"""
    import io, json, random, sys, time
    case = json.loads(sys.argv[1])
    # Compiled first: exec of a text would mark an interrupt raised in it
    # as unhandled, and the interpreter would then end by SIGINT.
    on_sleep = compile(case["on_sleep"], "<on_sleep>", "exec")
    events, real_stdout = [], sys.stdout

    class Stream(io.StringIO):
        def __init__(self, name):
            super().__init__()
            self.name = name
        def write(self, text):
            events.append(["write", self.name, text])
            return super().write(text)
        def flush(self):
            events.append(["flush", self.name])

    def uniform(a, b):
        events.append(["uniform", a, b])
        return 0.05

    def sleep(seconds):
        events.append(["sleep", seconds])
        exec(on_sleep)

    random.uniform, time.sleep = uniform, sleep
    sys.stdout = Stream("first")
    result = {"error": None}
    try:
        import kavro.awesome as banner
    except BaseException as exc:
        result["error"] = [type(exc).__name__, str(exc), "kavro.awesome" in sys.modules]
    else:
        result["names"] = [n for n in vars(banner) if not n.startswith("__")]
        result["s"], result["f"] = banner.s, banner.f
        count = len(events)
        import kavro.awesome
        result["again"] = len(events) - count
    result["events"] = events
    real_stdout.write(json.dumps(result))
    """
)


def load_banner(on_sleep=""):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps({"on_sleep": on_sleep})],
        capture_output=True, text=True, check=True, timeout=60,
    )
    return json.loads(child.stdout)


@pytest.fixture(scope="module")
def banner():
    return load_banner()


def expected_events(s, f):
    events = []
    for character in s:
        events += [["write", "first", character], ["write", "first", ""], ["flush", "first"],
                   ["uniform", 0, 0.1], ["sleep", 0.05]]
    events.append(["sleep", 2])
    for line in f.split("\n"):
        events += [["write", "first", line], ["write", "first", "\n"], ["flush", "first"], ["sleep", 0.15]]
    return events


def test_loading_types_the_verse_then_pauses_then_shows_the_art(banner):
    assert banner["error"] is None
    assert banner["events"] == expected_events(banner["s"], banner["f"])
    assert banner["events"][0] == ["write", "first", "\n"]
    assert banner["names"] == ["sys", "time", "zlib", "random", "s", "f"]


def test_a_second_import_prints_nothing(banner):
    assert banner["again"] == 0


def test_verse_layout(banner):
    s = banner["s"]
    assert len(s) == 784 and s.isascii() and s.count("\n") == 25
    assert s.startswith("\n") and s.endswith("\n")
    stanzas = [stanza.split("\n") for stanza in s.strip("\n").split("\n\n")]
    assert [len(stanza) for stanza in stanzas] == [4, 4, 4, 1, 3, 3]
    for line in sum(stanzas, []):
        assert line.startswith("    ") and not line.startswith("     ") and line == line.rstrip()
        assert 7 <= len(line) <= 62
    assert len(s.split()) == 127
    assert [stanza_index for stanza_index, stanza in enumerate(stanzas) for line in stanza
            for word in line.split() if "Kavro" in word] == [1, 2]


def test_art_layout(banner):
    f = banner["f"]
    assert len(f) == 507 and f.isascii()
    lines = f.split("\n")
    assert len(lines) == 12 and lines[0] == "" and lines[9:] == ["", "", ""]
    rows = lines[1:9]
    assert all(len(row) == 62 and row.startswith(" " * 29) for row in rows)
    assert all(row[29] != " " for row in rows[1:]) and any(row[61] != " " for row in rows)
    drawing = "".join(rows)
    assert set(drawing) <= set(" _|/\\()'.,")
    assert [drawing.count(c) for c in "'.,"] == [1, 1, 1] and drawing.count("(") >= 2


def test_standard_output_is_looked_up_at_every_write_and_flush():
    # After the third pause the output moves to a new stream, which gets
    # the rest of the banner.
    banner = load_banner(
        "if len([e for e in events if e[0] == 'sleep']) == 3:\n    sys.stdout = Stream('second')"
    )
    streams = [event[1] for event in banner["events"] if event[0] in ("write", "flush")]
    assert streams[:9] == ["first"] * 9 and set(streams[9:]) == {"second"}


@pytest.mark.parametrize(
    "on_sleep, error",
    [
        ("if len(events) > 50:\n    raise KeyboardInterrupt", ["KeyboardInterrupt", "", False]),
        ("if len(events) > 50:\n    sys.stdout.close()", ["ValueError", "I/O operation on closed file", False]),
    ],
)
def test_a_failure_stops_the_banner_and_fails_the_load(on_sleep, error):
    banner = load_banner(on_sleep)
    assert banner["error"] == error
    written = "".join(event[2] for event in banner["events"] if event[0] == "write")
    assert written.startswith("\n    ") and len(written) < 784


def test_importing_from_the_command_line_types_the_banner_unchanged():
    script = (
        "import json, sys, time\n"
        "time.sleep = lambda seconds: None\n"
        "import kavro.awesome as b\n"
        "sys.stderr.write(json.dumps([b.s, b.f]))\n"
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=60)
    s, f = json.loads(child.stderr)
    # No colours or cursor movements: redirected, the text arrives as it is.
    assert child.stdout == s + "".join(line + "\n" for line in f.split("\n"))
