// How a run of `migrate abstract` stops before its end (an interrupt, or a
// failure while workers are still checking files): the checks in progress
// learn of it, and the run waits until none of them is left inside this
// module's code before it lets the interrupt go on. The interpreter must not
// shut down while a worker runs C++ code, above all C++ code that has
// released the interpreter lock.
#pragma once

#include "abstract.hpp"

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

// For code that cannot pass an error on (a destructor): an interrupt caught
// there is raised again at the interpreter's next check for signals, rather
// than lost, by the handler of its own signal (a SIGTERM stays a SIGTERM;
// see kavro::hold_interrupt). Any other error is dropped, as before.
void keep_interrupt(const py::error_already_set& error);

// `getattr(obj, name, None)`: only an AttributeError means that there is no
// such attribute; any other error, an interrupt above all, passes on.
py::object attribute_or_none(const py::handle& obj, const char* name);

}  // namespace kavro::migrate
