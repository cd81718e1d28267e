#include "end_requests.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kavro {

namespace {

constexpr const char* INTERRUPT_NAME = ".SignalInterrupt";
constexpr const char* INTERRUPT_DOC_BEFORE = "SIGTERM or SIGHUP, raised as an interrupt while `";
constexpr const char* INTERRUPT_DOC_AFTER = "` runs; `signum` is the signal's number.";

// The requests to end kavro that a run takes as interrupts, and the line that
// kavro ends with after one of them, in the voice of "kavro: interrupted".
struct EndRequest {
    int signal;
    const char* last_line;
};
constexpr EndRequest END_REQUESTS[] = {
    {SIGTERM, "kavro: terminated\n"},
    {SIGHUP, "kavro: hung up\n"},
};

// Every request to end kavro, Ctrl-C included: once kavro has decided how it
// ends, none of them may change that.
constexpr int ALL_REQUESTS[] = {SIGINT, SIGTERM, SIGHUP};

// How often putting a handler back is tried when a handler of another signal
// raises first (each try handles the signals that came before it).
constexpr int PUT_BACK_TRIES = 3;

py::module_ signal_module() { return py::module_::import("signal"); }

// A command's interrupt type, and the handler that raises it.
struct CommandInterrupt {
    PyObject* type;
    PyObject* handler;
};

// The interrupt type of the command of `module`: a KeyboardInterrupt, so
// that whatever handles an interrupt (the runner of a command, the ending of
// its processes, the put-back, the stop of a migration) handles it the same
// way; and its handler, which raises it, named after the signal. Made once
// per module and kept for the life of the process, like the module.
const CommandInterrupt& command_interrupt(const char* module, const char* command) {
    static auto* made = new std::map<std::string, CommandInterrupt>();  // only touched with the GIL held
    auto found = made->find(module);
    if (found != made->end()) {
        return found->second;
    }
    const std::string name = std::string(module) + INTERRUPT_NAME;
    const std::string doc = std::string(INTERRUPT_DOC_BEFORE) + command + INTERRUPT_DOC_AFTER;
    PyObject* type = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), PyExc_KeyboardInterrupt, nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    // The handler runs in whatever frame the signal finds, one whose globals
    // may lack the import function (a named tuple's constructor): it
    // imports nothing.
    py::object signals = signal_module().attr("Signals");
    py::object handler =
        kavro::function("end_request_handler", [type, signals](int number, const py::object& /*frame*/) {
            py::object error = py::reinterpret_borrow<py::object>(type)(signals(number).attr("name"));
            error.attr("signum") = number;
            PyErr_SetObject(type, error.ptr());
            throw py::error_already_set();
        });
    return made->emplace(module, CommandInterrupt{type, handler.release().ptr()}).first->second;
}

// Signals blocked on this thread for as long as it lives.
class BlockedSignals {
public:
    explicit BlockedSignals(const std::vector<int>& signals) {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int number : signals) {
            sigaddset(&blocked, number);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, &before_);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t before_{};
};

// Requests noted at the system level, one bit per signal. Only touched by
// the signal handler and the thread that notes them.
std::atomic<unsigned long> noted_requests{0};

void note_request(int number) {
    noted_requests.fetch_or(1UL << number);
}

// Sends this thread `number` again when it was noted.
void send_again_if_noted(int number) {
    if ((noted_requests.fetch_and(~(1UL << number)) & (1UL << number)) != 0) {
        pthread_kill(pthread_self(), number);
    }
}

// Sets `handler` for every request whose handler now is the default one or
// one set through the interpreter.
std::vector<ReplacedHandler> set_interrupt_handlers(const py::object& handler) {
    std::vector<ReplacedHandler> replaced;
    if (!on_main_thread()) {
        return replaced;
    }
    py::module_ signal = signal_module();
    // One that comes while they are set is handled once all of them are,
    // inside the run.
    std::vector<int> requests;
    for (const EndRequest& request : END_REQUESTS) {
        requests.push_back(request.signal);
    }
    BlockedSignals blocked(requests);
    try {
        for (const EndRequest& request : END_REQUESTS) {
            py::object previous = signal.attr("getsignal")(request.signal);
            // Ignored (`nohup`), or set outside the interpreter, which could
            // not put it back.
            if (previous.is_none() || previous.equal(signal.attr("SIG_IGN"))) {
                continue;
            }
            // Where handlers cannot be set, the run goes on without them.
            replace_handler(replaced, request.signal, previous, handler);
        }
    } catch (...) {
        put_back_handlers(replaced);
        throw;
    }
    return replaced;
}

const char* last_line_of(int number) {
    for (const EndRequest& request : END_REQUESTS) {
        if (request.signal == number) {
            return request.last_line;
        }
    }
    return "";
}

// Whether the terminal's cursor is past the start of a line (a prompt, a
// progress bar), as the console that tracks its streams tells; the last line
// then needs a line break first. Without such a console, or when it cannot
// tell, it is taken to be at the start.
bool line_started() {
    try {
        return kavro::truthy(py::module_::import("kavro.cli.console").attr("line_started")());
    } catch (py::error_already_set&) {
        return false;
    }
}

