#include "kavro.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

PyObject* interned(const char* literal) {
    // Keyed by the literal's address: every call site names its own constant.
    // The interpreter lock guards the table.
    static auto* known = new std::unordered_map<const char*, PyObject*>();
    auto found = known->find(literal);
    if (found != known->end()) {
        return found->second;
    }
    PyObject* text = PyUnicode_InternFromString(literal);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    known->emplace(literal, text);
    return text;
}

py::object attr(const py::handle& obj, const char* name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), interned(name));
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::module_ ModuleGlobals::module() const {
    // A loaded module is found in `sys.modules` without the import machinery;
    // only a module that is still loading (or was removed) is imported.
    PyObject* found = PyImport_GetModule(interned(dotted_name_));
    if (found != nullptr) {
        return py::reinterpret_steal<py::module_>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::module_::import(dotted_name_);
}

py::object ModuleGlobals::get(const char* name) const {
    return attr(module(), name);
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

void close_after_failure(const py::object& stream) {
    // The failure as a Python error: as it is, or as a C++ failure becomes one
    // on its way to the interpreter.
    py::object failure;
    try {
        throw;
    } catch (py::error_already_set& error) {
        failure = error.value();
    } catch (...) {
        py::detail::try_translate_exceptions();
        failure = py::error_already_set().value();
    }
    // Closed while the failure is the error being handled, as a `with`
    // block's exit runs: whatever closing raises gets it as its context from
    // the interpreter itself, which also keeps the chain free of cycles.
    struct Handling {
        explicit Handling(const py::object& error) : previous(PyErr_GetHandledException()) {
            PyErr_SetHandledException(error.ptr());
        }
        ~Handling() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
        PyObject* previous;
    } handling(failure);
    stream.attr("close")();
}

bool is_ordinary_error(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

py::list new_list(const py::handle& iterable) {
    PyObject* copy = PySequence_List(iterable.ptr());
    if (copy == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

void unpack_into(const py::handle& iterable, py::object* items, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (iterator == nullptr) {
        PyTypeObject* type = Py_TYPE(iterable.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(iterable.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    auto owned = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t taken = 0; taken < count; ++taken) {
        PyObject* item = PyIter_Next(iterator);
        if (item == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, taken);
            }
            throw py::error_already_set();
        }
        items[taken] = py::reinterpret_steal<py::object>(item);
    }
    // One more item is asked for, as the interpreter does, and no further.
    PyObject* extra = PyIter_Next(iterator);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

py::object builtin(const char* name) {
    // Found in `sys.modules`, without a trip through the import machinery.
    constexpr ModuleGlobals builtins{"builtins"};
    return builtins[name];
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
    // `source` would read a path that begins with "-" as an option; "./" in
    // front names the same file and can never be taken for one.
    if (truthy(activate.attr("startswith")("-"))) {
        activate = py::str("./") + activate;
    }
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

std::string file_kind(long mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "a special file";
}

std::string not_a_regular_file(const py::handle& path, const std::string& kind) {
    return str(builtin("repr")(path)) + " is " + kind + ", not a regular file";
}

namespace {

// Opens `name` for `open` with `flags` (the interpreter's own, close-on-exec
// included) without waiting, then looks at what it opened; see
// `regular_file_opener`. The descriptor is closed here on every way out but
// the one that hands it to `open`.
py::object open_regular_file(const py::object& name, int flags) {
    constexpr ModuleGlobals os{"os"};
    // Emptied only once it is known to be a regular file.
    const bool emptying = (flags & O_TRUNC) != 0;
    // A path's own errors (a missing file, no permission) are the
    // interpreter's, as a plain `open` raises them.
    const int fd = os["open"](name, (flags & ~O_TRUNC) | O_NONBLOCK).cast<int>();
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        ::close(fd);
        throw py::error_already_set();
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        ::close(fd);
        PyErr_SetObject(PyExc_OSError, text(not_a_regular_file(name, file_kind(status.st_mode))).ptr());
        throw py::error_already_set();
    }
    // Reading or writing a regular file never waits; the stream is an
    // ordinary one.
    const int file_flags = ::fcntl(fd, F_GETFL);
    if (file_flags < 0 || ::fcntl(fd, F_SETFL, file_flags & ~O_NONBLOCK) != 0 ||
        (emptying && ::ftruncate(fd, 0) != 0)) {
        PyErr_SetFromErrno(PyExc_OSError);
        ::close(fd);
        throw py::error_already_set();
    }
    return py::int_(fd);
}

}  // namespace

const py::object& regular_file_opener() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return function("open_regular_file", &open_regular_file); })
        .get_stored();
}

py::object open_descriptor(const py::handle& fd, const char* mode, const char* errors) {
    py::object open = builtin("open");
    if (errors == nullptr) {
        return open(fd, mode, "closefd"_a = false);
    }
    return open(fd, mode, "errors"_a = errors, "closefd"_a = false);
}

py::list read_lines(const py::handle& path) {
    return with_text_file(path, [](const py::object& stream) { return py::list(stream.attr("readlines")()); });
}

TextLines::TextLines(py::str text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data != nullptr) {
        keep_ = std::move(text);
    } else {
        // Text holding lone surrogates has no UTF-8 form of its own: carry
        // them as their own byte sequences, as `str()` does.
        PyErr_Clear();
        PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
        if (encoded == nullptr) {
            throw py::error_already_set();
        }
        keep_ = py::reinterpret_steal<py::object>(encoded);
        data = PyBytes_AS_STRING(encoded);
        size = PyBytes_GET_SIZE(encoded);
    }
    kept_data_ = data;
    size_ = static_cast<std::size_t>(size);
    split();
}

TextLines::TextLines(std::string utf8) : owned_(std::move(utf8)), size_(owned_.size()) { split(); }

void TextLines::split() {
    const char* text = data();
    for (std::size_t start = 0; start < size_;) {
        starts_.push_back(start);
        const void* end = std::memchr(text + start, '\n', size_ - start);
        start = end == nullptr ? size_ : static_cast<std::size_t>(static_cast<const char*>(end) - text) + 1;
    }
}

std::string_view TextLines::view(std::size_t index) const {
    std::size_t start = starts_[index];
    std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : size_;
    return {data() + start, end - start};
}

py::str TextLines::text(std::size_t index) const {
    std::string_view line = view(index);
    PyObject* decoded = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "surrogatepass");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

namespace {

// Whether `open` without an encoding reads text as UTF-8: the encoding that
// a text stream made without one gets, settled once per process.
bool default_encoding_is_utf8() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ io = py::module_::import("io");
            py::object encoding = io.attr("TextIOWrapper")(io.attr("BytesIO")()).attr("encoding");
            py::object codec = py::module_::import("codecs").attr("lookup")(encoding);
            return py::str(codec.attr("name")).cast<std::string>() == "utf-8";
        })
        .get_stored();
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8 as the interpreter's decoder takes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (!is_continuation(bytes[i + k])) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Universal newlines: CR LF and a lone CR become LF.
std::string with_lf_line_ends(std::string text) {
    if (text.find('\r') == std::string::npos) {
        return text;
    }
    std::string translated;
    translated.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            translated += text[i];
        } else {
            translated += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        }
    }
    return translated;
}

