/*
 * Sends signals in order through one callback, waiting through the other after each.
 */
#include "ending.hpp"

namespace kavro {

void end_by_signals(std::initializer_list<int> signals, const std::function<void(int)>& send,
                    const std::function<void(const py::object&)>& wait, double grace) {
    if (signals.size() == 0) {
        return;
    }
    // Valid only because an empty list returned above; a single signal skips the loop.
    const int* last = signals.end() - 1;
    for (const int* rung = signals.begin(); rung != last; ++rung) {
        send(*rung);
        try {
            wait(py::float_(grace));
        } catch (py::error_already_set& error) {
            if (is_ordinary_error(error)) {
                throw;
            }
            // Of three signals, an interrupt during the first wait skips the second.
            break;
        }
    }
    send(*last);
    wait(py::none());
}

}  // namespace kavro
