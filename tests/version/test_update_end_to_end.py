"""One real update: a virtual environment in a temporary folder moves two
family members from 23.0 to 24.0, with a folder of wheels built here as the
only package source. Nothing outside the temporary folder may change."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import types
import venv
import zipfile

import pytest

from kavro import bundlist
from update_helpers import LOGGER, update  # noqa: F401  (fixture)

MEMBERS = ["kavro.probrep", "kavro.probix"]


def build_wheel(folder, name, version):
    """The smallest wheel pip installs: one module and the dist-info files."""
    stem = name.replace(".", "_")
    info = f"{stem}-{version}.dist-info"
    files = {
        f"{stem}_marker.py": f"VERSION = {version!r}\n",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: kavro-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    files[f"{info}/RECORD"] = "\n".join(record + [f"{info}/RECORD,,"]) + "\n"
    with zipfile.ZipFile(folder / f"{stem}-{version}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)


def snapshot(root):
    """Every file under `root` with its size and modification time."""
    found = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in files:
            stat = os.stat(os.path.join(folder, name), follow_symlinks=False)
            found[os.path.join(folder, name)] = (stat.st_size, stat.st_mtime_ns)
    return found


def installed(environment):
    listed = subprocess.run([str(environment / "bin" / "pip3"), "list", "--format", "json"],
                            capture_output=True, text=True, check=True).stdout
    return {pkg["name"]: pkg["version"] for pkg in json.loads(listed) if pkg["name"] in MEMBERS}


@pytest.fixture
def offline(tmp_path, monkeypatch):
    """pip finds packages only in the wheel folder and keeps its cache,
    configuration and home inside the temporary folder."""
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for name in MEMBERS:
        for version in ("23.0", "24.0"):
            build_wheel(wheels, name, version)
    home = tmp_path / "home"
    home.mkdir()
    for key, value in {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels), "PIP_NO_CACHE_DIR": "1",
                       "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                       "HOME": str(home), "XDG_CACHE_HOME": str(home / "cache")}.items():
        monkeypatch.setenv(key, value)
    monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    monkeypatch.delenv("PIP_REQUIRE_VIRTUALENV", raising=False)
    return wheels


def test_update_a_target_environment_from_a_wheel_folder(update, offline, tmp_path, caplog):
    assert set(MEMBERS) <= set(bundlist.get_required_packages())
    environment = tmp_path / "target env"
    venv.create(environment, with_pip=True)
    subprocess.run([str(environment / "bin" / "pip3"), "install", "--quiet"] + [f"{n}==23.0" for n in MEMBERS],
                   check=True)
    assert installed(environment) == dict.fromkeys(MEMBERS, "23.0")
    outside = snapshot(sys.prefix)

    caplog.set_level("INFO", logger=LOGGER)
    args = types.SimpleNamespace(version="latest", yes=True, pre=False, location=str(environment))
    update.VersionUpdateCommand().run(args)

    assert installed(environment) == dict.fromkeys(MEMBERS, "24.0")
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[-1] == "\nDone! Enjoy!"
    skipped = next(m for m in messages if "do not have a matching version" in m)
    assert "kavro.probrep" not in skipped and "kavro.async" in skipped
    assert snapshot(sys.prefix) == outside
