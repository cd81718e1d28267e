"""Stand-in for the host's command line: the console script ``kavro``."""

import importlib
import logging
import sys
import traceback

from kavro.cli.base import CommandWithSubcommands, help_formatter_class, new_parser, unavailable_command
from kavro.cli.console import debug_requested, report_interrupt

# command word -> (module, class); a group of the host holds further entries.
COMMANDS = {
    "migrate": {"abstract": ("kavro.cli.commands.migrate.abstract", "MigrateAbstractCommand")},
    "version": {"update": ("kavro.cli.commands.version.update", "VersionUpdateCommand")},
    "create": ("kavro.cli.commands.create", "CreateCommand"),
    "shell": ("kavro.cli.commands.shell", "ShellCommand"),
    "secret": ("kavro.cli.commands.secret", "SecretCommand"),
    "validate": ("kavro.cli.commands.validate", "ValidateCommand"),
}

# The option through which kavro.configuration, while it loads, takes one
# more configuration file from the process's arguments. The host's own parser
# leaves it and its value out.
CONFIGURATION_OPTION = "--kavro-configuration"
CONFIGURATION_OPTION_SINGLE_DASH = "-kavro_configuration"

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


def selects_configuration_option(word):
    """Either option string, its "=" form or an abbreviation of the "--" form."""
    name = word.split("=", 1)[0]
    if name == CONFIGURATION_OPTION_SINGLE_DASH:
        return True
    return len(name) > 2 and name.startswith("--") and CONFIGURATION_OPTION.startswith(name)


def without_configuration_option(words):
    kept = []
    words = iter(words)
    for word in words:
        if word == "--":  # the rest are operands, never options
            kept.append(word)
            kept.extend(words)
            break
        if selects_configuration_option(word):
            if "=" not in word:
                next(words, None)  # its value
            continue
        kept.append(word)
    return kept


def load_configuration():
    """The configuration is built while its module loads; one that fails is
    reported, and the commands go on without it."""
    try:
        importlib.import_module("kavro.configuration")
    except Exception as exc:
        logging.getLogger(__name__).error("The kavro configuration could not be loaded: %s", exc)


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


class ConsoleFormatter(logging.Formatter):
    """The console's records: without -d a record that carries a traceback
    (a library's `logger.exception`) shows its text alone, since the error
    that stops the command is reported in one line after it."""

    def __init__(self, debug):
        super().__init__("%(levelname)s: %(message)s")
        self.debug = debug

    def format(self, record):
        if self.debug:
            return super().format(record)
        kept = record.exc_info, record.exc_text, record.stack_info
        record.exc_info = record.exc_text = record.stack_info = None
        try:
            return super().format(record)
        finally:
            record.exc_info, record.exc_text, record.stack_info = kept


def set_up_logging(debug):
    handler = logging.StreamHandler()
    handler.setFormatter(ConsoleFormatter(debug))
    logging.basicConfig(level=logging.DEBUG if debug else logging.INFO, handlers=[handler])


def main(argv=None):
    words = sys.argv[1:] if argv is None else argv
    try:
        return run_command_line(words)
    except KeyboardInterrupt:  # while the commands load or the words are parsed
        return report_interrupt(debug_requested(words))


def run_command_line(words):
    parser, commands = build_parser()
    args = parser.parse_args(without_configuration_option(words))
    set_up_logging(args.debug)
    try:
        load_configuration()
        if args._command is None:
            parser.print_help()
            return 0
        commands[args._command].run(args)
    except KeyboardInterrupt:
        return report_interrupt(args.debug)
    except Exception as error:  # a run that stops: one line, the traceback on -d
        if interrupt_behind(error):
            return report_interrupt(args.debug)
        if args.debug:
            traceback.print_exc()
        print(f"kavro: error: {one_line(error)}", file=sys.stderr)
        return 1
    return 0


def interrupt_behind(error):
    """Whether `error` was raised while an interrupt was handled (a second
    interrupt that cut threading's own cleanup short, which then releases a
    lock it never got back): the stop is that interrupt's, never an error."""
    seen = set()
    handled = error.__context__
    while handled is not None and id(handled) not in seen:
        if isinstance(handled, KeyboardInterrupt):
            return True
        seen.add(id(handled))
        handled = handled.__context__
    return False


def one_line(error):
    text = " ".join(str(error).splitlines()).strip()
    return text or type(error).__name__


if __name__ == "__main__":
    sys.exit(main())
