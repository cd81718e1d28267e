// The available-version probe: asks the package installer which versions the
// package index offers for a list of packages, one thread and one child
// process per package, all of them at once, and picks for each package the
// newest version or the newest that matches a requested version.
//
// The class is never instantiated; its operations are class methods that
// reach the class attributes and each other through `cls`, so a derived class
// that replaces the command template, the output pattern or the per-package
// body changes what the others use.
#include "kavro.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
constexpr const char* SYSTEM_SHELL = "/bin/sh";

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

// --- the child process ---------------------------------------------------

// What a finished child left behind. `spawn_error` is the errno of a child
// that could not be started (0 when it ran).
struct ChildOutput {
    std::string out;
    std::string err;
    int spawn_error = 0;
};

// Reads the read ends of both pipes to their end, whichever has data first,
// so a child that fills one pipe never blocks on it.
void drain_pipes(int out_fd, int err_fd, ChildOutput& output) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    char buffer[65536];
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of stream: poll() skips negative descriptors
                --open_streams;
            }
        }
    }
}

void wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs `command_line` through the system shell and waits for it, capturing
// standard output and standard error; standard input is the caller's. Needs
// no Python object, so it runs without the GIL and the probes overlap.
ChildOutput run_in_shell(const std::string& command_line) {
    ChildOutput output;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec, so that children started at the same time by other
    // probe threads never hold these pipes open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        output.spawn_error = errno;
        return output;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        output.spawn_error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return output;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Like the interpreter's own child processes, the child inherits no
    // descriptor beyond the standard three.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // The interpreter ignores SIGPIPE and SIGXFSZ; a child gets the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::string shell = SYSTEM_SHELL;
    std::string dash_c = "-c";
    std::string script = command_line;
    char* argv[] = {shell.data(), dash_c.data(), script.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, SYSTEM_SHELL, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out_pipe[1]);
    close(err_pipe[1]);

    if (spawned != 0) {
        output.spawn_error = spawned;
    } else {
        drain_pipes(out_pipe[0], err_pipe[0], output);
        wait_for(pid);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return output;
}

[[noreturn]] void raise_os_error(int error_number) {
    py::object error = kavro::builtin("OSError")(error_number, G["os"].attr("strerror")(error_number));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The command line as bytes for the shell, encoded as the interpreter
// encodes file system texts.
std::string shell_bytes(const py::object& command_line) {
    std::string encoded = py::bytes(G["os"].attr("fsencode")(command_line));
    if (encoded.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return encoded;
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
    std::string encoded = shell_bytes(command_line);
    ChildOutput output;
    {
        // Every Python value is turned into C++ above; other probes run meanwhile.
        const py::gil_scoped_release release;
        output = run_in_shell(encoded);
    }
    if (output.spawn_error != 0) {
        raise_os_error(output.spawn_error);
    }

    py::object logger = G["logger"];
    py::bytes err(output.err);
    if (!output.err.empty()) {
        log_stream(logger, STDERR_FROM, command_line, err);
    }
    if (!output.out.empty()) {
        py::bytes out(output.out);
        log_stream(logger, STDOUT_FROM, command_line, out);
        py::object versions = find_versions(cls, out);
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
    py::object thread_class = G["threading"].attr("Thread");
    try {
        for (py::handle package_name : py::iter(packages)) {
            py::object quoted_name = kavro::shell_quote(package_name);
            py::object command = command_template.attr("__mod__")(py::make_tuple(quoted_name));
            py::object thread = thread_class(
                "target"_a = cls.attr("_process_package"),
                "args"_a = py::make_tuple(package_name, command, listing, venv));
            threads.append(thread);
            thread.attr("start")();
        }
    } catch (py::error_already_set&) {
        // Never leave a probe running behind the caller's back.
        for (py::handle thread : threads) {
            if (kavro::truthy(thread.attr("is_alive")())) {
                thread.attr("join")();
            }
        }
        throw;
    }
    for (py::handle thread : threads) {
        thread.attr("join")();
    }
    return listing;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `candidate` is of the requested version: it begins with the
// requested text, and never in the middle of a number (24.1 is the start of
// 24.1.2 and 24.1rc1, not of 24.11; 24 is not the start of 240.1).
bool matches_requested(const py::handle& candidate, const py::object& requested) {
    if (!kavro::truthy(candidate.attr("startswith")(requested))) {
        return false;
    }
    std::string chosen = kavro::str(candidate);
    std::string prefix = kavro::str(requested);
    if (chosen.size() == prefix.size() || prefix.empty()) {
        return true;
    }
    return !(is_digit(prefix.back()) && is_digit(chosen[prefix.size()]));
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
    py::dict listing = cls.attr("get_all_available_versions")(packages, "pre"_a = pre, "venv"_a = venv);
    py::dict choice;
    if (!kavro::truthy(version)) {
        for (auto [package_name, versions] : listing) {
            choice[package_name] = newest_of(py::reinterpret_borrow<py::object>(versions));
        }
        return choice;
    }
    py::object requested = py::isinstance(version, G["Version"]) ? py::str(version) : version;
    for (auto [package_name, versions] : listing) {
        choice[package_name] = newest_matching(py::reinterpret_borrow<py::object>(versions), requested);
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

PYBIND11_MODULE(verscout, m) {
    kavro::ExactDocstrings exact_docs;
    for (const char* name : {"logging", "os", "re", "threading"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("Version") = kavro::import_from("packaging.version", "Version");
    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    register_verscout_versions(m);
}
