"""The YAML check of `migrate abstract`: one message per testbed-style file."""

import collections
import logging
import os
import queue
import threading

from pathlib import Path

import pytest

from helpers import LOGGER, UTF8_DEFAULT, checked, guard_records, write


@pytest.fixture
def command(abstract):
    return abstract.MigrateAbstractCommand()


@pytest.fixture
def check(command, tmp_path):
    """Write a file (text or bytes), check it and return what was put."""

    def run(content, name="testbed.yaml"):
        path = write(tmp_path / name, content)
        return check_path(command, path), path

    return run


def check_path(command, path):
    return checked(command.check_yaml, path)


failures = guard_records


TESTBED = """\
    devices:
      r1:
        os: orkaro
        platform: z93180
        model: old
      r2:
        os: orkane
        platform: Q7200-AP-KV
      r3:
        platform: z93180
      r4:
        os: orkane
        platform: q7400cl
      r5:
        os: orkane
        platform: ""
        model: x
      r6: not-a-mapping
      r7:
        os: null
        platform: mystery
      r8:
        os: orkane
        platform: q7200ap
        model: q7200ap
      r9:
        os: orkaro
        platform: z56128
      r10:
        os: vantis
        platform: TRAFKO
      r11:
        os: orkane
        platform: orkane
      r12:
        os: orkane
        model: q7400
    groups:
      core:
        platforms: [KES7K, kes7k, z93180, mystery, orkane, mystery]
      edge:
        platforms: vx8
      bare:
        name: no platforms here
      last:
        platforms: [ap]
    """


def test_lines_of_groups_then_devices_in_document_order(tokens, check):
    messages, path = check(TESTBED)
    assert messages == [
        path + ":\n"
        "    groups.core.platforms: KES7K -> kes7k\n"
        "    groups.core.platforms: z93180 -> kes9k or nb5k\n"
        '    groups.core.platforms: Please ensure "mystery" is a valid platform\n'
        '    groups.core.platforms: Please ensure "mystery" is a valid platform\n'
        "    groups.last.platforms: ap -> kes7k\n"
        "    devices.r1.platform: z93180 -> kes9k or nb5k\n"
        "    devices.r1.model: old -> z93180\n"
        "    devices.r2.platform: Q7200-AP-KV -> kes7k\n"
        "    devices.r2.model: q7200ap\n"
        "    devices.r2.pid: Q7200-AP-KV\n"
        '    devices.r3.platform: Please ensure "z93180" is a valid unknown_os platform\n'
        "    devices.r4.platform: q7400cl -> kes7k\n"
        "    devices.r4.model: q7400\n"
        "    devices.r4.model: q7400cl\n"
        '    devices.r7.platform: Please ensure "mystery" is a valid None platform\n'
        "    devices.r8.platform: q7200ap -> kes7k\n"
        "    devices.r8.model: q7200ap -> q7200ap\n"
        "    devices.r9.platform: z56128 -> nb5k\n"
        "    devices.r9.model: z56128\n"
        "    devices.r10.platform: TRAFKO -> trafko\n"
    ]


@pytest.mark.parametrize(
    "os_name, extra_platforms, expected",
    [
        # Both candidates belong to the OS: kept in the token map's order.
        ("orkaro", {}, ["    devices.d.platform: z93180 -> kes9k or nb5k", "    devices.d.model: z93180"]),
        # Only one of them does.
        ("vantis", {"nb5k": {}}, ["    devices.d.platform: z93180 -> nb5k", "    devices.d.model: z93180"]),
        # None does: the value is only flagged for review, with no model line.
        ("orkane", {}, ['    devices.d.platform: Please ensure "z93180" is a valid orkane platform']),
        ("no-such-os", {}, ['    devices.d.platform: Please ensure "z93180" is a valid no-such-os platform']),
    ],
)
def test_model_candidates_are_filtered_by_the_device_os(tokens, check, os_name, extra_platforms, expected):
    tokens.TOKEN_HIERARCHY.get(os_name, {}).update(extra_platforms)
    messages, path = check(f"devices:\n  d:\n    os: {os_name}\n    platform: z93180\n")
    assert messages == [path + ":\n" + "\n".join(expected) + "\n"]


