// The YAML and Python checks.
#include "abstract.hpp"

namespace kavro::migrate {

// Builds Python callables that raise NotImplementedError when called; building one raises nothing
// itself.
py::object check_yaml_function() {
    return kavro::function("check_yaml", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "check_yaml is not built yet");
        // Takes over the Python error set just above, so the two steps must keep this order.
        throw py::error_already_set();
    });
}

py::object check_python_function() {
    return kavro::function("check_python", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "check_python is not built yet");
        throw py::error_already_set();
    });
}

}  // namespace kavro::migrate
