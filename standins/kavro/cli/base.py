"""Stand-in for the host command framework's base classes.

Each command gets an argparse parser from its base constructor (``self.parser``)
and registers its own options on it; the host calls ``run(args)``.
"""

import argparse
import logging
from importlib import metadata

logger = logging.getLogger(__name__)


def help_formatter_class():
    """The tool set's help formatter when it is built, else argparse's own."""
    try:
        from kavro.cli.formatter import CustomHelpFormatter
    except ImportError:
        return argparse.HelpFormatter
    return CustomHelpFormatter


def new_parser(prog=None, **kwargs):
    return argparse.ArgumentParser(prog=prog, formatter_class=help_formatter_class(), **kwargs)


class BaseCommand:
    """Common base: holds the command's parser."""

    name = None
    help = None
    description = None

    def __init__(self, *args, **kwargs):
        parser = kwargs.get("parser")
        if parser is None:
            parser = new_parser(prog=self.name, description=self.description or self.help)
        self.parser = parser

    def run(self, args):
        raise NotImplementedError(f"{type(self).__name__} does not implement run()")


class Command(BaseCommand):
    """A command on its own."""


class Subcommand(BaseCommand):
    """A member of a command group."""


def load_plugins(group):
    """The command classes registered in the entry-point group ``group``."""
    if not group:
        return []
    plugins = []
    for entry_point in metadata.entry_points(group=group):
        try:
            plugins.append(entry_point.load())
        except Exception as exc:  # a broken plug-in must not break the group
            plugins.append(unavailable_command(entry_point.name, exc))
    return plugins


def unavailable_command(name, error):
    """A placeholder for a command whose module cannot be imported: it reports
    the import error when it is used."""

    class UnavailableCommand(Subcommand):
        help = f"(unavailable: {error})"

        def run(self, args):
            logger.error("command %r is unavailable: %s", name, error)
            raise SystemExit(1)

    UnavailableCommand.name = name
    return UnavailableCommand


class CommandWithSubcommands(BaseCommand):
    """A command group: its subcommands are ``SUBCOMMANDS`` plus the plug-ins of
    the entry-point group ``SUBCMDS_ENTRYPOINT``."""

    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.subcommands = {}
        self._dest = f"_{self.name or 'group'}_subcommand"
        subparsers = self.parser.add_subparsers(title="subcommands", dest=self._dest, metavar="<subcommand>")
        for cls in list(self.SUBCOMMANDS) + load_plugins(self.SUBCMDS_ENTRYPOINT):
            subparser = subparsers.add_parser(
                cls.name,
                help=cls.help,
                description=getattr(cls, "description", None) or cls.help,
                formatter_class=help_formatter_class(),
            )
            self.subcommands[cls.name] = cls(parser=subparser)

    def run(self, args):
        chosen = getattr(args, self._dest, None)
        if chosen is None:
            self.parser.print_help()
            return None
        return self.subcommands[chosen].run(args)
