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

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

// The definition of every kavro module (in place of `PYBIND11_MODULE`, which
// turns any failure while a module loads into an ImportError). Here whatever
// the body raises reaches the importer as raised: a missing dependency is
// the ModuleNotFoundError naming it, a usage stop of the argument parser
// still ends the process with its status, and an interrupt stays an
// interrupt.
//
// Written on the interpreter's own multi-phase module definition, so that,
// as with pybind11's modules, the module is in `sys.modules` while its body
// runs (module globals read at call time find it there).
#define KAVRO_MODULE(name, variable)                                                               \
    static void PYBIND11_CONCAT(kavro_body_, name)(::pybind11::module_&);                          \
    static int PYBIND11_CONCAT(kavro_exec_, name)(PyObject * module) {                             \
        return ::kavro::run_module_body(module, &PYBIND11_CONCAT(kavro_body_, name));              \
    }                                                                                              \
    static PyModuleDef_Slot PYBIND11_CONCAT(kavro_slots_, name)[] = {                              \
        {Py_mod_exec, reinterpret_cast<void*>(&PYBIND11_CONCAT(kavro_exec_, name))}, {0, nullptr}}; \
    static PyModuleDef PYBIND11_CONCAT(kavro_def_, name) = {                                       \
        PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, nullptr,                       \
        PYBIND11_CONCAT(kavro_slots_, name), nullptr, nullptr, nullptr};                           \
    extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)() {                        \
        return PyModuleDef_Init(&PYBIND11_CONCAT(kavro_def_, name));                               \
    }                                                                                              \
    static void PYBIND11_CONCAT(kavro_body_, name)(::pybind11::module_ & (variable))

namespace kavro {

// Runs a KAVRO_MODULE body on `module`: 0 when it ends, -1 with the error
// it raised set as the current exception.
int run_module_body(PyObject* module, void (*body)(py::module_&));

// Import `module` and return its attribute `name` (`from module import name`).
py::object import_from(const char* module, const char* name);

// The interpreter text of a constant C text (a string literal), made once
// and interned, so that a dictionary or attribute lookup by it builds no new
// object and computes no new hash. The reference is borrowed and lives as
// long as the process. Call with the interpreter lock held.
PyObject* interned(const char* literal);

// `obj.<name>` for a constant name, looked up by its interned text.
py::object attr(const py::handle& obj, const char* name);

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

// A plain callable made from C++ (no binding, pybind11's own argument
// handling), for internal callables handed to a Python facility (a callback),
// never for a module attribute: those are `define_function`'s.
template <typename F, typename... Extra>
py::object function(const char* name, F&& f, const Extra&... extra) {
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

// A Python function with a real signature whose body is C++.
//
// `signature` is the parameter list as a `def` line writes it, e.g.
// "self, usage, actions, groups, prefix=PREFIX" or "self, *args, **kwargs".
// Default values are names looked up in `defaults`. The interpreter itself
// binds the call to the parameters, so a wrong call fails with its own
// TypeError wording, and `inspect.signature` reads the parameters. The body
// gets every parameter in the order written (`*args` and `**kwargs` as
// py::args and py::kwargs; no parameter may follow `*args`); what it
// returns is the function's result.
//
// `qualname` is the function's `__qualname__` (its `__name__` is the part
// after the last dot); `module` its `__module__`.
py::object python_function(const std::string& qualname, const std::string& module, const std::string& signature,
                           const py::object& body, const py::dict& defaults = py::dict());

// `def <name>(<signature>): ...` at module level: the Python function that
// `python_function` makes of the C++ `body`, bound on `module` under its name
// and returned. `doc`, when given, is its `__doc__`.
template <typename F>
py::object define_function(py::module_& module, const char* name, const char* signature, F&& body,
                           const char* doc = nullptr, const py::dict& defaults = py::dict()) {
    // Not named after the function: pybind11 takes any callable named
    // `__init__` for one of its own constructors.
    py::object callable = py::cpp_function(std::forward<F>(body), py::name("__kavro_body__"));
    py::object fn = python_function(name, py::str(module.attr("__name__")), signature, callable, defaults);
    if (doc != nullptr) {
        fn.attr("__doc__") = doc;
    }
    module.attr(name) = fn;
    return fn;
}

// `super(cls, self)`: the next class after `cls` in the type of `self`.
py::object super(const py::handle& cls, const py::handle& self);

// A class built by ClassBuilder, reachable from its methods before it
// exists: it is filled when the class is built, as a Python method's
// `__class__` cell is when its class statement ends.
class ClassRef {
public:
    ClassRef() : cls_(std::make_shared<py::object>()) {}
    // The class itself; raises RuntimeError before it is built.
    py::object get() const;
    // `super()` inside a method of the class: `ref.super(self).attr("m")(...)`.
    py::object super(const py::handle& self) const { return kavro::super(get(), self); }

private:
    friend class ClassBuilder;
    std::shared_ptr<py::object> cls_;
};

// `class <name>(*bases): ...` written from C++.
//
//     kavro::ClassBuilder cls(m, "ShellCommand", py::make_tuple(base));
//     cls.doc("...").attr("name", "shell")
//        .init([ref = cls.ref()](py::object self, py::args args, py::kwargs kwargs) {
//            ref.super(self).attr("__init__")(*args, **kwargs);
//            ...
//        })
//        .method("run", "self, args", run_body)
//        .classmethod("_tc_name_ok", "cls, name", check_body);
//     cls.build();   // binds `ShellCommand` on the module
//
// Entries stand in the class namespace in the order they are added, after
// `__module__`, `__qualname__` and `__doc__`, as in a class statement. The
// class is made by the metaclass of its first base, like a class statement.
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, py::tuple bases);

