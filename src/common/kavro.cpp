#include "kavro.hpp"

namespace kavro {

py::object import_from(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::module_ ModuleGlobals::module() const {
    return py::module_::import(dotted_name_);
}

py::object ModuleGlobals::get(const char* attr) const {
    return module().attr(attr);
}

py::object as_method(py::object callable) {
    PyObject* wrapped = PyInstanceMethod_New(callable.ptr());
    if (wrapped == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(wrapped);
}

namespace {

struct VarargsFunction {
    PyMethodDef def;
    std::string name;
    VarargsBody body;
};

PyObject* call_varargs(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    auto* function = static_cast<VarargsFunction*>(PyCapsule_GetPointer(capsule, "kavro.varargs"));
    try {
        py::args positional = py::reinterpret_borrow<py::args>(args);
        py::kwargs keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return function->body(positional, keywords).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        // Any other C++ exception becomes the Python exception pybind11 maps it to.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace

py::object varargs_function(const char* name, VarargsBody body) {
    auto* function = new VarargsFunction{{}, name, std::move(body)};
    function->def.ml_name = function->name.c_str();
    function->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_varargs));
    function->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    function->def.ml_doc = nullptr;
    py::capsule holder(function, "kavro.varargs", [](PyObject* capsule) {
        delete static_cast<VarargsFunction*>(PyCapsule_GetPointer(capsule, "kavro.varargs"));
    });
    PyObject* callable = PyCFunction_NewEx(&function->def, holder.ptr(), nullptr);
    if (callable == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(callable);
}

py::object make_class(const py::module_& module, const char* name, const py::tuple& bases, py::dict ns) {
    if (!ns.contains("__module__")) {
        ns["__module__"] = module.attr("__name__");
    }
    if (!ns.contains("__qualname__")) {
        ns["__qualname__"] = name;
    }
    if (!ns.contains("__doc__")) {
        ns["__doc__"] = py::none();
    }
    py::object metaclass = bases.empty() ? py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)
                                         : py::type::of(bases[0]);
    return metaclass(name, bases, ns);
}

void super_init(const py::handle& cls, const py::handle& self, const py::args& args, const py::kwargs& kwargs) {
    py::object super = py::module_::import("builtins").attr("super");
    super(cls, self).attr("__init__")(*args, **kwargs);
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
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
