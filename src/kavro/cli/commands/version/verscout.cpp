// The available-version probe: asks the package installer which versions the
// package index offers for a list of packages, one thread and one child
// process per package, all of them at once, and picks for each package the
// newest version or the newest that matches a requested version.
//
// The class is never instantiated; its operations are class methods that
// reach the class attributes and each other through `cls`, so a derived class
// that replaces the command template, the output pattern or the per-package
// body changes what the others use.
#include "ending.hpp"
#include "kavro.hpp"

#include <csignal>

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

// The children that probe threads are waiting for, by the thread's ident,
// and the threads whose probe was interrupted: a child started by such a
// thread is asked to end as soon as it exists. Both are only read and
// changed while the interpreter lock is held, without a call that could
// release it in between, so a thread never registers a child after its
// interrupted caller has looked for it.
struct ChildRegistry {
    py::dict running;
    py::set cancelled;
};

ChildRegistry& children() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ChildRegistry> storage;
    return storage.call_once_and_store_result([] { return ChildRegistry{}; }).get_stored();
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
    ChildRegistry& registry = children();
    py::object ident = py::module_::import("threading").attr("get_ident")();
    py::object subprocess = subprocess_module();
    py::object pipe = subprocess.attr("PIPE");
    py::object child = subprocess.attr("Popen")(command_line, "shell"_a = true, "stdout"_a = pipe,
                                                "stderr"_a = pipe, "start_new_session"_a = true);
    registry.running[ident] = child;
    if (registry.cancelled.contains(ident)) {
        signal_child(child, SIGTERM);
    }
    try {
        py::tuple outputs = child.attr("communicate")();
        registry.running.attr("pop")(ident, py::none());
        return {outputs[0], outputs[1]};
    } catch (py::error_already_set&) {
        registry.running.attr("pop")(ident, py::none());
        signal_child(child, SIGKILL);
        child.attr("wait")();
        throw;
    }
}

// The body of one probe thread: the class's `_process_package`, after which
// `finished` is set, whatever the outcome (an error still ends the thread
// and is reported as that thread's).
py::object probe_body(const py::object& process_package, const py::object& finished) {
    return py::cpp_function([process_package, finished](py::args args) {
        try {
            py::object store = process_package(*args);
            finished.attr("set")();
            return store;
        } catch (...) {
            finished.attr("set")();
            throw;
        }
    });
}

// Joins those of `threads` that are alive (a thread whose start failed never
// is), in their order.
void join_started(const py::list& threads) {
    for (py::handle thread : threads) {
        if (kavro::truthy(thread.attr("is_alive")())) {
            thread.attr("join")();
        }
    }
}

// Sends `signal` to the children of those of `threads` still alive.
void signal_children(const py::list& threads, int signal) {
    ChildRegistry& registry = children();
    for (py::handle thread : threads) {
        py::object child = registry.running.attr("get")(thread.attr("ident"));
        if (!child.is_none()) {
            signal_child(child, signal);
        }
    }
}

// Waits until the body of every started one of `threads` has ended, up to
// `timeout` seconds (None: no limit). Thread.join is not used: a join that is
// interrupted takes the thread it waited for as ended although it runs on,
// and the interpreter would then not wait for it before it shuts down.
void wait_for_bodies(const py::list& threads, const py::list& finished, const py::object& timeout) {
    py::object clock = py::module_::import("time").attr("monotonic");
    py::object deadline = timeout.is_none() ? py::none() : py::object(clock() + timeout);
    for (size_t i = 0; i < threads.size(); ++i) {
        if (threads[i].attr("ident").is_none()) {
            continue;
        }
        if (deadline.is_none()) {
            finished[i].attr("wait")();
            continue;
        }
        py::object left = deadline - clock();
        if (left <= py::int_(0)) {
            return;
        }
        finished[i].attr("wait")(left);
    }
}

// Ends the children of an interrupted probe: a termination request first,
// then, for those still running after the grace period (or at once on a
// further interrupt), a kill; returns when every thread's body has ended.
void end_children(const py::list& threads, const py::list& finished) {
    ChildRegistry& registry = children();
    py::list idents;
    for (py::handle thread : threads) {
        py::object ident = thread.attr("ident");
        if (!ident.is_none()) {
            registry.cancelled.add(ident);
            idents.append(ident);
        }
    }
    try {
        kavro::end_by_signals(
            {SIGTERM, SIGKILL}, [&](int signal) { signal_children(threads, signal); },
            [&](const py::object& timeout) { wait_for_bodies(threads, finished, timeout); });
    } catch (...) {
        registry.cancelled.attr("difference_update")(idents);
        throw;
    }
    registry.cancelled.attr("difference_update")(idents);
}

// Joins `threads` in their order. An interrupt (or a request to end the
// process) while waiting ends their children before it goes on.
void wait_for(const py::list& threads, const py::list& finished) {
    try {
        join_started(threads);
    } catch (py::error_already_set& error) {
        if (kavro::is_ordinary_error(error)) {
            throw;
        }
        end_children(threads, finished);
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
    py::list finished;  // one event per thread, set when its body has ended
    py::object thread_class = G["threading"].attr("Thread");
    py::object event_class = py::module_::import("threading").attr("Event");
    try {
        for (py::handle package_name : py::iter(packages)) {
            py::object quoted_name = kavro::shell_quote(package_name);
            py::object command = command_template.attr("__mod__")(py::make_tuple(quoted_name));
            py::object done = event_class();
            py::object thread = thread_class(
                "target"_a = probe_body(cls.attr("_process_package"), done),
                "args"_a = py::make_tuple(package_name, command, listing, venv));
            threads.append(thread);
            finished.append(done);
            thread.attr("start")();
        }
    } catch (py::error_already_set& error) {
        // Never leave a probe running behind the caller's back: after an
        // ordinary error the others end as usual, after an interrupt at once.
        if (kavro::is_ordinary_error(error)) {
            wait_for(threads, finished);
        } else {
            end_children(threads, finished);
        }
        throw;
    }
    wait_for(threads, finished);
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
