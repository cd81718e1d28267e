// The available-version probe: asks the package installer which versions the
// package index offers for a list of packages, one thread and one child
// process per package, all of them at once, and picks for each package the
// newest version or the newest that matches a requested version.
//
// The class is never instantiated; its operations are class methods that
// reach the class attributes and each other through `cls`, so a derived class
// that replaces the command template, the output pattern or the per-package
// body changes what the others use.
#include "end_requests.hpp"
#include "ending.hpp"
#include "kavro.hpp"

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <vector>

namespace {

// --- constants and texts -------------------------------------------------
constexpr const char* MODULE_NAME = "kavro.cli.commands.version.verscout";
constexpr kavro::ModuleGlobals G{MODULE_NAME};

constexpr const char* CLASS_NAME = "VerscoutVersions";
constexpr const char* CLASS_DOC = "Command to check the latest version of a list of packages";
constexpr const char* PYPI_CMD = "pip index versions %s";
constexpr const char* CMD_OUTPUT_PATTERN = R"(.*Available versions\: (?P<versions>.*))";
constexpr const char* VERSIONS_GROUP = "versions";
constexpr const char* VERSION_SEPARATOR = ", ";
constexpr const char* PRE_SWITCH = " --pre";

constexpr const char* STDERR_FROM = "stderr from {}:";
constexpr const char* STDOUT_FROM = "stdout from {}:";
constexpr const char* NOTHING_FOUND = "No matching distribution found for {}";

constexpr const char* ALL_VERSIONS_DOC =
    "Get all available version of all packages\n"
    "\n"
    "Args:\n"
    "    packages: list of strings containing package names\n"
    "    pre: Include pre-release and development versions\n"
    "\n"
    "Returns:\n"
    "    dict: package name - version pairs";
constexpr const char* LATEST_VERSION_DOC =
    "Get the latest version of all packages\n"
    "\n"
    "Args:\n"
    "    packages (list): list of strings containing package names\n"
    "    version (str, Version): specific version to search for minor/micro releases\n"
    "    pre: Include pre-release and development versions\n"
    "\n"
    "Returns:\n"
    "    dict: package name - version pairs";

// --- the child processes ----------------------------------------------------

// One package's probe: its thread, the child it waits for, and whether it has
// been stopped. Only read and changed while the interpreter lock is held,
// without a call that could release it in between, so a thread never starts
// a child unseen by the caller that stops the probe, nor misses the stop.
struct Probe {
    // A lock taken before the thread starts and let go by its body when that
    // has ended, whatever the outcome: a plain lock's wait can be
    // interrupted without leaving anything half done (a condition's wait, as
    // in an event or a join, can: an interrupt while it takes its lock back
    // turns into an error of its own).
    py::object finished;
    py::object child = py::none();
    bool started = false;  // the thread runs, or has run, its body
    bool ended = false;    // the caller has seen `finished` let go
    // Once the probe is stopped, the signal that its child gets (and one
    // started from then on, at once); 0 while it runs.
    int stop_signal = 0;
};
using ProbeRef = std::shared_ptr<Probe>;

// The probe each running probe thread works for, by the thread's ident.
std::map<unsigned long, ProbeRef>& probes_by_thread() {
    static auto* probes = new std::map<unsigned long, ProbeRef>();  // only touched with the GIL held
    return *probes;
}

ProbeRef current_probe() {
    auto& probes = probes_by_thread();
    auto found = probes.find(PyThread_get_thread_ident());
    return found == probes.end() ? nullptr : found->second;
}

// Raised through the body of a stopped probe once its child has ended, so
// that nothing of it is logged or stored after the caller has given up on
// it; the body takes it back. Not an Exception: a derived `_process_package`
// that catches those lets it through.
PyObject* probe_stopped() {
    static PyObject* type = [] {
        PyObject* made = PyErr_NewException("kavro.cli.commands.version.verscout.ProbeStopped",
                                            PyExc_BaseException, nullptr);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        return made;
    }();
    return type;
}

[[noreturn]] void stop_this_probe() {
    PyErr_SetNone(probe_stopped());
    throw py::error_already_set();
}

py::object subprocess_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("subprocess"); }).get_stored();
}

// Sends `signal` to the session of a child: the shell and whatever it
// started. A session that has already ended is no error.
void signal_child(const py::handle& child, int signal) {
    try {
        G["os"].attr("killpg")(child.attr("pid"), signal);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ProcessLookupError)) {
            throw;
        }
    }
}

// The outputs of one finished child, as bytes.
struct ChildOutput {
    py::bytes out;
    py::bytes err;
};

