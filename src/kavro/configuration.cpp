// The framework-wide configuration object, built once per process while this
// module loads. The module only decides where configuration may come from and
// in which order the sources are handed to the framework's `Configuration`:
// the entry-point group first, then the system-wide, installation, per-user,
// environment and command-line files. How the layers combine is the
// configuration type's business.
#include "kavro.hpp"

namespace {

// --- constants and texts ---------------------------------------------------
constexpr const char* MODULE_NAME = "kavro.configuration";
constexpr kavro::ModuleGlobals G{MODULE_NAME};
constexpr const char* GLOBAL_ENTRYPOINT = "kavro.configuration";
constexpr const char* SERVER_CONFIG = "/etc/kavro.conf";
constexpr const char* CONFIG_FILE_NAME = "kavro.conf";
constexpr const char* USER_CONFIG = "~/.kavro/kavro.conf";
constexpr const char* ENV_VARIABLE = "KAVRO_CONFIGURATION";
constexpr const char* IMPORT_CONFIGURATION = "from kavro.datastructures import Configuration";

constexpr const char* LONG_OPTION = "--kavro-configuration";
constexpr const char* SINGLE_DASH_OPTION = "-kavro_configuration";
constexpr const char* OPTION_DEST = "kavro_configuration";

// The parser that scans the process's arguments for the option (see below).
constexpr const char* PARSER_CLASS = "_OptionScanParser";
constexpr const char* PARSER_DOC =
    " Argument parser that matches abbreviations of '--' options only: the\n"
    "    interpreter's own parser lets any single-dash prefix (a test runner's\n"
    "    '-k') select '-kavro_configuration'. ";

constexpr const char* INACCESSIBLE_FILE = "kavro configuration file {} is not accessible, and will not be loaded.";
constexpr const char* LOADED_FROM = "Loaded Kavro configuration from:";
constexpr const char* ENTRY_POINT_RECORD = "  - ep ";
constexpr const char* FILE_RECORD = "  - file %s";

// --- the option scan ---------------------------------------------------------

// `_get_option_tuples` of the scan parser: the prefix matching of the
// standard parser for '--' words, and no match for single-dash words, which
// then count as an unknown option and are set aside like any other.
py::object option_tuples(py::object self, py::str option_string, const kavro::ClassRef& cls) {
    std::string word = kavro::str(option_string);
    std::string prefix_chars = kavro::str(self.attr("prefix_chars"));
    bool double_prefix = word.size() >= 2 && prefix_chars.find(word[0]) != std::string::npos &&
                         prefix_chars.find(word[1]) != std::string::npos;
    if (double_prefix) {
        return cls.super(self).attr("_get_option_tuples")(option_string);
    }
    return py::list();
}

void build_parser_class(py::module_& m) {
    kavro::ClassBuilder cls(m, PARSER_CLASS, py::make_tuple(m.attr("argparse").attr("ArgumentParser")));
    kavro::ClassRef ref = cls.ref();
    cls.doc(PARSER_DOC).method("_get_option_tuples", "self, option_string",
                               [ref](py::object self, py::str option_string) {
                                   return option_tuples(std::move(self), std::move(option_string), ref);
                               });
    cls.build();
}

py::object new_option_parser() {
    py::object parser = G[PARSER_CLASS]("add_help"_a = false);
    parser.attr("add_argument")(LONG_OPTION, SINGLE_DASH_OPTION, "dest"_a = OPTION_DEST, "action"_a = "store",
                                "type"_a = kavro::builtin("str"), "default"_a = "");
    return parser;
}

// The command-line path: the option's last value among `sys.argv[1:]`, or the
// empty text. Every other argument is set aside; `sys.argv` stays as it is.
py::object scan_command_line() {
    py::object parser = new_option_parser();
    py::object argv = G["sys"].attr("argv");
    PyObject* words = PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX);
    if (words == nullptr) {
        throw py::error_already_set();
    }
    py::tuple scanned = parser.attr("parse_known_args")(py::reinterpret_steal<py::object>(words));
    return scanned[0].attr(OPTION_DEST);
}