def test_group_candidates_are_not_filtered(tokens, check):
    tokens.TOKEN_HIERARCHY.clear()
    messages, path = check("groups:\n  g:\n    platforms: [z93180]\n")
    assert messages == [path + ":\n    groups.g.platforms: z93180 -> kes9k or nb5k\n"]


@pytest.mark.parametrize(
    "content",
    [
        "",
        "# only a comment\n",
        "- a\n- b\n",
        "just a scalar\n",
        "other: {platform: ap}\n",
        "groups:\ndevices:\n",
        "groups: [a, b]\ndevices: [c]\n",
        "groups:\n  g:\n    platforms: {ap: 1}\n",
        "groups:\n  g:\n    platforms:\n",
        "groups:\n  g: {}\n",
        "devices:\n  d:\n    os: orkane\n    model: ap\n",
        "devices:\n  d:\n    platform: 0\n  e:\n    platform: false\n  f:\n    platform: []\n",
        "devices:\n  d:\n    platform: kes7k\n",
    ],
)
def test_nothing_to_report_puts_nothing(tokens, check, caplog, content):
    messages, _ = check(content)
    assert messages == []
    assert failures(caplog) == []


def test_groups_without_a_list_still_report_devices(tokens, check):
    messages, path = check("groups:\ndevices:\n  d:\n    os: orkane\n    platform: ap\n")
    assert messages == [path + ":\n    devices.d.platform: ap -> kes7k\n    devices.d.model: q7200ap\n"]


@pytest.mark.parametrize(
    "content",
    [
        "groups: [unclosed\n",
        "devices:\n  d: {platform: ap\n",
        "a: 1\n---\nb: 2\n",
        pytest.param(
            b"devices:\n  d:\n    platform: \xff\xfe\n",
            marks=pytest.mark.skipif(not UTF8_DEFAULT, reason="bytes decode in this default encoding"),
            id="undecodable",
        ),
    ],
)
def test_unloadable_file_puts_the_load_failure_message(tokens, check, caplog, content):
    messages, path = check(content)
    assert messages == [path + ": Could not load yaml file"]
    assert failures(caplog) == []


def test_path_that_cannot_be_opened_puts_the_load_failure_message(tokens, command, tmp_path):
    for path in (str(tmp_path), str(tmp_path / "missing.yaml")):
        assert check_path(command, path) == [path + ": Could not load yaml file"]


def test_relative_path_is_reported_as_given(tokens, command, tmp_path, monkeypatch):
    (tmp_path / "tb").mkdir()
    (tmp_path / "tb" / "x.yml").write_text("devices:\n  d:\n    platform: vsim\n")
    monkeypatch.chdir(tmp_path)
    assert check_path(command, "./tb/x.yml") == []
    (tmp_path / "tb" / "x.yml").write_text("devices:\n  d:\n    platform: Vsim\n")
    assert check_path(command, "./tb/x.yml") == ["./tb/x.yml:\n    devices.d.platform: Vsim -> vsim\n"]


def test_fallback_loader_reads_the_file_from_its_beginning(tokens, check, caplog):
    # The framework loader refuses repeated keys after reading the whole file;
    # the fallback still finds the device.
    messages, path = check(
        """\
        devices:
          d:
            os: orkane
            platform: ap
            platform: ap
        """
    )
    assert messages == [path + ":\n    devices.d.platform: ap -> kes7k\n    devices.d.model: q7200ap\n"]
    assert failures(caplog) == []


def test_fallback_is_used_only_when_the_framework_loader_fails(tokens, abstract, check, monkeypatch):
    class Loader:
        def load(self, stream):
            stream.read()
            return {"devices": {"d": {"platform": "hxw_ap"}}}

    monkeypatch.setattr(abstract, "Loader", Loader)
    messages, path = check("not: [valid\n")
    assert messages == [path + ":\n    devices.d.platform: hxw_ap -> kes7k\n    devices.d.model: q7200ap\n"]