// Runs `command_line` through the system shell and waits for it, capturing
// standard output and standard error through pipes; standard input is the
// caller's. The interpreter's own child processes are used: they restore
// the default signal handling and close inherited descriptors, and their
// wait releases the interpreter lock, so the probes of all packages overlap.
// Each child leads a session of its own, so that an interrupted probe can end
// the shell together with the installer it runs; a terminal's interrupt
// reaches them through the probe too. (A new session rather than only a new
// process group: the installer may still read the terminal it inherited,
// for a password, without being stopped as a background job.)
ChildOutput run_in_shell(const py::object& command_line) {
    ProbeRef probe = current_probe();
    if (probe && probe->stop_signal != 0) {
        stop_this_probe();
    }
    py::object subprocess = subprocess_module();
    py::object pipe = subprocess.attr("PIPE");
    py::object child = subprocess.attr("Popen")(command_line, "shell"_a = true, "stdout"_a = pipe,
                                                "stderr"_a = pipe, "start_new_session"_a = true);
    if (probe) {
        probe->child = child;
        if (probe->stop_signal != 0) {
            signal_child(child, probe->stop_signal);
        }
    }
    py::tuple outputs;
    try {
        outputs = child.attr("communicate")();
    } catch (py::error_already_set&) {
        if (probe) {
            probe->child = py::none();
        }
        signal_child(child, SIGKILL);
        child.attr("wait")();
        throw;
    }
    if (probe) {
        probe->child = py::none();
        if (probe->stop_signal != 0) {
            stop_this_probe();
        }
    }
    return {outputs[0], outputs[1]};
}

