"""`migrate abstract` end to end: real checks, real patcher, a small repository.

The repository is made in tmp_path and walked as the relative path "repo",
so messages carry paths as the walk gives them and log entries carry them
made absolute. The three logs are read right after each run, from the
test's own folder.
"""

import itertools
import os

import pytest

from helpers import summary


DECLARE = "from brisel.abstract import declare_token\n\ndeclare_token(__name__)\n"
PACKAGE = "from brisel.abstract import declare_package\n\ndeclare_package(__name__)\n"

SCRIPT = '''"""Traffic checks."""


def pick(device):
    if device.platform == 'q7400':
        return 1
    if device.platform == "Kes7k":
        return 2
    platform = 'toaster'
    return device.os == 'pardel' or platform
'''

LAB = """devices:
  core-1:
    os: orkane
    platform: q7400
    type: router
  probe:
    os: linux
    platform: toaster
"""

GROUPS = """groups:
  edge:
    platforms:
    - Kes7k
    - vx8
"""

DUPLICATES = """devices:
  r1:
    os: orkane
    platform: q7400
  r1:
    os: orkane
    platform: q7400
"""

FILES = {
    "libs/orkane/__init__.py": DECLARE,
    "libs/orkane/kes7k/__init__.py": DECLARE,
    "libs/orkane/kes7k/q7400/__init__.py": DECLARE,
    "libs/orkane/kes7k/q7400/Q7400-KV/__init__.py": DECLARE,
    "libs/orkane/Q7200-AP-KV/__init__.py": DECLARE,
    "libs/orkane/utils/__init__.py": PACKAGE,
    "libs/vantis/__init__.py": DECLARE,
    "libs/vantis/lab_gear/__init__.py": DECLARE,
    "libs/vantis/lab_gear/helpers.py": "def helper():\n    return None\n",
    "testbeds/lab.yaml": LAB,
    "testbeds/Lab2.YML": GROUPS,
    "testbeds/broken.yaml": "devices: [unclosed\n",
    "testbeds/dup.yaml": DUPLICATES,
    "scripts/test_traffic.py": SCRIPT,
    "scripts/NOTES.TXT": "platform == 'q7400'\n",
    "scripts/__init__.pyc": "",
}
OUTSIDE = {
    "target.py": "if dut.platform == 'q7400':\n    pass\n",
    "pkg/__init__.py": DECLARE,
    "pkg/inner.py": "if dut.platform == 'q7400':\n    pass\n",
}


def line(n, old, new):
    return f"    line {n}: {old} -> {new}\n"


def declare(n, kind, value):
    return line(n, "declare_token(__name__)", f"declare_token({kind}='{value}')")


INIT_MESSAGES = {
    "repo/libs/orkane/__init__.py": declare(3, "os", "orkane"),
    "repo/libs/orkane/kes7k/__init__.py": declare(3, "platform", "kes7k"),
    "repo/libs/orkane/kes7k/q7400/__init__.py": declare(3, "model", "q7400"),
    "repo/libs/orkane/kes7k/q7400/Q7400-KV/__init__.py": declare(3, "pid", "Q7400-KV"),
    "repo/libs/orkane/Q7200-AP-KV/__init__.py": (
        declare(3, "pid", "Q7200-AP-KV")
        + "    move repo/libs/orkane/Q7200-AP-KV to repo/libs/orkane/kes7k/q7200ap/Q7200-AP-KV\n"
        + "repo/libs/orkane/kes7k/q7200ap/__init__.py:\n"
        + "    from brisel.abstract import declare_token\n"
        + declare(3, "model", "q7200ap")
        + "repo/libs/orkane/kes7k/__init__.py:\n"
        + "    from brisel.abstract import declare_token\n"
        + declare(3, "platform", "kes7k")
    ),
    "repo/libs/orkane/utils/__init__.py": line(3, "declare_package(__name__)", "declare_package()"),
    "repo/libs/vantis/__init__.py": declare(3, "os", "vantis"),
    "repo/libs/vantis/lab_gear/__init__.py": (
        declare(3, "platform", "lab_gear") + "    line 3: Please ensure lab_gear is a valid platform\n"
    ),
}
YAML_MESSAGES = {
    "repo/testbeds/lab.yaml": (
        "    devices.core-1.platform: q7400 -> kes7k\n"
        "    devices.core-1.model: q7400\n"
        '    devices.probe.platform: Please ensure "toaster" is a valid linux platform\n'
    ),
    "repo/testbeds/Lab2.YML": "    groups.edge.platforms: Kes7k -> kes7k\n",
    "repo/testbeds/dup.yaml": "    devices.r1.platform: q7400 -> kes7k\n    devices.r1.model: q7400\n",
}
PYTHON_MESSAGES = {
    "repo/scripts/test_traffic.py": (
        line(5, "q7400", "kes7k")
        + "      or platform -> model\n"
        + line(7, "Kes7k", "kes7k")
        + '    line 9: Please ensure "toaster" is a valid platform\n'
        + "    os='pardel', platform='ap' has been updated to os='orkane', platform='kes7k', model='q7200ap'\n"
    ),
    "repo/scripts/linked.py": line(1, "q7400", "kes7k") + "      or platform -> model\n",
}
BROKEN = "repo/testbeds/broken.yaml: Could not load yaml file"

TOKEN_CHANGE = "# * ABSTRACTION:TOKEN_CHANGE - "
TOKEN_CHECK = "# * ABSTRACTION:TOKEN_CHECK - "


def change_mark(old, new, indent=""):
    return f"{indent}{TOKEN_CHANGE}{old} -> {new}\n"


def declared(mark_lines, new_line, head="from brisel.abstract import declare_token\n\n"):
    return head + "".join(mark_lines) + new_line


def with_marks(kind, value):
    return declared(
        [change_mark("declare_token(__name__)", f"declare_token({kind}='{value}')")],
        f"declare_token({kind}='{value}')\n",
    )


# The __init__.py files after --apply-fixes: every fix line about the
# message's own file is applied to it, with its mark directly above.
FIXED_INITS = {
    "libs/orkane/__init__.py": with_marks("os", "orkane"),
    "libs/orkane/kes7k/__init__.py": with_marks("platform", "kes7k"),
    "libs/orkane/kes7k/q7400/__init__.py": with_marks("model", "q7400"),
    "libs/orkane/kes7k/q7400/Q7400-KV/__init__.py": with_marks("pid", "Q7400-KV"),
    # the declarations under the new directories' headers are theirs, not this file's
    "libs/orkane/Q7200-AP-KV/__init__.py": with_marks("pid", "Q7200-AP-KV"),
    "libs/orkane/utils/__init__.py": declared(
        [change_mark("declare_package(__name__)", "declare_package()")],
        "declare_package()\n",
        head="from brisel.abstract import declare_package\n\n",
    ),
    "libs/vantis/__init__.py": with_marks("os", "vantis"),
}

FIXED_SCRIPT = '''"""Traffic checks."""


def pick(device):
    # * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k
    if device.platform == 'kes7k':
        return 1
    # * ABSTRACTION:TOKEN_CHANGE - Kes7k -> kes7k
    if device.platform == "kes7k":
        return 2
{check}    platform = 'toaster'
    return device.os == 'pardel' or platform
'''
SCRIPT_CHECK = '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "toaster" is a valid platform\n'

FIXED_LAB = """devices:
  core-1:
    os: orkane
    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k
    platform: kes7k
    type: router
    # * ABSTRACTION:TOKEN_ADDITION - model: q7400
    model: q7400
  probe:
    os: linux
{check}    platform: toaster
"""
LAB_CHECK = '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "toaster" is a valid linux platform\n'

FIXED_GROUPS = """groups:
  edge:
    # * ABSTRACTION:TOKEN_CHANGE - platforms -> kes7k
    platforms:
    - kes7k
    - vx8
"""


def message(path, lines):
    return f"{path}:\n{lines}"


def walk_order(start, names):
    """The paths of `names` in the order in which the interpreter's walk lists them."""
    found = [os.path.join(root, f) for root, _, files in os.walk(start) for f in files]
    return [path for path in found if path in names]


def logged(messages):
    return "".join(text + "\n" for text in messages)


def absolute(path):
    return os.path.abspath(path)


@pytest.fixture
def repo(tmp_path, monkeypatch, tokens):
    for name, text in FILES.items():
        path = tmp_path / "repo" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for name, text in OUTSIDE.items():
        path = tmp_path / "outside" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "repo/scripts/latin.py").write_bytes(b"platform = '\xff'\n")
    (tmp_path / "repo/scripts/linked.py").symlink_to(tmp_path / "outside/target.py")
    (tmp_path / "repo/dirlink").symlink_to(tmp_path / "outside/pkg", target_is_directory=True)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(abstract, *argv):
    command = abstract.MigrateAbstractCommand()
    command.run(command.parser.parse_args(list(argv)))
    return command


