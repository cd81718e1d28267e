"""The init-file check: old `declare_token` / `declare_package` calls in the
`__init__.py` files of abstraction package trees."""

import locale
import logging
import os
import queue
import re

import pytest

from helpers import LOGGER

TOKEN_CALL = "from brisel.abstract import declare_token\n\ndeclare_token(__name__)\n"
IMPORT = "    from brisel.abstract import declare_token"


needs_utf8 = pytest.mark.skipif(
    locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
    reason="the undecodable bytes here assume UTF-8 as the default encoding",
)


def text(*lines):
    """A message: every line ends with a line break."""
    return "".join(line + "\n" for line in lines)


@pytest.fixture
def cmd(abstract):
    return abstract.MigrateAbstractCommand()


@pytest.fixture
def repo(tmp_path, monkeypatch):
    """Works in tmp_path; makes directories with an `__init__.py` each."""
    monkeypatch.chdir(tmp_path)

    def make(*directories, content=TOKEN_CALL):
        for directory in directories:
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "__init__.py"), "w") as file:
                file.write(content)

    return make


def walk_checks(cmd, top):
    """Check every `__init__.py` under `top` in the order of a top-down walk,
    with paths formed as the walk forms them; returns {directory: message}."""
    messages = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()  # a stable sibling order; the order among siblings does not matter
        if "__init__.py" in filenames:
            found = queue.Queue()
            cmd.check_init(os.path.join(dirpath, "__init__.py"), found)
            assert found.qsize() <= 1
            messages[dirpath] = None if found.empty() else found.get()
    return messages


def check_one(cmd, directory):
    found = queue.Queue()
    assert cmd.check_init(os.path.join(directory, "__init__.py"), found) is None
    assert found.qsize() <= 1
    return None if found.empty() else found.get()


# --- the worked example ---------------------------------------------------


def test_pid_directory_at_platform_depth(token_file, fresh_tables, repo):
    token_file("pid,os,platform,model\nP1,orkane,plat1,mod1\n")
    fresh_tables.read_tokens()
    cmd = fresh_tables.MigrateAbstractCommand()
    cmd.token_paths["x/orkane"] = {"os": "orkane"}
    repo("x/orkane/P1")

    assert check_one(cmd, "x/orkane/P1") == (
        "x/orkane/P1/__init__.py:\n"
        "    line 3: declare_token(__name__) -> declare_token(pid='P1')\n"
        "    move x/orkane/P1 to x/orkane/plat1/mod1/P1\n"
        "x/orkane/plat1/mod1/__init__.py:\n"
        "    from brisel.abstract import declare_token\n"
        "    line 3: declare_token(__name__) -> declare_token(model='mod1')\n"
        "x/orkane/plat1/__init__.py:\n"
        "    from brisel.abstract import declare_token\n"
        "    line 3: declare_token(__name__) -> declare_token(platform='plat1')\n"
    )
    assert cmd.token_paths["x/orkane/P1"] == {"os": "orkane", "platform": "plat1", "model": "mod1", "pid": "P1"}


# --- finding the declaration ------------------------------------------------


@pytest.mark.parametrize(
    "content, expected",
    [
        ("declare_package(__name__)\n", text("x/lab/__init__.py:", "    line 1: declare_package(__name__) -> declare_package()")),
        (
            "import a\n\nfrom brisel.abstract import declare_package\ndeclare_package(__name__)\ndeclare_token(__name__)\n",
            text("x/lab/__init__.py:", "    line 4: declare_package(__name__) -> declare_package()"),
        ),
        (
            "declare_package( __name__ )\n",
            text("x/lab/__init__.py:", "    line 1: declare_package( __name__ ) -> declare_package()"),
        ),
    ],
)
def test_package_declaration(tokens, cmd, repo, content, expected):
    repo("x/lab", content=content)
    repo("x/lab/orkane")
    messages = walk_checks(cmd, "x")
    assert messages["x/lab"] == expected
    # Nothing is recorded: the directory below is still at OS depth.
    assert "x/lab" not in cmd.token_paths
    assert messages["x/lab/orkane"] == text(
        "x/lab/orkane/__init__.py:", "    line 3: declare_token(__name__) -> declare_token(os='orkane')"
    )