def test_mappings_are_walked_in_their_own_order(tokens, abstract, check, monkeypatch):
    # an ordered mapping whose order is no longer the order its keys came in
    groups = collections.OrderedDict([("g1", {"platforms": ["ap"]}), ("g2", {"platforms": ["hxw_ap"]})])
    devices = collections.OrderedDict([("d1", {"platform": "ap"}), ("d2", {"platform": "hxw_ap"})])
    groups.move_to_end("g1")
    devices.move_to_end("d1")

    class Loader:
        def load(self, stream):
            return {"groups": groups, "devices": devices}

    monkeypatch.setattr(abstract, "Loader", Loader)
    messages, path = check("")
    assert [line.split(":")[0].strip() for line in messages[0].splitlines()[1:]] == [
        "groups.g2.platforms", "groups.g1.platforms", "devices.d2.platform", "devices.d2.model",
        "devices.d1.platform", "devices.d1.model",
    ]  # fmt: skip


@pytest.mark.parametrize(
    "content",
    [
        # A group entry that is not a mapping, even with devices to report.
        "groups:\n  g:\ndevices:\n  d:\n    platform: ap\n",
        "groups:\n  g: [a]\n",
        # Platform values that are not text.
        "groups:\n  g:\n    platforms: [ap, 42]\n",
        "groups:\n  g:\n    platforms: [~]\n",
        "groups:\n  g:\n    platforms: [true]\n",
        "groups:\n  g:\n    platforms: [[ap]]\n",
        "devices:\n  d:\n    platform: ap\n  e:\n    platform: 42\n",
        "devices:\n  d:\n    platform: [ap]\n",
        # An OS that cannot be looked up when candidates are filtered.
        "devices:\n  d:\n    os: [orkaro]\n    platform: z93180\n",
    ],
)
def test_failure_inside_the_walk_drops_the_whole_file(tokens, check, caplog, content):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    messages, path = check(content)
    assert messages == []
    assert failures(caplog) == [(logging.ERROR, path + ": Exception processing file", True)]


def test_values_are_rendered_as_text(tokens, check):
    messages, path = check(
        """\
        groups:
          7:
            platforms: [Mystery]
        devices:
          2:
            os: 3
            platform: x
          true:
            os: orkane
            platform: ap
            model: 12
        """
    )
    assert messages == [
        path + ":\n"
        '    groups.7.platforms: Please ensure "Mystery" is a valid platform\n'
        '    devices.2.platform: Please ensure "x" is a valid 3 platform\n'
        "    devices.True.platform: ap -> kes7k\n"
        "    devices.True.model: 12 -> q7200ap\n"
    ]


def test_checks_run_alongside_each_other(tokens, command, tmp_path):
    expected = {}
    for index in range(20):
        path = tmp_path / f"tb{index}.yaml"
        path.write_text(f"devices:\n  d{index}:\n    os: orkane\n    platform: AP\n")
        expected[str(path)] = f"{path}:\n    devices.d{index}.platform: AP -> kes7k\n    devices.d{index}.model: q7200ap\n"
    messages = queue.Queue()
    workers = [threading.Thread(target=command.check_yaml, args=(path, messages)) for path in expected]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    found = [messages.get_nowait() for _ in range(messages.qsize())]
    assert sorted(found) == sorted(expected.values())


def test_undecodable_name_and_escaped_values_reach_the_message(tokens, command, tmp_path):
    # the walk hands over undecodable bytes of a name as lone surrogates, and
    # YAML can spell one as an escape; both must come back unchanged
    path = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"lab\xff.yaml"))
    write(Path(path), 'devices:\n  "r\\udcff":\n    platform: "n\\udcff"\n')
    assert check_path(command, path) == [
        path + ':\n    devices.r\udcff.platform: Please ensure "n\udcff" is a valid unknown_os platform\n'
    ]
    missing = path.replace("lab", "gone")
    assert check_path(command, missing) == [missing + ": Could not load yaml file"]
