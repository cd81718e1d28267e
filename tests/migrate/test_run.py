"""The run of `migrate abstract`, with its checks and patcher replaced by fakes.

The checks and the patcher are exercised for real in test_end_to_end.py; here
they are small recorders, so that discovery, the worker threads, the drain,
the three logs and the summary can be checked on their own.
"""

import errno
import os
import queue
import threading
import time
import types

import pytest

from helpers import RUN_FILES, summary

CSV_URL = "https://tokens.example.test/pid_tokens.csv"


def suggestion(path):
    return f"{path}:\n    line 1: old -> new\n"


class Fakes:
    """Recording stand-ins for the three checks and the patcher."""

    def __init__(self, abstract):
        self.abstract = abstract
        self.events = []  # (kind, path, thread), in call order
        self.patch_calls = []  # (patch_type, msg)
        self.messages = {}  # path -> message text, or None for no message
        self.check_delay = 0.0
        self.patch = lambda patch_type, msg, success_queue, failer_queue: None
        self.alive = 0
        self.most_alive = 0
        self.lock = threading.Lock()

    def check(self, kind):
        fakes = self

        def check(self, file_path, msg_queue):
            with fakes.lock:
                fakes.alive += 1
                fakes.most_alive = max(fakes.most_alive, fakes.alive)
            fakes.events.append((kind, file_path, threading.current_thread()))
            time.sleep(fakes.check_delay)
            msg = fakes.messages.get(file_path, suggestion(file_path))
            with fakes.lock:
                fakes.alive -= 1
            if msg is not None:
                msg_queue.put(msg)

        return self.abstract.except_log(check)

    def apply_patches(self):
        fakes = self

        def apply_patches(self, *, patch_type, msg, success_queue, failer_queue):
            fakes.patch_calls.append((patch_type, msg))
            return fakes.patch(patch_type, msg, success_queue, failer_queue)

        return apply_patches

    def checked(self, kind):
        return [path for k, path, _ in self.events if k == kind]


@pytest.fixture
def fakes(abstract, monkeypatch):
    fakes = Fakes(abstract)
    cls = abstract.MigrateAbstractCommand
    for kind in ("init", "yaml", "python"):
        monkeypatch.setattr(cls, f"check_{kind}", fakes.check(kind))
    monkeypatch.setattr(cls, "apply_patches", fakes.apply_patches())
    monkeypatch.setattr(abstract, "read_tokens", lambda: {})
    monkeypatch.setattr(abstract, "CSV_URL", CSV_URL)
    return fakes


@pytest.fixture
def sleeps(abstract, monkeypatch):
    """Records the pauses of the worker-slot wait and keeps them short."""
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        time.sleep(0.005)

    monkeypatch.setattr(abstract, "time", types.SimpleNamespace(sleep=sleep))
    return pauses


@pytest.fixture
def command(abstract):
    return abstract.MigrateAbstractCommand()


def run(command, *argv):
    return command.run(command.parser.parse_args([str(a) for a in argv]))


def make_files(root, *names):
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    return root


def test_file_kinds_follow_the_lower_cased_name(fakes, command, tmp_path):
    repo = make_files(
        tmp_path,
        "CONFIG.YML", "data.py.yml", "tb.yaml",
        "__INIT__.PY", "pkg/__init__.py",
        "Tool.PY", "notes.yaml.py",
        "__init__.pyc", "data.json", "README",
        "x.py/inner.txt", "real/inner.py", "target.txt",
    )  # fmt: skip
    (repo / "linked.py").symlink_to(repo / "target.txt")
    (repo / "broken.py").symlink_to(repo / "missing.py")
    (repo / "dirlink").symlink_to(repo / "real", target_is_directory=True)

    run(command, repo)

    assert sorted(fakes.checked("yaml")) == [f"{repo}/{n}" for n in ("CONFIG.YML", "data.py.yml", "tb.yaml")]
    assert sorted(fakes.checked("init")) == [f"{repo}/__INIT__.PY", f"{repo}/pkg/__init__.py"]
    assert sorted(fakes.checked("python")) == [
        f"{repo}/Tool.PY", f"{repo}/linked.py", f"{repo}/notes.yaml.py", f"{repo}/real/inner.py",
    ]  # fmt: skip