def snapshot(root):
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file() and not path.is_symlink()
    }


def aged(root):
    """Sets the time of every file below `root` back to a fixed time; returns
    each file's identity and time (`identities`)."""
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink():
            os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    return identities(root)


def identities(root):
    return {
        str(path.relative_to(root)): (path.stat().st_ino, path.stat().st_mtime_ns)
        for path in sorted(root.rglob("*"))
        if path.is_file() and not path.is_symlink()
    }


def init_messages():
    return [message(path, INIT_MESSAGES[path]) for path in walk_order("repo", INIT_MESSAGES)]


def yaml_messages():
    return [
        BROKEN if path == "repo/testbeds/broken.yaml" else message(path, YAML_MESSAGES[path])
        for path in walk_order("repo", {*YAML_MESSAGES, "repo/testbeds/broken.yaml"})
    ]


def python_messages():
    return [message(path, PYTHON_MESSAGES[path]) for path in walk_order("repo", PYTHON_MESSAGES)]


def test_suggestions_without_apply_options(abstract, repo, records, run_paths):
    before = snapshot(repo)

    run(abstract, "repo", "--threads", "1")

    drained = init_messages() + yaml_messages() + python_messages()
    assert run_paths.changes.read_text() == logged(drained)
    assert run_paths.success.read_text() == run_paths.failures.read_text() == ""
    assert records("WARNING", "ERROR", "CRITICAL") == [
        ("ERROR", "repo/scripts/latin.py: Exception processing file"),
        *[("WARNING", text) for text in drained],
    ]
    assert records("INFO")[-1] == ("INFO", summary(abstract.CSV_URL, run_paths))
    assert snapshot(repo) == before


def test_default_limit_gives_the_same_messages_with_init_files_first(abstract, repo, run_paths):
    run(abstract, "repo")

    # YAML and Python messages follow the order in which their workers end
    init_part = logged(init_messages())
    possible = {
        init_part + logged(yamls) + logged(pythons)
        for yamls in itertools.permutations(yaml_messages())
        for pythons in itertools.permutations(python_messages())
    }
    assert run_paths.changes.read_text() in possible


@pytest.mark.parametrize(
    "flags, expected",
    [
        (["--init"], init_messages),
        (["--yaml"], yaml_messages),
        (["--python"], python_messages),
        (["--init", "--python"], lambda: init_messages() + python_messages()),
    ],
    ids=["init", "yaml", "python", "init+python"],
)
def test_kind_flags_limit_what_is_examined(abstract, repo, records, flags, expected, run_paths):
    run(abstract, "repo", "--threads", "1", *flags)

    assert run_paths.changes.read_text() == logged(expected())


def test_apply_fixes_rewrites_files_and_logs_outcomes(abstract, repo, records, run_paths):
    run(abstract, "repo", "--threads", "1", "--apply-fixes")

    for name, text in FIXED_INITS.items():
        assert (repo / "repo" / name).read_text() == text, name
    assert (repo / "repo/scripts/test_traffic.py").read_text() == FIXED_SCRIPT.format(check="")
    assert (repo / "repo/testbeds/lab.yaml").read_text() == FIXED_LAB.format(check="")
    assert (repo / "repo/testbeds/Lab2.YML").read_text() == FIXED_GROUPS
    # a link to a file is edited where it points; the link stays
    assert (repo / "repo/scripts/linked.py").is_symlink()
    assert (repo / "outside/target.py").read_text() == (
        "# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\nif dut.platform == 'kes7k':\n    pass\n"
    )
    assert (repo / "outside/pkg/__init__.py").read_text() == DECLARE  # behind a directory link: untouched

    def outcome(path, word):
        return f"{absolute(path)}:\n  - {word}\n"

    duplicates = "repo/testbeds/dup.yaml"
    succeeded = [outcome(p, "FIXES_ADDED") for p in walk_order("repo", INIT_MESSAGES)]
    succeeded += [outcome(p, "FIXES_APPLIED") for p in walk_order("repo", YAML_MESSAGES) if p != duplicates]
    succeeded += [outcome(p, "FIXES_ADDED") for p in walk_order("repo", PYTHON_MESSAGES)]
    assert run_paths.success.read_text() == logged(succeeded)

    # a file with a repeated key is left whole: writing it back would lose an entry
    assert (repo / duplicates).read_text() == DUPLICATES
    # a file that the check could not load is left as it is, and named
    broken = "repo/testbeds/broken.yaml"
    assert (repo / broken).read_text() == FILES["testbeds/broken.yaml"]
    failed = {
        broken: outcome(broken, "LOADING_FAILURE - could not load yaml file"),
        duplicates: outcome(duplicates, "LOADING_FAILURE - duplicate keys"),
    }
    failures = [failed[p] for p in walk_order("repo", failed)]
    assert run_paths.failures.read_text() == logged(failures)
    assert records("ERROR")[-1] == ("ERROR", f"`{absolute(duplicates)}` contains duplicate keys")
    not_applied = {broken: BROKEN, duplicates: message(duplicates, YAML_MESSAGES[duplicates])}
    assert records("WARNING", "CRITICAL") == [
        *[("WARNING", not_applied[p]) for p in walk_order("repo", not_applied)],
        *[("WARNING", entry) for entry in succeeded],
        *[("CRITICAL", entry) for entry in failures],
    ]


def test_apply_comments_marks_lines_for_review(abstract, repo):
    run(abstract, "repo", "--threads", "1", "--apply-comments")

    assert (repo / "repo/scripts/test_traffic.py").read_text() == SCRIPT.replace(
        "    platform = 'toaster'", SCRIPT_CHECK + "    platform = 'toaster'"
    )
    assert (repo / "repo/libs/vantis/lab_gear/__init__.py").read_text() == DECLARE.replace(
        "declare_token(__name__)", "# * ABSTRACTION:TOKEN_CHECK - Please ensure lab_gear is a valid platform\n"
        "declare_token(__name__)"
    )
    assert (repo / "repo/libs/orkane/__init__.py").read_text() == DECLARE  # nothing to review there
    assert (repo / "repo/testbeds/lab.yaml").read_text() == LAB.replace("    platform: toaster", LAB_CHECK.rstrip("\n") + "\n    platform: toaster")


def test_second_run_after_fixes_finds_no_old_declaration_and_adds_no_mark(abstract, repo, records, run_paths):
    run(abstract, "repo", "--threads", "1", "-f", "-c")
    assert (repo / "repo/scripts/test_traffic.py").read_text() == FIXED_SCRIPT.format(check=SCRIPT_CHECK)
    assert (repo / "repo/testbeds/lab.yaml").read_text() == FIXED_LAB.format(check=LAB_CHECK)
    first = snapshot(repo)
    written = aged(repo)

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    changes = run_paths.changes.read_text()
    assert "__init__.py" not in changes
    assert message("repo/scripts/test_traffic.py", '    line 12: Please ensure "toaster" is a valid platform\n') in changes
    assert snapshot(repo) == first
    # no file is written again: each keeps its identity and time
    assert identities(repo) == written


@pytest.mark.parametrize(
    "source, first",
    [
        # a model whose only platform bears its name: the suggestion changes nothing
        ("if d.platform == 't4120':\n    pass\n", None),
        (
            "if d.platform == 't4120' or d.platform == 'q7400':\n    pass\n",
            "# * ABSTRACTION:TOKEN_CHANGE - q7400 -> kes7k\n"
            "if d.platform == 't4120' or d.platform == 'kes7k':\n    pass\n",
        ),
    ],
    ids=["same-text-only", "beside-a-real-fix"],
)
def test_a_fix_to_the_same_text_adds_no_mark_on_any_run(abstract, tmp_path, monkeypatch, tokens, run_paths,
                                                         source, first):
    script = tmp_path / "repo" / "check.py"
    script.parent.mkdir()
    script.write_text(source)
    monkeypatch.chdir(tmp_path)

    run(abstract, "repo", "-f")
    assert "line 1: t4120 -> t4120" in run_paths.changes.read_text()
    assert script.read_text() == (first or source)
    assert run_paths.success.read_text() == ("" if first is None else f"{script}:\n  - FIXES_ADDED\n\n")

    run(abstract, "repo", "-f")
    assert script.read_text() == (first or source)
    assert run_paths.success.read_text() == ""


# --- devices named after their host names ----------------------------------------------

HOST_LAB = """devices:
  {name}:
    os: orkane
    platform: q7400
    type: router
  {name}-probe:
    os: linux
    platform: toaster
"""