// Whether the line of a request that ends kavro from a signal handler needs
// a line break first: decided when that handler is set, since the handler
// itself cannot ask.
std::atomic<bool> break_before_last_line{false};

// Writes all of `text` to standard error; a failed write is passed over.
// Safe in a signal handler.
void write_to_stderr(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t done = write(STDERR_FILENO, text, left);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            break;
        }
        text += done;
        left -= static_cast<std::size_t>(done);
    }
}

// Sets the disposition of each request to end kavro, straight through the
// system (the interpreter's record of its handlers is left as it is: the
// process ends before it looks at them again). Safe in a signal handler.
void set_requests(void (*disposition)(int)) {
    struct sigaction action = {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    for (int number : ALL_REQUESTS) {
        sigaction(number, &action, nullptr);
    }
}

// Ends the process by `number`, its default action: a signal that cannot
// end kavro (as the first process of a container, which the default action
// of a signal never ends) gives the status a shell gives a process ended by
// it. Safe in a signal handler.
[[noreturn]] void die_by(int number) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, number);
    pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    raise(number);
    _exit(128 + number);
}

// After a run that an interrupt stopped, a termination request or a
// hang-up whose handler was the default one, until kavro has written its
// last line: ends kavro with its own line by that signal, as the default
// handler would after a run, and the requests after it change nothing.
// Only what a signal handler may call.
void end_after_stopped_run(int number) {
    set_requests(SIG_IGN);
    if (break_before_last_line.load()) {
        write_to_stderr("\n");
    }
    write_to_stderr(last_line_of(number));
    die_by(number);
}

// Ends the process as `number` does by default, after its last line. Nothing
// may stop this: the terminal may be gone (a failed write is passed over),
// and a further signal changes nothing: every request is ignored before the
// line is written.
[[noreturn]] void end_by(int number) {
    set_requests(SIG_IGN);
    std::string last_line = last_line_of(number);
    if (line_started()) {
        last_line.insert(0, "\n");
    }
    py::module_ sys = py::module_::import("sys");
    try {
        sys.attr("stderr").attr("write")(last_line);
    } catch (py::error_already_set&) {
    }
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            sys.attr(stream).attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    die_by(number);
}

bool is_callable(const py::object& handler) { return kavro::truthy(kavro::builtin("callable")(handler)); }

// The number of the request whose interrupt `error` is, when this run took
// that request.
std::optional<int> own_request(const py::error_already_set& error, const CommandInterrupt& interrupt,
                               const std::vector<ReplacedHandler>& taken) {
    if (!error.matches(interrupt.type)) {
        return std::nullopt;
    }
    py::object signum = py::getattr(error.value(), "signum", py::none());
    if (!py::isinstance<py::int_>(signum)) {
        return std::nullopt;
    }
    int number = signum.cast<int>();
    for (const ReplacedHandler& handler : taken) {
        if (handler.signal == number) {
            return number;
        }
    }
    return std::nullopt;
}

// How far back the errors that one was raised while handling are searched.
constexpr int CONTEXT_DEPTH = 16;

// An ordinary error raised while an interrupt was being handled stands for
// that interrupt: a second request that cut threading's own cleanup short
// (a lock left unlocked, then released: "release unlocked lock") must not
// turn a stop into a failure. The interrupt is the error that goes on then;
// any other error stays as it is.
py::error_already_set interrupt_behind(const py::error_already_set& error) {
    if (!kavro::is_ordinary_error(error)) {
        return error;
    }
    py::object handled = py::getattr(error.value(), "__context__", py::none());
    for (int depth = 0; depth < CONTEXT_DEPTH && !handled.is_none(); ++depth) {
        if (py::isinstance(handled, py::handle(PyExc_KeyboardInterrupt))) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(handled.ptr())), handled.ptr());
            return py::error_already_set();
        }
        handled = py::getattr(handled, "__context__", py::none());
    }
    return error;
}

py::object previous_handler(const std::vector<ReplacedHandler>& taken, int number) {
    for (const ReplacedHandler& handler : taken) {
        if (handler.signal == number) {
            return handler.previous;
        }
    }
    return py::none();
}

// A run that an interrupt stopped hands it on towards kavro's last line
// ("kavro: interrupted", written by the command line, which then ignores
// every request). Until then, a request whose handler is the default one
// again ends kavro with its own line, never without one (the interpreter
// still reports the default handler, and a handler set later replaces this).
void end_later_requests_with_their_lines(const std::vector<ReplacedHandler>& taken) {
    py::object default_handler = signal_module().attr("SIG_DFL");
    break_before_last_line.store(line_started());
    for (const ReplacedHandler& handler : taken) {
        if (!handler.previous.equal(default_handler) ||
            !signal_module().attr("getsignal")(handler.signal).equal(default_handler)) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = end_after_stopped_run;
        sigemptyset(&action.sa_mask);
        for (int number : ALL_REQUESTS) {
            sigaddset(&action.sa_mask, number);
        }
        sigaction(handler.signal, &action, nullptr);
    }
}

}  // namespace

