"""Functions short enough to read at once: no function in src/ above a cyclomatic complexity of 15
or longer than 60 lines, as pmccabe (Debian's package of that name) counts them.

    tests/check_functions.py
"""
import glob
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MOST_COMPLEXITY = 15
MOST_LINES = 60


def functions(files):
    """(complexity, lines, place) of each function pmccabe finds in `files`."""
    done = subprocess.run(["pmccabe"] + files, capture_output=True, text=True, check=True)
    found = []
    for row in done.stdout.splitlines():
        fields = row.split("\t")
        # modified complexity, traditional complexity, statements, first line, lines, place
        found.append((int(fields[0]), int(fields[4]), fields[5]))
    return found


def main():
    files = sorted(glob.glob(os.path.join(ROOT, "src", "**", "*.cpp"), recursive=True))
    over = [(c, n, place) for c, n, place in functions(files)
            if c > MOST_COMPLEXITY or n > MOST_LINES]
    for c, n, place in over:
        print("%s: complexity %d, %d lines (at most %d and %d)"
              % (os.path.relpath(place, ROOT), c, n, MOST_COMPLEXITY, MOST_LINES))
    print("%d functions of %d files read; %d too long or too complex"
          % (len(functions(files)), len(files), len(over)))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