def test_init_files_go_first_in_walk_order_on_the_calling_thread(fakes, command, tmp_path, monkeypatch):
    make_files(tmp_path, "a/b/c/__init__.py", "a/b/__init__.py", "a/__init__.py", "a/b/tool.py", "a/tb.yaml")
    monkeypatch.chdir(tmp_path)

    run(command)

    assert fakes.checked("init") == ["./a/__init__.py", "./a/b/__init__.py", "./a/b/c/__init__.py"]
    assert fakes.checked("yaml") == ["./a/tb.yaml"]
    assert fakes.checked("python") == ["./a/b/tool.py"]
    kinds = [kind for kind, _, _ in fakes.events]
    assert kinds[:3] == ["init"] * 3
    threads = {kind: thread for kind, _, thread in fakes.events}
    assert threads["init"] is threading.main_thread()
    assert threads["yaml"] is not threading.main_thread()
    assert threads["python"] is not threading.main_thread()


@pytest.mark.parametrize("entry", [list, iter], ids=["list", "iterator"])
def test_walk_entries_are_unpacked_like_any_three_item_iterable(fakes, command, tmp_path, monkeypatch, entry):
    repo = make_files(tmp_path, "tb.yaml", "tool.py")
    monkeypatch.setattr(os, "walk", lambda top, onerror=None: [entry([str(repo), [], ["tb.yaml", "tool.py"]])])
    run(command, repo)
    assert fakes.checked("yaml") == [f"{repo}/tb.yaml"]
    assert fakes.checked("python") == [f"{repo}/tool.py"]


