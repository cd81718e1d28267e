// Requests to end kavro (SIGTERM from a service manager, `docker stop` or
// `timeout`; SIGHUP from a closed terminal) while a command that changes
// things runs (`version update`, `migrate abstract`).
//
// By default either one ends the process at once, wherever it is: with the
// family uninstalled, a `pip3` under kavro still changing it, or the files of
// a migration half done and its logs not yet written. For as long as the run
// lasts they are taken as an interrupt is instead: the interpreter raises an
// interrupt that carries the signal's number (a KeyboardInterrupt of the
// command's own type), so every path that handles an interrupt (ending an
// interrupted step's processes, putting the family back, stopping the
// workers of a migration and writing its logs) handles them too. Once the
// run has let the interrupt go, the signal is handled as it would have been
// without kavro: by default kavro ends with one line ("kavro: terminated",
// "kavro: hung up") by that signal (status 128 plus its number when the
// signal cannot end it); a handler that the caller had set gets it. A signal
// ignored when the run begins (`nohup`) stays ignored. Once kavro's end is
// decided (the line about to be written), every further SIGINT, SIGTERM or
// SIGHUP is ignored; after a run that an interrupt stopped, a request whose
// handler is the default one again ends kavro with its own line until the
// command line has decided its end.
#pragma once

#include "kavro.hpp"

#include <signal.h>

#include <functional>
#include <utility>
#include <vector>

namespace kavro {

// Runs `body` with SIGTERM and SIGHUP raised as interrupts, and returns what
// it returns. The interrupt's type is `<module>.SignalInterrupt` (`module`
// is the command's module), made once, its doc naming `command`. The
// handlers are set on the main thread only (the only one that runs them),
// not in place of one that ignores the signal or that was not set through
// the interpreter, and are put back afterwards whichever way `body` ends. An
// interrupt of one of them that ends `body` ends the process as the signal
// would have (see above), its line on a line of its own (after a line break
// when the console tells that a prompt or a progress bar left the cursor
// inside a line); an ordinary error raised while an interrupt was handled is
// that interrupt; everything else passes on.
py::object with_end_requests_as_interrupts(const char* module, const char* command,
                                           const std::function<py::object()>& body);

// For code that cannot pass an interrupt on (a destructor, a close): the
// interrupt of `error` is raised again at the interpreter's next check for
// signals, by the handler of the signal it came from, so that it keeps its
// signal (an interrupt of SIGTERM stays one, also when SIGINT is ignored).
// Any other error is dropped.
void hold_interrupt(const py::error_already_set& error);

// A signal handler put in place of another one, to be put back.
struct ReplacedHandler {
    int signal = 0;
    py::object previous;
    py::object replacement;
};

// Whether this thread is the interpreter's main thread, the only one on which
// signal handlers can be set and run.
bool on_main_thread();

// Sets `handler` for `number`, and records it in `replaced` with the handler
// it takes the place of. False, with nothing set, where handlers cannot be
// set (another interpreter than the main one).
bool replace_handler(std::vector<ReplacedHandler>& replaced, int number, const py::object& previous,
                     const py::object& handler);

// Puts back the previous handler of each of `replaced` whose replacement is
// still in place, in the reverse order, and empties the list. The signals are
// blocked meanwhile, so one that comes right then is neither lost between the
// two handlers nor taken by the wrong one: one that came before is handled by
// the replacement first, one that comes during goes to the previous handler
// once they are unblocked; one that another thread (which the block does
// not cover) takes meanwhile comes again, to the handler put back. What a
// handler raises meanwhile is raised when every handler is back (the first
// such error).
void put_back_handlers(std::vector<ReplacedHandler>& replaced);

// Requests to end kavro that come while the interpreter must not run their
// handlers (a handler being switched, a thread being started, where an
// interrupt would leave something half done): while one lives, each of
// `signals` is only noted, at the system level and in whichever thread the
// system gives it to. A signal handed over, and each one when it ends, gets
// its former disposition back, and one noted meanwhile comes again to this
// thread, to the handler then in place. Only one at a time.
class NotedRequests {
public:
    explicit NotedRequests(const std::vector<int>& signals);
    // `number` is noted no longer: whoever handles it now takes it.
    void handed_over(int number);
    ~NotedRequests();
    NotedRequests(const NotedRequests&) = delete;
    NotedRequests& operator=(const NotedRequests&) = delete;

private:
    std::vector<std::pair<int, struct sigaction>> kept_;
};

}  // namespace kavro
