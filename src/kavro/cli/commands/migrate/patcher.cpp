// The patcher: fix and comment stages and the dispatcher.
#include "abstract.hpp"

namespace kavro::migrate {

// Builds the method objects for the patching stages and for their dispatcher. They share no state
// and none calls another: a call to any of them ends in a NotImplementedError that carries that
// method's own name.
py::object apply_yaml_fix_method() {
    return kavro::method("apply_yaml_fix", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "apply_yaml_fix is not built yet");
        throw py::error_already_set();
    });
}

py::object apply_yaml_comment_method() {
    return kavro::method("apply_yaml_comment", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "apply_yaml_comment is not built yet");
        throw py::error_already_set();
    });
}

py::object apply_python_comments_method() {
    return kavro::method("apply_python_comments", [](py::args, py::kwargs) -> py::object {
        // The lambda captures nothing, so the returned object holds no reference to data of this
        // builder.
        PyErr_SetString(PyExc_NotImplementedError, "apply_python_comments is not built yet");
        throw py::error_already_set();
    });
}

py::object apply_python_fixes_method() {
    return kavro::method("apply_python_fixes", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "apply_python_fixes is not built yet");
        throw py::error_already_set();
    });
}

py::object apply_patches_method() {
    // Reaches none of the stages above, so the error names apply_patches whatever patches are
    // passed in.
    return kavro::method("apply_patches", [](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "apply_patches is not built yet");
        throw py::error_already_set();
    });
}

}  // namespace kavro::migrate