def migrated_lab(abstract, root, run_paths, name):
    """The testbed's bytes and the logs after a run with both options, for a
    device named `name` (put back as "r1" for comparison)."""
    lab = root / "repo" / "testbeds" / "lab.yaml"
    lab.parent.mkdir(parents=True, exist_ok=True)
    lab.write_text(HOST_LAB.format(name=name))
    run(abstract, "repo", "--threads", "1", "-f", "-c")
    logs = [log.read_text() for log in run_paths.logs]
    return [text.replace(name, "r1") for text in [lab.read_text(), *logs]]


@pytest.mark.parametrize("name", ["r1.lab.example.com", "r1.lab", "10.0.0.1"])
def test_a_device_named_like_a_host_migrates_as_a_plain_name_does(
    abstract, tmp_path, monkeypatch, tokens, run_paths, name
):
    monkeypatch.chdir(tmp_path)
    plain = migrated_lab(abstract, tmp_path, run_paths, "r1")
    assert "kes7k" in plain[0] and "PATCHING_ERROR" not in plain[3]

    assert migrated_lab(abstract, tmp_path, run_paths, name) == plain


# each device's entry in a testbed: a fix, a review, and a fix with other values
BESIDE = {
    "r1": "  r1:\n    os: orkane\n    platform: q7400\n    type: router\n",
    "r1.lab": "  r1.lab:\n    os: linux\n    platform: toaster\n",
    "r1.lab.example.com": "  r1.lab.example.com:\n    os: orkane\n    platform: q7200ap\n",
}


def migrated_testbed(abstract, root, run_paths, names):
    """The bytes of a testbed holding the devices `names`, in this order, and
    the three logs after a run with both options."""
    lab = root / "repo" / "testbeds" / "lab.yaml"
    lab.parent.mkdir(parents=True, exist_ok=True)
    lab.write_text("devices:\n" + "".join(BESIDE[name] for name in names))
    run(abstract, "repo", "--threads", "1", "-f", "-c")
    return [lab.read_text(), *(log.read_text() for log in run_paths.logs)]


@pytest.mark.parametrize("order", list(itertools.permutations(BESIDE)), ids="|".join)
def test_devices_named_by_runs_of_one_host_name_each_migrate_as_in_a_file_of_their_own(
    abstract, tmp_path, monkeypatch, tokens, run_paths, order
):
    monkeypatch.chdir(tmp_path)
    header = "devices:\n"
    message_head = "repo/testbeds/lab.yaml:\n"
    own = {name: migrated_testbed(abstract, tmp_path, run_paths, [name]) for name in order}
    for name, (text, changes, success, failures) in own.items():
        assert text.startswith(header) and changes.startswith(message_head) and changes.endswith("\n\n"), name
        assert "* ABSTRACTION" in text and failures == "", name

    text, changes, success, failures = migrated_testbed(abstract, tmp_path, run_paths, order)

    # the file is the devices' own entries, in the file's order; the message
    # holds each device's lines in that order, and the run's outcome lines
    # for the file are those that the devices have on their own
    assert text == header + "".join(own[name][0].removeprefix(header) for name in order)
    assert changes == message_head + "".join(
        own[name][1].removeprefix(message_head).removesuffix("\n") for name in order
    ) + "\n"
    outcomes = {line for name in order for line in own[name][2].splitlines()[1:] if line}
    assert outcomes == {"  - FIXES_APPLIED", "  - COMMENTS_ADDED"}
    assert success == f"{absolute('repo/testbeds/lab.yaml')}:\n  - FIXES_APPLIED\n  - COMMENTS_ADDED\n\n"
    assert failures == ""


def test_a_device_the_patcher_cannot_find_leaves_the_file_alone_and_names_its_key(
    abstract, tmp_path, monkeypatch, tokens, run_paths
):
    monkeypatch.chdir(tmp_path)
    lab = tmp_path / "repo" / "testbeds" / "lab.yaml"
    lab.parent.mkdir(parents=True)
    # the check reads the key as the number 42 and writes it into the path as
    # text, which no key of the document is
    original = "devices:\n" + BESIDE["r1"] + "  42:\n    os: orkane\n    platform: q7400\n"
    lab.write_text(original)

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    assert lab.read_text() == original
    assert run_paths.success.read_text() == ""
    assert run_paths.failures.read_text() == (
        f"{absolute('repo/testbeds/lab.yaml')}\n  - PATCHING_ERROR: Failed to apply patch: "
        "the path 'devices.42.platform' does not resolve: 'devices' holds no key '42'\n\n"
    )


# --- anchors and aliases -----------------------------------------------------------------

REFUSED = "{path}\n  - PATCHING_ERROR: Failed to apply patch: the path '{key}' runs through anchor '{anchor}', " \
    "which other places share; edit it by hand\n"
ANCHORS = {
    # r2 is the anchored node itself, which r3 merges
    "alias": (
        "defaults: &base\n  os: orkane\n  platform: ap\n"
        "devices:\n  r2: *base\n  r3:\n    <<: *base\n    platform: KES7K\n",
        None,
        ("devices.r2.platform", "base"),
    ),
    "device aliased": (
        "devices:\n  r1: &r1\n    os: orkane\n    platform: q7400\n  r2: *r1\n",
        None,
        ("devices.r1.platform", "r1"),
    ),
    "device merged": (
        "devices:\n  r1: &r1\n    os: orkane\n    platform: q7400\n  r2:\n    <<: *r1\n    type: router\n",
        None,
        ("devices.r1.platform", "r1"),
    ),
    # the device's own mapping gets the edits; the merged node stays as it was
    "merge": (
        "defaults: &base\n  os: orkane\n  platform: q7400\ndevices:\n  r3:\n    <<: *base\n    type: router\n",
        "defaults: &base\n  os: orkane\n  platform: q7400\ndevices:\n  r3:\n    <<: *base\n    type: router\n"
        "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n"
        "    # * ABSTRACTION:TOKEN_ADDITION - model: q7400\n    model: q7400\n",
        None,
    ),
    # a value that an anchor shares: setting it at one place would take the
    # anchor from the others or hand them the new value
    "platform shared by two devices": (
        "devices:\n  r1:\n    os: orkane\n    platform: &p q7400   # r1 note\n"
        "  r2:\n    os: orkane\n    platform: *p   # r2 note\n",
        None,
        ("devices.r1.platform", "p"),
    ),
    "platform from a value outside the devices": (
        "default: &p q7400   # lab default\ndevices:\n  r1:\n    os: orkane\n    platform: *p   # uses the default\n",
        None,
        ("devices.r1.platform", "p"),
    ),
    # a copy of r1's comment in r2 would have hidden the list's lost one
    "platform shared, a comment in a flow list": (
        "devices:\n  r1:\n    os: orkane\n    platform: &p q7400   # TODO\n    vlans: [10,   # TODO\n            20]\n"
        "  r2:\n    os: orkane\n    platform: *p\n",
        None,
        ("devices.r1.platform", "p"),
    ),
    "anchor beside the path": (
        "site: &site\n  room: b3\ndevices:\n  r1:\n    site: *site\n    os: orkane\n    platform: q7400\n",
        "site: &site\n  room: b3\ndevices:\n  r1:\n    site: *site\n    os: orkane\n"
        "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n"
        "    # * ABSTRACTION:TOKEN_ADDITION - model: q7400\n    model: q7400\n",
        None,
    ),
}


@pytest.mark.parametrize("case", list(ANCHORS))
def test_no_edit_goes_into_a_node_that_an_alias_also_refers_to(abstract, tmp_path, monkeypatch, tokens, run_paths,
                                                              records, case):
    text, expected, refused = ANCHORS[case]
    monkeypatch.chdir(tmp_path)
    lab = tmp_path / "repo" / "testbeds" / "lab.yaml"
    lab.parent.mkdir(parents=True)
    lab.write_text(text)
    path = absolute("repo/testbeds/lab.yaml")

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    if refused:
        entry = REFUSED.format(path=path, key=refused[0], anchor=refused[1])
        assert lab.read_bytes() == text.encode()
        assert run_paths.success.read_text() == ""
        assert run_paths.failures.read_text() == entry + "\n"
        assert records("WARNING", "ERROR", "CRITICAL") == [("CRITICAL", entry)]
    else:
        # no review line: the comment stage adds no mark and gets no outcome line
        entry = f"{path}:\n  - FIXES_APPLIED\n"
        assert lab.read_bytes() == expected.encode()
        assert run_paths.success.read_text() == entry + "\n"
        assert run_paths.failures.read_text() == ""
        assert records("WARNING", "ERROR", "CRITICAL") == [("WARNING", entry)]


