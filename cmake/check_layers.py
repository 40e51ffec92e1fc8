#!/usr/bin/env python3
"""Checks that every library of the host includes only what it links.

The build writes a map of our libraries (kestrin_write_layer_map in
cmake/Kestrin.cmake): each target's source folder, its sources and the
libraries it links. A source file may include a header of its own target or
of a target it links, directly or through the libraries those link; anything
else is a lower layer reaching into a higher one, which the linker would
only notice by chance. Every header of src/ that some file includes must
belong to one of the libraries.

The folders are the library map: a library's files lie in the folder that
defines it (a header shared with the library of its own folder excepted), and
every C or C++ file of src/ lies in the folder of some library, so that where a
file sits tells what it may include.

    check_layers.py <layer map> <source root>

Exits 1 and names each offending include, 0 when the layers hold.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_map(path):
    targets = {}
    current = None
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            key, _, value = line.rstrip("\n").partition(" ")
            if key == "target":
                current = {"sources": [], "links": []}
                targets[value] = current
            elif key == "source_dir":
                current["source_dir"] = value
            elif key in ("sources", "links"):
                current[key] = [item for item in value.split(";") if item]
    return targets


def closure(name, targets, memo):
    if name in memo:
        return memo[name]
    memo[name] = {name}
    reached = {name}
    for link in targets[name]["links"]:
        if link in targets:
            reached |= closure(link, targets, memo)
    memo[name] = reached
    return reached


def check_file(path, name, text, root, owner, allowed):
    problems = []
    relative = os.path.relpath(path, root)
    for included in INCLUDE.findall(text):
        candidates = [os.path.join(root, included), os.path.join(os.path.dirname(path), included)]
        found = next((os.path.realpath(c) for c in candidates if os.path.isfile(c)), None)
        if found is None or not found.startswith(root + os.sep):
            continue  # a generated file or another project's header
        owners = owner.get(found)
        if not owners:
            problems.append(f"{relative} ({name}) includes {included}, which belongs to no library")
        elif not owners & allowed:
            problems.append(f"{relative} ({name}) includes {included} of {', '.join(sorted(owners))}, "
                            f"which {name} does not link")
    return problems


SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def check_folders(targets, owner, root):
    """A file in the folder of one library but belonging to another, or a
    source file in a folder that defines no library."""
    problems = []
    folders = {}
    for name, target in targets.items():
        folder = os.path.realpath(target["source_dir"])
        folders.setdefault(folder, set()).add(name)
    for path, names in sorted(owner.items()):
        folder = os.path.dirname(path)
        here = folders.get(folder, set())
        if not names & here:
            relative = os.path.relpath(path, root)
            where = (f"the folder of {', '.join(sorted(here))}" if here
                     else "a folder that defines no library")
            problems.append(f"{relative} belongs to {', '.join(sorted(names))} but lies in {where}")
    for directory, _, files in os.walk(root):
        directory = os.path.realpath(directory)
        for file in sorted(files):
            path = os.path.join(directory, file)
            if file.endswith(SOURCE_SUFFIXES) and path not in owner and directory not in folders:
                problems.append(f"{os.path.relpath(path, root)} lies in a folder that defines no library")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    targets = read_map(sys.argv[1])
    root = os.path.realpath(sys.argv[2])

    # A header may belong to more than one target: the speech library's C
    # interface is part of the library and of the layer that loads it.
    owner = {}
    for name, target in targets.items():
        for source in target["sources"]:
            path = source if os.path.isabs(source) else os.path.join(target["source_dir"], source)
            path = os.path.realpath(path)
            if path.startswith(root + os.sep):
                owner.setdefault(path, set()).add(name)

    memo = {}
    problems = []
    for path, names in sorted(owner.items()):
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as stream:
            text = stream.read()
        for name in sorted(names):
            problems += check_file(path, name, text, root, owner, closure(name, targets, memo))
    misplaced = check_folders(targets, owner, root)
    for problem in problems + misplaced:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) cross the layers the libraries link", file=sys.stderr)
    if misplaced:
        print(f"{len(misplaced)} file(s) lie outside their library's folder", file=sys.stderr)
    if problems or misplaced:
        return 1
    print(f"{len(owner)} files of {len(targets)} libraries include only what their library links "
          f"and lie in their library's folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