bool on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

bool replace_handler(std::vector<ReplacedHandler>& replaced, int number, const py::object& previous,
                     const py::object& handler) {
    try {
        signal_module().attr("signal")(number, handler);
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        return false;
    }
    replaced.push_back({number, previous, handler});
    return true;
}

void put_back_handlers(std::vector<ReplacedHandler>& replaced) {
    if (replaced.empty()) {
        return;
    }
    std::optional<py::error_already_set> raised;
    {
        std::vector<int> signals;
        for (const ReplacedHandler& handler : replaced) {
            signals.push_back(handler.signal);
        }
        BlockedSignals blocked(signals);
        // Another thread (a progress bar's monitor) still takes these: one
        // that it took while a handler is switched is noted, and comes again
        // once the handler is back.
        NotedRequests noted(signals);
        // Those that came before the block, by the replacements.
        if (PyErr_CheckSignals() != 0) {
            raised.emplace();
        }
        py::module_ signal = signal_module();
        for (auto handler = replaced.rbegin(); handler != replaced.rend(); ++handler) {
            for (int tries = 0; tries < PUT_BACK_TRIES; ++tries) {
                try {
                    if (signal.attr("getsignal")(handler->signal).is(handler->replacement)) {
                        signal.attr("signal")(handler->signal, handler->previous);
                        noted.handed_over(handler->signal);
                    }
                    break;
                } catch (py::error_already_set& error) {
                    bool ordinary = kavro::is_ordinary_error(error);
                    if (!raised) {
                        raised = error;
                    }
                    if (ordinary) {
                        break;
                    }
                    // The handler of another signal raised before this one
                    // was put back: once more.
                }
            }
        }
    }
    replaced.clear();
    if (raised) {
        throw *raised;
    }
}

py::object with_end_requests_as_interrupts(const char* module, const char* command,
                                           const std::function<py::object()>& body) {
    const CommandInterrupt& interrupt = command_interrupt(module, command);
    std::vector<ReplacedHandler> replaced =
        set_interrupt_handlers(py::reinterpret_borrow<py::object>(interrupt.handler));
    if (replaced.empty()) {
        return body();
    }
    const std::vector<ReplacedHandler> taken = replaced;
    try {
        py::object result;
        try {
            result = body();
        } catch (py::error_already_set& raised) {
            py::error_already_set error = interrupt_behind(raised);
            // The interrupt of a request that nobody else handles decides how
            // kavro ends before the handlers are put back: a further request
            // then finds every one ignored, never the default handler that
            // would end kavro without its line or by another signal.
            if (std::optional<int> number = own_request(error, interrupt, taken)) {
                if (!is_callable(previous_handler(taken, *number))) {
                    end_by(*number);
                }
            }
            put_back_handlers(replaced);
            if (error.matches(PyExc_KeyboardInterrupt)) {
                end_later_requests_with_their_lines(taken);
            }
            throw error;
        } catch (...) {
            put_back_handlers(replaced);
            throw;
        }
        put_back_handlers(replaced);
        return result;
    } catch (py::error_already_set& error) {
        // An interrupt of a request that came while the handlers were put
        // back, or one that a caller's handler gets now.
        std::optional<int> number = own_request(error, interrupt, taken);
        if (!number) {
            throw;
        }
        // The handler that the signal has now, after the run.
        py::object handler = signal_module().attr("getsignal")(*number);
        if (!is_callable(handler)) {
            end_by(*number);
        }
        handler(*number, py::none());
        throw;
    }
}

void hold_interrupt(const py::error_already_set& error) {
    if (!error.matches(PyExc_KeyboardInterrupt)) {
        return;
    }
    // A plain interrupt is Ctrl-C's; an interrupt of an end request carries
    // its signal's number, and that signal's handler raises it again.
    int number = SIGINT;
    py::object signum = py::getattr(error.value(), "signum", py::none());
    if (py::isinstance<py::int_>(signum)) {
        number = signum.cast<int>();
    }
    PyErr_SetInterruptEx(number);
}

NotedRequests::NotedRequests(const std::vector<int>& signals) {
    for (int number : signals) {
        struct sigaction noting = {};
        noting.sa_handler = note_request;
        sigemptyset(&noting.sa_mask);
        struct sigaction before = {};
        if (sigaction(number, &noting, &before) == 0) {
            kept_.emplace_back(number, before);
        }
    }
}

void NotedRequests::handed_over(int number) {
    auto same = [number](const auto& kept) { return kept.first == number; };
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), same), kept_.end());
    send_again_if_noted(number);
}

NotedRequests::~NotedRequests() {
    for (const auto& [number, before] : kept_) {
        sigaction(number, &before, nullptr);
        send_again_if_noted(number);
    }
}

}  // namespace kavro
