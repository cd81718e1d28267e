"""Command classes built in C++ on the host's Python base classes behave like
classes written in Python: their methods bind, their initialiser hands every
argument to the base, and Python code can derive from them."""

import inspect

import pytest

from kavro.cli import base
from kavro.cli.commands.migrate.abstract import MigrateAbstractCommand


def test_methods_bind_to_the_instance_like_python_functions():
    command = MigrateAbstractCommand()
    bound = command.get_parent_tokens
    assert bound.__self__ is command
    assert bound("a/b/c") == {}
    # looked up on the class, a method is the plain callable taking self first
    assert MigrateAbstractCommand.get_parent_tokens(command, "a/b") == {}
    assert not inspect.ismethod(MigrateAbstractCommand.get_parent_tokens)


def test_initialiser_hands_all_arguments_to_the_base(monkeypatch):
    received = []

    def base_init(self, *args, **kwargs):
        received.append((args, kwargs))
        self.parser = base.new_parser()

    monkeypatch.setattr(base.Subcommand, "__init__", base_init)
    MigrateAbstractCommand("one", 2, parser=None, extra="x")
    assert received == [(("one", 2), {"parser": None, "extra": "x"})]


def test_base_errors_reach_the_caller(monkeypatch):
    def refuse(self, *args, **kwargs):
        raise LookupError("no parser for you")

    monkeypatch.setattr(base.Subcommand, "__init__", refuse)
    with pytest.raises(LookupError, match="no parser for you"):
        MigrateAbstractCommand()


def test_python_subclasses_reach_the_base_through_the_cpp_class():
    class Derived(MigrateAbstractCommand):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.extra = True

    derived = Derived()
    assert derived.extra and derived.token_paths == {} and derived.threads == []
    assert derived.parser.parse_args(["x"]).path == "x"
    assert Derived.__mro__[1:3] == (MigrateAbstractCommand, base.Subcommand)


def test_initialiser_needs_an_instance():
    with pytest.raises(TypeError):
        MigrateAbstractCommand.__init__()
