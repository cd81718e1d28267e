"""The shared class builder: a class declared in C++ on a Python base class
behaves as if a class statement had made it."""

import inspect

import pytest

from built_modules import import_test_module

# test-only, built beside the package by `make install`, never installed
class_builder_test = import_test_module("class_builder_test")


class Base:
    def __init__(self, name, *, loud=False):
        self.name = name
        self.loud = loud

    def describe(self):
        return f"base {self.name}"


@pytest.fixture(scope="module")
def Greeter():
    return class_builder_test.build_greeter(Base)


def test_class_statement_shape(Greeter):
    assert Greeter.__bases__ == (Base,)
    assert class_builder_test.Greeter is Greeter
    assert (Greeter.__module__, Greeter.__qualname__, Greeter.__doc__) == ("class_builder_test", "Greeter",
                                                                          "Greets by name.")
    # as for a class statement: `type` keeps the qualified name apart
    assert list(vars(Greeter))[:7] == ["__module__", "__doc__", "kind", "__init__", "greet", "describe", "named"]
    assert Greeter.greet.__qualname__ == "Greeter.greet"
    assert Greeter.greet.__module__ == "class_builder_test"


def test_signatures_are_real(Greeter):
    assert str(inspect.signature(Greeter.__init__)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(Greeter.greet)) == "(self, other, punctuation='!')"
    assert str(inspect.signature(Greeter.named)) == "(name)"
    assert str(inspect.signature(Greeter.shout)) == "(text)"


def test_initialiser_hands_everything_to_the_base(Greeter):
    greeter = Greeter("ann", loud=True)
    assert (greeter.name, greeter.loud, greeter.greeted) == ("ann", True, [])


@pytest.mark.parametrize("call, message", [
    (lambda G: G(), "Base.__init__() missing 1 required positional argument: 'name'"),
    (lambda G: G("a", "b"), "Base.__init__() takes 2 positional arguments but 3 were given"),
    (lambda G: G.__init__(), "Greeter.__init__() missing 1 required positional argument: 'self'"),
    (lambda G: G("a").greet(), "Greeter.greet() missing 1 required positional argument: 'other'"),
    (lambda G: G("a").greet("b", "c", "d"), "Greeter.greet() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda G: G("a").greet("b", colour=1), "Greeter.greet() got an unexpected keyword argument 'colour'"),
    (lambda G: G.named(), "Greeter.named() missing 1 required positional argument: 'name'"),
])
def test_wrong_calls_fail_in_the_interpreters_words(Greeter, call, message):
    with pytest.raises(TypeError) as refused:
        call(Greeter)
    assert str(refused.value) == message


def test_methods_bind_like_python_functions(Greeter):
    greeter = Greeter("ann")
    assert greeter.greet("bob") == "hello bob, from ann!"
    assert greeter.greet(other="cy", punctuation="?") == "hello cy, from ann?"
    assert greeter.greeted == ["bob", "cy"]
    assert Greeter.greet(greeter, "dee") == "hello dee, from ann!"
    assert greeter.count(1, 2, x=3) == ((1, 2), {"x": 3})


def test_class_and_static_methods(Greeter):
    class Sub(Greeter):
        pass

    assert type(Greeter.named("ann")) is Greeter
    assert type(Sub.named("bob")) is Sub
    assert Greeter.shout("hi") == Greeter("x").shout("hi") == "HI"


def test_base_method_called_from_a_method(Greeter):
    assert Greeter("ann").describe() == "greeter, base ann"


def test_python_subclass_of_a_built_class(Greeter):
    class Polite(Greeter):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.polite = True

        def describe(self):
            return "polite " + super().describe()

    polite = Polite("ann", loud=True)
    assert (polite.polite, polite.loud, polite.greeted) == (True, True, [])
    assert polite.describe() == "polite greeter, base ann"
    assert Polite.__mro__[1:3] == (Greeter, Base)


def test_namespace_order_without_a_docstring(Greeter):
    class Plain:
        kind = "x"

    assert list(vars(class_builder_test.build_plain()))[:3] == list(vars(Plain))[:3]


def test_errors_of_a_body_reach_the_caller(Greeter):
    greeter = Greeter("ann")
    del greeter.greeted
    with pytest.raises(AttributeError):
        greeter.greet("bob")
