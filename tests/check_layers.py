#!/usr/bin/env python3
"""Includes run one way, down the layers of doc/architecture.md: a unit may include its own
layer and the layers below it, never one above. Fails naming each include that goes up."""
import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
# Bottom first. A folder is a layer; the public units at the top of src/ each sit in one.
LAYERS = [
    ["platform/"],
    ["data/"],
    ["tree.h", "tree.cpp"],
    ["learn/"],
    ["walk/"],
    ["discretedataset.h", "discretedataset.cpp"],
    ["decisiontree.h", "decisiontree.cpp"],
    ["cli/", "distributed/"],
    ["main.cpp"],
]


def layer(path):
    for rank, members in enumerate(LAYERS):
        if any(path == m or (m.endswith("/") and path.startswith(m)) for m in members):
            return rank
    return None


def main():
    problems = []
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
