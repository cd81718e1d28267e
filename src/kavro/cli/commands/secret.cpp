// The `secret` command group: it only declares itself; its subcommands are
// plug-ins that the host adds from the entry-point group named below.
#include "kavro.hpp"

KAVRO_MODULE(secret, m) {
    kavro::ClassBuilder cls(m, "SecretCommand",
                            py::make_tuple(kavro::import_from("kavro.cli.base", "CommandWithSubcommands")));
    cls.doc(" Command for working with secret strings. ")
        .attr("name", "secret")
        .attr("help", "utilities for working with secret strings.")
        .attr("SUBCOMMANDS", py::list())
        .attr("SUBCMDS_ENTRYPOINT", "kavro.cli.commands.secret");
    cls.build();
}