@pytest.mark.parametrize(
    "content, expected_line",
    [
        # The first old call decides, even when a package call follows.
        (
            "declare_token(__name__)\ndeclare_package(__name__)\n",
            "    line 1: declare_token(__name__) -> declare_token(os='orkane')",
        ),
        # Blanks inside the parentheses are kept in the call text.
        (
            "x = 1\nTOKEN = declare_token(  __name__\t)\n",
            "    line 2: declare_token(  __name__\t) -> declare_token(os='orkane')",
        ),
        # A call that the fix stage already rewrote is not found again.
        (
            "# * ABSTRACTION:TOKEN_CHANGE - declare_token(__name__) -> declare_token(os='orkane')\n"
            "declare_token(os='orkane')\n"
            "declare_token(__name__)\n",
            "    line 3: declare_token(__name__) -> declare_token(os='orkane')",
        ),
        # CR LF and a lone CR each end a line.
        (
            "a = 1\r\nb = 2\rdeclare_token(__name__)\r\n",
            "    line 3: declare_token(__name__) -> declare_token(os='orkane')",
        ),
        # A call inside a longer name (a letter, digit or underscore of any
        # script right before it) is passed over, as the fix passes it over.
        (
            "redeclare_token(__name__)\nx_declare_package(__name__) + ídeclare_package(__name__)\n"
            "v2declare_token(__name__)\ndeclare_token(__name__)\n",
            "    line 4: declare_token(__name__) -> declare_token(os='orkane')",
        ),
        (
            "redeclare_package(__name__); declare_token(__name__)\n",
            "    line 1: declare_token(__name__) -> declare_token(os='orkane')",
        ),
        (
            "x = (declare_token(__name__))\n",
            "    line 1: declare_token(__name__) -> declare_token(os='orkane')",
        ),
    ],
)
def test_token_declaration_is_the_first_old_call(tokens, cmd, repo, content, expected_line):
    repo("orkane", content=content)
    assert check_one(cmd, "orkane") == text("orkane/__init__.py:", expected_line)
    assert cmd.token_paths == {"orkane": {"os": "orkane"}}


@pytest.mark.parametrize(
    "content",
    [
        "",
        "# * ABSTRACTION:TOKEN_CHANGE - declare_token(__name__) -> declare_token(os='lab')\n",
        "declare_token(__name__, 'x')\ndeclare_token()\n",
        "redeclare_token(__name__)\n_declare_package( __name__ )\n",
        # not the keyword form of a token: a comment, another keyword, a package
        "# declare_token(os='lab')\ndeclare_token(vendor='lab')\ndeclare_token(os=LAB)\ndeclare_package()\n",
    ],
)
def test_file_without_old_call_yields_nothing(tokens, cmd, repo, content, caplog):
    repo("lab", content=content)
    repo("lab/orkane")
    messages = walk_checks(cmd, "lab")
    assert messages["lab"] is None
    assert cmd.token_paths == {"lab/orkane": {"os": "orkane"}}
    assert caplog.records == []


# --- a tree that an earlier run migrated ------------------------------------

MIGRATED_TREE = [
    "libs/orkane",  # os
    "libs/orkane/kes7k",  # platform
    "libs/orkane/kes7k/q7400",  # model
    "libs/orkane/kes7k/q7400/Q7400-KV",  # pid
    "libs/orkane/kes7k/q7400/Q7400-KV/extra",  # <unknown_4>: its fix is never written
    "libs/lab_box",  # an unknown name at os depth
    "libs/orkane/Q7200-AP-KV",  # a pid at platform depth: three suggestions for one line
]


def new_form(directory, old_messages):
    """The file of `directory` as a fix run leaves it: the call in the form
    that its message suggested first, under the mark."""
    suggestion = old_messages[directory].splitlines()[1].split(" -> ", 1)[1]
    return (
        "from brisel.abstract import declare_token\n\n"
        f"# * ABSTRACTION:TOKEN_CHANGE - declare_token(__name__) -> {suggestion}\n{suggestion}\n"
    )


