// The `validate` command group: it only declares itself; its subcommands are
// plug-ins that the host adds from the entry-point group named below.
#include "kavro.hpp"

PYBIND11_MODULE(validate, m) {
    py::object base = kavro::import_from("kavro.cli.base", "CommandWithSubcommands");

    py::dict ns;
    ns["name"] = "validate";
    ns["help"] = "utilities that help to validate input files";
    ns["SUBCOMMANDS"] = py::list();
    ns["SUBCMDS_ENTRYPOINT"] = "kavro.cli.commands.validate";
    m.attr("ValidateCommand") = kavro::make_class(m, "ValidateCommand", py::make_tuple(base), ns);
}