def test_a_review_mark_above_a_first_key_is_written_once_for_each_device(
    abstract, tmp_path, monkeypatch, tokens, run_paths, records
):
    monkeypatch.chdir(tmp_path)
    lab = tmp_path / "repo" / "testbeds" / "lab.yaml"
    lab.parent.mkdir(parents=True)
    lab.write_text("devices:\n  r1:\n    platform: mystery\n    os: orkane\n  r2:\n    platform: riddle\n    os: orkane\n")
    entry = f"{absolute('repo/testbeds/lab.yaml')}:\n  - COMMENTS_ADDED\n"

    for _ in range(3):
        run(abstract, "repo", "--threads", "1", "-c")
        # only the first run attaches marks: the later ones have no entry
        assert run_paths.success.read_text() == (entry + "\n" if _ == 0 else "")

    assert lab.read_bytes() == (
        "devices:\n"
        "  r1:\n"
        '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "mystery" is a valid orkane platform\n'
        "    platform: mystery\n    os: orkane\n"
        "  r2:\n"
        '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "riddle" is a valid orkane platform\n'
        "    platform: riddle\n    os: orkane\n"
    ).encode()
    assert run_paths.failures.read_text() == ""
    assert records("WARNING", "ERROR", "CRITICAL") == [("WARNING", entry)]


# --- a re-run on a migrated tree -------------------------------------------------------

FIRST_TREE = ["libs/orkane", "libs/orkane/kes7k", "libs/orkane/kes7k/q7400", "libs/orkane/kes7k/q7400/Q7400-KV"]
# a directory added below each level after the first run, and the kind its depth gives
ADDED = {
    "libs/vantis": "os",
    "libs/orkane/lab_gear": "platform",
    "libs/orkane/kes7k/lab_box": "model",
    "libs/orkane/kes7k/q7400/Q7400-AP-X": "pid",
}


def package_tree(root, directories):
    for directory in directories:
        (root / directory).mkdir(parents=True, exist_ok=True)
        (root / directory / "__init__.py").write_text(DECLARE)


def test_a_rerun_on_a_migrated_tree_migrates_new_directories_as_one_run_of_the_whole_tree_would(
    abstract, tmp_path, monkeypatch, tokens, run_paths
):
    monkeypatch.chdir(tmp_path)
    package_tree(tmp_path / "stepwise", FIRST_TREE)
    run(abstract, "stepwise", "--threads", "1", "-f", "-c")
    first = snapshot(tmp_path / "stepwise")
    package_tree(tmp_path / "stepwise", ADDED)

    run(abstract, "stepwise", "--threads", "1", "-f", "-c")

    # only the new directories are reported, and the first run's files stay as they were
    assert run_paths.changes.read_text().count("__init__.py:\n") == len(ADDED)
    assert {name: text for name, text in snapshot(tmp_path / "stepwise").items() if name in first} == first
    for directory, kind in ADDED.items():
        declared = (tmp_path / "stepwise" / directory / "__init__.py").read_text()
        assert f"declare_token({kind}='" in declared.splitlines()[-1], directory

    package_tree(tmp_path / "at_once", [*FIRST_TREE, *ADDED])
    run(abstract, "at_once", "--threads", "1", "-f", "-c")
    assert snapshot(tmp_path / "stepwise") == snapshot(tmp_path / "at_once")


# --- marks only above what a run changed -------------------------------------

# pids whose directories stand at platform depth: each message proposes new
# files for the model and the platform; one name holds a blank, one a quotation mark
ODD_PIDS = """pid,os,platform,model
Q7200-AP-KV,orkane,kes7k,q7200ap
Q7200 AP,orkane,kes7k,q7200ap
Q7200'AP,orkane,kes7k,q7200ap
"""
REDECLARED = "from brisel.abstract import declare_token\n\nredeclare_token(__name__)\ndeclare_token(__name__)\n"


def test_marks_stand_only_above_what_a_run_changed_and_a_second_run_changes_nothing(
    abstract, tmp_path, monkeypatch, token_file, run_paths
):
    token_file(ODD_PIDS)
    root = tmp_path / "repo"
    package_tree(root, ["libs/orkane", "libs/orkane/Q7200-AP-KV", "libs/orkane/Q7200 AP", "libs/orkane/Q7200'AP"])
    (root / "libs/orkane/kes7k").mkdir()
    (root / "libs/orkane/kes7k/__init__.py").write_text(REDECLARED)
    monkeypatch.chdir(tmp_path)

    run(abstract, "repo", "--threads", "1", "-f", "-c")
    first = snapshot(root)

    assert first == {
        "libs/orkane/__init__.py": with_marks("os", "orkane").encode(),
        "libs/orkane/Q7200-AP-KV/__init__.py": with_marks("pid", "Q7200-AP-KV").encode(),
        # a blank in the value is written; a quotation mark cannot be, and no
        # line of a new file takes the own line's place
        "libs/orkane/Q7200 AP/__init__.py": with_marks("pid", "Q7200 AP").encode(),
        "libs/orkane/Q7200'AP/__init__.py": DECLARE.encode(),
        # the real call is reported and migrated; the longer name stays
        "libs/orkane/kes7k/__init__.py": declared(
            [change_mark("declare_token(__name__)", "declare_token(platform='kes7k')")],
            "declare_token(platform='kes7k')\n",
            head="from brisel.abstract import declare_token\n\nredeclare_token(__name__)\n",
        ).encode(),
    }
    changes = run_paths.changes.read_text()
    assert message("repo/libs/orkane/kes7k/__init__.py", declare(4, "platform", "kes7k")) in changes
    assert changes.count("    from brisel.abstract import declare_token\n") == 6
    assert run_paths.success.read_text().count("FIXES_ADDED") == 4
    refused = (
        f"{absolute('repo/libs/orkane/Q7200' + chr(39) + 'AP/__init__.py')}:\n"
        "  - FIX_NOT_APPLIED - the new text would not be valid Python, edit the line by hand: "
        "line 3: declare_token(__name__) -> declare_token(pid='Q7200'AP')\n\n"
    )
    assert run_paths.failures.read_text() == refused

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    assert snapshot(root) == first
    assert run_paths.success.read_text() == ""
    assert run_paths.failures.read_text() == refused


# --- YAML marks over several runs -------------------------------------------------------

CHECK_MYSTERY = '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "mystery" is a valid orkane platform\n'
NESTED = "devices:\n  r1:\n    os: orkane\n    connections:\n      cli:\n        ip: 10.0.0.1\n    platform: mystery\n"
MERGED = "defaults: &base\n  os: orkane\ndevices:\n  r1:\n    <<: *base\n    platform: mystery\n"
LISTED = "devices:\n  r1:\n    os: orkane\n    links:\n    - a\n    platform: mystery\n"
GROUP = "groups:\n  core:\n    extra:\n      a: 1\n    platforms: [Kes7k, vx8]\n"
FLOW = "devices:\n  r2: {os: orkane, platform: ap}\n  r3: {os: orkane, platform: mystery}\n"


def marked(text, before, mark):
    """`text` with the mark line(s) `mark` put above its line `before`."""
    assert text.count(before) == 1
    return text.replace(before, mark + before)


# (the file, the steps: a run's options or a change by hand, the file's bytes after them)
RUNS = {
    "nested mapping, -c": (NESTED, [["-c"]] * 3, marked(NESTED, "    platform:", CHECK_MYSTERY)),
    "nested mapping, -f -c": (NESTED, [["-f", "-c"]] * 3, marked(NESTED, "    platform:", CHECK_MYSTERY)),
    "merge": (MERGED, [["-c"], ["-f", "-c"], ["-c"]], marked(MERGED, "    platform:", CHECK_MYSTERY)),
    "block list": (LISTED, [["-c"], ["-c"], ["-f", "-c"]], marked(LISTED, "    platform:", CHECK_MYSTERY)),
    # the fixed value put back by hand: fixed again, its mark not repeated
    "group after a nested mapping": (
        GROUP,
        [["-f"], ("[kes7k,", "[Kes7k,"), ["-f"], ["-f", "-c"]],
        marked(GROUP.replace("Kes7k", "kes7k"), "    platforms:", "    # * ABSTRACTION:TOKEN_CHANGE - platforms -> kes7k\n"),
    ),
    # reviewed, corrected by hand, then fixed: every mark stays, each once
    "review, correction, fixes": (
        NESTED,
        [["-c"], ("platform: mystery", "platform: ap"), ["-f"], ["-f", "-c"], ["-c"]],
        marked(NESTED, "    platform:", CHECK_MYSTERY + "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n").replace(
            "platform: mystery\n",
            "platform: kes7k\n    # * ABSTRACTION:TOKEN_ADDITION - model: q7200ap\n    model: q7200ap\n",
        ),
    ),
    # the model, then the submodel: only the value kept is marked
    "submodel": (
        "devices:\n  cl-1:\n    os: orkane\n    platform: q7400cl\n",
        [["-f", "-c"], ["-f", "-c"]],
        "devices:\n  cl-1:\n    os: orkane\n    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n"
        "    platform: kes7k\n    # * ABSTRACTION:TOKEN_ADDITION - model: q7400cl\n    model: q7400cl\n",
    ),
    # a model whose only platform bears its name: the platform stays unmarked
    "same value": (
        "devices:\n  t:\n    os: orkane\n    platform: t4120\n",
        [["-f", "-c"], ["-f", "-c"]],
        "devices:\n  t:\n    os: orkane\n    platform: t4120\n"
        "    # * ABSTRACTION:TOKEN_ADDITION - model: t4120\n    model: t4120\n",
    ),
    "flow mapping": (
        FLOW,
        [["-f", "-c"], ["-c"], ["-f", "-c"]],
        "devices:\n  # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n  # * ABSTRACTION:TOKEN_ADDITION - model: q7200ap\n"
        "  r2: {os: orkane, platform: kes7k, model: q7200ap}\n"
        '  # * ABSTRACTION:TOKEN_CHECK - Please ensure "mystery" is a valid orkane platform\n'
        "  r3: {os: orkane, platform: mystery}\n",
    ),
}