def test_a_migrated_directory_is_recorded_as_its_old_call_was_and_gets_no_message(tokens, repo, caplog):
    first = tokens.MigrateAbstractCommand()
    repo(*MIGRATED_TREE)
    old_messages = walk_checks(first, "libs")
    for directory in MIGRATED_TREE:
        if "<unknown_" not in old_messages[directory]:
            repo(directory, content=new_form(directory, old_messages))

    again = tokens.MigrateAbstractCommand()
    messages = walk_checks(again, "libs")

    assert again.token_paths == first.token_paths
    assert messages == {directory: None for directory in MIGRATED_TREE if directory != MIGRATED_TREE[4]} | {
        MIGRATED_TREE[4]: old_messages[MIGRATED_TREE[4]]
    }
    assert caplog.records == []


@pytest.mark.parametrize(
    "call",
    [
        "declare_token(os='lab')",
        'declare_token( os = "lab" )',
        "    x = declare_token(platform='whatever')",  # the value is not what places it
        "declare_token(pid='')",
    ],
)
def test_every_keyword_form_of_a_token_counts_as_migrated(tokens, cmd, repo, call):
    repo("lab", content=f"from brisel.abstract import declare_token\n{call}\n")
    repo("lab/gear")

    messages = walk_checks(cmd, "lab")

    assert messages["lab"] is None
    assert cmd.token_paths == {"lab": {"os": "lab"}, "lab/gear": {"platform": "gear"}}


# --- depth, token type and the rows -----------------------------------------


def test_depth_follows_the_recorded_ancestors(tokens, cmd, repo):
    repo(
        "x/orkane",
        "x/orkane/kes7k",
        "x/orkane/kes7k/q7400",
        "x/orkane/kes7k/q7400/Q7400-KV",
        "x/orkane/kes7k/q7400/Q7400-KV/extra",
        "x/orkane/kes7k/q7400/Q7400-KV/extra/more",
    )
    assert walk_checks(cmd, "x") == {
        "x/orkane": text(
            "x/orkane/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(os='orkane')",
        ),
        "x/orkane/kes7k": text(
            "x/orkane/kes7k/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(platform='kes7k')",
        ),
        "x/orkane/kes7k/q7400": text(
            "x/orkane/kes7k/q7400/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(model='q7400')",
        ),
        "x/orkane/kes7k/q7400/Q7400-KV": text(
            "x/orkane/kes7k/q7400/Q7400-KV/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(pid='Q7400-KV')",
        ),
        "x/orkane/kes7k/q7400/Q7400-KV/extra": text(
            "x/orkane/kes7k/q7400/Q7400-KV/extra/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(<unknown_4>='extra')",
            "    line 3: Please ensure extra is a valid <unknown_4>",
        ),
        "x/orkane/kes7k/q7400/Q7400-KV/extra/more": text(
            "x/orkane/kes7k/q7400/Q7400-KV/extra/more/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(<unknown_5>='more')",
            "    line 3: Please ensure more is a valid <unknown_5>",
        ),
    }
    assert cmd.token_paths == {
        "x/orkane": {"os": "orkane"},
        "x/orkane/kes7k": {"os": ["orkane"], "platform": "kes7k"},
        "x/orkane/kes7k/q7400": {"os": ["orkane"], "platform": ["kes7k"], "model": "q7400"},
        "x/orkane/kes7k/q7400/Q7400-KV": {"os": "orkane", "platform": "kes7k", "model": "q7400", "pid": "Q7400-KV"},
        "x/orkane/kes7k/q7400/Q7400-KV/extra": {"<unknown_4>": "extra"},
        "x/orkane/kes7k/q7400/Q7400-KV/extra/more": {"<unknown_5>": "more"},
    }


