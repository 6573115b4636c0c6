#!/usr/bin/env python3
"""Checks every #include of every C and C++ file of the tree against the layer table.

Usage: check_includes.py [--root DIR] [--table FILE]

A project header is included as <path from the top of the tree> (<kel/module.h> for the
boundary), through the staged roots of the layers. Each of these fails the check, with the
file and line:
  - an include of a header of a layer that the includer's layer may not include;
  - a quoted include that names a file of the tree (it would be found beside the includer);
  - an include path with a `..` in it;
  - a C or C++ file in no folder of the table.
Exit status 0 when every include is allowed, 1 otherwise (every violation is listed).
"""
import argparse
import os
import re
import sys

SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp|inc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
INCLUDE_ROOTS = ["", "include/"]  # where <name> is looked up in the tree


def read_table(path):
    groups, folders, allowed = {}, {}, {}
    for number, line in enumerate(open(path), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("@"):
            name, _, members = line.partition("=")
            groups[name.strip()] = members.split()
            continue
        fields = line.split()
        if len(fields) < 3:
            sys.exit(f"{path}:{number}: expected `folder layer may-include...`")
        folder, layer, uses = fields[0].rstrip("/"), fields[1], fields[2:]
        folders[folder] = layer
        allowed.setdefault(layer, set())

        def expand(names, seen=()):
            for name in names:
                if name.startswith("@"):
                    if name not in groups or name in seen:
                        sys.exit(f"{path}:{number}: unknown group {name}")
                    yield from expand(groups[name], seen + (name,))
                elif name != "-":
                    yield name

        allowed[layer].update(expand(uses))
    return folders, allowed


def layer_of(path, folders):
    """The layer of the longest folder of the table that holds `path`, or None."""
    folder = os.path.dirname(path)
    while folder:
        if folder in folders:
            return folders[folder]
        folder = os.path.dirname(folder)
    return None


def sources(root):
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        # hidden folders and build trees (their staged headers are links into the tree)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                         not (rel == "." and d.startswith("build")) and
                         not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for name in sorted(files):
            if SOURCE.search(name):
                yield os.path.normpath(os.path.join(rel, name))


def tree_file(root, name):
    """The path in the tree that <name> names, or None."""
    for prefix in INCLUDE_ROOTS:
        path = os.path.normpath(prefix + name)
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def check(root, folders, allowed):
    problems = []
    for path in sources(root):
        layer = layer_of(path, folders)
        if layer is None:
            problems.append(f"{path}: in no layer of the table (add its folder)")
            continue
        may = allowed[layer]
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, name = m.groups()
                where = f"{path}:{number}: {line.strip()}"
                if ".." in name.split("/"):
                    problems.append(f"{where}: a `..` path (include <path from the top>)")
                    continue
                if quote == '"':
                    beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
                    if os.path.isfile(os.path.join(root, beside)) or tree_file(root, name):
                        problems.append(f"{where}: a quoted include of a file of the tree "
                                        "(include it as <path from the top>)")
                    continue
                target = tree_file(root, name)
                if target is None:
                    continue  # a system or library header
                used = layer_of(target, folders)
                if used == layer or "*" in may or used in may:
                    continue
                problems.append(f"{where}: layer {layer} may not include {used} "
                                f"(it may include: {' '.join(sorted(may)) or 'nothing'})")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--table", default=None, help="default: ROOT/tests/layers/layers.txt")
    args = parser.parse_args()
    table = args.table or os.path.join(args.root, "tests", "layers", "layers.txt")
    folders, allowed = read_table(table)
    for layer, uses in allowed.items():
        for used in uses - {"*"}:
            if used not in allowed:
                sys.exit(f"{table}: layer {layer} may include {used}, which is no layer")
    problems = check(args.root, folders, allowed)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_includes: {len(problems)} forbidden include(s)", file=sys.stderr)
        return 1
    print(f"check_includes: every include of {sum(1 for _ in sources(args.root))} files agrees "
          "with the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
