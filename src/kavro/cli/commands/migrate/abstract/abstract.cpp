// `kavro migrate abstract`: finds old-style device naming in a test
// repository, suggests the new abstraction tokens and, on request, rewrites
// the files and marks every change.
//
// This file holds the module set-up (imports, constants, patterns, file
// kinds), the per-file guard and the command class with its constructor.
#include "abstract.hpp"
#include "interrupt.hpp"

#include <string>
#include <utility>

namespace kavro::migrate {
namespace {

constexpr const char* MODULE_NAME = "kavro.cli.commands.migrate.abstract";

constexpr const char* CSV_URL =
    "https://packages.kavro.dev/lantor/plugins/pid_tokens.csv";
constexpr int MAX_THREADS = 100;

// Where a run keeps its lock and its three logs; module attributes, so that a
// caller (a test suite, a demonstration) can point them elsewhere.
constexpr const char* LOCK_FILE = "/tmp/kavro_migrate.lock";
constexpr const char* CHANGES_LOG = "/tmp/kavro_migrate_changes.log";
constexpr const char* SUCCESS_LOG = "/tmp/kavro_migrate_success.log";
constexpr const char* FAILURES_LOG = "/tmp/kavro_migrate_failures.log";

constexpr const char* CLASS_DOC =
    "\n    Command to discover what changes need to be made in a repo to conform to the\n"
    "    new abstract tokens discovery\n    ";
constexpr const char* COMMAND_HELP =
    "Discover what changes must be made to existing test environments to conform to the new token "
    "discovery.";

// The sixteen imports of the module, in their order.
void bind_imports(py::module_& m) {
    m.attr("os") = py::module_::import("os");
    m.attr("re") = py::module_::import("re");
    m.attr("enum") = py::module_::import("enum");
    m.attr("yaml") = py::module_::import("yaml");
    m.attr("time") = py::module_::import("time");
    m.attr("queue") = py::module_::import("queue");
    m.attr("logging") = py::module_::import("logging");
    m.attr("threading") = py::module_::import("threading");
    m.attr("csv") = py::module_::import("csv");
    m.attr("Tuple") = kavro::import_from("typing", "Tuple");
    m.attr("List") = kavro::import_from("typing", "List");
    m.attr("tqdm") = kavro::import_from("tqdm", "tqdm");
    m.attr("YAML") = kavro::import_from("ruamel.yaml", "YAML");
    m.attr("DuplicateKeyError") = kavro::import_from("ruamel.yaml.constructor", "DuplicateKeyError");
    m.attr("Loader") = kavro::import_from("kavro.utils.yaml", "Loader");
    m.attr("Subcommand") = kavro::import_from("kavro.cli.base", "Subcommand");
    py::module_::import("lantor.plugins");
    m.attr("lantor") = py::module_::import("lantor");
}

// The device-token file lies beside the plug-in package's initialiser.
void locate_token_file(py::module_& m) {
    py::object path = py::module_::import("os").attr("path");
    py::object plugins_file = m.attr("lantor").attr("plugins").attr("__file__");
    m.attr("PID_TOKENS_FILE") = path.attr("join")(path.attr("dirname")(plugins_file), "pid_tokens.csv");
}

// The (empty) device-token tables, the logger and the constants.
void set_constants(py::module_& m) {
    m.attr("TOKEN_HIERARCHY") = py::dict();
    m.attr("PID_TOKENS") = py::dict();
    m.attr("MODEL_TOKENS") = py::dict();
    m.attr("PLATFORM_TOKENS") = py::dict();

    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    m.attr("CSV_URL") = CSV_URL;
    py::list token_order;
    for (const char* kind : {"os", "platform", "model", "pid"}) {
        token_order.append(kind);
    }
    m.attr("TOKEN_ORDER") = token_order;
    py::set known_os;
    for (const char* os : {"orka", "orkane", "orkaro", "vantis", "linux", "skylo"}) {
        known_os.add(os);
    }
    m.attr("KNOWN_OS") = known_os;
    py::set known_platforms;
    for (const char* platform : {"trafko", "vsim", "l2vsim"}) {
        known_platforms.add(platform);
    }
    m.attr("KNOWN_PLATFORMS") = known_platforms;
    m.attr("MAX_THREADS") = MAX_THREADS;
    m.attr("LOCK_FILE") = LOCK_FILE;
    m.attr("CHANGES_LOG") = CHANGES_LOG;
    m.attr("SUCCESS_LOG") = SUCCESS_LOG;
    m.attr("FAILURES_LOG") = FAILURES_LOG;
}

// The three patterns of the checks, compiled without flags.
void compile_patterns(py::module_& m) {
    py::object compile = m.attr("re").attr("compile");
    m.attr("PYTHON_PLATFORM_MATCH") = compile(PYTHON_PLATFORM_MATCH);
    m.attr("PYTHON_PARDEL_MATCH") = compile(PYTHON_PARDEL_MATCH);
    m.attr("PYTHON_ABSTRACT_MATCH") = compile(PYTHON_ABSTRACT_MATCH);
}

// The file kinds that the patcher handles.
void define_file_types(py::module_& m) {
    py::dict members;
    members["YAML"] = 2;
    members["PYTHON"] = 3;
    m.attr("FileTypes") = m.attr("enum").attr("Enum")("FileTypes", members, "module"_a = MODULE_NAME,
                                                      "qualname"_a = "FileTypes");
}

// The constructor: the base initialiser first, then the seven options, then
// the two per-object records that later runs use.
void add_options(const kavro::ClassRef& cls, py::object self, py::args args, py::kwargs kwargs) {
    cls.super(self).attr("__init__")(*args, **kwargs);

    py::object add_argument = self.attr("parser").attr("add_argument");
    py::object text = kavro::builtin("str");
    py::object whole_number = kavro::builtin("int");
    py::object max_threads = G["MAX_THREADS"];

    add_argument("path", "nargs"_a = "?", "action"_a = "store", "type"_a = text, "default"_a = ".",
                 "help"_a = "Path to start searching for files");
    add_argument("--init", "action"_a = "store_true", "help"_a = "Only process __init__.py files");
    add_argument("--python", "action"_a = "store_true", "help"_a = "Only process Python files");
    add_argument("--yaml", "action"_a = "store_true", "help"_a = "Only process YAML files");
    add_argument("--threads", "type"_a = whole_number, "default"_a = max_threads, "action"_a = "store",
                 "help"_a = "Max number of threads to run while processing files (default " +
                            kavro::str(max_threads) + ")");
    add_argument("--apply-fixes", "-f", "action"_a = "store_true", "help"_a = "Apply suggested fixes to files");
    add_argument("--apply-comments", "-c", "action"_a = "store_true",
                 "help"_a = "Adds comments to files where human inspection is required");

    self.attr("token_paths") = py::dict();
    self.attr("threads") = py::list();
}

// The class statement of MigrateAbstractCommand: its attributes, then its
// methods in the order of the class body, each source file adding its own.
void define_command_class(py::module_& m) {
    kavro::ClassBuilder cls(m, "MigrateAbstractCommand", py::make_tuple(m.attr("Subcommand")));
    cls.doc(CLASS_DOC).attr("name", "abstract").attr("help", COMMAND_HELP).attr("description", COMMAND_HELP);
    cls.init([ref = cls.ref()](py::object self, py::args args, py::kwargs kwargs) {
        add_options(ref, std::move(self), std::move(args), std::move(kwargs));
        return py::none();
    });
    register_parent_tokens(cls);
    register_run(cls);
    register_yaml_check(cls);
    register_python_check(cls);
    register_init_check(cls);
    register_patcher(cls);
    cls.build();
}

}  // namespace

// The per-file guard: a check that fails on one file logs the path and the
// traceback and yields nothing, so that the run goes on with the next file.
// An interrupt is no such failure: it passes through. Once the run has been
// told to stop, a check that has not begun does nothing, and the run can
// wait for the checks in progress.
// The wrapper is a plain function `inner(*args)` defined inside `except_log`:
// it binds to an instance like any method, and the interpreter itself refuses
// a keyword argument in its own words.
py::object except_log(const py::object& f) {
    py::object body = py::cpp_function([wrapped = f](py::args args) -> py::object {
        if (stop_requested()) {
            return py::none();
        }
        CheckInProgress in_progress;
        try {
            return wrapped(*args);
        } catch (py::error_already_set& error) {
            if (!kavro::is_ordinary_error(error)) {
                throw;
            }
            py::object path = args.size() > 1 ? py::object(args[1]) : py::object(py::none());
            // Built as interpreter text: a path with undecodable bytes must not
            // make the guard itself fail. An error raised by the interpreter
            // on behalf of C++ code may come without a traceback object.
            py::object text = py::str(path) + py::str(": Exception processing file");
            py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
            G["logger"].attr("error")(text, "exc_info"_a = py::make_tuple(error.type(), error.value(), trace));
            return py::none();
        }
    });
    return kavro::python_function("except_log.<locals>.inner", G.name(), "*args", body);
}

}  // namespace kavro::migrate

KAVRO_MODULE(abstract, m) {
    using namespace kavro::migrate;
    kavro::ExactDocstrings exact_docs;

    bind_imports(m);
    locate_token_file(m);
    set_constants(m);
    compile_patterns(m);
    define_file_types(m);
    kavro::define_function(m, "read_tokens", "", &read_tokens);
    kavro::define_function(m, "compute_tokens", "token_val", &compute_tokens);
    kavro::define_function(m, "except_log", "f", &except_log);
    define_command_class(m);
}
