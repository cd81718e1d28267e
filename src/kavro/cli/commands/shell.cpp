// The `shell` command: an interactive Python shell with the testbed named
// on the command line loaded and bound to `testbed`. IPython's shell when it
// can be imported and is wanted, else the standard console, without a word.
#include "kavro.hpp"

#include <string>

namespace {

constexpr kavro::ModuleGlobals G{"kavro.cli.commands.shell"};

// --- texts -----------------------------------------------------------------------
constexpr const char* DOC =
    "\n    Simple command to enter python shell and load testbed yaml file as testbed\n    variable.\n    ";
constexpr const char* HELP = "enter Python shell and load a testbed file";
constexpr const char* DESCRIPTION =
    "\nEnters typical python interactive shell, setting a global variable named\n"
    "'testbed' which contains the loaded testbed YAML file\n    ";
constexpr const char* TESTBED_FILE_HELP = "testbed file to load";
constexpr const char* NO_IPYTHON_HELP = "do not use IPython";

constexpr const char* BANNER_HEAD =
    "Welcome to Kavro Interactive Shell\n"
    "==================================\n"
    "Python ";
constexpr const char* BANNER_LOAD = "\n\n>>> from kavro.topology import loader\n>>> testbed = loader.load('";
constexpr const char* BANNER_TAIL =
    "')\n"
    "-------------------------------------------------------------------------------";

// --- module set-up ----------------------------------------------------------------
// IPython's shell needs both packages; either missing leaves the standard
// console. Only an import failure is taken as "missing".
void bind_enhanced_shell(py::module_& m) {
    bool importable = kavro::optional_imports([&m] {
        m.attr("start_ipython") = kavro::import_from("IPython", "start_ipython");
        m.attr("Config") = kavro::import_from("traitlets.config.loader", "Config");
    });
    if (!importable) {
        m.attr("start_ipython") = py::none();
    }
}

// --- the run -----------------------------------------------------------------------
py::str welcome_banner(const py::object& testbed) {
    py::object sys = G["sys"];
    return py::str(BANNER_HEAD) + py::str(sys.attr("version")) + py::str(BANNER_LOAD) +
           py::str(testbed.attr("testbed_file")) + py::str(BANNER_TAIL);
}

// IPython reads the process's argument list as its own command line, so it
// is left holding only the program name. The new list stays for the rest of
// the process: the caller's list object itself is not changed.
py::object start_enhanced_shell(const py::object& start_ipython, const py::str& banner, const py::dict& namespace_) {
    py::object sys = G["sys"];
    sys.attr("argv") = sys.attr("argv")[py::slice(0, 1, 1)];
    py::object config = G["Config"]();
    config.attr("TerminalInteractiveShell").attr("banner1") = banner;
    return start_ipython("config"_a = config, "user_ns"_a = namespace_);
}

py::object run(py::object /*self*/, py::object args) {
    py::object testbed = args.attr("testbed");
    py::str banner = welcome_banner(testbed);
    py::dict namespace_;
    namespace_["testbed"] = testbed;

    if (kavro::truthy(args.attr("ipython"))) {
        py::object start_ipython = G["start_ipython"];
        if (!start_ipython.is_none()) {
            return start_enhanced_shell(start_ipython, banner, namespace_);
        }
    }
    return G["code"].attr("interact")("banner"_a = banner, "local"_a = namespace_);
}

// --- the class ----------------------------------------------------------------------
void add_options(const py::object& self) {
    py::object parser = self.attr("parser");
    parser.attr("add_argument")("--testbed-file", "dest"_a = "testbed", "metavar"_a = "FILE",
                                "type"_a = G["loader"].attr("load"), "required"_a = true,
                                "help"_a = TESTBED_FILE_HELP);
    parser.attr("add_argument")("--no-ipython", "action"_a = "store_false", "dest"_a = "ipython", "default"_a = true,
                                "help"_a = NO_IPYTHON_HELP);
}

}  // namespace

KAVRO_MODULE(shell, m) {
    kavro::ExactDocstrings exact_docs;
    m.attr("sys") = py::module_::import("sys");
    m.attr("code") = py::module_::import("code");
    bind_enhanced_shell(m);
    m.attr("loader") = py::module_::import("kavro.topology.loader");
    m.attr("Command") = kavro::import_from("kavro.cli.base", "Command");

    kavro::ClassBuilder cls(m, "ShellCommand", py::make_tuple(m.attr("Command")));
    kavro::ClassRef ref = cls.ref();
    cls.doc(DOC)
        .attr("name", "shell")
        .attr("help", HELP)
        .attr("description", DESCRIPTION)
        .init([ref](py::object self, py::args args, py::kwargs kwargs) {
            ref.super(self).attr("__init__")(*args, **kwargs);
            add_options(self);
        })
        .method("run", "self, args", run);
    cls.build();
}
