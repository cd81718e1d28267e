// Edits that keep a user's file whole: where a mark may stand in a Python
// statement, the compile check of an edited file, byte-order marks, and the
// temporary file of a swap.
#include "interrupt.hpp"
#include "safety.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <cerrno>
#include <unistd.h>

namespace kavro::migrate {
namespace {

// --- texts and settings ------------------------------------------------------

constexpr const char* COMPILE_FAILURE = "  - COMPILE_FAILURE - the edited file would not compile: ";

// Temporary files are named like this beside the file they replace; a run
// removes leftovers of this naming (see run_guard.cpp).
constexpr const char* TEMP_PREFIX = ".kavro-migrate-";
constexpr const char* TEMP_SUFFIX = ".tmp";
constexpr int TEMP_NAME_BYTES = 4;  // eight hexadecimal digits
constexpr int TEMP_NAME_ATTEMPTS = 100;
constexpr int TEMP_FILE_MODE = 0600;

// Only text that holds one of these can continue a statement on a later line
// in a way that keeps a comment line out; any other text needs no tokenizing.
constexpr const char* CONTINUATION_SIGNS[] = {"\\\n", "\"\"\"", "'''"};

py::object tokenize_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::module_::import("tokenize")); })
        .get_stored();
}

bool may_continue_lines(const py::object& text) {
    py::str value = text.cast<py::str>();
    for (const char* sign : CONTINUATION_SIGNS) {
        if (value.contains(py::str(sign))) {
            return true;
        }
    }
    return false;
}

// Token types that end a physical line or carry no code of a statement.
struct TokenTypes {
    long newline, nl, comment, indent, dedent, endmarker, string;

    explicit TokenTypes(const py::object& tokenize)
        : newline(tokenize.attr("NEWLINE").cast<long>()),
          nl(tokenize.attr("NL").cast<long>()),
          comment(tokenize.attr("COMMENT").cast<long>()),
          indent(tokenize.attr("INDENT").cast<long>()),
          dedent(tokenize.attr("DEDENT").cast<long>()),
          endmarker(tokenize.attr("ENDMARKER").cast<long>()),
          string(tokenize.attr("STRING").cast<long>()) {}

    bool ends_line(long type) const { return type == newline || type == nl; }
    bool is_code(long type) const {
        return type != newline && type != nl && type != comment && type != indent && type != dedent &&
               type != endmarker;
    }
};

// Walks the tokens of `text`, recording every line that a backslash joins to
// the line above it and every line inside a string that spans lines, each
// with the first line of its statement.
StatementStarts scan_statements(const py::object& text) {
    py::object tokenize = tokenize_module();
    TokenTypes types(tokenize);
    py::object readline = py::module_::import("io").attr("StringIO")(text).attr("readline");

    StatementStarts starts;
    long long statement_start = 0;  // 0: between statements
    long long previous_end = 0;
    long previous_type = types.newline;
    for (py::handle token : tokenize.attr("generate_tokens")(readline)) {
        const long type = token.attr("type").cast<long>();
        const long long first = token.attr("start")[py::int_(0)].cast<long long>();
        const long long last = token.attr("end")[py::int_(0)].cast<long long>();
        if (types.is_code(type) && statement_start == 0) {
            statement_start = first;
        }
        // No line-end token between two tokens on different lines: the
        // lines in between were joined by a backslash.
        if (!types.ends_line(previous_type) && first > previous_end && statement_start != 0) {
            for (long long line = previous_end + 1; line <= first; ++line) {
                starts.emplace(line, statement_start);
            }
        }
        if (type == types.string) {
            for (long long line = first + 1; line <= last; ++line) {
                starts.emplace(line, statement_start);
            }
        }
        if (type == types.newline) {
            statement_start = 0;
        }
        previous_type = type;
        previous_end = last;
    }
    return starts;
}

// The interpreter's warnings silenced while it lives (`catch_warnings` with
// an "ignore" filter).
class SilencedWarnings {
public:
    SilencedWarnings() : context_(py::module_::import("warnings").attr("catch_warnings")()) {
        context_.attr("__enter__")();
        py::module_::import("warnings").attr("simplefilter")("ignore");
    }
    ~SilencedWarnings() {
        try {
            context_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& error) {
            // Nothing to restore beyond what the context restores itself; an
            // interrupt is raised again at the next check for signals.
            keep_interrupt(error);
        }
    }
    SilencedWarnings(const SilencedWarnings&) = delete;
    SilencedWarnings& operator=(const SilencedWarnings&) = delete;

private:
    py::object context_;
};

// Compiles `text` as a module, the compiler's warnings silenced (an old
// escape sequence in a user's string is not this tool's concern). Returns the
// error of text that does not compile (a syntax error, or a character that no
// source may hold), or None. Any other failure gives no verdict: text that
// cannot even be encoded is reported when it is written.
py::object compile_error(const py::object& text, const py::object& filepath) {
    SilencedWarnings silenced;
    try {
        kavro::builtin("compile")(without_bom(text), filepath, "exec", "dont_inherit"_a = true);
    } catch (py::error_already_set& failure) {
        if (!kavro::is_ordinary_error(failure)) {
            throw;
        }
        const bool invalid_source = failure.matches(PyExc_SyntaxError) ||
                                    (failure.matches(PyExc_ValueError) && !failure.matches(PyExc_UnicodeError));
        return invalid_source ? failure.value() : py::none();
    }
    return py::none();
}

