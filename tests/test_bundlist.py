"""The package catalogue: three fixed lists, a new list on every call."""

import pytest

from kavro import bundlist

REQUIRED = [
    "kavro", "kavro.probrep", "kavro.probix", "kavro.async", "kavro.connections",
    "kavro.datastructures", "kavro.runlet", "kavro.purgex", "kavro.log", "kavro.reporter",
    "kavro.results", "kavro.tcl", "kavro.topology", "kavro.utils",
    "brisel", "brisel.libs.clean", "brisel.libs.conf", "brisel.libs.filetransferutils",
    "brisel.libs.health", "brisel.libs.ops", "brisel.libs.parser", "brisel.libs.sdk",
    "brisel.trafficgen", "lantor", "lantor.plugins",
]
LEGACY = [
    "brisel", "brisel.abstract", "brisel.shapeparse", "brisel.libs.parser", "brisel.rulemill",
    "brisel.telemetry", "brisel.libs.telemetry", "brisel.conf", "brisel.ops", "brisel.harness",
    "brisel.condkit", "brisel.utils", "brisel.libs.conf", "brisel.libs.ops", "brisel.libs.sdk",
    "brisel.libs.filetransferutils", "brisel.trafficgen",
]
OPTIONAL = [
    "webcall.connector", "schemalink.connector", "schemalink.diffkit",
    "brisel.trafficgen", "brisel.telemetry", "kavro.contrib",
]

CATALOGUE = [
    ("get_required_packages", REQUIRED, "Return list of package names required to install Kavro"),
    ("get_brisel_legacy_packages", LEGACY,
     "Return list of package names required to install old versions of Kavro"),
    ("get_optional_packages", OPTIONAL,
     "Return list of optional package names that may be required to install kavro"),
]


@pytest.mark.parametrize("function, expected, doc", CATALOGUE)
def test_lists_in_order_with_their_documentation(function, expected, doc):
    get = getattr(bundlist, function)
    assert get() == expected
    assert all(type(name) is str for name in get())
    assert get.__doc__ == doc


@pytest.mark.parametrize("function, expected, doc", CATALOGUE)
def test_every_call_builds_a_new_list(function, expected, doc):
    get = getattr(bundlist, function)
    first, second = get(), get()
    assert first is not second
    first.append("kavro.extra")
    first.remove(expected[0])
    assert second == expected
    assert get() == expected


def test_names_shared_between_lists():
    required = bundlist.get_required_packages()
    legacy = bundlist.get_brisel_legacy_packages()
    optional = bundlist.get_optional_packages()
    assert "brisel.trafficgen" in required and "brisel.trafficgen" in legacy and "brisel.trafficgen" in optional
    assert "brisel.telemetry" in optional and "brisel.telemetry" not in required
    assert "kavro.contrib" in optional and "kavro.contrib" not in required + legacy
    for names in (required, legacy, optional):
        assert len(set(names)) == len(names)


def test_module_documentation_and_contents():
    assert bundlist.__doc__ == " This module contains information regarding kavro packages "
    public = {name for name in vars(bundlist) if not name.startswith("__")}
    assert public == {"get_required_packages", "get_brisel_legacy_packages", "get_optional_packages"}


def test_functions_take_no_arguments():
    with pytest.raises(TypeError):
        bundlist.get_required_packages("kavro")