@pytest.mark.parametrize("entry, error, message", [
    (["r", [], [], []], ValueError, "too many values to unpack (expected 3)"),
    (("r", []), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_walk_entries_of_another_length_fail_as_unpacking_does(
    fakes, command, tmp_path, monkeypatch, entry, error, message
):
    monkeypatch.setattr(os, "walk", lambda top, onerror=None: [entry])
    with pytest.raises(error) as raised:
        run(command, tmp_path)
    assert type(raised.value) is error and str(raised.value) == message
    assert fakes.events == []


@pytest.mark.parametrize(
    "flags, kinds, counts, bars",
    [
        ([], {"init", "yaml", "python"},
         ["Found 1 __init__.py files", "Found 2 Python files", "Found 1 YAML files"], ["init", "yaml", "python"]),
        (["--yaml"], {"yaml"}, ["Found 1 YAML files"], ["yaml"]),
        (["--init", "--python"], {"init", "python"},
         ["Found 1 __init__.py files", "Found 2 Python files"], ["init", "python"]),
    ],
)  # fmt: skip
def test_kind_flags_select_counts_bars_and_checks(
    abstract, fakes, command, records, tmp_path, monkeypatch, run_paths, flags, kinds, counts, bars
):
    made = []

    def tqdm(iterable, **settings):
        made.append((settings, list(iterable)))
        return iter(iterable)

    monkeypatch.setattr(abstract, "tqdm", tqdm)
    repo = make_files(tmp_path, "pkg/__init__.py", "one.py", "two.py", "tb.yml")

    run(command, repo, *flags)

    assert {kind for kind, _, _ in fakes.events} == kinds
    assert [settings for settings, _ in made] == [{"desc": label} for label in bars]
    announce = {
        "init": "Iterating over init files...",
        "yaml": "Iterating over yaml files...",
        "python": "Iterating over python files...",
    }
    assert records("INFO") == [
        ("INFO", "Discovering files..."),
        *[("INFO", count) for count in counts],
        *[("INFO", announce[label]) for label in bars],
        ("INFO", summary(CSV_URL, run_paths)),
    ]


@pytest.mark.parametrize("limit", [1, 2])
def test_workers_stay_within_the_limit(fakes, command, sleeps, tmp_path, limit):
    repo = make_files(tmp_path, "a.yaml", "b.yaml", *[f"s{i}.py" for i in range(5)])
    fakes.check_delay = 0.02

    run(command, repo, "--threads", limit)

    assert len(fakes.checked("yaml")) == 2 and len(fakes.checked("python")) == 5
    assert fakes.most_alive <= limit
    assert set(sleeps) == {0.1}
    if limit == 1:
        # every worker after the first waits for the one before it
        assert fakes.most_alive == 1
        assert len(sleeps) >= 6


def test_default_limit_starts_five_workers_without_pause(fakes, command, sleeps, tmp_path):
    repo = make_files(tmp_path, *[f"s{i}.py" for i in range(5)])

    run(command, repo)

    assert len(fakes.checked("python")) == 5
    assert sleeps == []
    assert command.max_threads == 100


@pytest.mark.parametrize("requested", [0, -3])
def test_limit_below_one_is_raised_to_one(fakes, command, sleeps, tmp_path, requested):
    repo = make_files(tmp_path, "a.yaml", "b.py", "c.py")
    runner = threading.Thread(target=run, args=(command, repo, "--threads", requested), daemon=True)
    runner.start()
    runner.join(timeout=30)

    assert not runner.is_alive(), "the run never ended"
    assert command.max_threads == 1
    assert len(fakes.events) == 3
    assert fakes.most_alive == 1


def ended_thread():
    thread = threading.Thread(target=lambda: None)
    thread.start()
    thread.join()
    return thread


def test_slot_wait_returns_at_once_below_the_limit(command, sleeps):
    finished = ended_thread()
    command.threads.append(finished)
    command.max_threads = 2

    command.wait_for_thread_slot()

    assert sleeps == []
    assert command.threads == [finished]  # ended workers are only pruned when the list is full


def test_slot_wait_pauses_then_prunes_ended_workers(command, sleeps):
    command.threads.extend([ended_thread(), ended_thread()])
    command.max_threads = 2

    command.wait_for_thread_slot()

    assert sleeps == [0.1]
    assert command.threads == []


def test_slot_wait_holds_until_a_live_worker_ends(abstract, command, monkeypatch):
    release = threading.Event()
    worker = threading.Thread(target=release.wait)
    worker.start()
    command.threads.append(worker)
    command.max_threads = 1
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        if len(pauses) == 3:
            release.set()
            worker.join()

    monkeypatch.setattr(abstract, "time", types.SimpleNamespace(sleep=sleep))

    command.wait_for_thread_slot()

    assert pauses == [0.1, 0.1, 0.1]
    assert command.threads == []


def test_workers_stay_listed_across_runs(fakes, command, sleeps, tmp_path):
    first = make_files(tmp_path / "first", "a.py", "b.py", "c.py")
    second = make_files(tmp_path / "second", "d.py")

    run(command, first)
    assert len(command.threads) == 3
    assert not any(thread.is_alive() for thread in command.threads)
    earlier = list(command.threads)

    run(command, second, "--threads", 3)

    assert sleeps == [0.1]  # the first run's ended workers filled the list
    assert len(command.threads) == 1 and command.threads[0] not in earlier


def test_workers_are_plain_threads_running_the_bound_check(abstract, fakes, command, tmp_path, monkeypatch):
    made = []

    class Thread(threading.Thread):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(abstract, "threading", types.SimpleNamespace(Thread=Thread))
    repo = make_files(tmp_path, "tb.yaml", "s.py")

    run(command, repo)

    assert [args for args, _ in made] == [(), ()]
    assert [set(kwargs) for _, kwargs in made] == [{"target", "args"}] * 2
    (_, yaml_kw), (_, python_kw) = made
    assert yaml_kw["target"] == command.check_yaml and python_kw["target"] == command.check_python
    assert yaml_kw["args"][0] == f"{repo}/tb.yaml" and python_kw["args"][0] == f"{repo}/s.py"
    assert all(isinstance(kwargs["args"][1], queue.Queue) for _, kwargs in made)
    assert not any(thread.daemon for thread in command.threads)


def test_drain_logs_init_then_yaml_then_python_messages(
    abstract, fakes, command, records, tmp_path, stale_logs, run_paths
):
    repo = make_files(tmp_path, "a/__init__.py", "a/b/__init__.py", "broken.yaml", "tb.yaml", "s.py")
    fakes.messages[f"{repo}/broken.yaml"] = f"{repo}/broken.yaml: Could not load yaml file"
    fakes.messages[f"{repo}/tb.yaml"] = None  # nothing to suggest

    run(command, repo)

    init_a, init_b = suggestion(f"{repo}/a/__init__.py"), suggestion(f"{repo}/a/b/__init__.py")
    failed_yaml = f"{repo}/broken.yaml: Could not load yaml file"
    script = suggestion(f"{repo}/s.py")
    drained = [init_a, init_b, failed_yaml, script]
    kinds = abstract.FileTypes
    assert fakes.patch_calls == list(zip([kinds.PYTHON, kinds.PYTHON, kinds.YAML, kinds.PYTHON], drained))
    assert run_paths.changes.read_text() == "".join(msg + "\n" for msg in drained)
    # nothing was applied: every message is shown, and the outcome logs are emptied
    assert records("WARNING", "CRITICAL") == [("WARNING", msg) for msg in drained]
    assert run_paths.success.read_text() == "" and run_paths.failures.read_text() == ""


def test_patch_outcomes_reach_their_logs(fakes, command, records, tmp_path, monkeypatch, stale_logs, run_paths):
    # the file that fails holds ":" in its name: its entry still names it whole
    make_files(tmp_path, "applied/__init__.py", "applied/refused/__init__.py", "skipped.yaml", "rai:ses.py")
    monkeypatch.chdir(tmp_path)
    applied, refused = suggestion("./applied/__init__.py"), suggestion("./applied/refused/__init__.py")
    skipped, raises = suggestion("./skipped.yaml"), suggestion("./rai:ses.py")
    success_entry = f"{tmp_path}/applied/__init__.py:\n  - FIXES_ADDED\n"
    failure_entry = f"{tmp_path}/applied/refused/__init__.py:\n  - LOADING_FAILURE - duplicate keys\n"
    error_entry = f"{tmp_path}/rai:ses.py\n  - PATCHING_ERROR: Failed to apply patch: no such line\n"

    def patch(patch_type, msg, success_queue, failer_queue):
        if msg == applied:
            success_queue.put(success_entry)
            return True
        if msg == refused:
            failer_queue.put(failure_entry)
            return False
        if msg == raises:
            raise ValueError("no such line")
        return None

    fakes.patch = patch

    run(command, "--apply-fixes")

    assert command.apply_fixes_flag is True and command.apply_comments_flag is False
    assert run_paths.changes.read_text() == "".join(msg + "\n" for msg in (applied, refused, skipped, raises))
    assert run_paths.success.read_text() == success_entry + "\n"
    assert run_paths.failures.read_text() == failure_entry + "\n" + error_entry + "\n"
    assert records("WARNING", "CRITICAL") == [
        ("WARNING", refused),
        ("WARNING", skipped),
        ("WARNING", success_entry),
        ("CRITICAL", failure_entry),
        ("CRITICAL", error_entry),
    ]


def test_run_without_files_still_writes_logs_and_summary(fakes, command, records, tmp_path, stale_logs, run_paths):
    (tmp_path / "empty").mkdir()

    run(command, tmp_path / "empty")

    assert fakes.events == [] and fakes.patch_calls == [] and command.threads == []
    assert [log.read_text() for log in run_paths.logs] == ["", "", ""]
    assert records() == [
        ("INFO", "Discovering files..."),
        ("INFO", "Found 0 __init__.py files"),
        ("INFO", "Found 0 Python files"),
        ("INFO", "Found 0 YAML files"),
        ("INFO", "Iterating over init files..."),
        ("INFO", "Iterating over yaml files..."),
        ("INFO", "Iterating over python files..."),
        ("INFO", summary(CSV_URL, run_paths)),
    ]


def test_the_summary_names_the_logs_where_the_module_attributes_put_them(
    abstract, fakes, command, records, tmp_path, monkeypatch
):
    # relative paths as long as the shared ones in /tmp: the same columns
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tmp_").mkdir()
    for attribute, name in RUN_FILES.items():
        monkeypatch.setattr(abstract, attribute, f"tmp_/{name}")
    (tmp_path / "repo").mkdir()

    run(command, "repo")

    assert records("INFO")[-1][1].endswith(
        "The following log files have been created to help with this process:\n"
        "    tmp_/kavro_migrate_changes.log   -- All suggested changes\n"
        "    tmp_/kavro_migrate_success.log   -- Successfully patched files\n"
        "    tmp_/kavro_migrate_failures.log  -- Failed to patch files\n"
    )
    assert sorted(os.listdir(tmp_path / "tmp_")) == sorted(RUN_FILES.values())


def test_token_file_failure_stops_the_run_before_discovery(
    abstract, fakes, command, records, tmp_path, monkeypatch, stale_logs, run_paths
):
    def read_tokens():
        raise FileNotFoundError("pid_tokens.csv")

    monkeypatch.setattr(abstract, "read_tokens", read_tokens)
    repo = make_files(tmp_path, "s.py")

    with pytest.raises(FileNotFoundError, match="pid_tokens.csv"):
        run(command, repo)

    assert fakes.events == [] and records() == []
    assert [log.read_text() for log in run_paths.logs] == ["stale\n"] * 3


@pytest.mark.parametrize("kind", ["changes", "success", "failures"])
def test_a_link_planted_at_a_log_path_is_refused(fakes, command, tmp_path, stale_logs, run_paths, kind):
    planted = run_paths.log(kind)
    victim = tmp_path / "victim.txt"
    victim.write_text("precious\n")
    planted.unlink()
    planted.symlink_to(victim)
    repo = make_files(tmp_path / "repo", "s.py")
    entry = f"{repo}/s.py:\n  - FIXES_ADDED\n"

    def patch(patch_type, msg, success_queue, failer_queue):
        success_queue.put(entry)
        return True

    fakes.patch = patch

    with pytest.raises(OSError) as refused:
        run(command, repo, "-f")

    assert refused.value.errno == errno.ELOOP
    assert victim.read_text() == "precious\n"
    assert planted.is_symlink()
    # every log is opened before the first patch: refused before anything was
    # patched, and the other logs are left as they were
    assert fakes.patch_calls == []
    assert [log.read_text() for log in run_paths.logs if log != planted] == ["stale\n", "stale\n"]


def test_an_interrupt_while_patching_stops_the_run_with_the_changes_log_closed(
    fakes, command, tmp_path, stale_logs, run_paths
):
    repo = make_files(tmp_path, "a/__init__.py", "a/b/__init__.py", "a/b/c/__init__.py")

    def patch(patch_type, msg, success_queue, failer_queue):
        if "/a/b/__init__.py" in msg:
            raise KeyboardInterrupt
        return True

    fakes.patch = patch

    with pytest.raises(KeyboardInterrupt):
        run(command, repo, "-c")

    written = [suggestion(f"{repo}/a/__init__.py"), suggestion(f"{repo}/a/b/__init__.py")]
    assert run_paths.changes.read_text() == "".join(msg + "\n" for msg in written)
    assert run_paths.success.read_text() == run_paths.failures.read_text() == "stale\n"


def test_a_file_name_the_encoding_cannot_hold_does_not_cut_the_changes_log(
    fakes, command, tmp_path, stale_logs, run_paths
):
    odd = os.path.join(os.fsencode(tmp_path), b"odd\xff.yaml")
    with open(odd, "w"):
        pass
    make_files(tmp_path, "later.py")

    run(command, tmp_path)

    assert run_paths.changes.read_text() == (
        f"{tmp_path}/odd\\udcff.yaml:\n    line 1: old -> new\n\n" + suggestion(f"{tmp_path}/later.py") + "\n"
    )
