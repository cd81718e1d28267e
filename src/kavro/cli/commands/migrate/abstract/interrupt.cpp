// The stop request of a run and the count of checks in progress.
#include "interrupt.hpp"

#include "end_requests.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kavro::migrate {
namespace {

// How often a wait for the checks looks for signals to handle.
constexpr std::chrono::milliseconds SIGNAL_POLL{100};
// How often it looks again at a worker that is alive outside any check: one
// on its way into its check (which it then leaves at once) or out of it.
constexpr std::chrono::milliseconds WORKER_POLL{5};

// One run at a time edits files (the run lock), so one record serves the
// process. The flag is set only while a stopping run waits for its workers.
std::atomic<bool> stopping{false};
std::mutex checks_lock;
std::condition_variable checks_ended;
long checks_in_progress = 0;

// Whether no check is in progress, waiting up to `period` for the last one
// to end.
bool checks_ended_within(std::chrono::milliseconds period) {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> guard(checks_lock);
    return checks_ended.wait_for(guard, period, [] { return checks_in_progress == 0; });
}

void pause(std::chrono::milliseconds period) {
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(period);
}

// Takes the workers that have ended out of `workers`; true when none is
// left. Something that cannot say whether it is alive is no thread to wait
// for.
bool prune_ended(py::list& workers) {
    py::list alive;
    for (py::handle worker : workers) {
        try {
            if (kavro::truthy(worker.attr("is_alive")())) {
                alive.append(worker);
            }
        } catch (py::error_already_set& error) {
            if (!kavro::is_ordinary_error(error)) {
                throw;
            }
        }
    }
    workers = alive;
    return py::len(workers) == 0;
}

// Drops the stop request however the wait ends.
struct StopRequest {
    StopRequest() { stopping.store(true); }
    ~StopRequest() { stopping.store(false); }
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;
};

// The requests of the run in progress (one at a time edits files), only
// touched with the interpreter lock held, on the main thread.
struct RequestState {
    std::map<int, py::object> handlers;  // the handler each request had before the run
    bool stopping = false;               // a request has raised its interrupt
    int first = 0;                       // that request's signal
    int holding = 0;                     // HeldRequests alive
    int held = 0;                        // the first request held meanwhile
};

RequestState& request_state() {
    static auto* state = new RequestState();  // lives as long as the process
    return *state;
}

constexpr int REQUESTS[] = {SIGINT, SIGTERM, SIGHUP};

// Runs the handler that `number` had before the run: it raises the request's
// interrupt, which stops the run.
void raise_request(int number, const py::object& frame) {
    RequestState& state = request_state();
    try {
        state.handlers.at(number)(number, frame);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_KeyboardInterrupt)) {
            state.stopping = true;
            state.first = number;
        }
        throw;
    }
}

py::object stop_request_handler() {
    static auto* handler = new py::object(kavro::function(
        "stop_request_handler", [](int number, const py::object& frame) {
            RequestState& state = request_state();
            if (state.stopping) {
                return;
            }
            if (state.holding > 0) {
                if (state.held == 0) {
                    state.held = number;
                }
                return;
            }
            raise_request(number, frame);
        }));
    return *handler;
}

}  // namespace

bool stop_requested() {
    return stopping.load(std::memory_order_relaxed);
}

CheckInProgress::CheckInProgress() {
    std::lock_guard<std::mutex> guard(checks_lock);
    ++checks_in_progress;
}

CheckInProgress::~CheckInProgress() {
    std::lock_guard<std::mutex> guard(checks_lock);
    if (--checks_in_progress == 0) {
        checks_ended.notify_all();
    }
}

