// What a run of `migrate abstract` holds while it edits: the lock that keeps
// a second run out, the three logs opened before the first edit, and its
// record of the files it examined and patched.
#include "safety.hpp"

#include "interrupt.hpp"

#include "messages.hpp"

#include <initializer_list>
#include <utility>

namespace kavro::migrate {
namespace {

// --- texts and settings ------------------------------------------------------

// Beside the logs: one run at a time writes them, and edits files.
constexpr const char* LOCK_FILE = "LOCK_FILE";
constexpr const char* ANOTHER_RUN =
    "another migrate abstract run is in progress (it holds {}); try again when it has ended";
constexpr const char* CANNOT_OPEN = "Cannot open {} {}: {}";
constexpr const char* THE_LOCK_FILE = "the lock file";
constexpr const char* THE_LOG = "the log";
constexpr const char* NOT_REGULAR = "not a regular file";

// Log files are written in the default encoding; a character that it cannot
// hold (a file name with undecodable bytes comes back from the walk as an
// escaped surrogate) is written as a backslash escape, the way the console
// shows it, rather than cutting the log short halfway through a run.
constexpr const char* LOG_ENCODING_ERRORS = "backslashreplace";
constexpr int SHARED_FILE_MODE = 0666;  // before the umask, as a plain open() would

constexpr const char* SCOPE_ATTRIBUTE = "_run_scope";
constexpr const char* EDITED = "edited";
constexpr const char* UNQUEUED_ENTRY = "unqueued_entry";
constexpr const char* NOT_EXAMINED = "  - NOT_PATCHED - this run did not examine this file\n";
constexpr const char* LINE_BREAK_IN_NAME = "  - NOT_PATCHED - the file name holds a line break\n";
constexpr const char* SAME_FILE = "`{}` is the same file as `{}`, already patched in this run";

// A temporary file of a swap that an earlier run could not remove.
constexpr const char* LEFTOVER_NAME = R"(^\.kavro-migrate-[a-z0-9_]{8}\.tmp$)";

// Characters that end a line for the interpreter's line split, as a log
// entry shows them inside a file name.
constexpr std::pair<long, const char*> LINE_BREAKS[] = {
    {0x0a, "\\n"},    {0x0b, "\\x0b"}, {0x0c, "\\x0c"}, {0x0d, "\\r"},       {0x1c, "\\x1c"},
    {0x1d, "\\x1d"},  {0x1e, "\\x1e"}, {0x85, "\\x85"}, {0x2028, "\\u2028"}, {0x2029, "\\u2029"},
};

// --- opening shared files -------------------------------------------------------

long open_flags(std::initializer_list<const char*> names) {
    long flags = 0;
    for (const char* name : names) {
        flags |= G["os"].attr(name).cast<long>();
    }
    return flags;
}

// Raises an error of the same kind as `error` whose text is one line naming
// the file and the reason; the original error stays attached as the cause.
[[noreturn]] void raise_cannot_open(py::error_already_set& error, const char* what, const py::object& path) {
    py::object original = error.value();
    py::object reason = original.attr("strerror");
    if (reason.is_none()) {
        reason = py::str(original);
    }
    py::object stopped = error.type()(py::str(CANNOT_OPEN).format(what, path, reason));
    stopped.attr("errno") = original.attr("errno");
    stopped.attr("__cause__") = original;
    PyErr_SetObject(error.type().ptr(), stopped.ptr());
    throw py::error_already_set();
}

void close_quietly(py::object& fd) {
    if (fd.is_none()) {
        return;
    }
    try {
        G["os"].attr("close")(fd);
    } catch (py::error_already_set& error) {
        // Closing a descriptor that was only read or locked loses nothing.
        keep_interrupt(error);
    }
    fd = py::none();
}

[[noreturn]] void raise_not_regular(const char* what, const py::object& path) {
    PyErr_SetObject(PyExc_OSError, py::str(CANNOT_OPEN).format(what, path, NOT_REGULAR).ptr());
    throw py::error_already_set();
}

// Opens a fixed name in the shared folder, refusing a link planted there, and
// anything but a regular file: a pipe planted there would hold the run
// waiting for ever, so it is opened without waiting and then refused.
py::object open_shared(const py::object& path, long flags, const char* what) {
    py::object os = G["os"];
    py::object fd;
    try {
        fd = os.attr("open")(path, flags | open_flags({"O_NOFOLLOW", "O_NONBLOCK"}), SHARED_FILE_MODE);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
        // What a pipe without a reader answers to a write that will not wait.
        if (error.value().attr("errno").equal(py::module_::import("errno").attr("ENXIO"))) {
            raise_not_regular(what, path);
        }
        raise_cannot_open(error, what, path);
    }
    try {
        if (!py::bool_(py::module_::import("stat").attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")))) {
            raise_not_regular(what, path);
        }
        os.attr("set_blocking")(fd, true);
    } catch (...) {
        close_quietly(fd);
        throw;
    }
    return fd;
}

// --- the record of one run ---------------------------------------------------------

py::object run_scope(const py::object& self) {
    return attribute_or_none(self, SCOPE_ATTRIBUTE);
}

// A file name as an entry shows it: its line breaks written as escapes, so
// that the entry keeps its lines.
py::object shown_path(const py::object& path) {
    py::dict table;
    for (const auto& [code, escape] : LINE_BREAKS) {
        table[py::int_(code)] = escape;
    }
    return path.attr("translate")(table);
}

// The examined file, with a line break in its name, that a message whose
// header was cut at that line break belongs to; None when there is none.
py::object line_break_owner(const py::object& scope, const py::object& msg) {
    for (py::handle path : scope.attr("line_break_names")) {
        if (py::bool_(msg.attr("startswith")(py::reinterpret_borrow<py::object>(path) + py::str(":")))) {
            return py::reinterpret_borrow<py::object>(path);
        }
    }
    return py::none();
}

// Fills in the examined files' absolute forms and those with a line break in
// their name, once per run.
void record_examined(const py::object& scope) {
    if (!scope.attr("examined").is_none()) {
        return;
    }
    py::object abspath = G["os"].attr("path").attr("abspath");
    py::set absolute;
    py::list line_break_names;
    for (py::handle path : scope.attr("examined_paths")) {
        absolute.add(abspath(path));
        if (py::str(path).contains(py::str("\n"))) {
            line_break_names.append(path);
        }
    }
    scope.attr("examined") = absolute;
    scope.attr("line_break_names") = line_break_names;
}

py::object failure_entry(const py::object& path, const char* outcome) {
    return path + py::str(HEADER_END) + py::str(outcome);
}

}  // namespace

// --- the record of one run ---------------------------------------------------------

RunScope::RunScope(const py::object& self, const py::list& examined) : self_(self) {
    py::object scope = py::module_::import("types").attr("SimpleNamespace")();
    scope_ = scope;
    // The absolute forms are made when the first file is about to be patched:
    // a report-only run never needs them, and for a large tree they would be
    // a copy of every examined path held through the whole drain.
    scope.attr("examined_paths") = examined;
    scope.attr("examined") = py::none();
    scope.attr("line_break_names") = py::none();
    scope.attr("patched") = py::dict();  // (device, inode) and real path -> the path patched
    scope.attr("swept") = py::set();     // folders already rid of leftovers
    scope.attr(EDITED) = py::bool_(false);
    scope.attr(UNQUEUED_ENTRY) = py::none();
    self_.attr(SCOPE_ATTRIBUTE) = scope;
}

RunScope::~RunScope() {
    try {
        self_.attr(SCOPE_ATTRIBUTE) = py::none();
    } catch (py::error_already_set& error) {
        // The object refuses attributes only if a caller made it so.
        keep_interrupt(error);
    }
}

bool RunScope::edited() const {
    return kavro::truthy(scope_.attr(EDITED));
}

py::object RunScope::unqueued_entry() const {
    return scope_.attr(UNQUEUED_ENTRY);
}

void note_file_replaced(const py::object& self, const py::object& success_entry) {
    py::object scope = run_scope(self);
    if (scope.is_none()) {
        return;
    }
    scope.attr(EDITED) = py::bool_(true);
    scope.attr(UNQUEUED_ENTRY) = success_entry;
}

void note_entry_queued(const py::object& self) {
    py::object scope = run_scope(self);
    if (!scope.is_none()) {
        scope.attr(UNQUEUED_ENTRY) = py::none();
    }
}

PatchRefusal check_patch_allowed(const py::object& self, const py::object& msg, const py::object& filepath) {
    py::object scope = run_scope(self);
    if (scope.is_none()) {
        return {};
    }
    record_examined(scope);
    py::object owner = line_break_owner(scope, msg);
    if (!owner.is_none()) {
        return {failure_entry(shown_path(G["os"].attr("path").attr("abspath")(owner)), LINE_BREAK_IN_NAME)};
    }
    if (!scope.attr("examined").contains(filepath)) {
        return {failure_entry(shown_path(filepath), NOT_EXAMINED)};
    }
    py::object status;
    try {
        status = G["os"].attr("stat")(filepath);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) {
            throw;
        }
        return {};  // reading the file reports it
    }
    // A swap gives the patched file a new inode, so the file is known by its
    // real path too: a link to it, examined later, still finds it.
    py::object keys[] = {py::make_tuple(status.attr("st_dev"), status.attr("st_ino")),
                         real_path(filepath)};
    py::object patched = scope.attr("patched");
    for (const py::object& key : keys) {
        if (patched.contains(key)) {
            G["logger"].attr("warning")(py::str(SAME_FILE).format(filepath, patched[key]));
            return {std::nullopt, true};
        }
    }
    for (const py::object& key : keys) {
        patched[key] = filepath;
    }
    return {};
}

void sweep_leftovers(const py::object& self, const py::object& filepath) {
    py::object scope = run_scope(self);
    if (scope.is_none()) {
        return;
    }
    py::object os = G["os"];
    py::object directory = os.attr("path").attr("dirname")(real_path(filepath));
    py::object swept = scope.attr("swept");
    if (swept.contains(directory)) {
        return;
    }
    swept.attr("add")(directory);
    py::object leftover = G["re"].attr("compile")(LEFTOVER_NAME);
    try {
        for (py::handle entry : os.attr("scandir")(directory)) {
            if (!leftover.attr("match")(entry.attr("name")).is_none() &&
                py::bool_(entry.attr("is_file")("follow_symlinks"_a = false))) {
                os.attr("unlink")(entry.attr("path"));
            }
        }
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        // A leftover that stays does no harm; the edit goes on.
    }
}

// --- one run at a time, and its logs ----------------------------------------------

py::object run_file_path(const char* attribute) {
    return G["os"].attr("fspath")(G[attribute]);
}

RunLock::RunLock() {
    py::object path = run_file_path(LOCK_FILE);
    fd_ = open_shared(path, open_flags({"O_RDONLY", "O_CREAT"}), THE_LOCK_FILE);
    py::module_ fcntl = py::module_::import("fcntl");
    try {
        fcntl.attr("flock")(fd_, fcntl.attr("LOCK_EX").cast<long>() | fcntl.attr("LOCK_NB").cast<long>());
    } catch (py::error_already_set& error) {
        close_quietly(fd_);
        if (error.matches(PyExc_BlockingIOError)) {
            PyErr_SetObject(PyExc_RuntimeError, py::str(ANOTHER_RUN).format(path).ptr());
            throw py::error_already_set();
        }
        throw;
    }
}

RunLock::~RunLock() {
    close_quietly(fd_);
}

RunLogs::RunLogs(const char* changes_path, const char* success_path, const char* failures_path)
    : changes{run_file_path(changes_path), py::none()},
      success{run_file_path(success_path), py::none()},
      failures{run_file_path(failures_path), py::none()} {
    const long flags = open_flags({"O_WRONLY", "O_CREAT"});
    try {
        for (LogFile* log : {&changes, &success, &failures}) {
            log->fd = open_shared(log->path, flags, THE_LOG);
        }
    } catch (...) {
        for (LogFile* log : {&changes, &success, &failures}) {
            close_quietly(log->fd);
        }
        throw;
    }
}

RunLogs::~RunLogs() {
    for (LogFile* log : {&changes, &success, &failures}) {
        close_quietly(log->fd);
    }
}

py::object start_log(LogFile& log) {
    // From the start again, also when a first try was cut short.
    G["os"].attr("ftruncate")(log.fd, 0);
    G["os"].attr("lseek")(log.fd, 0, G["os"].attr("SEEK_SET"));
    return kavro::open_descriptor(log.fd, "w", LOG_ENCODING_ERRORS);
}

void end_log(LogFile& log) {
    // Forgotten before it is closed: a close that fails has still released
    // the number, which must not be closed again.
    py::object fd = log.fd;
    log.fd = py::none();
    G["os"].attr("close")(fd);
}

}  // namespace kavro::migrate