    const char* name() const { return name_.c_str(); }
    // The class, for methods that need it (`super()`, `cls` of a caller).
    ClassRef ref() const { return ref_; }

    // The class's docstring (a class statement without one has `__doc__` None).
    ClassBuilder& doc(const char* text);
    // A class attribute: any value, stored as given.
    ClassBuilder& attr(const char* name, py::object value);
    template <typename T>
        requires(!std::is_base_of_v<py::handle, std::decay_t<T>>)
    ClassBuilder& attr(const char* name, T&& value) {
        return attr(name, py::cast(std::forward<T>(value)));
    }

    // The initialiser; the default signature hands everything on unchanged.
    template <typename F>
    ClassBuilder& init(F&& body, const char* signature = "self, *args, **kwargs") {
        return method("__init__", signature, std::forward<F>(body));
    }
    // An ordinary method (its signature starts with the instance).
    template <typename F>
    ClassBuilder& method(const char* name, const char* signature, F&& body, const py::dict& defaults = py::dict()) {
        return attr(name, function(name, signature, std::forward<F>(body), defaults));
    }
    // A class method (its signature starts with the class).
    template <typename F>
    ClassBuilder& classmethod(const char* name, const char* signature, F&& body,
                              const py::dict& defaults = py::dict()) {
        return attr(name, wrap("classmethod", function(name, signature, std::forward<F>(body), defaults)));
    }
    // A static method.
    template <typename F>
    ClassBuilder& staticmethod(const char* name, const char* signature, F&& body,
                               const py::dict& defaults = py::dict()) {
        return attr(name, wrap("staticmethod", function(name, signature, std::forward<F>(body), defaults)));
    }

    // The Python function that `method` would store, not yet stored: for
    // entries that a decorator wraps first (`attr("x", guard(fn))`).
    template <typename F>
    py::object function(const char* name, const char* signature, F&& body, const py::dict& defaults = py::dict()) {
        // Not named after the method: pybind11 takes any callable named
        // `__init__` for one of its own constructors.
        py::object callable = py::cpp_function(std::forward<F>(body), py::name("__kavro_body__"));
        return python_function(name_ + "." + name, module_name_, signature, callable, defaults);
    }