void stop_checks(const py::list& workers) {
    // Set with the interpreter lock held: a check that begins after this
    // sees it before it does anything.
    const StopRequest request;
    std::optional<py::error_already_set> deferred;
    py::list pending = kavro::new_list(workers);
    while (true) {
        try {
            if (checks_ended_within(SIGNAL_POLL)) {
                if (prune_ended(pending)) {
                    break;
                }
                pause(WORKER_POLL);
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        } catch (py::error_already_set& again) {
            if (!again.matches(PyExc_KeyboardInterrupt) && !deferred) {
                deferred.emplace(std::move(again));
            }
        }
    }
    if (deferred) {
        throw std::move(*deferred);
    }
}

// What the run's hook does with an error that a finalizer could not pass on
// (a progress bar closed while an interrupt unwinds the run, a callback of a
// weak reference): an interrupt is kept, so that its request stops the run
// still; everything else goes to the hook that was there before.
py::object unraisable_hook(const py::object& previous) {
    return kavro::function("hold_swallowed_interrupt", [previous](const py::object& unraisable) {
        py::object error = unraisable.attr("exc_value");
        if (!py::isinstance(error, py::handle(PyExc_KeyboardInterrupt))) {
            previous(unraisable);
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        keep_interrupt(py::error_already_set());
    });
}

StopRequests::StopRequests() {
    RequestState& state = request_state();
    state = RequestState();
    if (!kavro::on_main_thread()) {
        return;
    }
    py::module_ sys = py::module_::import("sys");
    previous_hook_ = sys.attr("unraisablehook");
    hook_ = unraisable_hook(previous_hook_);
    sys.attr("unraisablehook") = hook_;
    py::module_ signal = py::module_::import("signal");
    py::object callable = kavro::builtin("callable");
    try {
        for (int number : REQUESTS) {
            py::object previous = signal.attr("getsignal")(number);
            if (!kavro::truthy(callable(previous))) {
                continue;  // ignored, at its default, or set outside the interpreter
            }
            state.handlers[number] = previous;
            kavro::replace_handler(replaced_, number, previous, stop_request_handler());
        }
    } catch (...) {
        put_back_hook();
        kavro::put_back_handlers(replaced_);
        throw;
    }
}

StopRequests::~StopRequests() {
    try {
        put_back_hook();
        kavro::put_back_handlers(replaced_);
    } catch (py::error_already_set& error) {
        keep_interrupt(error);
    }
    request_state() = RequestState();
}

void StopRequests::put_back_hook() {
    if (hook_.is_none()) {
        return;
    }
    py::module_ sys = py::module_::import("sys");
    py::object current = sys.attr("unraisablehook");
    if (current.is(hook_)) {
        sys.attr("unraisablehook") = previous_hook_;
    }
    hook_ = py::none();
}

void StopRequests::put_back(bool stopped) {
    RequestState& state = request_state();
    put_back_hook();
    kavro::put_back_handlers(replaced_);
    const bool lost = !stopped && state.stopping;
    const int first = state.first;
    std::map<int, py::object> handlers = std::move(state.handlers);
    state = RequestState();
    if (lost) {
        // Swallowed on its way (a finalizer, a close): it stops the run still.
        handlers.at(first)(first, py::none());
    }
}

HeldRequests::HeldRequests() {
    ++request_state().holding;
}

HeldRequests::~HeldRequests() {
    if (!released_) {
        --request_state().holding;
    }
}

std::optional<py::error_already_set> HeldRequests::release() {
    RequestState& state = request_state();
    released_ = true;
    if (--state.holding > 0) {
        return std::nullopt;  // an outer hold keeps it
    }
    const int held = std::exchange(state.held, 0);
    if (held == 0 || state.stopping) {
        return std::nullopt;
    }
    try {
        raise_request(held, py::none());
    } catch (py::error_already_set& error) {
        return error;
    }
    return std::nullopt;
}

void keep_interrupt(const py::error_already_set& error) {
    if (error.matches(PyExc_KeyboardInterrupt)) {
        // The stop is no longer on its way: the request that comes again is
        // it, and raises its interrupt once more.
        request_state().stopping = false;
    }
    kavro::hold_interrupt(error);
}

py::object attribute_or_none(const py::handle& obj, const char* name) {
    try {
        return obj.attr(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) {
            throw;
        }
        return py::none();
    }
}

}  // namespace kavro::migrate
