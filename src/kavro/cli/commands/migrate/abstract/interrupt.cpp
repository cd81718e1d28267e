// The stop request of a run and the count of checks in progress.
#include "interrupt.hpp"

#include "end_requests.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

void keep_interrupt(const py::error_already_set& error) {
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
