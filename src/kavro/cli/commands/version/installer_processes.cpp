#include "installer_processes.hpp"

#include "end_requests.hpp"
#include "ending.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kavro::version {

namespace {

// How often a wait for the command's processes looks at them again.
constexpr double POLL_SECONDS = 0.02;

// The signals whose handlers raise an interrupt into the runner.
constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A process, told apart from a later one that reuses its id by its start
// time (clock ticks since boot, as /proc gives it).
struct ProcessId {
    pid_t pid = 0;
    unsigned long long start = 0;
    auto operator<=>(const ProcessId&) const = default;
};

struct ProcessInfo {
    ProcessId id;
    pid_t parent = 0;
    char state = '?';
    // Ended and waiting for its parent to reap it.
    bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// The field `number` (from 1, as proc(5) counts them) of a /proc stat line,
// `fields` being the text after the command name's closing parenthesis,
// which begins with field 3.
std::optional<std::string> stat_field(const char* fields, int number) {
    const char* at = fields;
    for (int field = 3;; ++field) {
        while (*at == ' ') {
            ++at;
        }
        if (*at == '\0' || *at == '\n') {
            return std::nullopt;
        }
        const char* end = at;
        while (*end != ' ' && *end != '\0' && *end != '\n') {
            ++end;
        }
        if (field == number) {
            return std::string(at, end);
        }
        at = end;
    }
}

// What /proc says of process `pid`, or nothing when there is no such process.
std::optional<ProcessInfo> read_process(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[4096];
    ssize_t size;
    do {
        size = read(fd, buffer, sizeof buffer - 1);
    } while (size < 0 && errno == EINTR);
    close(fd);
    if (size <= 0) {
        return std::nullopt;
    }
    buffer[size] = '\0';
    // The command name stands in parentheses and may hold anything, blanks
    // and parentheses too: the fields follow the last ")".
    const char* name_end = std::strrchr(buffer, ')');
    if (name_end == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> state = stat_field(name_end + 1, 3);
    std::optional<std::string> parent = stat_field(name_end + 1, 4);
    std::optional<std::string> start = stat_field(name_end + 1, 22);
    if (!state || !parent || !start) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.id = {pid, std::strtoull(start->c_str(), nullptr, 10)};
    info.parent = static_cast<pid_t>(std::strtol(parent->c_str(), nullptr, 10));
    info.state = (*state)[0];
    return info;
}

std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        if (std::optional<ProcessInfo> info = read_process(static_cast<pid_t>(pid))) {
            processes.push_back(*info);
        }
    }
    closedir(proc);
    return processes;
}

// Now, in the clock ticks since boot of the start times in /proc.
unsigned long long ticks_since_boot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    auto ticks_per_second = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * ticks_per_second +
           static_cast<unsigned long long>(now.tv_nsec) * ticks_per_second / 1000000000ULL;
}

// Whether kavro is the subreaper of its descendants: a process-wide setting,
// on while any command runs (commands may run on several threads at once).
// Changed only while the interpreter lock is held.
struct Subreaper {
    int commands = 0;
    int before = 0;
};

Subreaper& subreaper() {
    static Subreaper setting;
    return setting;
}

