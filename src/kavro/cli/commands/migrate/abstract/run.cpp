// The run of `migrate abstract`: discovery, the checks (init files on the
// calling thread, YAML and Python files on worker threads), the drain of the
// message queues through the patcher, the three logs and the closing summary.
#include "end_requests.hpp"
#include "interrupt.hpp"
#include "messages.hpp"
#include "safety.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace kavro::migrate {
namespace {

// --- texts and settings ------------------------------------------------------

// The command, as the doc of its interrupt for SIGTERM and SIGHUP names it.
constexpr const char* COMMAND = "migrate abstract";

// The module attributes that name the three logs.
constexpr const char* CHANGES_LOG = "CHANGES_LOG";
constexpr const char* SUCCESS_LOG = "SUCCESS_LOG";
constexpr const char* FAILURES_LOG = "FAILURES_LOG";

constexpr double SLOT_POLL_SECONDS = 0.1;
constexpr long MIN_WORKERS = 1;

constexpr const char* DISCOVERING = "Discovering files...";
constexpr const char* ITERATING_INIT = "Iterating over init files...";
constexpr const char* ITERATING_YAML = "Iterating over yaml files...";
constexpr const char* ITERATING_PYTHON = "Iterating over python files...";
constexpr const char* FOUND = "Found ";
constexpr const char* INIT_COUNT_SUFFIX = " __init__.py files";
constexpr const char* PYTHON_COUNT_SUFFIX = " Python files";
constexpr const char* YAML_COUNT_SUFFIX = " YAML files";
constexpr const char* CANNOT_LIST = "Cannot list {}: {}";
constexpr const char* BAD_START = "{}: {}";

constexpr const char* PATCHING_ERROR = "\n  - PATCHING_ERROR: Failed to apply patch: ";

constexpr const char* SUMMARY =
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{csv_url}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Kavro libraries remains in sync.\n"
    "                    \n"
    "The following log files have been created to help with this process:\n";
// One line per log below the summary: the path, then its description in a
// column two blanks past the longest path (as the fixed paths line up).
constexpr const char* SUMMARY_LOG_INDENT = "    ";
constexpr long SUMMARY_LOG_GAP = 2;
constexpr const char* CHANGES_LOG_NOTE = "-- All suggested changes";
constexpr const char* SUCCESS_LOG_NOTE = "-- Successfully patched files";
constexpr const char* FAILURES_LOG_NOTE = "-- Failed to patch files";

// --- settings of one run -------------------------------------------------------

// A limit below one worker would leave the slot wait looping for ever.
py::object worker_limit(const py::object& requested) {
    py::int_ minimum(MIN_WORKERS);
    return requested < minimum ? py::object(minimum) : requested;
}

void store_settings(const py::object& self, const py::object& args) {
    self.attr("max_threads") = worker_limit(args.attr("threads"));
    self.attr("apply_fixes_flag") = args.attr("apply_fixes");
    self.attr("apply_comments_flag") = args.attr("apply_comments");
}

struct KindFlags {
    bool init;
    bool python;
    bool yaml;
};

// No kind option means every kind.
KindFlags read_kind_flags(const py::object& args) {
    KindFlags flags{py::bool_(args.attr("init")), py::bool_(args.attr("python")), py::bool_(args.attr("yaml"))};
    if (!flags.init && !flags.python && !flags.yaml) {
        flags = {true, true, true};
    }
    return flags;
}

// --- discovery -----------------------------------------------------------------

// Raises an error of type `type` whose text is "<start>: <reason>", with the
// error number as its attribute (the text alone, so that the console shows
// it as written).
[[noreturn]] void raise_bad_start(const py::handle& type, const py::object& code, const py::object& reason,
                                  const py::object& start) {
    py::object error = type(py::str(BAD_START).format(start, reason));
    error.attr("errno") = code;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// A start path that is missing or no directory would be walked as an empty
// tree and the run reported as a success: it stops the run instead, before
// the lock or any log is touched.
void check_start_path(const py::object& start) {
    py::object os = G["os"];
    py::object status;
    try {
        status = os.attr("stat")(start);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
        py::object reason = error.value().attr("strerror");
        if (reason.is_none()) {
            reason = py::str(error.value());
        }
        raise_bad_start(error.type(), error.value().attr("errno"), reason, start);
    }
    if (!py::bool_(py::module_::import("stat").attr("S_ISDIR")(status.attr("st_mode")))) {
        py::object code = py::module_::import("errno").attr("ENOTDIR");
        raise_bad_start(py::handle(PyExc_NotADirectoryError), code, os.attr("strerror")(code), start);
    }
}

enum class FileKind { Yaml, Init, Python, Other };

// The kind of a file, by its name in lower case; the first test that holds
// decides, so data.py.yml is YAML and __init__.py never counts as Python.
FileKind file_kind(const py::handle& name) {
    py::object lower = name.attr("lower")();
    auto ends_with = [&lower](const char* suffix) { return py::bool_(lower.attr("endswith")(suffix)); };
    if (ends_with(".yaml") || ends_with(".yml")) {
        return FileKind::Yaml;
    }
    if (lower.equal(py::str("__init__.py"))) {
        return FileKind::Init;
    }
    if (ends_with(".py")) {
        return FileKind::Python;
    }
    return FileKind::Other;
}

struct DiscoveredFiles {
    py::list python_files;
    py::list init_files;
    py::list yaml_files;
};

// A folder the walk cannot list (the start path included) is passed over,
// but never in silence.
py::object warn_unlisted() {
    return kavro::function("warn_unlisted", [](const py::object& error) {
        G["logger"].attr("warning")(py::str(CANNOT_LIST).format(error.attr("filename"), error.attr("strerror")));
    });
}

// Walks the tree top-down with the interpreter's own walk (links to
// directories not entered). Paths keep the form the walk gives them: the
// checks and the patcher must all see one and the same form.
DiscoveredFiles discover_files(const py::object& start) {
    DiscoveredFiles found;
    py::object path_module = G["os"].attr("path");
    py::object join = path_module.attr("join");
    py::object is_regular_file = path_module.attr("isfile");

    for (py::handle entry : G["os"].attr("walk")(start, "onerror"_a = warn_unlisted())) {
        // `for root, dirs, files in walk`: any three-item iterable will do.
        auto [root, dirs, files] = kavro::unpack<3>(entry);
        for (py::handle name : files) {
            py::object path = join(root, name);
            if (!py::bool_(is_regular_file(path))) {
                continue;
            }
            switch (file_kind(name)) {
                case FileKind::Yaml:
                    found.yaml_files.append(path);
                    break;
                case FileKind::Init:
                    found.init_files.append(path);
                    break;
                case FileKind::Python:
                    found.python_files.append(path);
                    break;
                case FileKind::Other:
                    break;
            }
        }
    }
    return found;
}

void log_info(const std::string& text) {
    G["logger"].attr("info")(kavro::text(text));
}

void log_count(const py::list& files, const char* suffix) {
    log_info(FOUND + std::to_string(py::len(files)) + suffix);
}

void log_counts(const DiscoveredFiles& found, const KindFlags& flags) {
    if (flags.init) {
        log_count(found.init_files, INIT_COUNT_SUFFIX);
    }
    if (flags.python) {
        log_count(found.python_files, PYTHON_COUNT_SUFFIX);
    }
    if (flags.yaml) {
        log_count(found.yaml_files, YAML_COUNT_SUFFIX);
    }
}

py::object new_queue() {
    return G["queue"].attr("Queue")();
}

py::object progress_bar(const py::list& files, const char* label) {
    return G["tqdm"](files, "desc"_a = label);
}

// --- the checks ------------------------------------------------------------------

// Each init file needs the token maps that the files of the directories above
// it recorded, so they are checked one after another, in discovery order, on
// this thread.
void check_init_files(const py::object& self, const py::list& init_files, const py::object& init_queue) {
    log_info(ITERATING_INIT);
    for (py::handle path : progress_bar(init_files, "init")) {
        self.attr("check_init")(path, init_queue);
    }
}

// One worker per file, started as soon as a slot is free; the bar advances as
// each worker starts. `starting` holds the worker from its start until it is
// listed in `threads`, so that a run stopped in between still waits for it.
void start_workers(const py::object& self, const py::list& files, const char* check_name, const char* label,
                   const char* announcement, const py::object& msg_queue, py::object& starting) {
    log_info(announcement);
    py::object thread_class = G["threading"].attr("Thread");
    for (py::handle path : progress_bar(files, label)) {
        self.attr("wait_for_thread_slot")();
        py::object worker = thread_class("target"_a = self.attr(check_name),
                                         "args"_a = py::make_tuple(path, msg_queue));
        starting = worker;
        worker.attr("start")();
        self.attr("threads").attr("append")(worker);
        starting = py::none();
    }
}

void join_workers(const py::object& self) {
    for (py::handle worker : self.attr("threads")) {
        worker.attr("join")();
    }
}

// --- log files ---------------------------------------------------------------------

// Truncates a log opened before the drain, lets `body` write to it and closes
// it, also when `body` fails (then the run's logs close its descriptor).
template <typename Body>
void write_log(LogFile& log, Body&& body) {
    use_then_close(start_log(log), std::forward<Body>(body));
    end_log(log);
}

// One text and its line break in a single write, so that a failing write
// never leaves half an entry behind.
void write_entry(const py::object& stream, const py::handle& text) {
    stream.attr("write")(text + py::str("\n"));
}

// --- the drain ------------------------------------------------------------------------

py::object patching_error_entry(const py::handle& msg, const py::handle& error) {
    return message_file_path(msg) + py::str(PATCHING_ERROR) + py::str(error) + py::str("\n");
}

// Hands one message to the patcher. A message it did not apply is shown as a
// warning; a patcher failure becomes a failure entry and the drain goes on.
void patch_message(const py::object& self, const py::object& patch_type, const py::object& msg,
                   const py::object& success_queue, const py::object& failer_queue) {
    bool applied = false;
    try {
        py::object result = self.attr("apply_patches")("patch_type"_a = patch_type, "msg"_a = msg,
                                                       "success_queue"_a = success_queue,
                                                       "failer_queue"_a = failer_queue);
        applied = py::bool_(result);
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        failer_queue.attr("put")(patching_error_entry(msg, error.value()));
        return;
    }
    if (!applied) {
        G["logger"].attr("warning")(msg);
    }
}

struct MessageQueues {
    py::object init_queue;
    py::object yaml_queue;
    py::object python_queue;
};

// Every message goes to the changes log before it is patched, so the log
// holds the whole run even when a patch fails. Init messages come first.
void drain_messages(const py::object& self, const MessageQueues& queues, LogFile& changes,
                    const py::object& success_queue, const py::object& failer_queue) {
    py::object file_types = G["FileTypes"];
    const std::pair<py::object, py::object> order[] = {
        {queues.init_queue, file_types.attr("PYTHON")},
        {queues.yaml_queue, file_types.attr("YAML")},
        {queues.python_queue, file_types.attr("PYTHON")},
    };
    write_log(changes, [&](const py::object& changes_log) {
        for (const auto& [msg_queue, patch_type] : order) {
            while (!py::bool_(msg_queue.attr("empty")())) {
                py::object msg = msg_queue.attr("get")();
                write_entry(changes_log, msg);
                patch_message(self, patch_type, msg, success_queue, failer_queue);
            }
        }
    });
}

// --- the outcome logs ----------------------------------------------------------------

// The success and failure entries of a run, in the order they were put.
struct Outcomes {
    py::list successes;
    py::list failures;
};

// The entries of an outcome queue, read from the queue's own store without
// taking its lock: a `put` that an interrupt cut short may have left the
// lock held. Every producer has ended (the patcher runs on this thread).
py::list queued_entries(const py::object& entries) {
    return kavro::new_list(entries.attr("queue"));
}

// A log's whole text, each entry followed by a line break, written at once.
void write_whole_log(LogFile& log, const py::list& entries) {
    py::list lines;
    for (py::handle entry : entries) {
        lines.append(entry + py::str("\n"));
    }
    py::object text = py::str("").attr("join")(lines);
    write_log(log, [&text](const py::object& stream) { stream.attr("write")(text); });
}

// Writes the success log and the failures log, each whole. A log that
// cannot be written does not keep the other one from being written. A
// request to end kavro while they are written is held until both are
// complete, then stops the run; the run's end decided, requests change
// nothing. The error to go on, if any, is handed back: the request's
// interrupt, else the first failure.
std::optional<py::error_already_set> write_outcome_logs(RunLogs& logs, const Outcomes& outcomes) {
    HeldRequests held;
    std::optional<py::error_already_set> first;
    const std::pair<LogFile*, const py::list*> steps[] = {
        {&logs.success, &outcomes.successes},
        {&logs.failures, &outcomes.failures},
    };
    for (const auto& [log, entries] : steps) {
        if (log->fd.is_none()) {
            continue;
        }
        try {
            write_whole_log(*log, *entries);
        } catch (py::error_already_set& error) {
            if (!first) {
                first = error;
            }
        }
    }
    if (std::optional<py::error_already_set> request = held.release()) {
        return request;
    }
    return first;
}

// Repeats each entry as a record: successes as warnings, failures as
// critical records.
void log_outcomes(const Outcomes& outcomes) {
    const std::pair<const py::list*, const char*> steps[] = {
        {&outcomes.successes, "warning"},
        {&outcomes.failures, "critical"},
    };
    for (const auto& [entries, level] : steps) {
        py::object record = G["logger"].attr(level);
        for (py::handle entry : *entries) {
            record(entry);
        }
    }
}

// The entries of a run that stopped while it patched files. The file being
// patched when it stopped holds its old text and has no entry, or holds its
// whole new text and has its entry, even when the stop came before the
// patcher had put that entry on the queue.
Outcomes stopped_outcomes(const RunScope& scope, const py::object& success_queue, const py::object& failer_queue) {
    Outcomes outcomes{queued_entries(success_queue), queued_entries(failer_queue)};
    py::object unqueued = scope.unqueued_entry();
    const py::ssize_t count = py::len(outcomes.successes);
    if (!unqueued.is_none() && (count == 0 || outcomes.successes[count - 1].ptr() != unqueued.ptr())) {
        outcomes.successes.append(unqueued);
    }
    return outcomes;
}

// Once a stopped run has edited a file, its outcome logs tell what it did,
// in place of those of an earlier run; before that they stay as they were.
// What it hands back is the interrupt of a request held while the logs were
// written (one that stopping on an ordinary error leaves to raise); a
// failure to write them is passed over, the
// error that stopped the run being the one to report.
std::optional<py::error_already_set> log_stopped_run(const RunScope& scope, RunLogs& logs,
                                                     const py::object& success_queue,
                                                     const py::object& failer_queue) {
    if (!scope.edited()) {
        return std::nullopt;
    }
    std::optional<py::error_already_set> error;
    try {
        error = write_outcome_logs(logs, stopped_outcomes(scope, success_queue, failer_queue));
    } catch (py::error_already_set& failed) {
        error = failed;
    }
    if (error && kavro::is_ordinary_error(*error)) {
        return std::nullopt;
    }
    return error;
}

// The summary names the logs this run wrote.
void log_summary(const RunLogs& logs) {
    const std::pair<const LogFile*, const char*> lines[] = {
        {&logs.changes, CHANGES_LOG_NOTE},
        {&logs.success, SUCCESS_LOG_NOTE},
        {&logs.failures, FAILURES_LOG_NOTE},
    };
    py::ssize_t width = 0;
    for (const auto& [log, note] : lines) {
        width = std::max(width, static_cast<py::ssize_t>(py::len(py::str(log->path))));
    }
    py::object text = py::str(SUMMARY).attr("format")("csv_url"_a = G["CSV_URL"]);
    for (const auto& [log, note] : lines) {
        text = text + py::str(SUMMARY_LOG_INDENT) + py::str(log->path).attr("ljust")(width + SUMMARY_LOG_GAP) +
               py::str(note) + py::str("\n");
    }
    G["logger"].attr("info")(text);
}

// --- the two halves of run -------------------------------------------------------------

// `examined` receives the files of the selected kinds: the only files that
// the patcher may edit.
MessageQueues run_checks(const py::object& self, const py::object& args, py::list& examined, py::object& starting) {
    store_settings(self, args);
    G["read_tokens"]();
    KindFlags flags = read_kind_flags(args);
    py::object start = args.attr("path");

    log_info(DISCOVERING);
    DiscoveredFiles found = discover_files(start);
    log_counts(found, flags);

    MessageQueues queues;
    queues.init_queue = new_queue();
    if (flags.init) {
        check_init_files(self, found.init_files, queues.init_queue);
    }
    queues.yaml_queue = new_queue();
    if (flags.yaml) {
        start_workers(self, found.yaml_files, "check_yaml", "yaml", ITERATING_YAML, queues.yaml_queue, starting);
    }
    queues.python_queue = new_queue();
    if (flags.python) {
        start_workers(self, found.python_files, "check_python", "python", ITERATING_PYTHON, queues.python_queue,
                      starting);
    }
    join_workers(self);
    if (flags.init) {
        examined.attr("extend")(found.init_files);
    }
    if (flags.yaml) {
        examined.attr("extend")(found.yaml_files);
    }
    if (flags.python) {
        examined.attr("extend")(found.python_files);
    }
    return queues;
}

// The three logs are opened before the first file is edited, so that a log
// that cannot be written stops the run while every file is still untouched;
// each is truncated only when its step begins. The outcome logs are written
// whole before their entries are repeated on the console, and a run that
// stops once it has edited a file still writes them (see log_stopped_run).
void report_results(const py::object& self, const MessageQueues& queues, const py::list& examined) {
    RunLogs logs(CHANGES_LOG, SUCCESS_LOG, FAILURES_LOG);
    RunScope scope(self, examined);
    py::object success_queue = new_queue();
    py::object failer_queue = new_queue();
    try {
        drain_messages(self, queues, logs.changes, success_queue, failer_queue);
    } catch (py::error_already_set& stop) {
        // The stop goes on; only an interrupt that came while the logs were
        // written goes on in place of an ordinary error.
        std::optional<py::error_already_set> further = log_stopped_run(scope, logs, success_queue, failer_queue);
        if (further && kavro::is_ordinary_error(stop)) {
            throw *further;
        }
        throw;
    } catch (...) {
        if (std::optional<py::error_already_set> further =
                log_stopped_run(scope, logs, success_queue, failer_queue)) {
            throw *further;
        }
        throw;
    }
    Outcomes outcomes{queued_entries(success_queue), queued_entries(failer_queue)};
    if (std::optional<py::error_already_set> error = write_outcome_logs(logs, outcomes)) {
        throw *error;
    }
    log_outcomes(outcomes);
    log_summary(logs);
}

// The workers a stopping run waits for: those it listed (ended ones and
// those of earlier runs do not hold the wait up) and the one it was starting.
py::list run_workers(const py::object& self, const py::object& starting) {
    py::list workers;
    try {
        workers = kavro::new_list(self.attr("threads"));
    } catch (py::error_already_set& error) {
        // A list that a caller replaced by something else: only the worker
        // being started is known. The run is ending with an error of its own
        // already; an interrupt here is kept for the interpreter.
        keep_interrupt(error);
    }
    if (!starting.is_none()) {
        workers.append(starting);
    }
    return workers;
}

// Holds the caller back while the worker list is full. Ended workers stay
// listed until a wait finds the list full and prunes them.
void wait_for_thread_slot(const py::object& self) {
    while (py::int_(py::len(self.attr("threads"))) >= self.attr("max_threads")) {
        G["time"].attr("sleep")(SLOT_POLL_SECONDS);
        py::object threads = self.attr("threads");
        py::list snapshot = threads.attr("copy")();
        for (py::handle worker : snapshot) {
            worker.attr("join")(0);
            if (!py::bool_(worker.attr("is_alive")())) {
                threads.attr("remove")(worker);
            }
        }
    }
}

// The checks, then the drain and its logs, with the run's lock held.
py::object run(const py::object& self, const py::object& args) {
    // One request stops the run; those after it leave its ending alone.
    StopRequests requests;
    check_start_path(args.attr("path"));
    // Two runs at once would mark the same files twice: the second stops
    // before it reads or writes anything.
    RunLock lock;
    py::list examined;
    py::object starting = py::none();
    try {
        MessageQueues queues = run_checks(self, args, examined, starting);
        report_results(self, queues, examined);
    } catch (...) {
        // Whatever ends the run early (above all an interrupt, which may
        // come while workers still check files) leaves it only once no
        // worker of the run is left, so that no check of it runs on after
        // the run has ended.
        stop_checks(run_workers(self, starting));
        requests.put_back(true);
        throw;
    }
    requests.put_back(false);
    return py::none();
}

}  // namespace

void register_run(kavro::ClassBuilder& cls) {
    cls.method("run", "self, args", [](const py::object& self, const py::object& args) {
        // A termination request or a hang-up stops the run as Ctrl-C does
        // (no file left half-written, the logs of what was done), then ends
        // kavro as that signal asks.
        return kavro::with_end_requests_as_interrupts(G.name(), COMMAND, [&] { return run(self, args); });
    });
    cls.method("wait_for_thread_slot", "self", [](const py::object& self) {
        wait_for_thread_slot(self);
        return py::none();
    });
}

}  // namespace kavro::migrate
