#!/usr/bin/env python3
"""Includes run one way, down the layers of doc/architecture.md: a unit may include its own
layer and the layers below it, never one above. Each folder is a layer of its own; the files at
the top of src/ are the public units and the programs' entry points, each at its own height.
Fails naming each include that goes up, and each file or folder in no layer."""
import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
# Bottom first. A folder is a layer; the public units at the top of src/ each sit in one, and
# the two programs' entry points above all.
LAYERS = [
    ["platform/"],
    ["data/"],
    ["tree.h", "tree.cpp"],
    ["learn/"],
    ["walk/"],
    ["discretedataset.h", "discretedataset.cpp"],
    ["decisiontree.h", "decisiontree.cpp"],
    ["cli/"],
    ["run/"],
    ["distributed/"],
    ["python/"],
    ["main.cpp", "main_ranks.cpp"],
]


def shape_problems():
    """A layer is one folder alone, or files at the top of src/."""
    problems = []
    for members in LAYERS:
        folders = [m for m in members if m.endswith("/")]
        if folders and len(members) > 1:
            problems.append("layer %s: a folder shares its layer" % " ".join(members))
        if any("/" in m.rstrip("/") for m in members):
            problems.append("layer %s: not at the top of src/" % " ".join(members))
    return problems


def layer(path):
    for rank, members in enumerate(LAYERS):
        if any(path == m or (m.endswith("/") and path.startswith(m)) for m in members):
            return rank
    return None


def main():
    problems = shape_problems()
    for folder, _, names in os.walk(SRC):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), SRC).replace(os.sep, "/")
            own = layer(path)
            if own is None:
                problems.append("%s: in no layer" % path)
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    target = layer(m.group(1))
                    if target is None:
                        problems.append("%s:%d: %s is in no layer" % (path, number, m.group(1)))
                    elif target > own:
                        problems.append("%s:%d: includes %s, a layer above it"
                                        % (path, number, m.group(1)))
    for p in problems:
        print(p)
    if not problems:
        print("every include runs down the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
