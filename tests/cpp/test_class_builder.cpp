// A class declared with kavro::ClassBuilder on a Python base class, for the
// builder's own tests (tests/test_class_builder.py), and other shared helpers
// called as the modules call them.
#include "kavro.hpp"

namespace {

py::object build_greeter(py::module_ m, py::object base) {
    kavro::ClassBuilder cls(m, "Greeter", py::make_tuple(base));
    kavro::ClassRef ref = cls.ref();
    py::dict defaults;
    defaults["BANG"] = "!";

    cls.doc("Greets by name.")
        .attr("kind", "greeter")
        .init([ref](py::object self, py::args args, py::kwargs kwargs) {
            ref.super(self).attr("__init__")(*args, **kwargs);
            self.attr("greeted") = py::list();
        })
        .method(
            "greet", "self, other, punctuation=BANG",
            [](py::object self, py::object other, py::object punctuation) {
                self.attr("greeted").attr("append")(other);
                return py::str("hello {}, from {}{}").format(other, self.attr("name"), punctuation);
            },
            defaults)
        .method("describe", "self",
                [ref](py::object self) { return py::str("greeter, ") + ref.super(self).attr("describe")(); })
        .classmethod("named", "cls, name", [](py::object cls, py::object name) { return cls(name); })
        .staticmethod("shout", "text", [](py::str text) { return text.attr("upper")(); })
        .method("count", "self, *args, **kwargs",
                [](py::object, py::args args, py::kwargs kwargs) { return py::make_tuple(args, kwargs); });
    return cls.build();
}

}  // namespace

KAVRO_MODULE(class_builder_test, m) {
    kavro::define_function(m, "build_greeter", "base", [m](py::object base) { return build_greeter(m, base); });
    kavro::define_function(m, "build_plain", "", [m]() {
        kavro::ClassBuilder cls(m, "Plain", py::tuple());
        cls.attr("kind", "x");
        return cls.build();
    });
    // kavro::with_text_file with a body written in Python, and one whose C++
    // failure is not a Python error yet.
    kavro::define_function(m, "with_text_file", "path, use", [](py::object path, py::object use) {
        return kavro::with_text_file(path, [&use](const py::object& stream) { return use(stream); });
    });
    kavro::define_function(m, "with_text_file_failing_in_cpp", "path", [](py::object path) {
        return kavro::with_text_file(path, [](const py::object&) -> py::object {
            throw std::runtime_error("failed in C++");
        });
    });
}
