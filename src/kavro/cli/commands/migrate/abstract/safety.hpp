// What keeps `migrate abstract` from breaking a user's file or failing in
// silence: where a mark may stand in a Python statement, the compile check of
// an edited file, byte-order marks, the file swap (safe_edits.cpp); one run at
// a time, logs opened before the first edit, and what a run may edit
// (run_guard.cpp).
#pragma once

#include "abstract.hpp"

#include <optional>
#include <unordered_map>

namespace kavro::migrate {

// --- Python statements (safe_edits.cpp) ---------------------------------------

// For each line (numbered from 1) above which a comment line cannot stand
// (the line above ends in a backslash continuation, or the line lies inside
// a string that spans lines), the line that starts its statement. Empty for
// text the interpreter cannot tokenize: marks then stay above their lines
// and the compile check guards the result.
using StatementStarts = std::unordered_map<long long, long long>;
StatementStarts statement_starts(const py::object& text);

// The outcome line of a failure entry when `edited` would no longer compile
// although `original` did; nothing otherwise.
std::optional<py::object> compile_breakage(const py::object& original, const py::object& edited,
                                           const py::object& filepath);

// The path with every link resolved, the answer of `os.path.realpath`: the C
// library's resolution where it succeeds, the interpreter's own where it does
// not (a missing or unreachable part, which the interpreter keeps as written).
py::object real_path(const py::object& path);

// --- byte-order marks -----------------------------------------------------------

inline constexpr const char* BYTE_ORDER_MARK = "\xef\xbb\xbf";  // U+FEFF as UTF-8
bool starts_with_bom(const py::handle& text);
// `text` without a leading byte-order mark.
py::object without_bom(const py::object& text);

// Runs `use(stream)` and closes the stream on every way out; when `use`
// fails, its error is the one reported, not a failure to close.
template <typename Use>
void use_then_close(const py::object& stream, Use&& use) {
    try {
        use(stream);
    } catch (...) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set& close_error) {
            // The first failure is the one to report; an interrupt still
            // passes on.
            if (!kavro::is_ordinary_error(close_error)) {
                throw;
            }
        }
        throw;
    }
    stream.attr("close")();
}

// --- the temporary file of a swap ------------------------------------------------

// A new, empty temporary file of this tool's naming in `directory`, open for
// writing; raises the OSError of a folder that takes no new file.
struct TempFile {
    py::object fd;
    py::object path;
};
TempFile create_temp_beside(const py::object& directory);

// Writes `text` over the file at `path` in place, for a folder that takes no
// temporary file.
void rewrite_in_place(const py::object& path, const py::object& text);

// Re-raises `error`, naming the user's file `path` where it named the
// temporary file `temp_path`.
[[noreturn]] void rethrow_naming(py::error_already_set& error, const py::object& temp_path, const py::object& path);
// The same for an error of making a temporary file, which names the
// temporary file it tried.
[[noreturn]] void rethrow_naming_temp(py::error_already_set& error, const py::object& path);

// --- the run's own record of files (run_guard.cpp) ------------------------------

// Holds, for the length of one run's drain, the files the run examined, the
// files it patched and the folders it has swept of leftover temporary files.
// The patcher reads it from the command object; outside a run there is none.
class RunScope {
public:
    RunScope(const py::object& self, const py::list& examined);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    // Whether the patcher has put the new text of a file in place.
    bool edited() const;
    // The success entry of the file whose new text the patcher put in place
    // last, while it may not be on the success queue yet; None once it is
    // (or when that file has no success entry).
    py::object unqueued_entry() const;

private:
    py::object self_;
    py::object scope_;
};

// For the patcher, in the order they happen: the new text of a file is in
// place, and `success_entry` (None when it has none) is to go on the success
// queue; then that entry is on the queue. Both are plain records made
// without running Python code, so that no interrupt comes between the swap
// and the record. Nothing is recorded outside a run.
void note_file_replaced(const py::object& self, const py::object& success_entry);
void note_entry_queued(const py::object& self);

// Before a file is patched: a failure entry when the message names no file
// this run examined; a warning record and `already_patched` when the file was
// patched under another name in this run (the message then counts as not
// applied). Nothing when the file may be patched, or when no run is going on.
struct PatchRefusal {
    std::optional<py::object> failure_entry;
    bool already_patched = false;
};
PatchRefusal check_patch_allowed(const py::object& self, const py::object& msg, const py::object& filepath);

// Removes temporary files of this tool's naming left beside `filepath` by an
// earlier run that was killed, once per folder and run.
void sweep_leftovers(const py::object& self, const py::object& filepath);

// --- one run at a time, and its logs ----------------------------------------------

// The path that the module attribute `attribute` holds now (the lock file or
// a log): read at the start of each run, so that a caller may move them.
py::object run_file_path(const char* attribute);

// The exclusive lock on the lock file beside the logs, held while it lives.
// Raises at once when another run holds it.
class RunLock {
public:
    RunLock();
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    py::object fd_;
};

// A log, opened (not yet truncated) before the first file is edited.
struct LogFile {
    py::object path;
    py::object fd;  // None once closed
};

// The three logs of a run, named by the module attributes given, all opened
// at once or none: a log that cannot be opened stops the run with one line
// naming it and the reason.
class RunLogs {
public:
    RunLogs(const char* changes, const char* success, const char* failures);
    ~RunLogs();
    RunLogs(const RunLogs&) = delete;
    RunLogs& operator=(const RunLogs&) = delete;

    LogFile changes;
    LogFile success;
    LogFile failures;
};

// The log truncated at the step that writes it, as a text stream over its
// descriptor, which the log keeps: close the stream first, then the log
// (`end_log`, or the run's logs when the step fails), once.
py::object start_log(LogFile& log);
// Closes the log's descriptor once its stream is closed; a failure to close
// (a written file's last error) is raised.
void end_log(LogFile& log);

}  // namespace kavro::migrate
