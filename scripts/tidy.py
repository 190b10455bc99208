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

Most of clang-tidy's time on a unit goes to matching its checks against the
whole translation unit, the standard library, GoogleTest, fmt and
nlohmann-json included, which dwarf our own lines. So the checks run in two
passes. Each unit alone gets the static analyzer, which reports on the main
file only, and the few checks that look only at the main file or at what the
whole unit declares (ALONE below): those would see nothing, or something
else, with the unit inside a larger one. Every other check runs over batches:
one translation unit that includes up to BATCH units compiled alike (the same
command but for the include directories, the same .clang-tidy files), so the
library headers are matched once per batch instead of once per unit. A batch
is named as a file beside its units (through a virtual file system overlay,
so that the same .clang-tidy files apply and nothing is written into the
tree), and its header filter takes in its units' own files. The compiler's
warnings are off in a batch (-w): each unit's own pass reports them under the
unit's own command, and in a batch one unit's names would raise them in
another's (-Wshadow, an error under -Werror). A batch the compiler still
objects to (two definitions of one internal name, say) has its checks run on
each unit alone instead. A unit is remembered as clean when both passes found
nothing in it.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

TIDY = "clang-tidy-16"
# Checks that look at the main file only (isInMainFile, isExpansionInMainFile
# in clang-tidy 16's sources), or judge a unit by what the rest of it declares
# or defines (another unit's function bodies would change what they find), or
# that a batch's own #include of a source would trip: they run on each unit
# alone, beside the static analyzer.
ALONE = {
    "bugprone-dynamic-static-initializers",
    "bugprone-exception-escape",
    "bugprone-forward-declaration-namespace",
    "bugprone-suspicious-include",
    "cert-dcl59-cpp",
    "misc-definitions-in-headers",
    "misc-new-delete-overloads",
    "misc-no-recursion",
    "misc-unused-alias-decls",
    "misc-unused-parameters",
    "misc-unused-using-decls",
    "misc-use-anonymous-namespace",
    "modernize-deprecated-headers",
    "modernize-macro-to-enum",
    "portability-restrict-system-includes",
    "readability-inconsistent-declaration-parameter-name",
    "readability-redundant-declaration",
    "readability-redundant-preprocessor",
}
# Units in a batch at most. From a fresh tree, 8 (CMake's own batch size) cost
# 1 039 processor seconds on this tree, 16 cost 945; past 16 our groups of
# units compiled alike split no further.
BATCH = 16
DEFINES_MAIN = re.compile(rb"^\s*int\s+main\s*\(", re.MULTILINE)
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


def run_tidy(arguments, checks, header_filter):
    if not checks:
        return subprocess.CompletedProcess(arguments, 0, "", "")
    return subprocess.run(
        [TIDY, "--quiet", "--extra-arg=-Wno-unknown-warning-option", "--checks=-*," + ",".join(checks),
         "--header-filter=" + header_filter] + arguments,
        capture_output=True,
        text=True,
        errors="replace",
    )


def split_checks(state, source):
    """The checks the .clang-tidy files of `source` enable, as (run alone, run in batches), and their header filter."""
    listed = subprocess.run([TIDY, "-p", state, "--list-checks", source], capture_output=True, text=True,
                            check=True).stdout
    enabled = [line.strip() for line in listed.splitlines()[1:] if line.strip()]
    dumped = subprocess.run([TIDY, "-p", state, "--dump-config", source], capture_output=True, text=True,
                            check=True).stdout
    header_filter = ""
    for line in dumped.splitlines():
        if line.startswith("HeaderFilterRegex:"):
            header_filter = line.partition(":")[2].strip().strip("'").replace("''", "'")
    alone = [check for check in enabled if check.startswith("clang-analyzer-") or check in ALONE]
    together = [check for check in enabled if check not in alone]
    return alone, together, header_filter or "^$"


