// The `validate` command group: it only declares itself; its subcommands are
// plug-ins that the host adds from the entry-point group named below.
#include "kavro.hpp"

KAVRO_MODULE(validate, m) {
    kavro::ClassBuilder cls(m, "ValidateCommand",
                            py::make_tuple(kavro::import_from("kavro.cli.base", "CommandWithSubcommands")));
    cls.attr("name", "validate")
        .attr("help", "utilities that help to validate input files")
        .attr("SUBCOMMANDS", py::list())
        .attr("SUBCMDS_ENTRYPOINT", "kavro.cli.commands.validate");
    cls.build();
}