    // Makes the class, binds it on the module under its name and returns it.
    py::object build();

private:
    static py::object wrap(const char* decorator, py::object fn);

    py::module_ module_;
    std::string name_;
    std::string module_name_;
    py::tuple bases_;
    py::dict ns_;
    bool has_doc_ = false;
    ClassRef ref_;
};

// True for an error that `except Exception:` catches: not an interrupt,
// a `SystemExit` or another BaseException that must pass through.
bool is_ordinary_error(const py::error_already_set& error);

// The guarded import of an optional dependency (`try: ... except
// ImportError:`): runs `imports` and returns false when it fails to import
// something; any other failure passes through.
template <typename Imports>
bool optional_imports(Imports imports) {
    try {
        imports();
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) {
            throw;
        }
        return false;
    }
}

// Python's `list(iterable)`: always a new list, also of a list (pybind11's
// py::list of a list is that very list).
py::list new_list(const py::handle& iterable);

// Python's `a, b, c = iterable` for any iterable: its items, exactly `count`
// of them, taken one by one, with the interpreter's own errors: "cannot
// unpack non-iterable int object", "not enough values to unpack (expected 3,
// got 2)", "too many values to unpack (expected 3)".
void unpack_into(const py::handle& iterable, py::object* items, std::size_t count);

template <std::size_t N>
std::array<py::object, N> unpack(const py::handle& iterable) {
    std::array<py::object, N> items;
    unpack_into(iterable, items.data(), N);
    return items;
}

// A name of the interpreter's builtins (`open`, `int`, `str`, ...).
py::object builtin(const char* name);

// Python's truth test of `value`.
bool truthy(const py::handle& value);

// Closes `stream` as the failure being handled leaves a `with` block: when
// closing fails too, the close error is raised with that failure as its
// `__context__`, as the interpreter links them. Call inside a catch block,
// which then rethrows its failure.
void close_after_failure(const py::object& stream);

// What a file of `mode` (from a status) is, for a message: "a directory",
// "a named pipe", "a socket", ...
std::string file_kind(long mode);

// "'<path>' is <kind>, not a regular file".
std::string not_a_regular_file(const py::handle& path, const std::string& kind);

// The opener (`open(..., opener=...)`) of a file that is read or rewritten:
// it never waits (a named pipe with no writer would hold an ordinary open for
// ever) and refuses anything but a regular file with an OSError naming what
// it is, so that no read or write of it can wait either, nor run on without
// end (a device); a mode that empties the file ("w") empties it only once it
// is known to be regular. A directory it leaves to `open`, which refuses it
// in its own words.
const py::object& regular_file_opener();

// A stream of `open(fd, mode, closefd=False)` over a descriptor that the
// caller keeps: the caller closes the stream, then the descriptor, exactly
// once. Handing the descriptor over instead leaves no way to know whether it
// is still open when `open` fails: the interpreter closes a descriptor it
// took itself when it fails after taking it (an interrupt while it builds the
// stream), and a second close could close a file that another thread has
// opened on the same number since. `errors` as `open` takes it, or nothing
// for its default.
py::object open_descriptor(const py::handle& fd, const char* mode, const char* errors = nullptr);

// Runs `use(stream)` on `path` opened as text for reading, in the platform's
// default encoding with universal newlines, as `open(path, "r")` does, and
// closes the file on every path out, as `with open(path, "r") as stream:`
// does. Only a regular file is read (see `regular_file_opener`).
template <typename Use>
auto with_text_file(const py::handle& path, Use use) {
    py::object stream = builtin("open")(path, "r", "opener"_a = regular_file_opener());
    auto result = [&] {
        try {
            return use(stream);
        } catch (...) {
            close_after_failure(stream);
            throw;
        }
    }();
    // Outside the guard: a file whose close fails is not closed twice.
    stream.attr("close")();
    return result;
}

