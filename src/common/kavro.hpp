// Shared prelude of every kavro extension module.
//
// The commands of this tool set are Python classes whose base class lives in
// the host framework (a Python package), so they cannot be pybind11 classes.
// These helpers build such classes with the interpreter's own `type`, attach
// C++ callables that bind to instances like ordinary Python functions, and
// look module globals up when a function runs, the way Python code would, so
// that a test can patch a constant, a table or a logger.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace py = pybind11;
using namespace py::literals;

namespace kavro {

// Import `module` and return its attribute `name` (`from module import name`).
py::object import_from(const char* module, const char* name);

// The globals of a module, read at call time.
class ModuleGlobals {
public:
    explicit constexpr ModuleGlobals(const char* dotted_name) : dotted_name_(dotted_name) {}

    const char* name() const { return dotted_name_; }
    py::module_ module() const;
    py::object get(const char* attr) const;
    py::object operator[](const char* attr) const { return get(attr); }

private:
    const char* dotted_name_;
};

// Wrap any callable so that, stored in a class namespace, it binds to the
// instance like a Python function does (`obj.method` passes `obj` first).
py::object as_method(py::object callable);

// A C++ callable turned into a method named `name`; extra pybind11 options
// (py::arg defaults, docstrings) pass through.
template <typename F, typename... Extra>
py::object method(const char* name, F&& f, const Extra&... extra) {
    return as_method(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

// A callable that takes any positional and keyword arguments, named freely.
// pybind11 reserves the name `__init__` for its own constructors, so a
// Python-style initialiser of a class built here is made with this instead.
using VarargsBody = std::function<py::object(py::args, py::kwargs)>;
py::object varargs_function(const char* name, VarargsBody body);

// A plain module-level function (no binding), for use as a namespace entry.
template <typename F, typename... Extra>
py::object function(const char* name, F&& f, const Extra&... extra) {
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

// Holds a class made here, so that its methods can reach it after it exists
// (for `super()` calls), the way a Python method's `__class__` cell does.
struct ClassCell {
    py::object cls;
};

// `class <name>(*bases): <namespace>` executed in module `module`: the class is
// built by the metaclass of its first base, with `__module__` and
// `__qualname__` set as a class statement sets them.
py::object make_class(const py::module_& module, const char* name, const py::tuple& bases, py::dict ns);

// `super(cls, self).__init__(*args, **kwargs)`.
void super_init(const py::handle& cls, const py::handle& self, const py::args& args, const py::kwargs& kwargs);

// A name of the interpreter's builtins (`open`, `int`, `str`, ...).
py::object builtin(const char* name);

// Python's truth test of `value`.
bool truthy(const py::handle& value);

// Runs `use(stream)` on `path` opened as text for reading, in the platform's
// default encoding with universal newlines, as `open(path, "r")` does, and
// closes the file on every path out.
template <typename Use>
auto with_text_file(const py::handle& path, Use use) {
    py::object stream = builtin("open")(path, "r");
    try {
        auto result = use(stream);
        stream.attr("close")();
        return result;
    } catch (...) {
        stream.attr("close")();
        throw;
    }
}

// The lines of a text file, each with its line end (`readlines`): a line ends
// at LF, CR LF or a lone CR.
py::list read_lines(const py::handle& path);

// `logging.getLogger(name)`.
py::object get_logger(const char* name);

// Python's `str(obj)`, as a C++ string of UTF-8 bytes. Lone surrogates (how
// the interpreter carries undecodable bytes of file names) are kept as their
// own byte sequences, so that `text()` gives back exactly the same text.
std::string str(const py::handle& obj);

// A C++ string made by `str()` (and pieces joined to it) as Python text.
py::str text(const std::string& utf8);

// Set documentation texts exactly as given: pybind11 otherwise prefixes every
// function's docstring with its signature. Create one in each module init.
struct ExactDocstrings {
    ExactDocstrings() { options.disable_function_signatures(); }
    py::options options;
};

}  // namespace kavro