def batched(members):
    """`members` in their order, split evenly into batches of at most BATCH units; a unit that defines
    main() shares its batch with no other that does."""
    programs, others = [], []
    for member in members:
        try:
            with open(member[0], "rb") as f:
                (programs if DEFINES_MAIN.search(f.read()) else others).append(member)
        except OSError:
            others.append(member)
    count = max(-(-len(members) // BATCH), len(programs))
    batches = [others[len(others) * i // count:len(others) * (i + 1) // count] for i in range(count)]
    for i, program in enumerate(programs):
        batches[i].append(program)
    return [batch for batch in batches if batch]


def split_includes(entry):
    """The words of a compile command without its -I options, and those options."""
    words = entry.get("arguments") or shlex.split(entry["command"])
    includes = [word for word in words if word.startswith("-I") and len(word) > 2]
    return [word for word in words if word not in includes], includes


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

    by_file = {entry["file"]: entry for entry in units}
    # What each set of .clang-tidy files enables, split into the two passes,
    # and the header filter it sets.
    passes = {}
    for source, _ in to_check:
        chain = tuple(tidy_configs(root, source))
        if chain not in passes:
            passes[chain] = split_checks(state, source)

    # Units batch together when their compile commands differ in nothing but
    # the source, the object and the include directories: each of our
    # libraries has one of its own, holding only its own folder, so with the
    # include directories of all of them a unit reads the same headers.
    groups = {}  # (directory, the command's other words, configs) -> units
    for source, digest in to_check:
        entry = by_file[source]
        target = object_of(entry) or ""
        words, _ = split_includes(entry)
        words = tuple("\0" if word == source else "\1" if word == target else word for word in words)
        groups.setdefault((entry["directory"], words, tuple(tidy_configs(root, source))), []).append((source, digest))
    batches = []
    for key, members in groups.items():
        batches.extend(batched(members))

    # A unit that would be a batch of its own gets every check in one run.
    single = {members[0][0] for members in batches if len(members) == 1}
    batches = [members for members in batches if len(members) > 1]
    # The batches' files, made anew each run: a run that was stopped leaves
    # them for the next one to clear.
    scratch = os.path.join(state, "batches")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)

    def alone(source, checks, header_filter):
        return run_tidy(["-p", state, source], checks, header_filter)

    def batch(number, members):
        first = by_file[members[0][0]]
        _, checks, header_filter = passes[tuple(tidy_configs(root, first["file"]))]
        folder = os.path.join(scratch, str(number))
        os.makedirs(folder)
        real = os.path.join(folder, "batch.cpp")
        virtual = os.path.join(os.path.dirname(first["file"]), f"clang-tidy-batch-{number}.cpp")
        with open(real, "w", encoding="utf-8", errors="surrogateescape") as f:
            for source, _ in members:
                f.write(f'#include "{source}"\n')
        overlay = os.path.join(folder, "overlay.json")
        with open(overlay, "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump({"version": 0, "roots": [{"type": "file", "name": virtual, "external-contents": real}]}, f)
        includes = []
        for source, _ in members:
            for include in split_includes(by_file[source])[1]:
                if include not in includes:
                    includes.append(include)
        words, _ = split_includes(first)
        words = [virtual if word == first["file"] else word for word in words]
        at = words.index(virtual)
        command = words[:at] + includes + ["-w"] + words[at:]
        with open(os.path.join(folder, "compile_commands.json"), "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump([{"directory": first["directory"], "arguments": command, "file": virtual}], f)
        units_filter = "|".join("^" + re.escape(source) + "$" for source, _ in members)
        result = run_tidy(["-p", folder, "--vfsoverlay=" + overlay, virtual], checks,
                          f"({header_filter})|{units_filter}")
        if "[clang-diagnostic-" not in result.stdout + result.stderr:
            return {source: result for source, _ in members}
        # The compiler objects to the units together (two definitions of one
        # internal name): each alone, as clang-tidy would check them without
        # batches. A unit the compiler objects to on its own fails in its own
        # pass as well.
        return {source: alone(source, checks, header_filter) for source, _ in members}

    def run(task):
        kind, what = task
        if kind == "batch":
            return batch(*what)
        own, together, header_filter = passes[tuple(tidy_configs(root, what))]
        return {what: alone(what, own + together if what in single else own, header_filter)}

    # The batches first: they take longest.
    tasks = [("batch", (number, members)) for number, members in enumerate(batches)]
    tasks += [("alone", source) for source, _ in to_check]
    failed = set()
    reported = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for results in pool.map(run, tasks):
            for source, result in results.items():
                if result.returncode != 0:
                    failed.add(source)
                    lines = (result.stdout + result.stderr).splitlines()
                    text = "\n".join(line for line in lines if not NOISE.match(line))
                    if text not in reported:  # a batch's findings once, not once per unit
                        reported.add(text)
                        print(text, file=sys.stderr)
    shutil.rmtree(scratch, ignore_errors=True)
    for source, digest in to_check:
        if digest and source not in failed:
            with open(os.path.join(remembered, digest), "w") as f:
                f.write(os.path.relpath(source, root) + "\n")
    summary = (f"{len(units)} files, {len(to_check)} checked, in {len(batches)} batches,"
               f" {len(units) - len(to_check)} unchanged since found clean")
    if failed:
        print(f"clang-tidy: findings above in {len(failed)} files ({summary})", file=sys.stderr)
        return 1
    print(f"clang-tidy: clean ({summary})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