def lab_file(root, text):
    lab = root / "repo" / "testbeds" / "lab.yaml"
    lab.parent.mkdir(parents=True, exist_ok=True)
    lab.write_text(text)
    return lab


def take_steps(abstract, lab, steps):
    for step in steps:
        if isinstance(step, tuple):
            text = lab.read_text()
            assert step[0] in text
            lab.write_text(text.replace(step[0], step[1]))
        else:
            run(abstract, "repo", "--threads", "1", *step)


@pytest.mark.parametrize("case", list(RUNS))
def test_runs_in_sequence_leave_each_distinct_mark_once_above_its_key(abstract, tmp_path, monkeypatch, tokens,
                                                                      run_paths, case):
    text, steps, expected = RUNS[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)

    take_steps(abstract, lab, steps)

    assert lab.read_bytes() == expected.encode()
    assert run_paths.failures.read_text() == ""
    # and a further run writes nothing
    written = aged(tmp_path / "repo")
    run(abstract, "repo", "--threads", "1", "-f", "-c")
    assert identities(tmp_path / "repo") == written


# One file with every place that the loader keeps a comment above a key
# elsewhere than with the key, and the keys that one run writes twice or to
# the value they hold.
EVERY_PLACE = (
    "defaults: &base\n  os: orkane\n"
    "groups:\n  core:\n    extra:\n      a: 1\n    platforms: [Kes7k, vx8]\n"
    "devices:\n"
    "  r1:\n    platform: mystery\n    os: orkane\n"
    "  r2:\n    os: orkane\n    connections:\n      cli:\n        ip: 10.0.0.1\n    platform: riddle\n"
    "  r3:\n    <<: *base\n    links:\n    - a\n    platform: q7400cl\n"
    "  r4: {os: orkane, platform: ap}\n"
    "  r5:\n    os: orkane\n    platform: t4120\n"
)
OPTIONS = {"c": ["-c"], "f": ["-f"], "fc": ["-f", "-c"]}


def mark_stacks(text):
    """The runs of comment lines of `text` that stand directly above a line."""
    stacks, stack = [], []
    for line in text.splitlines():
        if line.lstrip().startswith("#"):
            stack.append(line.strip())
        else:
            if stack:
                stacks.append(stack)
            stack = []
    return stacks


@pytest.mark.parametrize("order", ["".join(p) for p in itertools.product("cfF", repeat=3)])
def test_any_runs_leave_the_marks_that_one_run_of_their_options_writes(abstract, tmp_path, monkeypatch, tokens,
                                                                       run_paths, order):
    # F stands for -f -c; no key here gets both a fix and a review, so the
    # order of the runs makes no difference
    options = [OPTIONS[{"F": "fc"}.get(letter, letter)] for letter in order]
    once = lab_file(tmp_path / "once", EVERY_PLACE)
    monkeypatch.chdir(tmp_path / "once")
    run(abstract, "repo", "--threads", "1", *sorted(set().union(*options)))
    expected = once.read_text()

    lab = lab_file(tmp_path / "runs", EVERY_PLACE)
    monkeypatch.chdir(tmp_path / "runs")
    take_steps(abstract, lab, options)

    assert lab.read_text() == expected
    assert all(len(stack) == len(set(stack)) for stack in mark_stacks(expected)), expected
    reviews, fixes = 2 * bool({"c", "F"} & set(order)), 6 * bool({"f", "F"} & set(order))
    assert expected.count("* ABSTRACTION") == reviews + fixes


# --- comments that the file holds --------------------------------------------------------

# the device that every file below has a fix for
ROUTER = "devices:\n  r1:\n    os: orkane\n    platform: q7400\n"
LOST = "{path}\n  - PATCHING_ERROR: Failed to apply patch: the comment '{comment}' on line {line} would be lost " \
    "when the file is written; edit it by hand\n"
# comments that the YAML library drops when it writes the file back, although
# nothing in their flow collection is edited: (text, comment, its line)
FLOW_COMMENTS = {
    "flow mapping": ("servers: {tftp: 10.0.0.9,   # tftp box\n  ntp: 10.0.0.8}\n" + ROUTER, "# tftp box", 1),
    "flow list": (ROUTER + "    vlans: [10,   # mgmt\n      20]\n", "# mgmt", 5),
    "before the document's start": ("# lab 2\n---\n" + ROUTER, "# lab 2", 1),
    # an equal comment elsewhere does not stand for it
    "flow list beside an equal comment": (
        "devices:\n  r1:\n    os: orkane\n    platform: q7400   # TODO\n    vlans: [10,   # TODO\n            20]\n",
        "# TODO",
        5,
    ),
    "alias in a flow list": ("up: &up Gi0/1\n" + ROUTER + "    ports: [*up,   # the uplink\n      Gi0/2]\n",
                             "# the uplink", 6),
}


@pytest.mark.parametrize("case", list(FLOW_COMMENTS))
def test_a_file_whose_comment_would_be_lost_is_left_untouched_and_its_record_names_the_line(
    abstract, tmp_path, monkeypatch, tokens, run_paths, records, case
):
    text, comment, line = FLOW_COMMENTS[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)
    written = aged(tmp_path / "repo")

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    entry = LOST.format(path=absolute("repo/testbeds/lab.yaml"), comment=comment, line=line)
    assert lab.read_bytes() == text.encode()
    assert identities(tmp_path / "repo") == written
    assert text.splitlines()[line - 1].endswith(comment)
    assert run_paths.success.read_text() == ""
    assert run_paths.failures.read_text() == entry + "\n"
    assert records("WARNING", "ERROR", "CRITICAL") == [("CRITICAL", entry)]


KEPT = (
    "# lab testbed, rack 2\n"
    "testbed:\n"
    "  name: lab  # the lab's name\n"
    "  wiki: http://wiki.example/lab#rack2\n"
    '  banner: "no # comment here"\n'
    "  motd: |  # shown at login\n"
    "    welcome # not a comment\n"
    "    # nor this\n"
    "devices:\n"
    "  # the core router\n"
    "  r1:\n"
    "    os: orkane\n"
    "    platform: q7400   # old name\n"
    "    servers: {tftp: '10.0.0.9 # not a comment',\n"
    "      ntp: 10.0.0.8}\n"
)
# the comments of KEPT, each at the end of its line
KEPT_COMMENTS = ["# lab testbed, rack 2", "# the lab's name", "# shown at login", "# the core router", "# old name"]


def test_a_hash_inside_a_value_is_no_comment_and_every_comment_stays(abstract, tmp_path, monkeypatch, tokens,
                                                                    run_paths):
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, KEPT)

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    lines = lab.read_text().splitlines()
    assert run_paths.failures.read_text() == ""
    assert "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k" in lines
    for comment in KEPT_COMMENTS:
        assert sum(line.endswith(comment) for line in lines) == 1, comment
    # the flow mapping is laid out anew: its value's `#` was no comment to lose
    assert "    servers: {tftp: '10.0.0.9 # not a comment', ntp: 10.0.0.8}" in lines
    for value in ["  wiki: http://wiki.example/lab#rack2", '  banner: "no # comment here"', "    welcome # not a comment",
                  "    # nor this"]:
        assert value in lines


# --- files that no stage changes -----------------------------------------------------------

