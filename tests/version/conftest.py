"""Fixtures shared by the tests of the version road.

`fake_pip` puts recording `pip` and `pip3` scripts first on PATH (with
PIP_NO_INDEX=1, so that nothing could reach a package index even if the
real installer ran). Each call is recorded; what it prints is set per
command with `on()`:

    fake_pip.on("index", "versions", "kavro", stdout="Available versions: 2.1, 2.0\\n")
    fake_pip.on("uninstall", prog="pip3", status=1, stderr="refused")
    fake_pip.on("index", "versions", stdout=..., gather=3)   # a rendezvous of 3 calls
    fake_pip.on("uninstall", sleep=600, ignore_term=True)     # a slow call

A call takes the rule whose words are the longest prefix of its arguments
(the later of two equal ones); without one it prints nothing and succeeds.
`gather=n` makes every call of that rule wait until n of them have started
before it answers: calls that cannot all be alive at once miss the
rendezvous, print "rendezvous missed" on standard error and nothing on
standard output, and exit with status 3.
`sleep=s` makes a call write its process id into the folder `pids` (a file
that holds its session's id) and then
sleep `s` seconds before it answers (with `ignore_term`, deaf to SIGTERM;
with `ignore_int`, deaf to SIGINT: such a signal is only noted, see
`signals_received`); whatever such a call leaves running is killed when the
test ends. `hold=True` does the same, but the call works on
until the test calls `release()` (or a minute has passed), and then answers.
Slow and held calls go on when their parent is gone (they ignore SIGHUP).

With `keep_state(...)` the fake is a recording installer with a state: the
installed packages (name to version). `pip3 list` prints them as JSON (when
its rule prints nothing else), `pip3 uninstall` removes the names it is
given and `pip3 install` sets each `name==version` it is given; a call
changes the state only when it answers, so a call that is stopped before
(an interrupt, a kill) changes nothing, and one that is not stopped changes
it whenever it gets there.
"""

import json
import os
import signal
import sys
import textwrap
from pathlib import Path

import pytest

# How long a rendezvous waits before it gives up, so that a broken run ends
# instead of hanging; only the outcome is checked, never the time.
GATHER_LIMIT_SECONDS = 60
# How long a held call waits for its release before it goes on by itself.
HOLD_LIMIT_SECONDS = 60

FAKE_PIP = textwrap.dedent(
    """\
    #!{python}
    import json, os, signal, sys, time

    with open({config!r}) as stream:
        config = json.load(stream)
    prog, args = os.path.basename(sys.argv[0]), sys.argv[1:]
    record = {{"prog": prog, "args": args, "virtual_env": os.environ.get("VIRTUAL_ENV"), "cwd": os.getcwd()}}
    log = os.open(config["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    os.write(log, (json.dumps(record) + "\\n").encode())
    os.close(log)

    chosen, chosen_index = None, -1
    for index, rule in enumerate(config["rules"]):
        words = rule["words"]
        if rule["prog"] not in (None, prog) or args[:len(words)] != words:
            continue
        if chosen is None or len(words) >= len(chosen["words"]):
            chosen, chosen_index = rule, index
    if chosen is None:
        chosen = {{"gather": 0, "sleep": 0, "hold": False, "stdout": "", "stderr": "", "status": 0}}

    if chosen["gather"]:
        arrivals = os.path.join(config["arrivals"], str(chosen_index))
        os.makedirs(arrivals, exist_ok=True)
        open(os.path.join(arrivals, str(os.getpid())), "w").close()
        deadline = time.monotonic() + config["gather_limit"]
        while len(os.listdir(arrivals)) < chosen["gather"]:
            if time.monotonic() > deadline:
                sys.stderr.write("rendezvous missed\\n")
                sys.exit(3)
            time.sleep(0.01)

    def note_signal(number, frame):
        with open(os.path.join(config["signals"], str(os.getpid())), "a") as stream:
            stream.write(signal.Signals(number).name + "\\n")

    if chosen["sleep"] or chosen["hold"]:
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        if chosen["ignore_term"]:
            signal.signal(signal.SIGTERM, note_signal)
        if chosen["ignore_int"]:
            signal.signal(signal.SIGINT, note_signal)
        written = config["pids"] + ".%d" % os.getpid()
        with open(written, "w") as stream:
            stream.write(str(os.getsid(0)))
        os.replace(written, os.path.join(config["pids"], str(os.getpid())))
        if chosen["hold"]:
            deadline = time.monotonic() + config["hold_limit"]
            while not os.path.exists(config["release"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        else:
            time.sleep(chosen["sleep"])

    if os.path.exists(config["state"]):
        with open(config["state"]) as stream:
            state = json.load(stream)
        names = [arg for arg in args[1:] if not arg.startswith("-")]
        if args[:1] == ["list"] and not chosen["stdout"]:
            sys.stdout.write(json.dumps([{{"name": n, "version": v}} for n, v in state.items()]))
        if args[:1] in (["uninstall"], ["install"]):
            if args[0] == "uninstall":
                state = {{n: v for n, v in state.items() if n not in names}}
            else:
                state.update(name.split("==", 1) for name in names if "==" in name)
            with open(config["state"] + ".new", "w") as stream:
                json.dump(state, stream)
            os.replace(config["state"] + ".new", config["state"])

    sys.stdout.buffer.write(bytes.fromhex(chosen["stdout"]))
    sys.stderr.buffer.write(bytes.fromhex(chosen["stderr"]))
    sys.exit(chosen["status"])
    """
)


