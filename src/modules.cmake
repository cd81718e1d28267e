# One line per deliverable: its dotted name and its sources.
kavro_module(kavro.bundlist src/kavro/bundlist.cpp)
kavro_module(kavro.cli.commands.secret src/kavro/cli/commands/secret.cpp)
kavro_module(kavro.cli.commands.validate src/kavro/cli/commands/validate.cpp)
kavro_module(kavro.cli.commands.migrate.abstract
  src/kavro/cli/commands/migrate/abstract.cpp
  src/kavro/cli/commands/migrate/tokens.cpp
  src/kavro/cli/commands/migrate/init_check.cpp
  src/kavro/cli/commands/migrate/file_checks.cpp
  src/kavro/cli/commands/migrate/run.cpp
  src/kavro/cli/commands/migrate/patcher.cpp)
kavro_module(kavro.cli.commands.version.verscout src/kavro/cli/commands/version/verscout.cpp)
kavro_module(kavro.cli.commands.version.update src/kavro/cli/commands/version/update.cpp)
