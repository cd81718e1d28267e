import pytest


def pytest_make_parametrize_id(config, val, argname):
    # Readable ids for the text cases that most tables here are made of.
    if isinstance(val, str):
        return repr(val) if len(val) <= 40 else repr(val[:37] + "...")
    return None
