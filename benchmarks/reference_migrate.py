"""The report-only run of `kavro migrate abstract`, written in plain Python.

The yardstick of bench_migrate.py: the command's run structure (the walk,
the init checks one after another on the main thread, one thread per YAML
or Python file with at most --threads alive and the same 0.1 s slot polling,
tqdm bars, the join, the drain into a changes log with a warning record per
message) with the checks written as ordinary Python over the same device-token
file, patterns and YAML loader. --empty gives every check an empty body, so
that what is left is the cost of the structure alone.

    python benchmarks/reference_migrate.py REPO --threads 1000 [--empty] [--log FILE]
"""

import argparse
import csv
import logging
import os
import queue
import re
import threading
import time

import lantor.plugins
import yaml
from kavro.utils.yaml import Loader
from tqdm import tqdm

logger = logging.getLogger("reference")

PLATFORM_MATCH = re.compile(r"platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+)")
PARDEL_MATCH = re.compile(r"os\s*==?\s*[\'\"][Pp]ardel[\'\"]")
ABSTRACT_MATCH = re.compile(r"(?<! - )(?P<declare_func>declare_(token|package))\(\s*__name__\s*\)")
TOKEN_ORDER = ["os", "platform", "model", "pid"]
KNOWN_OS = {"orka", "orkane", "orkaro", "vantis", "linux", "skylo"}
KNOWN_PLATFORMS = {"trafko", "vsim", "l2vsim"}
AP = {"os": "orkane", "platform": "kes7k", "model": "q7200ap"}
VARIANTS = {"q7400_cl": "q7400cl", "q7400cl": "q7400cl", "q7400_l": "q7400l", "q7400l": "q7400l"}

HIERARCHY, PIDS, MODELS, PLATFORMS = {}, {}, {}, {}


def read_tokens():
    path = os.path.join(os.path.dirname(lantor.plugins.__file__), "pid_tokens.csv")
    with open(path) as stream:
        stream.readline()
        for pid, os_, platform, model, *_ in csv.reader(stream):
            HIERARCHY.setdefault(os_, {}).setdefault(platform, {}).setdefault(model, []).append(pid)
            PLATFORMS.setdefault(platform, set()).add(os_)
            MODELS.setdefault(model, {}).setdefault(platform, set()).add(os_)
            PIDS[pid] = [model, platform, os_]


def compute_tokens(value):
    low = value.lower()
    if low in KNOWN_OS:
        return {"os": low}
    if low in KNOWN_PLATFORMS:
        return {"platform": low}
    if value in PIDS:
        model, platform, os_ = PIDS[value]
        return {"os": os_, "platform": platform, "model": model, "pid": value}
    if low in ("pardel", "ap", "hxw_ap"):
        return dict(AP)
    if low in VARIANTS:
        return {"os": "orkane", "platform": "kes7k", "model": "q7400", "submodel": VARIANTS[low]}
    if low in MODELS:
        return {"os": list(set().union(*MODELS[low].values())), "platform": list(MODELS[low]), "model": low}
    if low in PLATFORMS:
        return {"os": list(PLATFORMS[low]), "platform": low}
    return {"unknown": value}


def new_platform(tokens):
    platform = tokens["platform"]
    return " or ".join(platform) if isinstance(platform, list) else platform


