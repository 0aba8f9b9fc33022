"""What the module's tests share: the program of the same build, run on CSV files."""
import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("DECISIONTREE_BUILD", os.path.join(ROOT, "build"))


def run_program(*arguments, env=None):
    """The program's standard output and error, as text; fails the test on a status but 0."""
    done = subprocess.run([os.path.join(BUILD, "decisiontree"), *arguments],
                          capture_output=True, env=env)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def write_csv(path, header, rows):
    """A CSV file as the program reads it: fields joined by commas, no quoting."""
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(",".join(header) + "\n")
        for row in rows:
            f.write(",".join(row) + "\n")


@pytest.fixture
def program():
    return run_program
