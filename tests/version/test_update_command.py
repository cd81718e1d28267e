"""The `version update` module: what it sets up while it loads, the command
class, its options and the family-membership test."""

import subprocess
import sys
from pathlib import Path

import pytest
from packaging.version import Version

from kavro.cli.base import Subcommand
from update_helpers import LOGGER, update  # noqa: F401  (fixture)

DESCRIPTION = (
    "\n    Upgrade or downgrade this Kavro installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    "
)


def test_module_constants_and_bindings(update):
    import json
    import logging
    import os
    import re

    from kavro import bundlist
    from kavro.cli import utils
    from kavro.cli.commands.version import template, verscout

    assert update.logger is logging.getLogger(LOGGER)
    assert update.BRISEL_VERSION_BRACKET_BUG == Version("19.7")
    assert isinstance(update.BRISEL_VERSION_BRACKET_BUG, Version)
    assert update.OLD_BRISEL_PACKAGES == bundlist.get_brisel_legacy_packages()
    assert update.ILLEGAL_CMD_CHARACTERS == "&;$"
    assert (update.sys, update.json, update.os, update.logging, update.re) == (sys, json, os, logging, re)
    assert update.Version is Version and update.utils is utils and update.Subcommand is Subcommand
    assert update.pip_conf_template == template.pip_conf_template
    assert update.VerscoutVersions is verscout.VerscoutVersions
    assert update.get_required_packages is bundlist.get_required_packages
    assert update.get_optional_packages is bundlist.get_optional_packages


def test_class_declaration(update):
    from kavro import bundlist

    cls = update.VersionUpdateCommand
    assert cls.__bases__ == (Subcommand,) and cls.__module__ == LOGGER and cls.__doc__ is None
    assert (cls.name, cls.help, cls.description) == (
        "update", "update current Kavro installation to another version", DESCRIPTION)
    assert cls.KAVRO_DISTRO_NAME == "kavro"
    assert cls.PIP_INSTALL_CMD == "pip3 install --disable-pip-version-check"
    assert cls.PIP_UNINSTALL_CMD == "pip3 uninstall --yes"
    assert cls.PYPI_URLS == [] and cls.ASK_CONFIRMATION is True and cls.PROXIES == {}
    assert cls.KAVRO_PACKAGES == bundlist.get_required_packages()
    assert cls.OPTIONAL_PACKAGES == bundlist.get_optional_packages()
    assert cls.EXTERNAL_PACKAGES == ["kavro"]
    assert cls.VERSCOUT_VERSIONS is update.VerscoutVersions
    own = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
    assert own == ["name", "help", "description", "KAVRO_DISTRO_NAME", "PIP_INSTALL_CMD", "PIP_UNINSTALL_CMD",
                   "PYPI_URLS", "ASK_CONFIRMATION", "KAVRO_PACKAGES", "OPTIONAL_PACKAGES", "EXTERNAL_PACKAGES",
                   "VERSCOUT_VERSIONS", "PROXIES", "__init__", "_is_kavro_package", "run", "_execute_cmd",
                   "_print_pkg_versions"]
    # run carries the package-index fallback
    assert cls.run.__name__ == "do_loop"


def test_signatures(update):
    import inspect

    cls = update.VersionUpdateCommand
    assert str(inspect.signature(cls._execute_cmd)) == "(self, cmd, venv, env=None)"
    assert str(inspect.signature(cls._print_pkg_versions)) == "(self, pkgs)"
    assert str(inspect.signature(cls._is_kavro_package)) == "(self, pkg)"
    assert str(inspect.signature(cls.run)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(update.setup_pip_conf)) == "(pypi_url)"
    assert str(inspect.signature(update.pip_conf_loop)) == "(func)"


def test_required_packages_is_one_shared_list(update, monkeypatch):
    cls = update.VersionUpdateCommand
    monkeypatch.setattr(cls, "KAVRO_PACKAGES", list(cls.KAVRO_PACKAGES))
    first, second = cls(), cls()
    assert first.REQUIRED_PACKAGES is second.REQUIRED_PACKAGES is cls.KAVRO_PACKAGES
    first.REQUIRED_PACKAGES.append("kavro.extra")
    assert second._is_kavro_package("kavro.extra") is True
    assert cls.KAVRO_PACKAGES[-1] == "kavro.extra"


@pytest.mark.parametrize("words, expected", [
    ([], ("latest", False, False)),
    (["24.1", "--yes", "--pre"], ("24.1", True, True)),
    (["--pre", "19.6"], ("19.6", False, True)),
])
def test_options(update, words, expected):
    args = update.VersionUpdateCommand().parser.parse_args(words)
    assert (args.version, args.yes, args.pre) == expected


@pytest.mark.parametrize("name, member", [
    ("kavro", True),
    ("kavro.contrib", True),
    ("kavro.contrib.extra", True),
    ("lantor.plugins", True),
    ("brisel.telemetry", True),
    ("brisel.libs.sdk.more", True),
    ("kavrox", None),
    ("Kavro", None),
    ("velk", None),
    ("velk.utils", None),
    ("", None),
    ("requests", None),
])
def test_is_kavro_package(update, name, member):
    assert update.VersionUpdateCommand()._is_kavro_package(name) is member


def test_console_help_shows_the_options():
    kavro = Path(sys.executable).with_name("kavro")
    shown = subprocess.run([str(kavro), "version", "update", "--help"], capture_output=True, text=True, check=True)
    for text in ("[VERSION]", "--yes", "--pre", "version of Kavro to update to",
                 "Do not prompt for yes/no confirmation", "Install pre-release and development versions"):
        assert text in shown.stdout
