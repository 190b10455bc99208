#!/usr/bin/env python3
"""clang-tidy over our own translation units of a build, remembering the clean ones.

    tidy.py ROOT BUILD_DIR JOBS

Each translation unit of ours in BUILD_DIR/compile_commands.json is checked
with the checks of the .clang-tidy files that apply to it; any finding is an
error (WarningsAsErrors), and the findings are printed. A unit found clean is
remembered under a key made of everything its result depends on: its own
bytes, the bytes of every file it includes (the dependencies the compiler
wrote while building it, as Ninja keeps them, or the dependency file beside
the object with another generator), its compile command, the .clang-tidy files
on its way up to ROOT, and the clang-tidy version. A later run checks only the
units whose key is new, so an unchanged tree costs a few hashes, and a changed
header re-checks exactly the units that include it. A unit whose dependencies
are not known (not built yet) is always checked and never remembered.

Only our own folders: the build trees and the sources generated in them stay
out. A file compiled for several targets differs between them only by defines
the checks do not look at, so it is checked once. The compile commands are
g++'s: a warning flag that only g++ knows must not stop clang from reading the
file, hence -Wno-unknown-warning-option.

Each unit is checked on its own, one clang-tidy run per unit, with the
checks, warnings and header filter its .clang-tidy files set: clang-tidy
reads them itself, so a check that a new version adds under a group the
files enable runs with no change here.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import threading

TIDY = "clang-tidy-16"
OURS = ("bench", "driver", "fixtures", "live", "located", "runner", "suite", "tests", "text", "tove", "os")
NOISE = re.compile(
    r"^([0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed [0-9]+ warnings|Use -header-filter|Found compiler error)"
)


def depfile_inputs(path):
    """The files a make-style dependency file names after its target's colon."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read().replace("\\\n", " ")
    _, _, deps = text.partition(": ")
    names, current, i = [], [], 0
    while i < len(deps):
        c = deps[i]
        if c == "\\" and i + 1 < len(deps) and deps[i + 1] in " #\\":
            current.append(deps[i + 1])
            i += 2
            continue
        if c.isspace():
            if current:
                names.append("".join(current))
                current = []
        else:
            current.append(c)
        i += 1
    if current:
        names.append("".join(current))
    return names


def ninja_deps(build):
    """Object path -> the files the compiler read for it, as Ninja recorded them."""
    if not os.path.exists(os.path.join(build, "build.ninja")):
        return {}
    listing = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True,
                             errors="surrogateescape", check=True).stdout
    deps, current = {}, None
    for line in listing.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target, _, state = line.partition(": #deps")
            current = deps.setdefault(target, []) if "(VALID)" in state else None
        elif current is not None:
            current.append(line.strip())
    return deps


def object_of(entry):
    """The object file a compile command writes, relative to its directory."""
    words = entry.get("arguments") or entry["command"].split()
    for i, word in enumerate(words[:-1]):
        if word == "-o":
            return words[i + 1]
    return None


class Hasher:
    def __init__(self):
        self.known = {}

    def file(self, path):
        if path not in self.known:
            try:
                with open(path, "rb") as f:
                    self.known[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.known[path] = "missing"
        return self.known[path]


def tidy_configs(root, source):
    configs, folder = [], os.path.dirname(source)
    while True:
        candidate = os.path.join(folder, ".clang-tidy")
        if os.path.exists(candidate):
            configs.append(candidate)
        if folder == root or os.path.dirname(folder) == folder:
            return configs
        folder = os.path.dirname(folder)


# Set by an interruption (SIGINT): no unit is started after it.
stopping = threading.Event()


def run_tidy(state, source):
    """clang-tidy on `source`, or None when the run was interrupted before it started."""
    if stopping.is_set():
        return None
    return subprocess.run(
        [TIDY, "--quiet", "--extra-arg=-Wno-unknown-warning-option", "-p", state, source],
        capture_output=True,
        text=True,
        errors="replace",
    )


def main():
    root, build, jobs = os.path.realpath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
    ours = re.compile(re.escape(root) + "/(" + "|".join(OURS) + ")/")
    state = os.path.join(build, "clang-tidy")
    remembered = os.path.join(state, "clean")
    os.makedirs(remembered, exist_ok=True)

    seen, units = set(), []
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        if ours.match(entry["file"]) and entry["file"] not in seen:
            seen.add(entry["file"])
            units.append(entry)
    # A database of just our units, for clang-tidy -p.
    with open(os.path.join(state, "compile_commands.json"), "w") as f:
        json.dump(units, f, indent=1)

    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    hasher = Hasher()
    recorded = ninja_deps(build)
    to_check = []  # (source, key or None)
    for entry in units:
        source = entry["file"]
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        target = object_of(entry)
        depfile = os.path.join(entry["directory"], (target or "") + ".d")
        if target in recorded:
            inputs = recorded[target]
        elif target and os.path.exists(depfile):
            inputs = depfile_inputs(depfile)
        else:
            to_check.append((source, None))
            continue
        key = hashlib.sha256()
        for part in [version, command, source, hasher.file(source)]:
            key.update(part.encode("utf-8", "surrogateescape") + b"\0")
        for config in tidy_configs(root, source):
            key.update(config.encode() + b"\0" + hasher.file(config).encode() + b"\0")
        for name in sorted(set(inputs)):
            path = os.path.normpath(os.path.join(entry["directory"], name))
            key.update(path.encode("utf-8", "surrogateescape") + b"\0" + hasher.file(path).encode() + b"\0")
        digest = key.hexdigest()
        if not os.path.exists(os.path.join(remembered, digest)):
            to_check.append((source, digest))

    # Ctrl-C: the units running end (a terminal's Ctrl-C reaches them too, a
    # kill of this process alone lets them finish), none starts after them,
    # and only the units checked whole are remembered. Started with SIGINT
    # ignored (in the background of a script), it stays ignored.
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, lambda *_: stopping.set())
    failed, unchecked = set(), set()
    reported = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for (source, _), result in zip(to_check, pool.map(lambda unit: run_tidy(state, unit[0]), to_check)):
            if result is None or (stopping.is_set() and result.returncode < 0):
                unchecked.add(source)
            elif result.returncode != 0:
                failed.add(source)
                lines = (result.stdout + result.stderr).splitlines()
                text = "\n".join(line for line in lines if not NOISE.match(line))
                if text not in reported:  # a header's findings once, not once per unit that includes it
                    reported.add(text)
                    print(text, file=sys.stderr)
    for source, digest in to_check:
        if digest and source not in failed and source not in unchecked:
            with open(os.path.join(remembered, digest), "w") as f:
                f.write(os.path.relpath(source, root) + "\n")
    checked = len(to_check) - len(unchecked)
    summary = f"{len(units)} files, {checked} checked, {len(units) - len(to_check)} unchanged since found clean"
    if stopping.is_set():
        print(f"clang-tidy: interrupted, {len(unchecked)} files not checked ({summary})", file=sys.stderr)
        return 130
    if failed:
        print(f"clang-tidy: findings above in {len(failed)} files ({summary})", file=sys.stderr)
        return 1
    print(f"clang-tidy: clean ({summary})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