void become_subreaper() {
    Subreaper& setting = subreaper();
    if (setting.commands++ == 0) {
        if (prctl(PR_GET_CHILD_SUBREAPER, &setting.before, 0, 0, 0) != 0) {
            setting.before = 0;
        }
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
}

void leave_subreaper() {
    Subreaper& setting = subreaper();
    if (--setting.commands == 0 && setting.before == 0) {
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
}

}  // namespace

struct InstallerProcesses::State {
    pid_t self = getpid();
    unsigned long long began = 0;           // when the command was about to start
    std::set<ProcessId> before;             // kavro's children before the command
    // The command's children of kavro at the moment of an interrupt: the
    // runner started them, and the runner reaps them.
    std::optional<std::set<ProcessId>> runner_children;
    // Every process of the command seen so far, and whether kavro reaps it:
    // it became kavro's child when its parent ended.
    std::map<ProcessId, bool> found;
    int request = 0;  // the last signal sent, which a newcomer gets too
    bool subreaper = false;
    // The interrupt handlers wrapped while the command runs.
    std::vector<ReplacedHandler> wrapped;
};

namespace {

using State = InstallerProcesses::State;

bool is_command_child(const State& state, const ProcessInfo& process) {
    return process.parent == state.self && process.id.start >= state.began && !state.before.contains(process.id);
}

// The processes that the command started and that exist now: kavro's
// children that are not older than the command, and all their descendants,
// by the parent links of one look at /proc.
std::vector<ProcessInfo> command_processes(const State& state) {
    std::vector<ProcessInfo> all = all_processes();
    std::multimap<pid_t, const ProcessInfo*> by_parent;
    for (const ProcessInfo& process : all) {
        by_parent.emplace(process.parent, &process);
    }
    std::vector<ProcessInfo> found;
    std::set<pid_t> seen{state.self};
    for (auto [at, end] = by_parent.equal_range(state.self); at != end; ++at) {
        if (is_command_child(state, *at->second) && seen.insert(at->second->id.pid).second) {
            found.push_back(*at->second);
        }
    }
    for (std::size_t next = 0; next < found.size(); ++next) {
        pid_t parent = found[next].id.pid;
        for (auto [at, end] = by_parent.equal_range(parent); at != end; ++at) {
            if (seen.insert(at->second->id.pid).second) {
                found.push_back(*at->second);
            }
        }
    }
    return found;
}

std::set<ProcessId> command_children(const State& state) {
    std::set<ProcessId> children;
    for (const ProcessInfo& process : command_processes(state)) {
        if (process.parent == state.self) {
            children.insert(process.id);
        }
    }
    return children;
}

// `process` as it is now, when it still is that process.
std::optional<ProcessInfo> now(const ProcessId& process) {
    std::optional<ProcessInfo> info = read_process(process.pid);
    if (!info || info->id.start != process.start) {
        return std::nullopt;
    }
    return info;
}

// Takes note of the processes of `processes` not seen before. One that is
// kavro's child is the runner's when it was so at the interrupt (without
// that moment known: when it has already ended, killed by the runner); every
// other one is kavro's to reap once it has become kavro's child. A newcomer
// after the first request gets the latest request at once.
void note(State& state, const std::vector<ProcessInfo>& processes) {
    for (const ProcessInfo& process : processes) {
        if (state.found.contains(process.id)) {
            continue;
        }
        bool runners = process.parent == state.self && (state.runner_children
                                                             ? state.runner_children->contains(process.id)
                                                             : process.ended());
        state.found[process.id] = !runners;
        if (state.request != 0 && !process.ended()) {
            kill(process.id.pid, state.request);
        }
    }
}

// Looks at the command's processes once more: takes note of newcomers and
// reaps, by their ids, those of kavro's own that have ended. Whether every
// one of them has ended.
bool look_again(State& state) {
    note(state, command_processes(state));
    bool all_ended = true;
    for (const auto& [process, kavros] : state.found) {
        std::optional<ProcessInfo> info = now(process);
        all_ended = all_ended && (!info || info->ended());
    }
    // Reaped after the look at all of them: a process that ended meanwhile
    // has handed its own ended children to kavro before it counts as ended.
    for (const auto& [process, kavros] : state.found) {
        std::optional<ProcessInfo> info = now(process);
        if (kavros && info && info->ended() && info->parent == state.self) {
            // Still this process: a child that is not yet reaped keeps its id.
            int status = 0;
            waitpid(process.pid, &status, WNOHANG);
        }
    }
    return all_ended;
}

void send(State& state, int signal) {
    state.request = signal;
    for (const auto& [process, kavros] : state.found) {
        std::optional<ProcessInfo> info = now(process);
        if (info && !info->ended()) {
            kill(process.pid, signal);
        }
    }
}

// Waits until every process of the command has ended, for at most `timeout`
// seconds (None: no limit). Each pause between two looks lets an interrupt
// through: one that comes during the pause, and one that came since the last
// pause, while no Python code ran to handle it (the pause itself would not).
void wait_for_end(State& state, const py::object& timeout) {
    py::module_ time = py::module_::import("time");
    py::object clock = time.attr("monotonic");
    py::object deadline = timeout.is_none() ? py::none() : py::object(clock() + timeout);
    while (!look_again(state)) {
        if (!deadline.is_none() && clock() >= deadline) {
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        time.attr("sleep")(POLL_SECONDS);
    }
}

// Wraps the handlers of the signals that are raised as interrupts (SIGINT,
// and SIGTERM and SIGHUP while an update runs), on the main thread, where
// handlers run, and where each is one that can be called, so that the
// command's children of kavro are noted at the moment of the first of them,
// before the handler raises the interrupt into the runner.
void wrap_interrupt_handlers(const std::shared_ptr<State>& state) {
    if (!on_main_thread()) {
        return;
    }
    py::module_ signal = py::module_::import("signal");
    std::weak_ptr<State> weak = state;
    for (int number : INTERRUPTING_SIGNALS) {
        py::object previous = signal.attr("getsignal")(number);
        if (!kavro::truthy(kavro::builtin("callable")(previous))) {
            continue;
        }
        py::object handler = kavro::function("interrupt_handler", [weak, previous](py::object number, py::object frame) {
            if (std::shared_ptr<State> noting = weak.lock(); noting && !noting->runner_children) {
                noting->runner_children = command_children(*noting);
            }
            return previous(number, frame);
        });
        // Where handlers cannot be set, the command runs without the wrappers.
        if (!replace_handler(state->wrapped, number, previous, handler)) {
            return;
        }
    }
}

}  // namespace

InstallerProcesses::InstallerProcesses() : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.began = ticks_since_boot();
    for (const ProcessInfo& process : all_processes()) {
        if (process.parent == state.self) {
            state.before.insert(process.id);
        }
    }
    try {
        wrap_interrupt_handlers(state_);
    } catch (...) {
        put_back_handlers(state.wrapped);
        throw;
    }
    become_subreaper();
    state.subreaper = true;
}

InstallerProcesses::~InstallerProcesses() {
    if (state_->subreaper) {
        leave_subreaper();
    }
}

void InstallerProcesses::end_left_over() {
    State& state = *state_;
    if (look_again(state)) {
        return;
    }
    kavro::end_by_signals(
        {SIGINT, SIGTERM, SIGKILL}, [&](int signal) { send(state, signal); },
        [&](const py::object& timeout) { wait_for_end(state, timeout); });
}

void InstallerProcesses::finish() {
    State& state = *state_;
    if (state.subreaper) {
        state.subreaper = false;
        leave_subreaper();
    }
    // An interrupt that came meanwhile is raised here, by its handler.
    put_back_handlers(state.wrapped);
}

}  // namespace kavro::version
