# One line per deliverable: its dotted name and its sources.
kavro_module(kavro.bundlist src/kavro/bundlist.cpp)
kavro_module(kavro.cli.commands.secret src/kavro/cli/commands/secret.cpp)
kavro_module(kavro.cli.commands.validate src/kavro/cli/commands/validate.cpp)
kavro_module(kavro.cli.commands.migrate.abstract
  src/kavro/cli/commands/migrate/abstract/abstract.cpp
  src/kavro/cli/commands/migrate/abstract/tokens.cpp
  src/kavro/cli/commands/migrate/abstract/init_check.cpp
  src/kavro/cli/commands/migrate/abstract/yaml_check.cpp
  src/kavro/cli/commands/migrate/abstract/python_check.cpp
  src/kavro/cli/commands/migrate/abstract/messages.cpp
  src/kavro/cli/commands/migrate/abstract/run.cpp
  src/kavro/cli/commands/migrate/abstract/patcher.cpp
  src/kavro/cli/commands/migrate/abstract/python_stages.cpp
  src/kavro/cli/commands/migrate/abstract/yaml_stages.cpp
  src/kavro/cli/commands/migrate/abstract/yaml_comments.cpp
  src/kavro/cli/commands/migrate/abstract/yaml_alias_comments.cpp
  src/kavro/cli/commands/migrate/abstract/file_writing.cpp
  src/kavro/cli/commands/migrate/abstract/safe_edits.cpp
  src/kavro/cli/commands/migrate/abstract/run_guard.cpp
  src/kavro/cli/commands/migrate/abstract/interrupt.cpp)
kavro_module(kavro.cli.commands.version.verscout src/kavro/cli/commands/version/verscout.cpp)
kavro_module(kavro.manifest.manifest src/kavro/manifest/manifest.cpp)
kavro_module(kavro.cli.formatter src/kavro/cli/formatter.cpp)
kavro_module(kavro.cli.commands.create src/kavro/cli/commands/create.cpp)
kavro_module(kavro.cli.commands.shell src/kavro/cli/commands/shell.cpp)
kavro_module(kavro.configuration src/kavro/configuration.cpp)
kavro_module(kavro.awesome src/kavro/awesome.cpp)
kavro_module(kavro.cli.commands.version.update
  src/kavro/cli/commands/version/update.cpp
  src/kavro/cli/commands/version/installer_processes.cpp)