class Checks:
    def __init__(self):
        self.token_paths = {}

    def check_init(self, file_path, msg_queue):
        with open(file_path) as stream:
            lines = stream.readlines()
        for number, line in enumerate(lines, 1):
            found = ABSTRACT_MATCH.search(line)
            if found:
                break
        else:
            return
        head = f"    line {number}: {found.group(0)} -> "
        if found.group("declare_func") == "declare_package":
            msg_queue.put(f"{file_path}:\n{head}declare_package()\n")
            return
        dir_path = os.path.dirname(file_path)
        name = os.path.basename(dir_path)
        parents = {}
        for ancestor in reversed(self.ancestors(dir_path)):
            parents.update(ancestor)
        depth = len(parents)
        kind = TOKEN_ORDER[depth] if depth < len(TOKEN_ORDER) else f"<unknown_{depth}>"
        msg = f"{file_path}:\n"
        if kind == "os" and name in KNOWN_OS:
            msg_queue.put(f"{msg}{head}declare_token(os='{name}')\n")
            self.token_paths[dir_path] = {"os": name}
            return
        tokens = compute_tokens(name)
        key = next((k for k in ("pid", "model", "platform", "unknown") if k in tokens), None)
        if key in ("pid", "model", "platform") and (kind == key or key == "platform"):
            msg += f"{head}declare_token({key}='{tokens[key]}')\n"
        elif key == "unknown":
            msg += f"{head}declare_token({kind}='{name}')\n    line {number}: Please ensure {name} is a valid {kind}\n"
            tokens = {kind: name}
        msg_queue.put(msg)
        self.token_paths[dir_path] = tokens

    def ancestors(self, path):
        found = []
        for _ in range(path.count(os.path.sep)):
            path = os.path.dirname(path)
            if path in self.token_paths:
                found.append(self.token_paths[path])
        return found

    def check_yaml(self, file_path, msg_queue):
        try:
            with open(file_path) as stream:
                try:
                    document = Loader().load(stream)
                except Exception:
                    stream.seek(0)
                    document = yaml.load(stream, Loader=yaml.SafeLoader)
        except Exception:
            msg_queue.put(f"{file_path}: Could not load yaml file")
            return
        if not isinstance(document, dict):
            document = {}
        problems = []
        groups = document.get("groups", {})
        for group, entry in groups.items() if isinstance(groups, dict) else ():
            for value in entry.get("platforms", []):
                tokens = compute_tokens(value)
                if "platform" in tokens:
                    if tokens["platform"] != value:
                        problems.append(f"    groups.{group}.platforms: {value} -> {new_platform(tokens)}")
                elif "unknown" in tokens:
                    problems.append(f'    groups.{group}.platforms: Please ensure "{value}" is a valid platform')
        devices = document.get("devices", {})
        for name, device in devices.items() if isinstance(devices, dict) else ():
            if not isinstance(device, dict) or not device.get("platform"):
                continue
            os_, value = device.get("os", "unknown_os"), device["platform"]
            tokens = compute_tokens(value)
            prefix = f"    devices.{name}."
            if "platform" in tokens and tokens["platform"] != value:
                platform = tokens["platform"]
                if isinstance(platform, list):
                    platform = " or ".join(p for p in platform if p in HIERARCHY.get(os_, {}))
                if platform:
                    problems.append(f"{prefix}platform: {value} -> {platform}")
                else:
                    tokens = {"unknown": value}
            if "model" in tokens:
                existing = device.get("model")
                problems.append(f"{prefix}model: {existing} -> {tokens['model']}" if existing
                                else f"{prefix}model: {tokens['model']}")
            if "submodel" in tokens:
                problems.append(f"{prefix}model: {tokens['submodel']}")
            if "pid" in tokens:
                problems.append(f"{prefix}pid: {tokens['pid']}")
            if "unknown" in tokens:
                problems.append(f'{prefix}platform: Please ensure "{tokens["unknown"]}" is a valid {os_} platform')
        if problems:
            msg_queue.put(f"{file_path}:\n" + "\n".join(problems) + "\n")

    def check_python(self, file_path, msg_queue):
        with open(file_path) as stream:
            lines = stream.readlines()
        suggestions, variables, pardel = [], False, False
        for number, line in enumerate(lines, 1):
            for found in PLATFORM_MATCH.finditer(line):
                name = found.group("platform_name")
                if name[0] in "\"'":
                    value = name.strip("\"'")
                    tokens = compute_tokens(value)
                    if "platform" in tokens and tokens["platform"] != value:
                        note = next((f"\n      or platform -> {k}" for k in ("pid", "submodel", "model") if k in tokens), "")
                        suggestions.append(f"    line {number}: {value} -> {new_platform(tokens)}{note}")
                    if "unknown" in tokens:
                        suggestions.append(f'    line {number}: Please ensure "{value}" is a valid platform')
                elif name not in ("True", "False"):
                    variables = True
            if PARDEL_MATCH.search(line):
                pardel = True
        if variables:
            suggestions.append("    Please ensure references to platform are being assigned/compared with correct variable values")
        if pardel:
            suggestions.append("    os='pardel', platform='ap' has been updated to os='orkane', platform='kes7k', model='q7200ap'")
        if suggestions:
            msg_queue.put(f"{file_path}:\n" + "\n".join(suggestions) + "\n")


class EmptyChecks(Checks):
    def check_init(self, file_path, msg_queue):
        pass

    def check_yaml(self, file_path, msg_queue):
        pass

    def check_python(self, file_path, msg_queue):
        pass


def guarded(check):
    def inner(*args):
        try:
            return check(*args)
        except Exception:
            logger.exception(f"{args[0]}: Exception processing file")
    return inner


def wait_for_thread_slot(threads, limit):
    while len(threads) >= limit:
        time.sleep(0.1)
        for thread in list(threads):
            thread.join(0)
            if not thread.is_alive():
                threads.remove(thread)


def run(path, limit, checks, changes_log):
    read_tokens()
    kinds = {"init": [], "yaml": [], "python": []}
    logger.info("Discovering files...")
    for root, _, names in os.walk(path):
        for name in names:
            file_path = os.path.join(root, name)
            if not os.path.isfile(file_path):
                continue
            low = name.lower()
            if low.endswith((".yaml", ".yml")):
                kinds["yaml"].append(file_path)
            elif low == "__init__.py":
                kinds["init"].append(file_path)
            elif low.endswith(".py"):
                kinds["python"].append(file_path)
    queues = {kind: queue.Queue() for kind in kinds}
    check_init = guarded(checks.check_init)
    for file_path in tqdm(kinds["init"], desc="init"):
        check_init(file_path, queues["init"])
    threads = []
    for kind in ("yaml", "python"):
        check = guarded(getattr(checks, f"check_{kind}"))
        for file_path in tqdm(kinds[kind], desc=kind):
            wait_for_thread_slot(threads, limit)
            thread = threading.Thread(target=check, args=(file_path, queues[kind]))
            thread.start()
            threads.append(thread)
    for thread in threads:
        thread.join()
    with open(changes_log, "w") as log:
        for kind in ("init", "yaml", "python"):
            messages = queues[kind]
            while not messages.empty():
                msg = messages.get()
                log.write(msg + "\n")
                logger.warning(msg)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--threads", type=int, default=100)
    parser.add_argument("--empty", action="store_true", help="checks with empty bodies")
    parser.add_argument("--log", default="reference_changes.log", help="changes log (default %(default)s)")
    options = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(levelname)s: %(message)s")
    run(options.path, options.threads, EmptyChecks() if options.empty else Checks(), options.log)


if __name__ == "__main__":
    main()
