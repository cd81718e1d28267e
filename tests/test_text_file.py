"""kavro::with_text_file closes its file on every way out, as a `with` block does."""

import builtins

import pytest

from built_modules import import_test_module

# test-only, built beside the package by `make install`, never installed
class_builder_test = import_test_module("class_builder_test")


class Body(Exception):
    pass


class Closing(OSError):
    pass


@pytest.fixture
def closes_with(monkeypatch, tmp_path):
    """Makes every file that `open` gives raise `error` (if any) after it closes; returns the path."""
    path = tmp_path / "data.txt"
    path.write_text("first\nsecond\n")
    real_open = builtins.open
    state = {"error": None, "closed": []}

    class Stream:
        def __init__(self, *args, **kwargs):
            self.file = real_open(*args, **kwargs)

        def read(self):
            return self.file.read()

        def close(self):
            self.file.close()
            state["closed"].append(True)
            if state["error"] is not None:
                raise state["error"]

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            self.close()

    monkeypatch.setattr(builtins, "open", Stream)

    def setup(error):
        state["error"] = error
        return str(path), state["closed"]
    return setup


def python_with(path, use):
    with open(path, "r") as stream:
        return use(stream)


def outcome(call):
    try:
        return ("returned", call())
    except BaseException as error:
        context = error.__context__
        return (type(error), str(error), type(context) if context else None, str(context) if context else None)


def fail_with(error):
    def use(stream):
        stream.read()
        raise error
    return use


@pytest.mark.parametrize("use, close_error, expected", [
    (lambda stream: stream.read(), None, ("returned", "first\nsecond\n")),
    (lambda stream: stream.read(), Closing("disk gone"), (Closing, "disk gone", None, None)),
    (fail_with(Body("bad data")), None, (Body, "bad data", None, None)),
    (fail_with(Body("bad data")), Closing("disk gone"), (Closing, "disk gone", Body, "bad data")),
    (fail_with(KeyboardInterrupt()), Closing("disk gone"), (Closing, "disk gone", KeyboardInterrupt, "")),
], ids=["ends", "close fails", "body fails", "both fail", "interrupted, close fails"])
def test_as_a_with_block(closes_with, use, close_error, expected):
    path, closed = closes_with(close_error)
    assert outcome(lambda: class_builder_test.with_text_file(path, use)) == expected
    assert closed == [True]
    # ... which is what Python's own `with` gives.
    closes_with(close_error)
    assert outcome(lambda: python_with(path, use)) == expected


def test_the_close_error_follows_the_body_error_itself(closes_with):
    body_error, close_error = Body("bad data"), Closing("disk gone")
    path, _ = closes_with(close_error)
    with pytest.raises(Closing) as raised:
        class_builder_test.with_text_file(path, fail_with(body_error))
    assert raised.value is close_error
    assert raised.value.__context__ is body_error
    assert body_error.__context__ is None


def test_a_failure_of_cpp_code_is_the_context_too(closes_with):
    path, closed = closes_with(Closing("disk gone"))
    expected = (Closing, "disk gone", RuntimeError, "failed in C++")
    assert outcome(lambda: class_builder_test.with_text_file_failing_in_cpp(path)) == expected
    assert closed == [True]
    closes_with(None)
    with pytest.raises(RuntimeError, match="failed in C++"):
        class_builder_test.with_text_file_failing_in_cpp(path)
