"""The dotted names of every compiled module the package ships."""

BUILT_MODULES = [
    "kavro.bundlist",
    "kavro.cli.commands.secret",
    "kavro.cli.commands.validate",
    "kavro.cli.commands.migrate.abstract",
    "kavro.cli.commands.version.verscout",
    "kavro.manifest.manifest",
    "kavro.cli.formatter",
    "kavro.cli.commands.create",
    "kavro.cli.commands.shell",
    "kavro.configuration",
    "kavro.awesome",
    "kavro.cli.commands.version.update",
]