@needs_utf8
def test_directories_without_a_record_add_no_depth(tokens, cmd, repo):
    # "plain" has no `__init__.py`, "pkg" declares a package, "broken" cannot
    # be decoded: none of them is recorded, so "orkane" is at OS depth.
    repo("top/pkg", content="declare_package(__name__)\n")
    os.makedirs("top/pkg/plain")
    repo("top/pkg/plain/broken")
    with open("top/pkg/plain/broken/__init__.py", "wb") as file:
        file.write(b"\xff\xfe\xfa declare_token(__name__)\n")
    repo("top/pkg/plain/broken/orkane")
    messages = walk_checks(cmd, "top")
    assert messages["top/pkg/plain/broken"] is None
    assert messages["top/pkg/plain/broken/orkane"] == text(
        "top/pkg/plain/broken/orkane/__init__.py:",
        "    line 3: declare_token(__name__) -> declare_token(os='orkane')",
    )


@pytest.mark.parametrize(
    "directories, message, record",
    [
        # A known OS name only after lower-casing: no declare line.
        (["ORKANE"], text("ORKANE/__init__.py:"), {"os": "orkane"}),
        # A known OS below an OS: nothing to change.
        (["orkane", "orkane/linux"], text("orkane/linux/__init__.py:"), {"os": "linux"}),
        # A platform name where the OS belongs.
        (
            ["nb5k"],
            text("nb5k/__init__.py:", "    line 3: declare_token(__name__) -> declare_token(platform='nb5k')"),
            {"os": ["orkaro"], "platform": "nb5k"},
        ),
        (
            ["Trafko"],
            text("Trafko/__init__.py:", "    line 3: declare_token(__name__) -> declare_token(platform='trafko')"),
            {"platform": "trafko"},
        ),
        # A pid where the OS belongs: nothing proposed.
        (
            ["VX8-R8812"],
            text("VX8-R8812/__init__.py:"),
            {"os": "vantis", "platform": "vx8", "model": "r8812", "pid": "VX8-R8812"},
        ),
        # A model at pid depth: nothing proposed.
        (
            ["orkaro", "orkaro/nb5k", "orkaro/nb5k/z56128", "orkaro/nb5k/z56128/z93180"],
            text("orkaro/nb5k/z56128/z93180/__init__.py:"),
            {"os": ["orkaro"], "platform": ["kes9k", "nb5k"], "model": "z93180"},
        ),
        # A variant model at model depth: its model, with the submodel kept.
        (
            ["orkane", "orkane/kes7k", "orkane/kes7k/Q7400_CL"],
            text(
                "orkane/kes7k/Q7400_CL/__init__.py:",
                "    line 3: declare_token(__name__) -> declare_token(model='q7400')",
            ),
            {"os": "orkane", "platform": "kes7k", "model": "q7400", "submodel": "q7400cl"},
        ),
        # An unknown name at OS depth: declared as OS, to be reviewed.
        (
            ["Lab-1"],
            text(
                "Lab-1/__init__.py:",
                "    line 3: declare_token(__name__) -> declare_token(os='Lab-1')",
                "    line 3: Please ensure Lab-1 is a valid os",
            ),
            {"os": "Lab-1"},
        ),
        # A pid at model depth: moved below its model.
        (
            ["orkaro", "orkaro/nb5k", "orkaro/nb5k/NB5K-Z56128"],
            text(
                "orkaro/nb5k/NB5K-Z56128/__init__.py:",
                "    line 3: declare_token(__name__) -> declare_token(pid='NB5K-Z56128')",
                "    move orkaro/nb5k/NB5K-Z56128 to orkaro/nb5k/z56128/NB5K-Z56128",
                "orkaro/nb5k/z56128/__init__.py:",
                IMPORT,
                "    line 3: declare_token(__name__) -> declare_token(model='z56128')",
            ),
            {"os": "orkaro", "platform": "nb5k", "model": "z56128", "pid": "NB5K-Z56128"},
        ),
        # A pid at pid depth below a model that is not its own: the pid's own map.
        (
            ["orkane", "orkane/kes7k", "orkane/kes7k/q7400", "orkane/kes7k/q7400/Q7200-AP-KV"],
            text(
                "orkane/kes7k/q7400/Q7200-AP-KV/__init__.py:",
                "    line 3: declare_token(__name__) -> declare_token(pid='Q7200-AP-KV')",
            ),
            {"os": "orkane", "platform": "kes7k", "model": "q7200ap", "pid": "Q7200-AP-KV"},
        ),
        # A built-in name at platform depth: under the rule's platform and model.
        (
            ["orkane", "orkane/Pardel"],
            text(
                "orkane/Pardel/__init__.py:",
                "    line 3: declare_token(__name__) -> declare_token(model='q7200ap')",
                "    move orkane/Pardel to orkane/kes7k/q7200ap",
                "orkane/kes7k/__init__.py:",
                IMPORT,
                "    line 3: declare_token(__name__) -> declare_token(platform='kes7k')",
            ),
            {"os": "orkane", "platform": "kes7k", "model": "q7200ap"},
        ),
    ],
)
def test_rows(tokens, cmd, repo, directories, message, record):
    repo(*directories)
    messages = walk_checks(cmd, directories[0])
    assert messages[directories[-1]] == message
    assert cmd.token_paths[directories[-1]] == record


