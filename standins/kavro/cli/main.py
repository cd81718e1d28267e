"""Stand-in for the host's command line: the console script ``kavro``."""

import importlib
import logging
import sys
import traceback

from kavro.cli.base import CommandWithSubcommands, help_formatter_class, new_parser, unavailable_command

# command word -> (module, class); a group of the host holds further entries.
COMMANDS = {
    "migrate": {"abstract": ("kavro.cli.commands.migrate.abstract", "MigrateAbstractCommand")},
    "version": {"update": ("kavro.cli.commands.version.update", "VersionUpdateCommand")},
    "create": ("kavro.cli.commands.create", "CreateCommand"),
    "shell": ("kavro.cli.commands.shell", "ShellCommand"),
    "secret": ("kavro.cli.commands.secret", "SecretCommand"),
    "validate": ("kavro.cli.commands.validate", "ValidateCommand"),
}

HELP = {
    "migrate": "migrate test environments to newer conventions",
    "version": "manage the installed version",
}


def import_command(word, module_name, class_name):
    try:
        return getattr(importlib.import_module(module_name), class_name)
    except Exception as exc:  # reported when the command is used
        return unavailable_command(word, exc)


def host_group(word, members):
    """A group that the host owns itself (``migrate``, ``version``)."""
    return type(
        f"{word.title()}Command",
        (CommandWithSubcommands,),
        {
            "name": word,
            "help": HELP[word],
            "SUBCOMMANDS": [import_command(name, *target) for name, target in members.items()],
            "SUBCMDS_ENTRYPOINT": f"kavro.cli.commands.{word}",
        },
    )


def command_classes():
    for word, target in COMMANDS.items():
        if isinstance(target, dict):
            yield host_group(word, target)
        else:
            yield import_command(word, *target)


def build_parser():
    parser = new_parser(prog="kavro", description="kavro command line")
    parser.add_argument("-d", "--debug", action="store_true", help="show debug messages")
    subparsers = parser.add_subparsers(title="commands", dest="_command", metavar="<command>")
    commands = {}
    for cls in command_classes():
        word = cls.name
        subparser = subparsers.add_parser(
            word,
            help=cls.help,
            description=getattr(cls, "description", None) or cls.help,
            formatter_class=help_formatter_class(),
        )
        commands[word] = cls(parser=subparser)
    return parser, commands


def main(argv=None):
    parser, commands = build_parser()
    args = parser.parse_args(argv)
    logging.basicConfig(
        level=logging.DEBUG if args.debug else logging.INFO,
        format="%(levelname)s: %(message)s",
    )
    if args._command is None:
        parser.print_help()
        return 0
    try:
        commands[args._command].run(args)
    except KeyboardInterrupt:
        print("kavro: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # a run that stops: one line, the traceback on -d
        if args.debug:
            traceback.print_exc()
        print(f"kavro: error: {one_line(error)}", file=sys.stderr)
        return 1
    return 0


def one_line(error):
    text = " ".join(str(error).splitlines()).strip()
    return text or type(error).__name__


if __name__ == "__main__":
    sys.exit(main())
