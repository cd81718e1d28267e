// The `create` command group and its `project` subcommand, which renders the
// project template through the template engine with the project name, the
// testcase names and the datafile choice, asking for each one that its
// options leave open.
#include "end_requests.hpp"
#include "kavro.hpp"

#include <string>

namespace {

constexpr const char* MODULE_NAME = "kavro.cli.commands.create";
constexpr const char* COMMAND_WORDS = "create project";  // as typed, for the interrupt type's doc
constexpr kavro::ModuleGlobals G{MODULE_NAME};

// --- settings ------------------------------------------------------------------
// The project template: a git repository handed unchanged to the template
// engine. Read when a project is made, so it can be pointed elsewhere.
constexpr const char* DEFAULT_COOKIE = "https://git.kavro.dev/templates/kavro-project-template.git";

// Names may hold these besides ASCII letters and digits.
constexpr const char* NAME_CHARACTERS_EXTRA = "_.";

// --- texts -----------------------------------------------------------------------
constexpr const char* PROJECT_DOC = "\n    Creates a new Kavro project from cookiecutter template\n    ";
constexpr const char* PROJECT_HELP = "create a new Kavro project from template";
constexpr const char* PROJECT_DESCRIPTION =
    "\n    create a Kavro script from cookiecutter template, located at:\n    %s\n\n"
    "Requires Cookiecutter package to be installed to work.\n    ";
constexpr const char* GROUP_HELP = "create scripts and libraries from template";
constexpr const char* GROUP_DESCRIPTION =
    "\nCreates script and library components automatically based on your input. These\n"
    "are helper functions intended to make your development life easier/reducing\n"
    "number of boilerplate to-dos.\n\n    ";

constexpr const char* NAME_HELP = "name of new Kavro project";
constexpr const char* TESTCASES_HELP = "names of testcases to be generated";
constexpr const char* DATAFILE_HELP = "flag to indicate usage of datafiles";
constexpr const char* NO_DATAFILE_HELP = "disable the usage of datafiles";

constexpr const char* ENGINE_MISSING =
    "Please install the required dependencies before using this command:\n\n    pip install kavro[template]";
constexpr const char* BAD_PROJECT_NAME = "Please provide a project name within the allowed character set: [A-Za-z_]+";
constexpr const char* GENERATING = "Generating your project...";
constexpr const char* NAME_PROMPT = "Project Name: ";
constexpr const char* DATAFILE_PROMPT = "Will you be using testcase datafiles [Y/n]: ";

constexpr const char* NO_TESTCASES = "Must provide at least one testcase name.";
constexpr const char* DUPLICATE_TESTCASES = "Detected duplicate testcase names.";
constexpr const char* BAD_TESTCASES_HEAD =
    "Please provide testcase names within the allowed character set [A-Za-z_]. Got: ";
constexpr const char* BAD_TESTCASE_LINE = "\n  - ";
constexpr const char* TESTCASES_START = "Testcase names [enter to finish]: ";
constexpr const char* TESTCASE_NUMBER = "  %s. ";

// Answers to the datafile question that mean yes (after lower-casing).
constexpr const char* DATAFILE_YES[] = {"yes", "y", ""};

// Exit status of `create project` when its `--name` is refused.
constexpr int NAME_REFUSED_STATUS = 1;

[[noreturn]] void raise(PyObject* kind, const py::handle& value) {
    PyErr_SetObject(kind, value.ptr());
    throw py::error_already_set();
}

// --- module set-up ----------------------------------------------------------------
void bind_imports(py::module_& m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("string") = py::module_::import("string");
    m.attr("logging") = py::module_::import("logging");
    m.attr("OrderedDict") = kavro::import_from("collections", "OrderedDict");
    m.attr("CommandWithSubcommands") = kavro::import_from("kavro.cli.base", "CommandWithSubcommands");
    m.attr("Subcommand") = kavro::import_from("kavro.cli.base", "Subcommand");
}

// The template engine is optional: without it the command still registers,
// parses and shows its help; only `run` needs it.
void bind_template_engine(py::module_& m) {
    if (!kavro::optional_imports(
            [&m] { m.attr("cookiecutter") = kavro::import_from("cookiecutter.main", "cookiecutter"); })) {
        m.attr("cookiecutter") = py::none();
    }
}

py::set allowed_charset(const py::module_& m) {
    py::object string = m.attr("string");
    py::str characters = string.attr("ascii_lowercase") + string.attr("ascii_uppercase") + string.attr("digits") +
                         py::str(NAME_CHARACTERS_EXTRA);
    return py::set(characters);
}

// --- names ---------------------------------------------------------------------
bool string_in(py::object strng, py::object charset) {
    for (py::handle character : strng) {
        int member = PySequence_Contains(charset.ptr(), character.ptr());
        if (member < 0) {
            throw py::error_already_set();
        }
        if (member == 0) {
            return false;
        }
    }
    return true;
}

// "." and ".." pass the character set but name the current and the parent
// folder, so a project or testcase by that name would render into them.
bool names_a_folder_itself(const py::handle& name) {
    return py::isinstance<py::str>(name) && (name.equal(py::str(".")) || name.equal(py::str("..")));
}

bool project_name_ok(const py::handle& name) {
    return kavro::truthy(G["string_in"](name, G["ALLOWED_CHARSET"])) && !names_a_folder_itself(name);
}

// An empty testcase name would name no file of its own.
bool testcase_name_ok(const py::handle& name) {
    return kavro::truthy(name) && project_name_ok(name);
}

py::object tc_name_ok(py::object /*cls*/, py::object testcases) {
    if (py::len(testcases) == 0) {
        raise(PyExc_ValueError, py::str(NO_TESTCASES));
    }
    if (py::len(py::set(testcases)) < py::len(testcases)) {
        raise(PyExc_ValueError, py::str(DUPLICATE_TESTCASES));
    }
    std::string refused;
    for (py::handle name : testcases) {
        if (!testcase_name_ok(name)) {
            refused += BAD_TESTCASE_LINE + kavro::str(name);
        }
    }
    if (!refused.empty()) {
        raise(PyExc_ValueError, kavro::text(BAD_TESTCASES_HEAD + refused));
    }
    return testcases;
}

// --- terminal ----------------------------------------------------------------------
// `input` as the module's code finds it: a module global first, then the
// builtin, looked up at each question.
py::object ask(const char* prompt = nullptr) {
    py::module_ module = G.module();
    py::object input = py::hasattr(module, "input") ? module.attr("input") : kavro::builtin("input");
    return prompt == nullptr ? input() : input(prompt);
}

void write_and_flush(const py::str& text) {
    py::object stdout_ = G["sys"].attr("stdout");
    stdout_.attr("write")(text);
    stdout_.attr("flush")();
}

py::list ask_testcases(py::object cls) {
    py::object logger = G["logger"];
    logger.attr("info")(TESTCASES_START);
    py::list accepted;
    while (true) {
        write_and_flush(py::str(TESTCASE_NUMBER).attr("__mod__")(py::len(accepted) + 1));
        py::object answer = ask();
        if (!kavro::truthy(answer)) {
            return accepted;
        }
        py::list extended = accepted.attr("copy")();
        extended.append(answer);
        try {
            cls.attr("_tc_name_ok")(extended);
        } catch (py::error_already_set& error) {
            if (!kavro::is_ordinary_error(error)) {
                throw;
            }
            logger.attr("error")(py::str(error.value()));
            continue;
        }
        accepted.append(answer);
    }
}

py::object ask_project_name() {
    while (true) {
        py::object name = ask(NAME_PROMPT).attr("strip")();
        if (kavro::truthy(name) && project_name_ok(name)) {
            return name;
        }
        G["logger"].attr("error")(BAD_PROJECT_NAME);
    }
}

bool ask_datafile() {
    py::object answer = ask(DATAFILE_PROMPT).attr("lower")();
    for (const char* yes : DATAFILE_YES) {
        if (answer.equal(py::str(yes))) {
            return true;
        }
    }
    return false;
}

// --- rendering -------------------------------------------------------------------
// The engine writes the project into the current folder, as a folder named
// after what the template makes of the context. The folders that appear
// there while it runs are the project's: it refuses to write into one that
// was there before.
py::set current_entries() { return py::set(py::module_::import("os").attr("listdir")(".")); }

// Removes every folder that is in the current folder now but was not among
// `before`; entries that were there before are never touched. A further
// request to stop while this runs does not cut it short (the one that
// stopped the run decides its end); a folder that cannot be removed stays.
void remove_new_folders(const py::set& before) {
    py::module_ os = py::module_::import("os");
    py::object rmtree = kavro::import_from("shutil", "rmtree");
    while (true) {
        try {
            for (py::handle name : os.attr("listdir")(".")) {
                if (before.contains(name) || kavro::truthy(os.attr("path").attr("islink")(name)) ||
                    !kavro::truthy(os.attr("path").attr("isdir")(name))) {
                    continue;
                }
                rmtree(name);
            }
            return;
        } catch (py::error_already_set& error) {
            if (kavro::is_ordinary_error(error)) {
                return;
            }
        }
    }
}

// Has the engine render the template with `extra_context`. A run that is
// stopped (SIGTERM and SIGHUP are taken as interrupts meanwhile) or that
// fails leaves no half-made project behind: the folder it made is removed,
// and what stopped it goes on unchanged.
void render(const py::dict& extra_context) {
    kavro::with_end_requests_as_interrupts(MODULE_NAME, COMMAND_WORDS, [&] {
        py::set before = current_entries();
        try {
            G["cookiecutter"](G["DEFAULT_COOKIE"], "no_input"_a = true, "extra_context"_a = extra_context);
        } catch (py::error_already_set&) {
            remove_new_folders(before);
            throw;
        }
        return py::none();
    });
}

// --- the run ---------------------------------------------------------------------
py::object run(py::object self, py::object args) {
    if (G["cookiecutter"].is_none()) {
        raise(PyExc_Exception, py::str(ENGINE_MISSING));
    }

    py::object project_name = py::none();
    py::object name_option = args.attr("name");
    if (kavro::truthy(name_option)) {
        if (!project_name_ok(name_option)) {
            G["logger"].attr("error")(BAD_PROJECT_NAME);
            // Raised here rather than through the site's `exit`, which an
            // embedded or `-S` interpreter does not have.
            raise(PyExc_SystemExit, py::int_(NAME_REFUSED_STATUS));
        }
        project_name = name_option;
    }

    py::object testcases = py::list();
    py::object testcases_option = args.attr("testcases");
    if (kavro::truthy(testcases_option)) {
        testcases = self.attr("_tc_name_ok")(testcases_option);
    }

    if (project_name.is_none()) {
        project_name = ask_project_name();
    }
    if (!kavro::truthy(testcases)) {
        testcases = self.attr("_ask_testcases")();
    }

    py::object datafile_option = args.attr("datafile");
    bool use_datafile = datafile_option.is_none() ? ask_datafile() : kavro::truthy(datafile_option);

    G["logger"].attr("info")(GENERATING);

    py::object ordered = G["OrderedDict"]();
    for (py::handle name : testcases) {
        ordered[name] = py::none();
    }
    py::dict extra_context;
    extra_context["project_name"] = project_name;
    extra_context["testcases"] = ordered;
    extra_context["use_datafile"] = py::bool_(use_datafile);
    render(extra_context);
    return py::none();
}

// --- classes -----------------------------------------------------------------------
void add_options(const py::object& self) {
    py::object parser = self.attr("parser");
    parser.attr("add_argument")("--name", "type"_a = kavro::builtin("str"), "metavar"_a = "", "help"_a = NAME_HELP);
    parser.attr("add_argument")("--testcases", "nargs"_a = "*", "metavar"_a = py::make_tuple("", ""),
                                "help"_a = TESTCASES_HELP);
    py::object group = parser.attr("add_mutually_exclusive_group")();
    group.attr("add_argument")("--datafile", "dest"_a = "datafile", "action"_a = "store_true", "default"_a = py::none(),
                               "help"_a = DATAFILE_HELP);
    group.attr("add_argument")("--no-datafile", "dest"_a = "datafile", "action"_a = "store_false",
                               "default"_a = py::none(), "help"_a = NO_DATAFILE_HELP);
}

py::object build_create_project(py::module_& m) {
    kavro::ClassBuilder cls(m, "CreateProject", py::make_tuple(m.attr("Subcommand")));
    kavro::ClassRef ref = cls.ref();
    cls.doc(PROJECT_DOC)
        .attr("name", "project")
        .attr("help", PROJECT_HELP)
        .attr("description", py::str(PROJECT_DESCRIPTION).attr("__mod__")(m.attr("DEFAULT_COOKIE")))
        .init([ref](py::object self, py::args args, py::kwargs kwargs) {
            ref.super(self).attr("__init__")(*args, **kwargs);
            add_options(self);
        })
        .method("run", "self, args", run)
        .classmethod("_ask_testcases", "cls", ask_testcases)
        .classmethod("_tc_name_ok", "cls, testcases", tc_name_ok);
    return cls.build();
}

void build_create_command(py::module_& m, const py::object& create_project) {
    kavro::ClassBuilder cls(m, "CreateCommand", py::make_tuple(m.attr("CommandWithSubcommands")));
    py::list subcommands;
    subcommands.append(create_project);
    cls.attr("name", "create")
        .attr("help", GROUP_HELP)
        .attr("description", GROUP_DESCRIPTION)
        .attr("SUBCOMMANDS", subcommands)
        .attr("SUBCMDS_ENTRYPOINT", MODULE_NAME);
    cls.build();
}

}  // namespace

KAVRO_MODULE(create, m) {
    kavro::ExactDocstrings exact_docs;
    bind_imports(m);
    bind_template_engine(m);
    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    m.attr("DEFAULT_COOKIE") = DEFAULT_COOKIE;
    m.attr("ALLOWED_CHARSET") = allowed_charset(m);
    m.attr("string_in") = kavro::python_function("string_in", MODULE_NAME, "strng, charset", py::cpp_function(string_in));
    py::object create_project = build_create_project(m);
    build_create_command(m, create_project);
}