def test_platform_depth_children_of_a_platform_only_record(tokens, cmd, repo):
    repo("trafko", "trafko/Q7400-KV")
    # The map of "trafko" holds only a platform: the directory below is at
    # platform depth, and the pid is proposed below its own platform and model.
    assert walk_checks(cmd, "trafko")["trafko/Q7400-KV"] == text(
        "trafko/Q7400-KV/__init__.py:",
        "    line 3: declare_token(__name__) -> declare_token(pid='Q7400-KV')",
        "    move trafko/Q7400-KV to trafko/kes7k/q7400/Q7400-KV",
        "trafko/kes7k/q7400/__init__.py:",
        IMPORT,
        "    line 3: declare_token(__name__) -> declare_token(model='q7400')",
        "trafko/kes7k/__init__.py:",
        IMPORT,
        "    line 3: declare_token(__name__) -> declare_token(platform='kes7k')",
    )


def test_platform_directory_at_os_depth_puts_children_at_model_depth(tokens, cmd, repo):
    repo("kes7k", "kes7k/Q7400-KV")
    assert walk_checks(cmd, "kes7k")["kes7k/Q7400-KV"] == text(
        "kes7k/Q7400-KV/__init__.py:",
        "    line 3: declare_token(__name__) -> declare_token(pid='Q7400-KV')",
        "    move kes7k/Q7400-KV to kes7k/q7400/Q7400-KV",
        "kes7k/q7400/__init__.py:",
        IMPORT,
        "    line 3: declare_token(__name__) -> declare_token(model='q7400')",
    )


def test_walk_from_the_current_directory(tokens, cmd, repo):
    repo(".", "./orkane", "./orkane/kes7k")
    assert walk_checks(cmd, ".") == {
        ".": text(
            "./__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(os='.')",
            "    line 3: Please ensure . is a valid os",
        ),
        # One level deeper than from a named start: an OS at platform depth.
        "./orkane": text("./orkane/__init__.py:"),
        "./orkane/kes7k": text(
            "./orkane/kes7k/__init__.py:",
            "    line 3: declare_token(__name__) -> declare_token(platform='kes7k')",
        ),
    }
    assert cmd.token_paths["."] == {"os": "."}


def test_absolute_paths_keep_their_form(tokens, cmd, repo, tmp_path):
    repo("orkane", "orkane/VX8-R8812")
    top = str(tmp_path / "orkane")
    assert walk_checks(cmd, top)[top + "/VX8-R8812"] == text(
        f"{top}/VX8-R8812/__init__.py:",
        "    line 3: declare_token(__name__) -> declare_token(pid='VX8-R8812')",
        f"    move {top}/VX8-R8812 to {top}/vx8/r8812/VX8-R8812",
        f"{top}/vx8/r8812/__init__.py:",
        IMPORT,
        "    line 3: declare_token(__name__) -> declare_token(model='r8812')",
        f"{top}/vx8/__init__.py:",
        IMPORT,
        "    line 3: declare_token(__name__) -> declare_token(platform='vx8')",
    )
    assert set(cmd.token_paths) == {top, top + "/VX8-R8812"}


# --- platform candidates of a model at platform depth ------------------------

MULTI_PLATFORM_ROWS = (
    "pid,os,platform,model\n"
    "M1-A,orkaro,nb5k,m1\n"
    "M1-B,orkane,kes7k,m1\n"
    "M1-C,orkaro,kes9k,m1\n"
    "M1-D,orkaro,nb5k,m1\n"
)