// The body of one probe thread: the class's `_process_package`, unless the
// probe was stopped before it began; then `finished` is let go, whatever the
// outcome (an error still ends the thread and is reported as that thread's).
py::object probe_body(const py::object& process_package, const ProbeRef& probe) {
    return py::cpp_function([process_package, probe](py::args args) {
        const unsigned long ident = PyThread_get_thread_ident();
        probes_by_thread()[ident] = probe;
        auto finish = [&] {
            probes_by_thread().erase(ident);
            probe->finished.attr("release")();
        };
        try {
            py::object store = probe->stop_signal != 0 ? py::none() : process_package(*args);
            finish();
            return store;
        } catch (py::error_already_set& error) {
            finish();
            if (error.matches(probe_stopped())) {
                return py::object(py::none());
            }
            throw;
        } catch (...) {
            finish();
            throw;
        }
    });
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// Starts the thread of `probe`. A start that failed after the thread began
// still has to be waited for.
void start_thread(const py::object& thread, Probe& probe) {
    try {
        thread.attr("start")();
        probe.started = true;
    } catch (py::error_already_set&) {
        probe.started = !thread.attr("ident").is_none();
        throw;
    }
}

// Starts the thread of `probe` so that an interrupt comes before the start
// (one that came before this call) or after it, never inside; on the main
// thread only, the one that runs handlers.
void start_probe(const py::object& thread, Probe& probe) {
    if (!kavro::on_main_thread()) {
        start_thread(thread, probe);
        return;
    }
    {
        // Starting a thread waits on a condition until the thread runs: an
        // interrupt there can leave the thread running unseen, or turn into
        // an error ("release unlocked lock"). Requests are only noted
        // meanwhile, and come again once the start is over.
        kavro::NotedRequests held({SIGINT, SIGTERM, SIGHUP});
        check_signals();
        start_thread(thread, probe);
    }
    check_signals();
}

// How long one look at a probe's `finished` lasts at most: a request that
// the system gave to another thread than the one waiting does not cut the
// wait short, and is handled between two looks.
constexpr double WAIT_SLICE_SECONDS = 0.05;

// Waits until the body of every started one of `probes` has ended, up to
// `timeout` seconds (None: no limit). An interrupt goes on, unless
// `through_interrupts`: then the wait goes on (nothing would end the probes
// sooner). Thread.join is not used: a join that is interrupted takes the
// thread it waited for as ended although it runs on.
void wait_for_bodies(const std::vector<ProbeRef>& probes, const py::object& timeout, bool through_interrupts) {
    py::object clock = py::module_::import("time").attr("monotonic");
    const double deadline = timeout.is_none() ? 0.0 : clock().cast<double>() + timeout.cast<double>();
    for (const ProbeRef& probe : probes) {
        while (probe->started && !probe->ended) {
            double slice = WAIT_SLICE_SECONDS;
            if (!timeout.is_none()) {
                const double left = deadline - clock().cast<double>();
                if (left <= 0) {
                    return;
                }
                slice = std::min(slice, left);
            }
            try {
                probe->ended = kavro::truthy(probe->finished.attr("acquire")(true, slice));
                if (!probe->ended) {
                    check_signals();
                }
            } catch (py::error_already_set& error) {
                if (!through_interrupts || kavro::is_ordinary_error(error)) {
                    throw;
                }
            }
        }
    }
}

// Sends `signal` to the children of `probes` still running, and to those
// they start from now on.
void signal_children(const std::vector<ProbeRef>& probes, int signal) {
    for (const ProbeRef& probe : probes) {
        if (!probe->started || probe->ended) {
            continue;
        }
        probe->stop_signal = signal;
        if (!probe->child.is_none()) {
            signal_child(probe->child, signal);
        }
    }
}

// Ends the children of an interrupted probe: a termination request first,
// then, for those still running after the grace period (or at once on a
// further interrupt), a kill; returns when every probe's body has ended,
// however many further interrupts come (the one that stopped the probe goes
// on). Until the kill, no Python code runs here but the waits, so a further
// interrupt cannot cut the ending short.
void end_children(const std::vector<ProbeRef>& probes) {
    kavro::end_by_signals(
        {SIGTERM, SIGKILL}, [&](int signal) { signal_children(probes, signal); },
        [&](const py::object& timeout) { wait_for_bodies(probes, timeout, timeout.is_none()); });
}

// Joins `threads` in their order. An interrupt (or a request to end the
// process) while waiting ends their children before it goes on.
void wait_for(const py::list& threads, const std::vector<ProbeRef>& probes) {
    try {
        wait_for_bodies(probes, py::none(), false);
        for (size_t i = 0; i < probes.size(); ++i) {
            if (probes[i]->started) {
                threads[i].attr("join")();
            }
        }
    } catch (py::error_already_set& error) {
        if (kavro::is_ordinary_error(error)) {
            throw;
        }
        end_children(probes);
        throw;
    }
}

// --- the operations --------------------------------------------------------

void log_stream(const py::object& logger, const char* heading, const py::object& command_line,
                const py::bytes& captured) {
    logger.attr("debug")(py::str(heading).format(command_line));
    logger.attr("debug")(captured);
}

// The versions of the first output line that matches the class's pattern,
// or None. Lines after that one are neither decoded nor examined.
py::object find_versions(const py::object& cls, const py::bytes& out) {
    py::object pattern = cls.attr("CMD_OUTPUT_PATTERN");
    for (py::handle line : out.attr("splitlines")()) {
        py::object match = pattern.attr("match")(line.attr("decode")("utf-8"));
        if (kavro::truthy(match)) {
            return match.attr("group")(VERSIONS_GROUP).attr("split")(VERSION_SEPARATOR);
        }
    }
    return py::none();
}

py::object store_outcome(py::object store, const py::object& package_name, const py::object& outcome) {
    if (store.is_none()) {
        store = py::dict();
    }
    store[package_name] = outcome;
    return store;
}

py::object process_package(py::object cls, py::object package_name, py::object command, py::object store,
                           py::object venv) {
    py::object command_line = kavro::truthy(venv) ? kavro::in_virtualenv(venv, command) : command;
    ChildOutput output = run_in_shell(command_line);

    py::object logger = G["logger"];
    if (py::len(output.err) > 0) {
        log_stream(logger, STDERR_FROM, command_line, output.err);
    }
    if (py::len(output.out) > 0) {
        log_stream(logger, STDOUT_FROM, command_line, output.out);
        py::object versions = find_versions(cls, output.out);
        if (!versions.is_none()) {
            return store_outcome(store, package_name, versions);
        }
    }
    store = store_outcome(store, package_name, py::none());
    logger.attr("debug")(py::str(NOTHING_FOUND).format(package_name));
    return store;
}

py::object get_all_available_versions(py::object cls, py::object packages, py::object pre, py::object venv) {
    py::object command_template = cls.attr("PYPI_CMD");
    if (kavro::truthy(pre)) {
        command_template = command_template + py::str(PRE_SWITCH);
    }
    py::dict listing;
    py::list threads;
    std::vector<ProbeRef> probes;
    py::object thread_class = G["threading"].attr("Thread");
    py::object allocate_lock = py::module_::import("_thread").attr("allocate_lock");
    try {
        for (py::handle package_name : py::iter(packages)) {
            py::object quoted_name = kavro::shell_quote(package_name);
            py::object command = command_template.attr("__mod__")(py::make_tuple(quoted_name));
            auto probe = std::make_shared<Probe>();
            probe->finished = allocate_lock();
            probe->finished.attr("acquire")();
            py::object thread = thread_class("target"_a = probe_body(cls.attr("_process_package"), probe),
                                             "args"_a = py::make_tuple(package_name, command, listing, venv));
            threads.append(thread);
            probes.push_back(probe);
            start_probe(thread, *probe);
        }
    } catch (py::error_already_set& error) {
        // Never leave a probe running behind the caller's back: after an
        // ordinary error the others end as usual, after an interrupt at once.
        if (kavro::is_ordinary_error(error)) {
            wait_for(threads, probes);
        } else {
            end_children(probes);
        }
        throw;
    }
    wait_for(threads, probes);
    return listing;
}

bool is_digit(Py_UCS4 c) {
    return c >= '0' && c <= '9';
}

// Whether `candidate` is of the requested version: it begins with the
// requested text, and never in the middle of a number (24.1 is the start of
// 24.1.2 and 24.1rc1, not of 24.11; 24 is not the start of 240.1). Both the
// prefix test and the look at the character after the prefix read the texts
// themselves: a text of a str subclass whose `str()` gives something else
// is still judged by its own characters. Values that are not both texts get
// the plain prefix test of the candidate's `startswith` (with its errors).
bool matches_requested(const py::handle& candidate, const py::object& requested) {
    if (!PyUnicode_Check(candidate.ptr()) || !PyUnicode_Check(requested.ptr())) {
        return kavro::truthy(candidate.attr("startswith")(requested));
    }
    const Py_ssize_t starts = PyUnicode_Tailmatch(candidate.ptr(), requested.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) {
        throw py::error_already_set();
    }
    if (starts == 0) {
        return false;
    }
    const Py_ssize_t prefix_length = PyUnicode_GetLength(requested.ptr());
    if (prefix_length == 0 || prefix_length == PyUnicode_GetLength(candidate.ptr())) {
        return true;
    }
    return !(is_digit(PyUnicode_ReadChar(requested.ptr(), prefix_length - 1)) &&
             is_digit(PyUnicode_ReadChar(candidate.ptr(), prefix_length)));
}

py::object newest_of(const py::object& versions) {
    if (!kavro::truthy(versions)) {
        return py::none();
    }
    return versions[py::int_(0)];
}

py::object newest_matching(const py::object& versions, const py::object& requested) {
    if (!kavro::truthy(versions)) {
        return py::none();
    }
    for (py::handle candidate : versions) {
        if (matches_requested(candidate, requested)) {
            return py::reinterpret_borrow<py::object>(candidate);
        }
    }
    return py::none();
}

py::object get_latest_version(py::object cls, py::object packages, py::object version, py::object pre,
                              py::object venv) {
    // The listing of a derived class may be any mapping: its own items, as
    // it gives them.
    py::object listing = cls.attr("get_all_available_versions")(packages, "pre"_a = pre, "venv"_a = venv);
    py::dict choice;
    if (!kavro::truthy(version)) {
        for (py::handle entry : listing.attr("items")()) {
            auto [package_name, versions] = kavro::unpack<2>(entry);
            choice[package_name] = newest_of(versions);
        }
        return choice;
    }
    py::object requested = py::isinstance(version, G["Version"]) ? py::str(version) : version;
    for (py::handle entry : listing.attr("items")()) {
        auto [package_name, versions] = kavro::unpack<2>(entry);
        choice[package_name] = newest_matching(versions, requested);
    }
    return choice;
}

py::object documented_classmethod(py::object fn, const char* doc) {
    fn.attr("__doc__") = doc;
    return kavro::builtin("classmethod")(fn);
}

void register_verscout_versions(py::module_& m) {
    kavro::ClassBuilder cls(m, CLASS_NAME, py::tuple());
    cls.doc(CLASS_DOC)
        .attr("PYPI_CMD", PYPI_CMD)
        .attr("CMD_OUTPUT_PATTERN", G["re"].attr("compile")(CMD_OUTPUT_PATTERN))
        .classmethod("_process_package", "cls, package_name, command, store=None, venv=None", process_package);
    cls.attr("get_all_available_versions",
             documented_classmethod(cls.function("get_all_available_versions", "cls, packages, pre=False, venv=None",
                                                 get_all_available_versions),
                                    ALL_VERSIONS_DOC));
    cls.attr("get_latest_version",
             documented_classmethod(cls.function("get_latest_version",
                                                 "cls, packages, version=None, pre=False, venv=None",
                                                 get_latest_version),
                                    LATEST_VERSION_DOC));
    cls.build();
}

}  // namespace

KAVRO_MODULE(verscout, m) {
    kavro::ExactDocstrings exact_docs;
    for (const char* name : {"logging", "os", "re", "threading"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("Version") = kavro::import_from("packaging.version", "Version");
    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    register_verscout_versions(m);
}