CHECK_MYSTERY_4 = '        # * ABSTRACTION:TOKEN_CHECK - Please ensure "mystery" is a valid orkane platform\n'
# files that a run with the options given finds something in and has nothing
# to change in, each laid out otherwise than the library would write it
UNCHANGED = {
    "same value": (
        "devices:\n    t1:\n        os: orkane\n        platform: t4120\n        model: t4120\n",
        ["-f", "-c"],
        "    devices.t1.platform: t4120 -> t4120\n",
    ),
    "review mark already there": (
        "devices:\n    r1:\n        os: orkane\n" + CHECK_MYSTERY_4 + "        platform: mystery\n",
        ["-c"],
        '    devices.r1.platform: Please ensure "mystery" is a valid orkane platform\n',
    ),
    "review only, fixes": (
        "devices:\n    r1:\n        os: orkane\n        platform: mystery\n",
        ["-f"],
        '    devices.r1.platform: Please ensure "mystery" is a valid orkane platform\n',
    ),
    "fixes only, comments": (
        "devices:\n    r1:\n        os: orkane\n        platform: q7400\n",
        ["-c"],
        "    devices.r1.platform: q7400 -> kes7k\n",
    ),
    # nothing to edit, so nothing to refuse
    "one flow mapping": (
        "{devices: {t1: {os: orkane, platform: t4120, model: t4120}}}\n",
        ["-f", "-c"],
        "    devices.t1.platform: t4120 -> t4120\n",
    ),
}


@pytest.mark.parametrize("case", list(UNCHANGED))
def test_a_file_that_no_stage_changes_is_not_written_and_gets_no_entry(abstract, tmp_path, monkeypatch, tokens,
                                                                      run_paths, records, case):
    text, options, found = UNCHANGED[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)
    written = aged(tmp_path / "repo")

    run(abstract, "repo", "--threads", "1", *options)

    assert found in run_paths.changes.read_text()
    assert lab.read_bytes() == text.encode()
    assert identities(tmp_path / "repo") == written
    assert run_paths.success.read_text() == run_paths.failures.read_text() == ""
    assert records("WARNING", "ERROR", "CRITICAL") == []


# --- comments between entries ---------------------------------------------------

R1 = "devices:\n  r1:\n    os: orkane\n"
R2 = "  r2:\n    os: orkane\n    platform: kes7k\n    model: q7400\n"
CHANGED = "    # * ABSTRACTION:TOKEN_CHANGE - platform -> kes7k\n    platform: kes7k\n"
ADDED_MODEL = "    # * ABSTRACTION:TOKEN_ADDITION - model: q7400\n    model: q7400\n"
# (the file, the file after `-f`): r1 gets its platform changed and a model
# added; whatever followed r1's last entry still introduces what it did
LAYOUTS = {
    "blank line and section header": (
        R1 + "    platform: q7400\n\n# ---------- groups ----------\ngroups:\n  core:\n    platforms: [kes7k]\n",
        R1 + CHANGED + ADDED_MODEL + "\n# ---------- groups ----------\ngroups:\n  core:\n    platforms: [kes7k]\n",
    ),
    "comment above the next device": (
        R1 + "    platform: q7400  # lab box\n  # rack 2\n" + R2,
        R1 + CHANGED.replace("platform: kes7k\n", "platform: kes7k  # lab box\n") + ADDED_MODEL + "  # rack 2\n" + R2,
    ),
    "last entry a nested mapping": (
        R1 + "    platform: q7400\n    connections:\n      cli:\n        ip: 10.0.0.1  # mgmt\n\n  # rack 2\n" + R2,
        R1 + CHANGED + "    connections:\n      cli:\n        ip: 10.0.0.1  # mgmt\n" + ADDED_MODEL
        + "\n  # rack 2\n" + R2,
    ),
    "last entry a list": (
        R1 + "    platform: q7400\n    links:\n    - name: a\n      port: 1\n    - b\n# rack 2\n" + R2,
        R1 + CHANGED + "    links:\n    - name: a\n      port: 1\n    - b\n" + ADDED_MODEL + "# rack 2\n" + R2,
    ),
    "last entry a flow mapping": (
        R1 + "    platform: q7400\n    cli: {ip: 10.0.0.1}\n\n  # rack 2\n" + R2,
        R1 + CHANGED + "    cli: {ip: 10.0.0.1}\n" + ADDED_MODEL + "\n  # rack 2\n" + R2,
    ),
    "last entry a flow list": (
        R1 + "    platform: q7400\n    links: [a, b]  # uplinks\n\n  # rack 2\n" + R2,
        R1 + CHANGED + "    links: [a, b]  # uplinks\n" + ADDED_MODEL + "\n  # rack 2\n" + R2,
    ),
    "last entry a block text": (
        R1 + "    platform: q7400\n    banner: >-\n      lab\n      gear\n  # rack 2\n" + R2,
        R1 + CHANGED + "    banner: >-\n      lab\n      gear\n" + ADDED_MODEL + "  # rack 2\n" + R2,
    ),
    # a comment indented into a nested mapping stays in it; one at the
    # device's keys or further out follows the added key
    "deep nesting": (
        R1 + "    platform: q7400\n    connections:\n      cli:\n        ip: 10.0.0.1\n\n        # port: 22\n"
        "      # ssh: {}\n    # pid: none\n\n# ---------- rack 2 ----------\n" + R2,
        R1 + CHANGED + "    connections:\n      cli:\n        ip: 10.0.0.1\n\n        # port: 22\n      # ssh: {}\n"
        + ADDED_MODEL + "    # pid: none\n\n# ---------- rack 2 ----------\n" + R2,
    ),
    # the node of an alias stands where its anchor is, with the lines after it
    "last entry an alias": (
        "uplinks: &uplinks\n- a\n- b  # spare\n\n# ---------- devices ----------\n" + R1
        + "    platform: q7400\n    links: *uplinks\n  # rack 2\n" + R2,
        "uplinks: &uplinks\n- a\n- b  # spare\n\n# ---------- devices ----------\n" + R1 + CHANGED
        + "    links: *uplinks\n" + ADDED_MODEL + "  # rack 2\n" + R2,
    ),
    "last list item an alias": (
        "core: &core\n  ip: 10.0.0.1\n  # core done\n" + R1 + "    platform: q7400\n    links:\n    - *core\n"
        "  # rack 2\n" + R2,
        "core: &core\n  ip: 10.0.0.1\n  # core done\n" + R1 + CHANGED + "    links:\n    - *core\n" + ADDED_MODEL
        + "  # rack 2\n" + R2,
    ),
    "end of the document": (
        "devices:\n" + R2 + R1[9:] + "    platform: q7400\n  # end of devices\n\n# end\n",
        "devices:\n" + R2 + R1[9:] + CHANGED + ADDED_MODEL + "  # end of devices\n\n# end\n",
    ),
    "merge first": (
        "base: &base\n  os: orkane\ndevices:\n  r1:\n    <<: *base\n    platform: q7400\n\n  # rack 2\n" + R2,
        "base: &base\n  os: orkane\ndevices:\n  r1:\n    <<: *base\n" + CHANGED + ADDED_MODEL + "\n  # rack 2\n" + R2,
    ),
    "merge last": (
        "base: &base\n  os: orkane\ndevices:\n  r1:\n    platform: q7400\n    # shared\n    <<: *base\n\n  # rack 2\n"
        + R2,
        "base: &base\n  os: orkane\ndevices:\n  r1:\n" + CHANGED + "    # shared\n    <<: *base\n" + ADDED_MODEL
        + "\n  # rack 2\n" + R2,
    ),
    # the library writes the note of a list item above the item
    "note after a list item's dash": (
        R1 + "    platform: q7400\n    ports:\n    - # first\n      name: a\n" + R2,
        R1 + CHANGED + "    ports:\n      # first\n    - name: a\n" + ADDED_MODEL + R2,
    ),
    # a value set on a key the device has keeps every comment where it was
    "value set, no key added": (
        R1 + "    model: q7400\n    # the lab's own\n    platform: q7400  # lab box\n\n  # rack 2\n" + R2,
        R1 + "    model: q7400\n    # the lab's own\n"
        + CHANGED.replace("platform: kes7k\n", "platform: kes7k  # lab box\n") + "\n  # rack 2\n" + R2,
    ),
}


@pytest.mark.parametrize("case", list(LAYOUTS))
def test_a_comment_after_a_device_stays_above_what_it_introduces(abstract, tmp_path, monkeypatch, tokens, run_paths,
                                                                 case):
    text, expected = LAYOUTS[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)

    run(abstract, "repo", "--threads", "1", "-f")

    assert lab.read_text().splitlines(keepends=True) == expected.splitlines(keepends=True)
    assert lab.read_bytes() == expected.encode()
    assert run_paths.failures.read_text() == ""
    written = aged(tmp_path / "repo")
    run(abstract, "repo", "--threads", "1", "-f", "-c")
    assert identities(tmp_path / "repo") == written


