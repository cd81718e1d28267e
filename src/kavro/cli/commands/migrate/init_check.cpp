// The init-file check.
#include "abstract.hpp"

namespace kavro::migrate {

// Wraps one method and one plain function for Python, each raising NotImplementedError on a call.
py::object get_parent_tokens_method() {
    return kavro::method("get_parent_tokens", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "get_parent_tokens is not built yet");
        throw py::error_already_set();
    });
}

py::object check_init_function() {
    // Taking args and kwargs lets a call of any shape reach the raise, not a TypeError about its
    // arguments.
    return kavro::function("check_init", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "check_init is not built yet");
        throw py::error_already_set();
    });
}

}  // namespace kavro::migrate
