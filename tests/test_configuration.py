"""The configuration loader. Its module builds the configuration while it
loads, and a loaded extension module does not run its body again, so each
case loads it in a child interpreter: arguments, HOME and the environment
set first, the configuration type replaced by a recorder."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    r"""
    import json, logging, sys
    case = json.loads(sys.argv[1])
    calls, records = [], []

    class EntryPoint:
        def __init__(self, text, module=None, dist=None):
            self.text = text
            if module is not None:
                self.module = module
            if dist is not None:
                self.dist = dist
        def __str__(self):
            return self.text

    class Recorder:
        def __init__(self, *args, **kwargs):
            calls.append(["Configuration", list(args), kwargs])
        def load_entrypoint(self, *args, **kwargs):
            calls.append(["load_entrypoint", list(args), kwargs])
            return [EntryPoint(**ep) for ep in case["eps"]]
        def load_cfgs(self, *args, **kwargs):
            calls.append(["load_cfgs", list(args), kwargs])
            return case["files"]

    class Collect(logging.Handler):
        def emit(self, record):
            records.append([record.name, record.levelname, record.getMessage()])

    logging.getLogger().addHandler(Collect())
    logging.getLogger().setLevel(logging.DEBUG)
    import kavro.datastructures
    kavro.datastructures.Configuration = Recorder
    exec(case["setup"])
    sys.argv = ["kavro"] + case["argv"]
    result = {"error": None}
    try:
        import kavro.configuration as c
    except SystemExit:
        raise
    except BaseException as exc:
        result["error"] = [type(exc).__name__, str(exc)]
        result["bound"] = "kavro.configuration" in sys.modules
    else:
        result["names"] = [n for n in vars(c) if not n.startswith("__")]
        result["recorder"] = type(c.configuration) is Recorder and c.Configuration is Recorder
        result["argv"] = sys.argv[1:]
        exec(case["after"])
    result["calls"], result["records"] = calls, records
    sys.stdout.write("\n" + json.dumps(result))
    """
)


@pytest.fixture
def load(tmp_path):
    """Load the module in a child interpreter; returns what it recorded."""
    home = tmp_path / "home"
    home.mkdir()

    def run(argv=(), eps=(), files=(), env=None, setup="", after="", expect_status=0):
        case = {"argv": list(argv), "eps": list(eps), "files": list(files), "setup": setup, "after": after}
        environ = {k: v for k, v in os.environ.items() if k != "KAVRO_CONFIGURATION"}
        environ.update(HOME=str(home), **(env or {}))
        child = subprocess.run(
            [sys.executable, "-c", CHILD, json.dumps(case)],
            capture_output=True, text=True, cwd=tmp_path, env=environ,
        )
        assert child.returncode == expect_status, child.stderr
        if expect_status:
            return child
        result = json.loads(child.stdout.rpartition("\n")[2])
        result["stdout"], result["stderr"] = child.stdout.rpartition("\n")[0], child.stderr
        return result

    run.home = home
    return run


def cfgs_args(result):
    (name, args, kwargs), = [call for call in result["calls"] if call[0] == "load_cfgs"]
    assert kwargs == {}
    return args


def warnings(result):
    return [r for r in result["records"] if r[1] == "WARNING"]


def test_default_load_calls_the_configuration_type_in_order(load):
    result = load()
    assert result["error"] is None and result["recorder"]
    assert result["calls"] == [
        ["Configuration", [], {}],
        ["load_entrypoint", ["kavro.configuration"], {}],
        ["load_cfgs", ["/etc/kavro.conf", os.path.join(sys.prefix, "kavro.conf"),
                       str(load.home / ".kavro" / "kavro.conf"), "", ""], {}],
    ]
    # Both results empty: not one record, and nothing on the terminal.
    assert result["records"] == [] and result["stdout"] == "" and result["stderr"] == ""
    assert result["names"] == [
        "os", "sys", "logging", "argparse", "Configuration", "logger", "GLOBAL_ENTRYPOINT",
        "SERVER_CONFIG", "GLOBAL_CONFIG", "USER_CONFIG", "ENV_CONFIG", "_OptionScanParser",
        "load_configuration", "configuration",
    ]


@pytest.mark.parametrize("value, fourth", [("", ""), ("some/other.conf", "some/other.conf")])
def test_environment_variable_is_the_fourth_file(load, value, fourth):
    result = load(env={"KAVRO_CONFIGURATION": value})
    assert cfgs_args(result)[3] == fourth and cfgs_args(result)[4] == ""


@pytest.fixture
def present(tmp_path):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "kavro.yaml").write_text("a: 1\n")
    return "conf/kavro.yaml"


@pytest.mark.parametrize(
    "argv, fifth",
    [
        (["--kavro-configuration", "conf/kavro.yaml"], "conf/kavro.yaml"),
        (["secret", "-kavro_configuration=conf/kavro.yaml"], "conf/kavro.yaml"),
        (["--kavro-configuration=conf/kavro.yaml", "-d"], "conf/kavro.yaml"),
        (["--kavro-conf", "conf/kavro.yaml"], "conf/kavro.yaml"),
        (["--k=conf/kavro.yaml"], "conf/kavro.yaml"),
        (["--kavro-configuration", "missing", "-kavro_configuration", "conf/kavro.yaml"], "conf/kavro.yaml"),
        (["--kavro-configuration="], ""),
        # Everything else is set aside quietly, the help option included.
        (["-h", "--help", "run", "-x", "1", "--other=2"], ""),
        # A single-dash prefix of the option is another program's option
        # (a test runner's -k), never this one.
        (["-k", "conf/kavro.yaml"], ""),
        (["-kavro", "conf/kavro.yaml"], ""),
        (["-kavro_configuration_", "conf/kavro.yaml"], ""),
        (["--", "--kavro-configuration", "conf/kavro.yaml"], ""),
    ],
)
def test_option_selects_the_fifth_file(load, present, argv, fifth):
    result = load(argv)
    assert cfgs_args(result)[4] == fifth
    assert warnings(result) == [] and result["stderr"] == ""
    assert result["argv"] == argv  # the process's arguments are left alone


@pytest.mark.parametrize("path", ["missing.conf", "conf", "conf/"])
def test_inaccessible_option_path_is_warned_about_and_still_handed_on(load, present, path):
    # The recorder notes how many records stand when it is built.
    result = load(["-kavro_configuration", path],
                  setup="Recorder.__init__ = lambda self: calls.append(['Configuration', len(records)])")
    assert warnings(result) == [
        ["kavro.configuration", "WARNING", f"kavro configuration file {path} is not accessible, and will not be loaded."]
    ]
    assert cfgs_args(result)[4] == path
    # The warning comes before the configuration type is touched.
    assert [c[:2] for c in result["calls"]] == [["Configuration", 1], ["load_entrypoint", ["kavro.configuration"]],
                                                ["load_cfgs", cfgs_args(result)]]


def test_option_without_a_value_stops_with_the_usage_error(load):
    child = load(["secret", "--kavro-configuration"], expect_status=2)
    assert "usage: kavro [--kavro-configuration KAVRO_CONFIGURATION]" in child.stderr
    assert "argument --kavro-configuration/-kavro_configuration: expected one argument" in child.stderr


@pytest.mark.parametrize(
    "eps, files, expected",
    [
        ([], ["/etc/kavro.conf", "x 100%.conf"],
         ["Loaded Kavro configuration from:", "  - file /etc/kavro.conf", "  - file x 100%.conf"]),
        ([{"text": "one = pkg.mod:cfg", "module": "pkg.mod", "dist": "dist-a 1.0"},
          {"text": "two = other:cfg", "module": "other"}],
         ["/etc/kavro.conf"],
         ["Loaded Kavro configuration from:", "  - ep dist-a 1.0 one = pkg.mod:cfg",
          "  - ep other two = other:cfg", "  - file /etc/kavro.conf"]),
        ([{"text": "t", "module": "m"}], [], ["Loaded Kavro configuration from:", "  - ep m t"]),
    ],
)
def test_what_was_loaded_is_logged_at_debug(load, eps, files, expected):
    result = load(eps=eps, files=files)
    assert [r[2] for r in result["records"]] == expected
    assert {(r[0], r[1]) for r in result["records"]} == {("kavro.configuration", "DEBUG")}


def test_entry_point_whose_dist_is_none_still_shows_it(load):
    result = load(eps=[{"text": "t", "module": "m"}], setup="EntryPoint.dist = None")
    assert result["records"][1][2] == "  - ep None t"


BOOM = "def boom(*args, **kwargs):\n    raise OSError('provider failed')\n"


@pytest.mark.parametrize(
    "setup, eps, error",
    [
        (BOOM + "Recorder.__init__ = boom", [], ["OSError", "provider failed"]),
        (BOOM + "Recorder.load_entrypoint = boom", [], ["OSError", "provider failed"]),
        (BOOM + "Recorder.load_cfgs = boom", [], ["OSError", "provider failed"]),
        # An entry point without `module` fails even when it has `dist`.
        ("", [{"text": "t", "dist": "d"}], ["AttributeError", "'EntryPoint' object has no attribute 'module'"]),
        (BOOM + "EntryPoint.__str__ = boom", [{"text": "t", "module": "m"}], ["OSError", "provider failed"]),
        # The record's pieces are made in the order they stand: its source first.
        ("class Dist:\n    def __str__(self):\n        raise OSError('dist failed')\n"
         "EntryPoint.dist = Dist()\n" + BOOM + "EntryPoint.__str__ = boom",
         [{"text": "t", "module": "m"}], ["OSError", "dist failed"]),
        ("import kavro.datastructures as d; del d.Configuration", [],
         ["ImportError", "cannot import name 'Configuration' from 'kavro.datastructures'"]),
    ],
)
def test_a_failure_fails_the_load_unchanged(load, setup, eps, error):
    result = load(eps=eps, setup=setup)
    assert result["error"][0] == error[0] and result["error"][1].startswith(error[1])
    assert result["bound"] is False


def test_later_calls_read_arguments_and_attributes_afresh(load, present):
    after = textwrap.dedent(
        """
        import os
        os.environ["KAVRO_CONFIGURATION"] = "late"
        sys.argv = ["kavro", "--kavro-configuration", "conf/kavro.yaml"]
        c.SERVER_CONFIG = "/patched.conf"
        first = c.configuration
        second = c.load_configuration()
        result["again"] = [second is not first, c.configuration is first, c.ENV_CONFIG]
        try:
            c.load_configuration(1)
        except TypeError as exc:
            result["again"].append(str(exc))
        result["doc"] = c.load_configuration.__doc__
        """
    )
    result = load(env={"KAVRO_CONFIGURATION": "early"}, after=after)
    first, second = [call[1] for call in result["calls"] if call[0] == "load_cfgs"]
    assert first[0] == "/etc/kavro.conf" and first[3:] == ["early", ""]
    assert second[0] == "/patched.conf" and second[3:] == ["early", "conf/kavro.yaml"]
    assert result["again"] == [True, True, "early", "load_configuration() takes 0 positional arguments but 1 was given"]
    assert result["doc"] is None


# --- the console script with the framework's configuration type -------------


@pytest.fixture
def kavro(tmp_path):
    def run(*words, env=None, status=0):
        environ = {k: v for k, v in os.environ.items() if k != "KAVRO_CONFIGURATION"}
        environ.update(HOME=str(tmp_path), **(env or {}))
        script = os.path.join(os.path.dirname(sys.executable), "kavro")
        child = subprocess.run([script, *words], capture_output=True, text=True, cwd=tmp_path, env=environ)
        assert child.returncode == status, child.stderr
        return child

    (tmp_path / "site.yaml").write_text("a: 1\n")
    return run


@pytest.mark.parametrize(
    "words, env",
    [
        (["--kavro-configuration", "site.yaml", "-d", "secret"], None),
        (["-d", "secret", "-kavro_configuration=site.yaml"], None),
        (["-d", "secret"], {"KAVRO_CONFIGURATION": "site.yaml"}),
    ],
)
def test_console_script_loads_the_configuration_file(kavro, words, env):
    child = kavro(*words, env=env)
    assert "DEBUG: Loaded Kavro configuration from:\nDEBUG:   - file site.yaml\n" in child.stderr
    assert "Usage:\n  kavro secret" in child.stdout


def test_console_script_without_a_configuration_value_stops_with_status_2(kavro):
    child = kavro("secret", "--kavro-configuration", status=2)
    assert "expected one argument" in child.stderr


@pytest.mark.parametrize("content", ["a: [1\n", "- not a mapping\n"])
def test_console_script_goes_on_when_the_configuration_fails(kavro, tmp_path, content):
    (tmp_path / "broken.yaml").write_text(content)
    child = kavro("secret", "--kavro-configuration", "broken.yaml")
    assert "ERROR: The kavro configuration could not be loaded:" in child.stderr
    assert "Usage:\n  kavro secret" in child.stdout


@pytest.mark.parametrize(
    "words, kept",
    [
        (["--kavro-configuration", "F", "secret"], ["secret"]),
        (["secret", "-kavro_configuration=F", "-d"], ["secret", "-d"]),
        (["--kavro-conf=F", "-d", "--kav", "G"], ["-d"]),
        (["-k", "x", "-kavro", "y", "--", "--kavro-configuration", "F"],
         ["-k", "x", "-kavro", "y", "--", "--kavro-configuration", "F"]),
        (["secret", "--kavro-configuration"], ["secret"]),
    ],
)
def test_console_script_leaves_the_option_out_of_its_words(words, kept):
    from kavro.cli import main as host

    assert host.without_configuration_option(words) == kept