# (the file, the file after `-f -c`): the comment at the end of the line of
# an alias, a merge or an anchor stays there, in r1, which gets its platform
# changed and a model added, and in r2, which nothing changes
LINE_ENDS = {
    "alias in a list": (
        "up: &up Gi0/1\n" + R1 + "    platform: q7400\n    ports:\n    - *up   # the uplink\n    - Gi0/2\n" + R2,
        "up: &up Gi0/1\n" + R1 + CHANGED + "    ports:\n    - *up   # the uplink\n    - Gi0/2\n" + ADDED_MODEL + R2,
    ),
    # the library drops the first one when it loads the file
    "alias after an alias": (
        "a: &a Gi0/1\nb: &b Gi0/2\n" + R1 + "    platform: q7400\n    ports:\n    - *a   # first\n    - *b   # second\n"
        + R2,
        "a: &a Gi0/1\nb: &b Gi0/2\n" + R1 + CHANGED + "    ports:\n    - *a   # first\n    - *b   # second\n"
        + ADDED_MODEL + R2,
    ),
    "alias as the device's last key": (
        "up: &up [Gi0/1]\n" + R1 + "    platform: q7400\n    links: *up   # shared uplinks\n" + R2,
        "up: &up [Gi0/1]\n" + R1 + CHANGED + "    links: *up   # shared uplinks\n" + ADDED_MODEL + R2,
    ),
    "anchor of a mapping": (
        "base: &base   # shared defaults\n  type: router\n" + R1 + "    platform: q7400\n    <<: *base\n" + R2,
        "base: &base   # shared defaults\n  type: router\n" + R1 + CHANGED + "    <<: *base\n" + ADDED_MODEL + R2,
    ),
    "anchor of a list": (
        "up: &up   # shared uplinks\n- Gi0/1\n- Gi0/2\n" + R1 + "    platform: q7400\n    links: *up\n" + R2,
        "up: &up   # shared uplinks\n- Gi0/1\n- Gi0/2\n" + R1 + CHANGED + "    links: *up\n" + ADDED_MODEL + R2,
    ),
    "merge": (
        "base: &base\n  type: router\n" + R1 + "    <<: *base   # merge defaults\n    platform: q7400\n" + R2,
        "base: &base\n  type: router\n" + R1 + "    <<: *base   # merge defaults\n" + CHANGED + ADDED_MODEL + R2,
    ),
    "alias in a device with nothing to change": (
        "creds: &creds\n  user: admin\n" + R1 + "    platform: q7400\n" + R2 + "    credentials: *creds   # same creds\n",
        "creds: &creds\n  user: admin\n" + R1 + CHANGED + ADDED_MODEL + R2 + "    credentials: *creds   # same creds\n",
    ),
    # the library does not write the `---` back: the places of the content stay
    "document start": (
        "---\nup: &up [Gi0/1]   # uplinks\n" + R1 + "    platform: q7400\n    links: *up   # shared uplinks\n" + R2,
        "up: &up [Gi0/1]   # uplinks\n" + R1 + CHANGED + "    links: *up   # shared uplinks\n" + ADDED_MODEL + R2,
    ),
    "tagged empty value": (
        R1 + "    platform: q7400\n    spare: !!null   # none yet\n" + R2,
        # the library writes the empty value without its tag
        R1 + CHANGED + "    spare:          # none yet\n" + ADDED_MODEL + R2,
    ),
}


@pytest.mark.parametrize("case", list(LINE_ENDS))
def test_a_comment_after_an_alias_or_an_anchor_stays_at_the_end_of_its_line(abstract, tmp_path, monkeypatch, tokens,
                                                                            run_paths, case):
    text, expected = LINE_ENDS[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    lines = lab.read_text().splitlines()
    for line in text.splitlines():
        if "#" in line and "!!null" not in line:
            assert lines.count(line) == 1, line
    assert lab.read_bytes() == expected.encode()
    assert run_paths.failures.read_text() == ""
    written = aged(tmp_path / "repo")
    run(abstract, "repo", "--threads", "1", "-f", "-c")
    assert identities(tmp_path / "repo") == written


MOVED = "{path}\n  - PATCHING_ERROR: Failed to apply patch: the comment '{comment}' on line {line} would move " \
    "when the file is written; edit it by hand\n"
SHARED_TODO = (
    "devices:\n  r1:\n    os: orkane\n    platform: q7400   # TODO\n    vlans: [10,   # TODO\n            20]\n"
    "  r2:\n    os: orkane\n    platform: q7400\n"
)


def copy_r1_platform_comment(obj):
    # what the library did through a value shared by both devices
    obj["devices"]["r2"].ca.items["platform"] = obj["devices"]["r1"].ca.items["platform"]


def move_r1_platform_comment(obj):
    r1 = obj["devices"]["r1"]
    r1.ca.items["os"] = r1.ca.items.pop("platform")


# (the file, what the stage does after its edits, the comment, its line, the record)
MOVES = {
    "a copy hides a lost comment": (SHARED_TODO, copy_r1_platform_comment, "# TODO", 5, MOVED),
    "a comment moves to another key": (ROUTER.replace("q7400\n", "q7400   # old box\n"), move_r1_platform_comment,
                                       "# old box", 4, MOVED),
    "nothing moved": (ROUTER.replace("q7400\n", "q7400   # old box\n"), lambda obj: None, None, None, None),
}


@pytest.mark.parametrize("case", list(MOVES))
def test_a_comment_that_would_not_stand_where_it_stood_leaves_the_file_untouched(
    abstract, tmp_path, monkeypatch, tokens, run_paths, case
):
    text, after_edits, comment, line, form = MOVES[case]
    own = abstract.MigrateAbstractCommand.apply_yaml_fix

    def stage(self, obj, msg_lines):
        obj = own(self, obj, msg_lines)
        after_edits(obj)
        return obj

    monkeypatch.setattr(abstract.MigrateAbstractCommand, "apply_yaml_fix", stage)
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)

    run(abstract, "repo", "--threads", "1", "-f")

    if form:
        assert lab.read_bytes() == text.encode()
        assert run_paths.failures.read_text() == form.format(
            path=absolute("repo/testbeds/lab.yaml"), comment=comment, line=line) + "\n"
    else:
        assert "    platform: kes7k   # old box" in lab.read_text().splitlines()
        assert run_paths.failures.read_text() == ""


# r1 in block style, then a device in flow style whose platform needs a
# review: its mark stands above `r2:`, so after a review run the loader
# keeps the mark with r1's last entry
BESIDE_FLOW = "devices:\n  r1:\n    os: orkane\n    platform: q7400\n  r2: {os: orkane, platform: toaster}\n"
BESIDE_FLOW_DONE = (
    "devices:\n  r1:\n    os: orkane\n" + CHANGED + ADDED_MODEL
    + '  # * ABSTRACTION:TOKEN_CHECK - Please ensure "toaster" is a valid orkane platform\n'
    "  r2: {os: orkane, platform: toaster}\n"
)


# every order of three runs with a review and a fix among them
REVIEW_AND_FIX = [
    order for order in map("".join, itertools.product("cfF", repeat=3)) if set(order) & {"c", "F"} and set(order) & {"f", "F"}
]


@pytest.mark.parametrize("order", REVIEW_AND_FIX)
def test_a_review_mark_above_the_next_device_stays_there_when_a_key_is_added_before_it(
    abstract, tmp_path, monkeypatch, tokens, run_paths, order
):
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, BESIDE_FLOW)

    take_steps(abstract, lab, [OPTIONS[{"F": "fc"}.get(letter, letter)] for letter in order])

    assert lab.read_text().splitlines(keepends=True) == BESIDE_FLOW_DONE.splitlines(keepends=True)
    assert lab.read_bytes() == BESIDE_FLOW_DONE.encode()
    assert run_paths.failures.read_text() == ""



# --- what -f does not make ------------------------------------------------------------