def _as_bytes(text):
    return text if isinstance(text, bytes) else text.encode()


class FakePip:
    def __init__(self, folder):
        self.bin = folder / "bin"
        self.bin.mkdir(parents=True)
        self.log = folder / "calls.jsonl"
        self._config_path = folder / "config.json"
        self._config = {
            "log": str(self.log),
            "arrivals": str(folder / "arrivals"),
            "pids": str(folder / "pids"),
            "gather_limit": GATHER_LIMIT_SECONDS,
            "hold_limit": HOLD_LIMIT_SECONDS,
            "release": str(folder / "release"),
            "signals": str(folder / "signals"),
            "state": str(folder / "installed.json"),
            "rules": [],
        }
        (folder / "pids").mkdir()
        (folder / "signals").mkdir()
        self._pids = folder / "pids"
        self._save()
        script = FAKE_PIP.format(python=sys.executable, config=str(self._config_path))
        for name in ("pip", "pip3"):
            path = self.bin / name
            path.write_text(script)
            path.chmod(0o755)

    def on(self, *words, stdout=b"", stderr=b"", status=0, prog=None, gather=0, sleep=0, hold=False,
           ignore_term=False, ignore_int=False):
        """What a call whose arguments begin with `words` prints and returns."""
        self._config["rules"].append({
            "words": list(words),
            "prog": prog,
            "stdout": _as_bytes(stdout).hex(),
            "stderr": _as_bytes(stderr).hex(),
            "status": status,
            "gather": gather,
            "sleep": sleep,
            "hold": hold,
            "ignore_term": ignore_term,
            "ignore_int": ignore_int,
        })
        self._save()
        return self

    def versions(self, package, *versions, gather=0):
        """`pip index versions <package>` lists `versions`, newest first."""
        listing = f"{package} ({versions[0]})\nAvailable versions: {', '.join(versions)}\n"
        return self.on("index", "versions", package, stdout=listing, gather=gather)

    def keep_state(self, *pairs):
        """Makes the fake a recording installer with `pairs` (name, version)
        installed."""
        Path(self._config["state"]).write_text(json.dumps(dict(pairs)))
        return self

    @property
    def installed(self):
        """The installed packages now: name to version."""
        return json.loads(Path(self._config["state"]).read_text())

    def signals_received(self, pid):
        """The names of the signals that call `pid` was deaf to, in the
        order they came."""
        path = Path(self._config["signals"]) / str(pid)
        return path.read_text().split() if path.exists() else []

    def release(self):
        """Lets every held call, now and later, go on."""
        Path(self._config["release"]).touch()

    @property
    def calls(self):
        """Every call so far, in the order they started: dicts with `prog`,
        `args`, `virtual_env` and `cwd`."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    @property
    def slow_pids(self):
        """The process ids of the calls that went to sleep."""
        return sorted(int(name) for name in os.listdir(self._pids))

    @property
    def sessions(self):
        """The sessions of the calls that went to sleep (the shell that kavro
        started leads each one)."""
        return {int((self._pids / str(pid)).read_text()) for pid in self.slow_pids}

    def living_pids(self):
        """Those of `slow_pids` still running this fake (a process that has
        ended but is not yet reaped counts as ended)."""
        return [pid for pid in self.slow_pids if is_running(pid, str(self.bin))]

    def _save(self):
        self._config_path.write_text(json.dumps(self._config))


def is_running(pid, program):
    """Whether process `pid` runs and its command line names `program` (so a
    reused process id is never taken for it)."""
    try:
        with open(f"/proc/{pid}/stat") as stream:
            state = stream.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as stream:
            command = stream.read().decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z" and program in command


@pytest.fixture
def fake_pip(tmp_path, monkeypatch):
    pip = FakePip(tmp_path / "fake_pip")
    monkeypatch.setenv("PATH", f"{pip.bin}{os.pathsep}{os.environ.get('PATH', '')}")
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    yield pip
    for pid in pip.living_pids():
        os.kill(pid, signal.SIGKILL)