// The lines of a text file, each with its line end (`readlines`): a line ends
// at LF, CR LF or a lone CR.
py::list read_lines(const py::handle& path);

// `logging.getLogger(name)`.
py::object get_logger(const char* name);

// Whether `logger` would write a debug record now
// (`logger.isEnabledFor(logging.DEBUG)`).
bool debug_enabled(const py::handle& logger);

// `logger.debug(build_text())`, with the text built only when the logger
// would write the record: a debug record that shows a large value costs
// nothing while debug is off.
template <typename BuildText>
void log_debug_lazily(const py::handle& logger, BuildText build_text) {
    if (debug_enabled(logger)) {
        logger.attr("debug")(build_text());
    }
}

// A text file's lines as `read_lines` gives them, read through the interpreter
// in a few calls (open, read the whole text, close: so its open, default
// encoding, universal newlines and errors apply), then held as UTF-8 with
// each line's bounds. Looking at a line needs no interpreter call; only the
// lines handed back as Python text cost one. The text after universal
// newlines ends its lines at LF alone, so the split is exactly `readlines`'.
class TextLines {
public:
    explicit TextLines(py::str text);
    // Text already in UTF-8, its line ends already made LF.
    explicit TextLines(std::string utf8);

    std::size_t size() const { return starts_.size(); }
    std::size_t bytes() const { return size_; }
    // Line `index` (from 0) with its line end, as UTF-8.
    std::string_view view(std::size_t index) const;
    // Line `index` as Python text, equal to the `readlines` item.
    py::str text(std::size_t index) const;

private:
    const char* data() const { return keep_ ? kept_data_ : owned_.data(); }
    void split();

    py::object keep_;  // the Python object that owns the UTF-8 bytes, or none
    const char* kept_data_ = nullptr;
    std::string owned_;
    std::size_t size_ = 0;
    std::vector<std::size_t> starts_;
};

// A regular file whose path is text is read outside the interpreter lock, in
// one stretch (open, read, close), when the default text encoding is UTF-8:
// decoded and split as the interpreter would, with the same result. Anything
// else, and every failure (a missing file, a directory, bytes that do not
// decode), goes through `with_text_file`, so its errors are the
// interpreter's, and a file that is not regular is refused there.
TextLines read_text_lines(const py::handle& path);

// A quick test that a line may hold a match of a compiled pattern: every
// match of the pattern compiled from `pattern_text` contains `literal`, so a
// line without it needs no call of the pattern. The test is only made while
// `pattern` still is that very pattern (same text, same flags); for anything
// else put in its place every line may match.
class LiteralPretest {
public:
    LiteralPretest(const py::handle& pattern, const char* pattern_text, std::string_view literal);
    bool may_match(std::string_view line) const {
        return !active_ || line.find(literal_) != std::string_view::npos;
    }
    bool active() const { return active_; }

private:
    bool active_ = false;
    std::string_view literal_;
};


// Python's `str(obj)`, as a C++ string of UTF-8 bytes. Lone surrogates (how
// the interpreter carries undecodable bytes of file names) are kept as their
// own byte sequences, so that `text()` gives back exactly the same text.
std::string str(const py::handle& obj);

// A C++ string made by `str()` (and pieces joined to it) as Python text.
py::str text(const std::string& utf8);

// `shlex.quote(word)`: `word` as one word of a shell command line.
py::object shell_quote(const py::handle& word);

// The command line that runs `command` inside the virtual environment in the
// folder `venv`: a bash invocation whose script, itself one quoted word,
// sources the environment's `bin/activate` (its path quoted as one word) and
// runs `command` only if that succeeded, so that a failed activation never
// runs it in the caller's environment.
py::object in_virtualenv(const py::handle& venv, const py::handle& command);

// Set documentation texts exactly as given: pybind11 otherwise prefixes every
// function's docstring with its signature. Create one in each module init.
struct ExactDocstrings {
    ExactDocstrings() { options.disable_function_signatures(); }
    py::options options;
};

}  // namespace kavro