@pytest.mark.parametrize(
    "os_name, platform_lines, recorded_platform",
    [
        (
            "orkaro",
            [
                "    line 3: declare_token(__name__) -> declare_token(platform='nb5k')",
                "    or",
                "    line 3: declare_token(__name__) -> declare_token(platform='kes9k')",
            ],
            ["nb5k", "kes7k", "kes9k"],
        ),
        ("orkane", ["    line 3: declare_token(__name__) -> declare_token(platform='kes7k')"], "kes7k"),
    ],
)
def test_model_at_platform_depth_offers_the_platforms_of_its_os(
    token_file, fresh_tables, repo, os_name, platform_lines, recorded_platform
):
    token_file(MULTI_PLATFORM_ROWS)
    fresh_tables.read_tokens()
    cmd = fresh_tables.MigrateAbstractCommand()
    repo(os_name, f"{os_name}/M1")
    first = "kes7k" if os_name == "orkane" else "nb5k"
    assert walk_checks(cmd, os_name)[f"{os_name}/M1"] == text(
        f"{os_name}/M1/__init__.py:",
        "    line 3: declare_token(__name__) -> declare_token(model='m1')",
        f"    move {os_name}/M1 to {os_name}/{first}/m1",
        f"{os_name}/{first}/__init__.py:",
        IMPORT,
        *platform_lines,
    )
    recorded = cmd.token_paths[f"{os_name}/M1"]
    assert recorded["platform"] == recorded_platform
    assert recorded["model"] == "m1"
    assert sorted(recorded["os"]) == ["orkane", "orkaro"]


@pytest.mark.parametrize(
    "directories",
    [
        ["vantis", "vantis/z93180"],  # its OS has none of the model's platforms
        ["lab", "lab/z93180"],  # its OS has no entry
        ["trafko", "trafko/z93180"],  # no OS above it at all
    ],
)
def test_model_without_a_platform_of_its_os_fails_the_file(tokens, cmd, repo, caplog, directories):
    repo(*directories)
    caplog.set_level(logging.ERROR, logger=LOGGER)
    messages = walk_checks(cmd, directories[0])
    assert messages[directories[1]] is None
    assert directories[1] not in cmd.token_paths
    assert [record.getMessage() for record in caplog.records] == [
        f"{directories[1]}/__init__.py: Exception processing file"
    ]
    assert caplog.records[0].exc_info is not None


# --- get_parent_tokens --------------------------------------------------------


@pytest.mark.parametrize(
    "path, recorded, expected",
    [
        # The directory itself is not looked up; a nearer ancestor wins.
        (
            "a/b/c",
            {"a/b/c": {"pid": "P"}, "a/b": {"os": "near", "model": "m"}, "a": {"os": "far", "platform": "p"}},
            {"os": "near", "platform": "p", "model": "m"},
        ),
        ("./a/b", {".": {"os": "dot"}, "./a": {"platform": "p"}, "a": {"model": "x"}}, {"os": "dot", "platform": "p"}),
        ("/r/a", {"/": {"os": "root"}, "/r": {"platform": "p"}}, {"os": "root", "platform": "p"}),
        # Only exact path forms count.
        ("./a/b", {"a": {"os": "x"}, "./a/": {"os": "y"}}, {}),
        ("a", {"": {"os": "x"}, ".": {"os": "y"}}, {}),
    ],
)
def test_get_parent_tokens(cmd, path, recorded, expected):
    cmd.token_paths.update(recorded)
    before = {key: dict(value) for key, value in recorded.items()}
    merged = cmd.get_parent_tokens(path)
    assert merged == expected
    assert list(merged) == list(expected)
    assert cmd.token_paths == before
    assert all(merged is not value for value in cmd.token_paths.values())


# --- failures and lifecycle ---------------------------------------------------