LAB_PATH = "repo/testbeds/lab.yaml"
CANDIDATES = "several candidates are offered, choose one and edit the line by hand: "
UNREAD = "the suggestion is in no form the fix can apply, edit the line by hand: "
EDGE = "  edge-1:\n    os: orkaro\n    platform: z93180\n"
MODEL_ADDED = "    # * ABSTRACTION:TOKEN_ADDITION - model: {0}\n    model: {0}\n"
# (file, the file after the first run or None when it stays, the message's
# lines, the lines the first run does not make, those of the second run)
NOT_MADE = {
    "a device's platform among candidates": (
        ROUTER + EDGE,
        "devices:\n  r1:\n    os: orkane\n" + CHANGED + MODEL_ADDED.format("q7400") + EDGE
        + MODEL_ADDED.format("z93180"),
        "    devices.r1.platform: q7400 -> kes7k\n    devices.r1.model: q7400\n"
        "    devices.edge-1.platform: z93180 -> kes9k or nb5k\n    devices.edge-1.model: z93180\n",
        [CANDIDATES + "devices.edge-1.platform: z93180 -> kes9k or nb5k"],
        [CANDIDATES + "devices.edge-1.platform: z93180 -> kes9k or nb5k"],
    ),
    "a group's platform among candidates": (
        "groups:\n  core:\n    platforms:\n    - z93180\n    - Kes7k\n",
        "groups:\n  core:\n    # * ABSTRACTION:TOKEN_CHANGE - platforms -> kes7k\n    platforms:\n    - z93180\n"
        "    - kes7k\n",
        "    groups.core.platforms: z93180 -> kes9k or nb5k\n    groups.core.platforms: Kes7k -> kes7k\n",
        [CANDIDATES + "groups.core.platforms: z93180 -> kes9k or nb5k"],
        [CANDIDATES + "groups.core.platforms: z93180 -> kes9k or nb5k"],
    ),
    # the model suggested for the old platform is not suggested for the new one
    "a value with a blank": (
        ROUTER + "    model: my model\n",
        "devices:\n  r1:\n    os: orkane\n" + CHANGED + "    model: my model\n",
        "    devices.r1.platform: q7400 -> kes7k\n    devices.r1.model: my model -> q7400\n",
        [UNREAD + "devices.r1.model: my model -> q7400"],
        [],
    ),
    "a device named with a blank": (
        "devices:\n  my router:\n    os: orkane\n    platform: q7400\n",
        None,
        "    devices.my router.platform: q7400 -> kes7k\n    devices.my router.model: q7400\n",
        [UNREAD + "devices.my router.platform: q7400 -> kes7k", UNREAD + "devices.my router.model: q7400"],
        [UNREAD + "devices.my router.platform: q7400 -> kes7k", UNREAD + "devices.my router.model: q7400"],
    ),
}


def not_applied(lines):
    return f"{absolute(LAB_PATH)}:\n" + "".join(f"  - FIX_NOT_APPLIED - {line}\n" for line in lines)


@pytest.mark.parametrize("options", [["-f"], ["-f", "-c"]], ids=["-f", "-f -c"])
@pytest.mark.parametrize("case", list(NOT_MADE))
def test_a_change_that_the_fix_does_not_make_is_recorded_beside_those_it_makes(
    abstract, tmp_path, monkeypatch, tokens, run_paths, records, case, options
):
    text, migrated, lines, first, second = NOT_MADE[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)
    written = aged(tmp_path / "repo")

    run(abstract, "repo", "--threads", "1", *options)

    assert lab.read_bytes() == (text if migrated is None else migrated).encode()
    success = f"{absolute(LAB_PATH)}:\n  - FIXES_APPLIED\n" if migrated is not None else None
    failure = not_applied(first)
    assert run_paths.success.read_text() == logged([success] if success else [])
    assert run_paths.failures.read_text() == logged([failure])
    # the file's message is shown, as a message not applied as a whole
    assert records("WARNING", "ERROR", "CRITICAL") == [
        ("WARNING", message(LAB_PATH, lines)),
        *([("WARNING", success)] if success else []),
        ("CRITICAL", failure),
    ]
    if migrated is None:
        assert identities(tmp_path / "repo") == written
    written = aged(tmp_path / "repo")

    run(abstract, "repo", "--threads", "1", *options)

    assert lab.read_bytes() == (text if migrated is None else migrated).encode()
    assert identities(tmp_path / "repo") == written
    assert run_paths.success.read_text() == ""
    assert run_paths.failures.read_text() == logged([not_applied(second)] if second else [])


UNREAD_GROUP = "groups:\n  core:\n    platforms:\n    - mystery\n" + ROUTER


@pytest.mark.parametrize("options", [["-f"], ["-c"], ["-f", "-c"]], ids=["-f", "-c", "-f -c"])
def test_a_line_that_no_stage_reads_is_warned_about_once(abstract, tmp_path, monkeypatch, tokens, records, options):
    monkeypatch.chdir(tmp_path)
    lab_file(tmp_path, UNREAD_GROUP)

    run(abstract, "repo", "--threads", "1", *options)

    unread = 'Could not parse line: groups.core.platforms: Please ensure "mystery" is a valid platform'
    assert [text for _, text in records("WARNING") if text.startswith("Could not parse")] == [unread]


# --- a review of a value with a blank ------------------------------------------------------

PROBE = "devices:\n  probe:\n    os: linux\n    platform: my toaster   # custom\n"
PROBE_MARKED = PROBE.replace(
    "    platform:", '    # * ABSTRACTION:TOKEN_CHECK - Please ensure "my toaster" is a valid linux platform\n    platform:'
)


@pytest.mark.parametrize("options", [["-c"], ["-f", "-c"]], ids=["-c", "-f -c"])
def test_a_review_of_a_value_with_a_blank_is_marked_once(abstract, tmp_path, monkeypatch, tokens, run_paths, records,
                                                         options):
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, PROBE)

    run(abstract, "repo", "--threads", "1", *options)

    assert message(LAB_PATH, '    devices.probe.platform: Please ensure "my toaster" is a valid linux platform\n') \
        in run_paths.changes.read_text()
    assert lab.read_bytes() == PROBE_MARKED.encode()
    entry = f"{absolute(LAB_PATH)}:\n  - COMMENTS_ADDED\n"
    assert run_paths.success.read_text() == logged([entry])
    assert run_paths.failures.read_text() == ""
    assert records("WARNING", "ERROR", "CRITICAL") == [("WARNING", entry)]
    written = aged(tmp_path / "repo")

    for again in (["-c"], ["-f", "-c"]):
        run(abstract, "repo", "--threads", "1", *again)

        assert lab.read_bytes() == PROBE_MARKED.encode()
        assert identities(tmp_path / "repo") == written
        assert run_paths.success.read_text() == run_paths.failures.read_text() == ""


# --- a file that the check could not load ----------------------------------------------------

NOT_LOADED = {
    # the check's loaders reject the tag; the round-trip loader reads it
    "custom tag": "testbed:\n    extends: !include base.yaml\ndevices:\n    r1:\n        os: orkane\n"
                  "        platform: q7400\n",
    "no YAML": "devices: [unclosed\n  r1:\n",
}


@pytest.mark.parametrize("options", [[], ["-f"], ["-c"], ["-f", "-c"]], ids=["none", "-f", "-c", "-f -c"])
@pytest.mark.parametrize("case", list(NOT_LOADED))
def test_a_file_the_check_could_not_load_is_named_whatever_the_options(abstract, tmp_path, monkeypatch, tokens,
                                                                        run_paths, records, case, options):
    text = NOT_LOADED[case]
    monkeypatch.chdir(tmp_path)
    lab = lab_file(tmp_path, text)
    written = aged(tmp_path / "repo")

    run(abstract, "repo", "--threads", "1", *options)

    shown = f"{LAB_PATH}: Could not load yaml file"
    assert run_paths.changes.read_text() == shown + "\n"
    assert lab.read_bytes() == text.encode()
    assert identities(tmp_path / "repo") == written
    assert run_paths.success.read_text() == ""
    failure = [f"{absolute(LAB_PATH)}:\n  - LOADING_FAILURE - could not load yaml file\n"] if options else []
    assert run_paths.failures.read_text() == logged(failure)
    assert records("WARNING", "ERROR", "CRITICAL") == [("WARNING", shown), *[("CRITICAL", f) for f in failure]]


# --- a file is written whole or not at all ------------------------------------------------------

# a device's name as the file writes it, its path as the check writes it, and
# the key the walk misses
NOT_TEXT = {"41": ("41", "41"), "true": ("True", "True"), "1.5": ("1.5", "1")}


@pytest.mark.parametrize("name", list(NOT_TEXT))
def test_a_file_whose_comment_stage_fails_after_its_fix_stage_is_not_written(abstract, tmp_path, monkeypatch, tokens,
                                                                            run_paths, records, name):
    monkeypatch.chdir(tmp_path)
    # the check writes the key as text, which no key of the document is; the
    # review line of that device is the comment stage's
    text = ROUTER + f"  {name}:\n    os: linux\n    platform: toaster\n"
    lab = lab_file(tmp_path, text)
    written = aged(tmp_path / "repo")

    run(abstract, "repo", "--threads", "1", "-f", "-c")

    assert lab.read_bytes() == text.encode()
    assert identities(tmp_path / "repo") == written
    path, missed = NOT_TEXT[name]
    failure = (
        f"{absolute(LAB_PATH)}\n  - PATCHING_ERROR: Failed to apply patch: "
        f"the path 'devices.{path}.platform' does not resolve: 'devices' holds no key '{missed}'\n"
    )
    assert run_paths.success.read_text() == ""
    assert run_paths.failures.read_text() == logged([failure])
    assert records("WARNING", "ERROR", "CRITICAL") == [("CRITICAL", failure)]
