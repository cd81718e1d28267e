// The `secret` command group: it only declares itself; its subcommands are
// plug-ins that the host adds from the entry-point group named below.
#include "kavro.hpp"

PYBIND11_MODULE(secret, m) {
    py::object base = kavro::import_from("kavro.cli.base", "CommandWithSubcommands");

    py::dict ns;
    ns["__doc__"] = " Command for working with secret strings. ";
    ns["name"] = "secret";
    ns["help"] = "utilities for working with secret strings.";
    ns["SUBCOMMANDS"] = py::list();
    ns["SUBCMDS_ENTRYPOINT"] = "kavro.cli.commands.secret";
    m.attr("SecretCommand") = kavro::make_class(m, "SecretCommand", py::make_tuple(base), ns);
}