@needs_utf8
def test_unreadable_file_is_logged_and_skipped(tokens, cmd, repo, caplog):
    os.makedirs("gone")
    os.makedirs("bad")
    with open("bad/__init__.py", "wb") as file:
        file.write(b"declare_token(__name__)\n\xff\xfe\n")
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert check_one(cmd, "gone") is None
    assert check_one(cmd, "bad") is None
    assert [record.getMessage() for record in caplog.records] == [
        "gone/__init__.py: Exception processing file",
        "bad/__init__.py: Exception processing file",
    ]
    assert [record.exc_info[0] for record in caplog.records] == [FileNotFoundError, UnicodeDecodeError]
    assert cmd.token_paths == {}


def test_nothing_is_recorded_when_the_message_cannot_be_put(tokens, cmd, repo, caplog):
    class BrokenQueue:
        def put(self, item):
            raise RuntimeError("queue closed")

    repo("orkane", "Lab")
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert cmd.check_init(os.path.join("orkane", "__init__.py"), BrokenQueue()) is None
    assert cmd.check_init(os.path.join("Lab", "__init__.py"), BrokenQueue()) is None
    assert cmd.token_paths == {}
    assert len(caplog.records) == 2


def test_second_run_sees_the_records_of_the_first(tokens, cmd, repo):
    repo("orkane", "orkane/lab")
    walk_checks(cmd, "orkane")
    # The OS directory no longer declares a token, yet its record still counts.
    repo("orkane", content="declare_package(__name__)\n")
    messages = walk_checks(cmd, "orkane")
    assert messages["orkane"] == text("orkane/__init__.py:", "    line 1: declare_package(__name__) -> declare_package()")
    assert messages["orkane/lab"] == text(
        "orkane/lab/__init__.py:",
        "    line 3: declare_token(__name__) -> declare_token(platform='lab')",
        "    line 3: Please ensure lab is a valid platform",
    )


def test_two_commands_keep_separate_records(abstract, tokens, repo):
    first, second = abstract.MigrateAbstractCommand(), abstract.MigrateAbstractCommand()
    repo("orkane")
    walk_checks(first, "orkane")
    assert first.token_paths == {"orkane": {"os": "orkane"}}
    assert second.token_paths == {}


def test_tables_and_patterns_are_read_when_the_check_runs(tokens, cmd, repo, monkeypatch):
    import re

    monkeypatch.setattr(tokens, "TOKEN_ORDER", ["os", "model"])
    monkeypatch.setattr(tokens, "KNOWN_OS", {"house"})
    monkeypatch.setattr(tokens, "PYTHON_ABSTRACT_MATCH", re.compile(r"(?P<declare_func>declare_(token|package))\(\)"))
    repo("house", content="declare_token()\n")
    repo("house/z56128", content="declare_token()\n")
    repo("house/z56128/deep", content="declare_token()\n")
    assert walk_checks(cmd, "house") == {
        "house": text("house/__init__.py:", "    line 1: declare_token() -> declare_token(os='house')"),
        "house/z56128": text("house/z56128/__init__.py:", "    line 1: declare_token() -> declare_token(model='z56128')"),
        "house/z56128/deep": text(
            "house/z56128/deep/__init__.py:",
            "    line 1: declare_token() -> declare_token(<unknown_3>='deep')",
            "    line 1: Please ensure deep is a valid <unknown_3>",
        ),
    }


@pytest.mark.parametrize(
    "content, number",
    [("mark()\n", 1), (b"x = '\xc3\xa9'\r\nmark()\r\n", 2), ("x = 1\n" * 20000 + "mark()\n", 20001),
     ("remark()\nmark()\n", 2)],
    ids=["plain", "crlf-and-beyond-ascii", "large", "inside-a-longer-name"],
)
def test_a_declaration_pattern_put_in_the_module_decides(cmd, repo, abstract, monkeypatch, content, number):
    repo("orkane", content="")
    path = os.path.join("orkane", "__init__.py")
    with open(path, "wb") as file:
        file.write(content if isinstance(content, bytes) else content.encode())
    monkeypatch.setattr(abstract, "PYTHON_ABSTRACT_MATCH", re.compile(r"(?P<declare_func>mark)\(\)"))
    found = queue.Queue()
    cmd.check_init(path, found)
    assert found.get_nowait() == text(path + ":", f"    line {number}: mark() -> declare_token(os='orkane')")
