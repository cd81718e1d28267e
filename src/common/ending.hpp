// Ending child processes that must not outlive an interrupt: a ladder of
// ever stronger requests, each one but the last given a grace period to work.
#pragma once

#include "kavro.hpp"

#include <functional>
#include <initializer_list>

namespace kavro {

// How long processes get to end on one request before the next, stronger one.
inline constexpr double END_GRACE_SECONDS = 2.0;

// Sends each of `signals` in turn through `send` (to those of the processes
// still running) and after each one but the last waits through `wait` until
// all of them have ended, for at most `grace` seconds; after the last one (a
// kill) `wait` gets None: no limit. `wait` lets an interrupt through. A
// further interrupt (or a request to end the process) during a grace period
// goes straight on to the last signal: it asks for the end sooner, and the
// interrupt that began the ending is the one that goes on afterwards. An
// ordinary error passes on at once.
void end_by_signals(std::initializer_list<int> signals, const std::function<void(int)>& send,
                    const std::function<void(const py::object&)>& wait, double grace = END_GRACE_SECONDS);

}  // namespace kavro