// The whole content of a regular file, or nothing when it is not one or
// cannot be read. Needs no interpreter object.
std::optional<std::string> read_regular_file(const char* path) {
    // Never waits: a named pipe with no writer would hold a plain open for
    // ever, with the interpreter unable to stop it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        std::string data;
        data.resize(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t filled = 0;
        while (true) {
            if (filled == data.size()) {
                data.resize(data.size() * 2 + 4096);
            }
            const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                break;
            }
            if (got == 0) {
                data.resize(filled);
                content = std::move(data);
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return content;
}

// The text of the file as UTF-8 with LF line ends, read without the
// interpreter lock; nothing when the interpreter's own `open` must decide.
std::optional<std::string> read_utf8_text(const py::handle& path) {
    if (!PyUnicode_CheckExact(path.ptr()) || !default_encoding_is_utf8()) {
        return std::nullopt;
    }
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto name = py::reinterpret_steal<py::bytes>(encoded);
    const char* name_bytes = PyBytes_AS_STRING(encoded);
    if (std::strlen(name_bytes) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))) {
        return std::nullopt;  // an embedded NUL: the interpreter refuses such a path
    }
    py::gil_scoped_release unlocked;
    std::optional<std::string> content = read_regular_file(name_bytes);
    if (!content || !is_valid_utf8(*content)) {
        return std::nullopt;
    }
    return with_lf_line_ends(std::move(*content));
}

}  // namespace

TextLines read_text_lines(const py::handle& path) {
    if (std::optional<std::string> text = read_utf8_text(path)) {
        return TextLines(std::move(*text));
    }
    return with_text_file(path, [](const py::object& stream) { return TextLines(py::str(stream.attr("read")())); });
}

LiteralPretest::LiteralPretest(const py::handle& pattern, const char* pattern_text, std::string_view literal)
    : literal_(literal) {
    // A compiled pattern of the interpreter's `re`, from the same text and
    // with the flags that a text pattern compiled without flags has.
    constexpr long UNICODE_FLAG = 32;
    if (std::strcmp(Py_TYPE(pattern.ptr())->tp_name, "re.Pattern") != 0) {
        return;
    }
    py::object text = pattern.attr("pattern");
    py::object flags = pattern.attr("flags");
    active_ = PyUnicode_CheckExact(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), pattern_text) == 0 &&
              PyLong_CheckExact(flags.ptr()) && PyLong_AsLong(flags.ptr()) == UNICODE_FLAG;
}

py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

bool debug_enabled(const py::handle& logger) {
    constexpr ModuleGlobals logging{"logging"};
    return truthy(logger.attr("isEnabledFor")(logging["DEBUG"]));
}

std::string str(const py::handle& obj) {
    if (PyUnicode_CheckExact(obj.ptr())) {
        // Text with a UTF-8 form of its own (no lone surrogates) gives it at once.
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (utf8 != nullptr) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
        PyErr_Clear();
    }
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
