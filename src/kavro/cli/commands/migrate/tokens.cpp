// Device-token tables and token resolution.
#include "abstract.hpp"

namespace kavro::migrate {

// Unlike builders that return a callable, both functions here raise NotImplementedError as soon as
// C++ calls them.
py::object read_tokens() {
    PyErr_SetString(PyExc_NotImplementedError, "read_tokens is not built yet");
        throw py::error_already_set();
}

py::object compute_tokens(const py::object&) {
    // The argument is not read, so None gives the same error.
    PyErr_SetString(PyExc_NotImplementedError, "compute_tokens is not built yet");
        throw py::error_already_set();
}

}  // namespace kavro::migrate
