#include "kavro.hpp"

namespace kavro {

int run_module_body(PyObject* module, void (*body)(py::module_&)) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        // Any other C++ exception becomes the Python exception pybind11 maps it to.
        py::detail::try_translate_exceptions();
    }
    return -1;
}

py::object import_from(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::module_ ModuleGlobals::module() const {
    // A loaded module is found in `sys.modules` without the import machinery;
    // only a module that is still loading (or was removed) is imported.
    PyObject* found = PyImport_GetModule(py::str(dotted_name_).ptr());
    if (found != nullptr) {
        return py::reinterpret_steal<py::module_>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::module_::import(dotted_name_);
}

py::object ModuleGlobals::get(const char* attr) const {
    return module().attr(attr);
}

namespace {

std::string trim(std::string_view text) {
    const char* blanks = " \t\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// The call that hands every parameter of `signature` on:
// "self, a, b=B, *args, **kwargs" gives "self, a, b, *args, **kwargs", so a
// body declared (py::object, py::object, py::object, py::args, py::kwargs)
// gets them in order. Default values are plain names, so a comma always
// separates parameters.
std::string forwarding_arguments(const std::string& signature) {
    std::string call;
    std::string_view rest(signature);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string parameter = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        parameter = trim(parameter.substr(0, parameter.find('=')));
        if (parameter.empty() || parameter == "*" || parameter == "/") {
            continue;  // markers of keyword-only and positional-only parameters
        }
        if (!call.empty()) {
            call += ", ";
        }
        call += parameter;
    }
    return call;
}

}  // namespace

py::object python_function(const std::string& qualname, const std::string& module, const std::string& signature,
                           const py::object& body, const py::dict& defaults) {
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    // The body's name is chosen so that it cannot shadow a parameter.
    std::string source = "def " + name + "(" + signature + "):\n    return __kavro_body__(" +
                         forwarding_arguments(signature) + ")\n";
    py::dict scope;
    for (auto item : defaults) {
        scope[item.first] = item.second;
    }
    scope["__kavro_body__"] = body;
    scope["__name__"] = module;
    scope["__builtins__"] = py::module_::import("builtins");
    py::object code = builtin("compile")(source, "<" + module + ">", "exec");
    builtin("exec")(code, scope);
    py::object fn = scope[name.c_str()];
    fn.attr("__qualname__") = qualname;
    fn.attr("__module__") = module;
    return fn;
}

py::object super(const py::handle& cls, const py::handle& self) {
    return builtin("super")(cls, self);
}

py::object ClassRef::get() const {
    if (!*cls_) {
        throw std::runtime_error("the class is used before it is built");
    }
    return *cls_;
}

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases)
    : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
    module_name_ = py::str(module_.attr("__name__"));
    // The first entries of a class statement's namespace.
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = name_;
    // The place of a docstring; dropped at build() if none is given, so that
    // `type` adds `__doc__` where it adds it for a class without one.
    ns_["__doc__"] = py::none();
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = text;
    has_doc_ = true;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::wrap(const char* decorator, py::object fn) {
    return builtin(decorator)(fn);
}

py::object ClassBuilder::build() {
    if (!has_doc_) {
        PyDict_DelItemString(ns_.ptr(), "__doc__");
    }
    py::object metaclass = bases_.empty() ? py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)
                                          : py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(bases_[0].ptr()));
    py::object cls = metaclass(name_, bases_, ns_);
    *ref_.cls_ = cls;
    module_.attr(name_.c_str()) = cls;
    return cls;
}

bool is_ordinary_error(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object shell_quote(const py::handle& word) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    const py::object& quote = storage.call_once_and_store_result([] { return import_from("shlex", "quote"); }).get_stored();
    return quote(word);
}

py::object in_virtualenv(const py::handle& venv, const py::handle& command) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    const py::object& join =
        storage.call_once_and_store_result([] { return py::module_::import("os").attr("path").attr("join"); })
            .get_stored();
    py::object activate = join(venv, "bin/activate");
    py::object script = py::str("source {} && {}").format(shell_quote(activate), command);
    return py::str("bash -c {}").format(shell_quote(script));
}

bool truthy(const py::handle& value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

py::list read_lines(const py::handle& path) {
    return with_text_file(path, [](const py::object& stream) { return py::list(stream.attr("readlines")()); });
}

py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

std::string str(const py::handle& obj) {
    py::str text_form(obj);
    PyObject* encoded = PyUnicode_AsEncodedString(text_form.ptr(), "utf-8", "surrogatepass");
    if (encoded == nullptr) {
        throw py::error_already_set();
    }
    auto bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(bytes);
}

py::str text(const std::string& utf8) {
    PyObject* decoded = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace kavro