// "invalid syntax (line 3)" for a syntax error, else the error's own text.
py::object describe_compile_error(const py::object& error) {
    if (py::isinstance(error, py::handle(PyExc_SyntaxError)) && !error.attr("lineno").is_none()) {
        return py::str("{} (line {})").format(error.attr("msg"), error.attr("lineno"));
    }
    return py::str(error);
}

// Raises the OSError of the last failed system call.
[[noreturn]] void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// `data` as the whole content of the open file `fd`, synced to disk; a call
// that a signal broke off is made again.
void overwrite(int fd, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t done = ::pwrite(fd, data.data() + written, data.size() - written, static_cast<off_t>(written));
        if (done < 0) {
            if (errno != EINTR) {
                raise_errno();
            }
            continue;
        }
        written += static_cast<std::size_t>(done);
    }
    while (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
        if (errno != EINTR) {
            raise_errno();
        }
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            raise_errno();
        }
    }
}

py::object new_temp_name(const py::object& directory) {
    py::object token = py::module_::import("secrets").attr("token_hex")(TEMP_NAME_BYTES);
    py::object name = py::str(TEMP_PREFIX) + token + py::str(TEMP_SUFFIX);
    return G["os"].attr("path").attr("join")(directory, name);
}

}  // namespace

StatementStarts statement_starts(const py::object& text) {
    if (!may_continue_lines(text)) {
        return {};
    }
    try {
        return scan_statements(without_bom(text));
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        return {};
    }
}

std::optional<py::object> compile_breakage(const py::object& original, const py::object& edited,
                                           const py::object& filepath) {
    if (original.equal(edited)) {
        return std::nullopt;
    }
    py::object error = compile_error(edited, filepath);
    if (error.is_none() || !compile_error(original, filepath).is_none()) {
        return std::nullopt;
    }
    return py::str(COMPILE_FAILURE) + describe_compile_error(error) + py::str("\n");
}

py::object real_path(const py::object& path) {
    if (PyUnicode_CheckExact(path.ptr())) {
        PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
        if (encoded == nullptr) {
            PyErr_Clear();
        } else {
            auto name = py::reinterpret_steal<py::bytes>(encoded);
            const char* bytes = PyBytes_AS_STRING(encoded);
            const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded));
            // An empty name or one with a NUL is left to the interpreter.
            if (size > 0 && std::strlen(bytes) == size) {
                std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(bytes, nullptr), &std::free);
                if (resolved) {
                    PyObject* decoded = PyUnicode_DecodeFSDefault(resolved.get());
                    if (decoded == nullptr) {
                        throw py::error_already_set();
                    }
                    return py::reinterpret_steal<py::object>(decoded);
                }
            }
        }
    }
    return G["os"].attr("path").attr("realpath")(path);
}

// --- byte-order marks ------------------------------------------------------------

bool starts_with_bom(const py::handle& text) {
    return py::bool_(text.attr("startswith")(kavro::text(BYTE_ORDER_MARK)));
}

py::object without_bom(const py::object& text) {
    return starts_with_bom(text) ? py::object(text[py::slice(1, py::len(text), 1)]) : text;
}


// --- the temporary file of a swap ---------------------------------------------------

// Named here rather than by the library, so that an interrupt can never come
// between the file's making and the caller's knowing its name.
TempFile create_temp_beside(const py::object& directory) {
    py::object os = G["os"];
    py::int_ flags(os.attr("O_WRONLY").cast<long>() | os.attr("O_CREAT").cast<long>() |
                   os.attr("O_EXCL").cast<long>() | os.attr("O_NOFOLLOW").cast<long>());
    for (int attempt = 1;; ++attempt) {
        py::object path = new_temp_name(directory);
        try {
            return TempFile{os.attr("open")(path, flags, TEMP_FILE_MODE), path};
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError) || attempt == TEMP_NAME_ATTEMPTS) {
                throw;
            }
        }
    }
}

// The file keeps its inode, owner, group and permission bits. The text is
// encoded as the stream would write it, then written over the old one and the
// rest cut off by plain system calls: no interrupt is raised between the
// first byte written and the cut, so the file holds its old text or its new.
void rewrite_in_place(const py::object& path, const py::object& text) {
    use_then_close(kavro::builtin("open")(path, "r+"), [&text](const py::object& stream) {
        py::bytes encoded = text.attr("encode")(stream.attr("encoding"), stream.attr("errors"));
        overwrite(stream.attr("fileno")().cast<int>(), std::string_view(encoded));
    });
}

void rethrow_naming(py::error_already_set& error, const py::object& temp_path, const py::object& path) {
    if (error.matches(PyExc_OSError)) {
        py::object value = error.value();
        py::object filename = value.attr("filename");
        if (!filename.is_none() && filename.equal(temp_path) && !value.attr("errno").is_none()) {
            py::object renamed = error.type()(value.attr("errno"), value.attr("strerror"), path);
            PyErr_SetObject(error.type().ptr(), renamed.ptr());
            throw py::error_already_set();
        }
    }
    throw error;
}

void rethrow_naming_temp(py::error_already_set& error, const py::object& path) {
    if (error.matches(PyExc_OSError)) {
        rethrow_naming(error, error.value().attr("filename"), path);
    }
    throw error;
}

}  // namespace kavro::migrate