void warn_if_inaccessible(const py::object& cli_config) {
    if (!kavro::truthy(cli_config)) {
        return;
    }
    if (!kavro::truthy(G["os"].attr("path").attr("isfile")(cli_config))) {
        G["logger"].attr("warning")(py::str(INACCESSIBLE_FILE).attr("format")(cli_config));
    }
}

// --- the report of what was loaded -------------------------------------------

// `ep.dist` when the entry point has it, else `ep.module`; `module` is read
// first in every case, so an entry point without it fails the report.
py::object entry_point_source(const py::handle& entry_point) {
    py::object module = entry_point.attr("module");
    PyObject* dist = PyObject_GetAttrString(entry_point.ptr(), "dist");
    if (dist != nullptr) {
        return py::reinterpret_steal<py::object>(dist);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return module;
}

void log_loaded(const py::object& loaded_eps, const py::object& loaded_files) {
    if (!kavro::truthy(loaded_files) && !kavro::truthy(loaded_eps)) {
        return;
    }
    py::object logger = G["logger"];
    logger.attr("debug")(LOADED_FROM);
    for (py::handle entry_point : py::iter(loaded_eps)) {
        // Text forms in the order they stand in the record: the operands of
        // one `+` expression are evaluated in no fixed order.
        std::string source = kavro::str(entry_point_source(entry_point));
        std::string name = kavro::str(entry_point);
        logger.attr("debug")(kavro::text(ENTRY_POINT_RECORD + source + " " + name));
    }
    for (py::handle file : py::iter(loaded_files)) {
        logger.attr("debug")(FILE_RECORD, file);
    }
}

// --- the loader --------------------------------------------------------------

py::object load_configuration() {
    py::object cli_config = scan_command_line();
    warn_if_inaccessible(cli_config);
    py::object configuration = G["Configuration"]();
    py::object loaded_eps = configuration.attr("load_entrypoint")(G["GLOBAL_ENTRYPOINT"]);
    py::object loaded_files = configuration.attr("load_cfgs")(G["SERVER_CONFIG"], G["GLOBAL_CONFIG"],
                                                              G["USER_CONFIG"], G["ENV_CONFIG"], cli_config);
    log_loaded(loaded_eps, loaded_files);
    return configuration;
}

void bind_imports(py::module_& m) {
    for (const char* name : {"os", "sys", "logging", "argparse"}) {
        m.attr(name) = py::module_::import(name);
    }
    // The statement itself, so that a framework without the type fails the
    // load with the interpreter's own ImportError. Compiled first: `exec` of
    // a text marks an interrupt that passes through it as unhandled, and the
    // interpreter would then end with SIGINT even after a caller caught it.
    py::dict scope;
    kavro::builtin("exec")(kavro::builtin("compile")(IMPORT_CONFIGURATION, "<string>", "exec"), scope);
    m.attr("Configuration") = scope["Configuration"];
}

// The five locations, fixed now: later changes of the environment, the home
// directory or the prefix do not move them.
void bind_locations(py::module_& m) {
    py::object os = m.attr("os");
    m.attr("GLOBAL_ENTRYPOINT") = GLOBAL_ENTRYPOINT;
    m.attr("SERVER_CONFIG") = SERVER_CONFIG;
    m.attr("GLOBAL_CONFIG") = os.attr("path").attr("join")(m.attr("sys").attr("prefix"), CONFIG_FILE_NAME);
    m.attr("USER_CONFIG") = os.attr("path").attr("expanduser")(USER_CONFIG);
    m.attr("ENV_CONFIG") = os.attr("environ").attr("get")(ENV_VARIABLE, "");
}

}  // namespace

KAVRO_MODULE(configuration, m) {
    kavro::ExactDocstrings exact_docs;
    bind_imports(m);
    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    bind_locations(m);
    build_parser_class(m);
    m.attr("load_configuration") = kavro::python_function(
        "load_configuration", MODULE_NAME, "",
        py::cpp_function([] { return load_configuration(); }, py::name("__kavro_body__")));
    // A failure here fails the load: `configuration` is then never bound.
    m.attr("configuration") = m.attr("load_configuration")();
}
