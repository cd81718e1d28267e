// The processes of one installer command, followed so that none of them
// outlives the command once it was interrupted or failed.
//
// The host's command runner starts a shell in kavro's own process group and,
// on an interrupt, kills only that shell. An interrupt from a terminal
// reaches the installer under the shell too; one sent to kavro alone does
// not, and the installer would go on changing the environment while, and
// after, kavro puts the former versions back. So, while a command runs,
// kavro is the subreaper of its descendants (an installer orphaned by the
// runner's kill becomes kavro's child, never init's), and after an interrupt
// or a failure kavro finds the processes that the command started by their
// parent links and ends them as a terminal would have, then harder: an
// interrupt, a termination request, a kill.
//
// Nothing here depends on how the runner starts or stops its children, and
// kavro's process group is never signalled: it may hold the supervisor that
// sent the interrupt.
#pragma once

#include "kavro.hpp"

#include <memory>

namespace kavro::version {

class InstallerProcesses {
public:
    // Before the command starts: notes kavro's children (those are not the
    // command's) and makes kavro the subreaper of its descendants. On the
    // main thread, the handlers that raise interrupts (SIGINT's, and those
    // of SIGTERM and SIGHUP during an update, see end_requests.hpp) are
    // wrapped so that the children the runner itself has started are known
    // at the moment of an interrupt, before the runner acts on it: those are
    // the runner's to reap.
    InstallerProcesses();
    // Ends being the subreaper, if `finish` did not run.
    ~InstallerProcesses();
    InstallerProcesses(const InstallerProcesses&) = delete;
    InstallerProcesses& operator=(const InstallerProcesses&) = delete;

    // Runs `command` (the runner's call), then puts everything back as it
    // was. When the call raises, every process that it started and that
    // still runs is ended first, then the error goes on.
    template <typename Command>
    py::object run(Command command) {
        py::object result;
        try {
            result = command();
        } catch (py::error_already_set&) {
            try {
                end_left_over();
            } catch (...) {
                finish();
                throw;
            }
            finish();
            throw;
        }
        finish();
        return result;
    }

    struct State;

private:
    // Ends every process that the command started and that still runs: an
    // interrupt, then a termination request and a kill after a grace period
    // each (a further interrupt skips to the kill). Those that became kavro's
    // own children are reaped, by their process ids. Returns when all have
    // ended.
    void end_left_over();
    // Puts the subreaper setting and the interrupt handlers back.
    void finish();

    std::shared_ptr<State> state_;
};

}  // namespace kavro::version
