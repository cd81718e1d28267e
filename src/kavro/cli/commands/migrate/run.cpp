// The run: discovery, worker threads, drain, logs and summary.
#include "abstract.hpp"

namespace kavro::migrate {

// Supplies two methods whose calls raise NotImplementedError before any thread is started or
// waited for.
py::object run_method() {
    return kavro::method("run", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "run is not built yet");
        throw py::error_already_set();
    });
}

py::object wait_for_thread_slot_method() {
    return kavro::method("wait_for_thread_slot", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "wait_for_thread_slot is not built yet");
        // The throw leaves the lambda without a return value; pybind11 hands the pending error to
        // the Python caller.
        throw py::error_already_set();
    });
}

}  // namespace kavro::migrate
