// How a run of `migrate abstract` stops before its end (an interrupt, or a
// failure while workers are still checking files): the checks in progress
// learn of it, and the run waits until none of them is left inside this
// module's code before it lets the interrupt go on. The interpreter must not
// shut down while a worker runs C++ code, above all C++ code that has
// released the interpreter lock.
#pragma once

#include "abstract.hpp"

#include "end_requests.hpp"

#include <optional>
#include <vector>

namespace kavro::migrate {

// Whether the run has been told to stop. Read without the interpreter lock,
// as often as a long loop likes.
bool stop_requested();

// One check in progress, for as long as it lives (the per-file guard holds
// one around each check). Made and ended with the interpreter lock held.
class CheckInProgress {
public:
    CheckInProgress();
    ~CheckInProgress();
    CheckInProgress(const CheckInProgress&) = delete;
    CheckInProgress& operator=(const CheckInProgress&) = delete;
};

// Tells the checks in progress to stop (a check not yet begun then does
// nothing) and waits, the interpreter lock released, until none is left and
// every thread of `workers` (the stopping run's workers, also one still on
// its way into its check) has ended. Then the request is dropped: it lives
// only while the run's checks may still run, and any later check, of a
// program or of the next run, examines its file. A second interrupt while it
// waits is the same request and is dropped; any other error a signal handler
// raises meanwhile is raised after the wait.
void stop_checks(const py::list& workers);

// The requests to end kavro (SIGINT, SIGTERM, SIGHUP) for as long as a run
// lasts, from the main thread. The first one whose handler raises an
// interrupt stops the run; the ones after it, until the run has ended, are
// dropped: the run is already stopping, and an interrupt in the middle of its
// cleanup (a progress bar's close, a thread's start, a finalizer) would only
// cut that short, or turn the stop into an error. While requests are held
// (see HeldRequests) one is kept instead, and goes on afterwards. Only
// handlers set through the interpreter are wrapped: an ignored signal stays
// ignored. An interrupt that a finalizer swallows meanwhile is kept (see
// keep_interrupt): its request stops the run still.
class StopRequests {
public:
    StopRequests();
    // Puts the handlers back when put_back() has not (errors kept, as a
    // destructor must).
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Puts the handlers back. `stopped`: whether the run is ending with an
    // error; when it is not, an interrupt that a request raised and that
    // something swallowed is raised again.
    void put_back(bool stopped);

private:
    void put_back_hook();

    std::vector<kavro::ReplacedHandler> replaced_;
    // The run's hook for errors that finalizers cannot pass on, and the one
    // it stands in for.
    py::object hook_ = py::none();
    py::object previous_hook_ = py::none();
};

// While one lives, a request to end kavro is held rather than raised (the
// first one is kept): what is written meanwhile is written whole. Once the
// run is stopping, requests are dropped anyway.
class HeldRequests {
public:
    HeldRequests();
    ~HeldRequests();
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    // The interrupt of the request kept meanwhile, raised by its handler now
    // (which stops the run); none when no request came.
    std::optional<py::error_already_set> release();

private:
    bool released_ = false;
};

// For code that cannot pass an error on (a destructor): an interrupt caught
// there is raised again at the interpreter's next check for signals, rather
// than lost, by the handler of its own signal (a SIGTERM stays a SIGTERM;
// see kavro::hold_interrupt). Any other error is dropped, as before.
void keep_interrupt(const py::error_already_set& error);

// `getattr(obj, name, None)`: only an AttributeError means that there is no
// such attribute; any other error, an interrupt above all, passes on.
py::object attribute_or_none(const py::handle& obj, const char* name);

}  // namespace kavro::migrate
