// The stop request of a run and the count of checks in progress.
#include "interrupt.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

namespace kavro::migrate {
namespace {

// How often a wait for the checks looks for signals to handle.
constexpr std::chrono::milliseconds SIGNAL_POLL{100};

// One run at a time edits files (the run lock), so one record serves the
// process. The flag stays set after a stopped run, so that a worker of that
// run that begins late still finds it, until the next run begins.
std::atomic<bool> stopping{false};
std::mutex checks_lock;
std::condition_variable checks_ended;
long checks_in_progress = 0;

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

void begin_run() {
    stopping.store(false);
}

void stop_checks() {
    // Set with the interpreter lock held: a check that begins after this
    // sees it before it does anything.
    stopping.store(true);
    std::optional<py::error_already_set> deferred;
    while (true) {
        bool ended = false;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> guard(checks_lock);
            ended = checks_ended.wait_for(guard, SIGNAL_POLL, [] { return checks_in_progress == 0; });
        }
        if (ended) {
            break;
        }
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set again;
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
    if (error.matches(PyExc_KeyboardInterrupt)) {
        PyErr_SetInterruptEx(SIGINT);
    }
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
