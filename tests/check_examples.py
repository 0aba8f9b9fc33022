"""The examples of README.md and doc/guide.md, run: each block after an `<!-- example -->` line
holds commands (`$ ` lines) with the output each shows, which must be what the command writes
on standard output and standard error together, byte for byte. The manual's example of the text
form must be the tree the program logs for the rows it shows.

A file's blocks run in turn in one scratch folder, where `build/decisiontree` is the program
under test (DECISIONTREE_BIN) and `examples/` and `scripts/` are the source tree's.

    DECISIONTREE_BIN=build/decisiontree tests/check_examples.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOCUMENTS = ["README.md", os.path.join("doc", "guide.md")]
MARKER = "<!-- example -->"
PROMPT = "$ "


def blocks(text):
    """(line number, lines) of each indented block after a marker, its indent taken off."""
    lines = text.split("\n")
    found = []
    for i, line in enumerate(lines):
        if line.strip() != MARKER:
            continue
        start = i + 1
        while start < len(lines) and not lines[start].strip():
            start += 1
        body = []
        for row in lines[start:]:
            if row.strip() and not row.startswith("    "):
                break
            body.append(row[4:])
        while body and not body[-1]:
            body.pop()
        found.append((start + 1, body))
    return found


def commands(body):
    """(command, shown output) of each `$ ` line of a block; the output ends with a line end."""
    runs = []
    for line in body:
        if line.startswith(PROMPT):
            runs.append([line[len(PROMPT):], ""])
        elif runs:
            runs[-1][1] += line + "\n"
    return [tuple(run) for run in runs]


def scratch(folder, binary):
    """A folder where the documents' paths lead to the program and the source tree's files."""
    os.mkdir(os.path.join(folder, "build"))
    os.symlink(os.path.abspath(binary), os.path.join(folder, "build", "decisiontree"))
    for name in ("examples", "scripts"):
        os.symlink(os.path.join(ROOT, name), os.path.join(folder, name))


def run(command, folder):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = subprocess.run(["/bin/sh", "-c", command], cwd=folder, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.stdout.decode("utf-8", "replace")


def manual_text_form():
    """The training rows and the tree line of the manual's example of the text form."""
    with open(os.path.join(ROOT, "doc", "decisiontree.1.in"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(".SS The tree's text form"):text.index(".SH OUTPUT")]
    shown = [part.split(".fi")[0].strip("\n") for part in section.split(".nf\n")[1:]]
    return shown[0] + "\n", shown[1] + "\n"


class Examples(unittest.TestCase):
    def test_block_parsing(self):
        text = ("x\n" + MARKER + "\n\n    $ a\n    one\n\n    two\n    $ b\n\n" "after\n"
                "    $ not marked\n")
        self.assertEqual(blocks(text), [(4, ["$ a", "one", "", "two", "$ b"])])
        self.assertEqual(commands(blocks(text)[0][1]), [("a", "one\n\ntwo\n"), ("b", "")])

    def test_manual_text_form(self):
        # The manual's tree is the one this program grows from the rows it shows, as logged.
        rows, line = manual_text_form()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "rows.csv")
            with open(path, "w", encoding="utf-8") as f:
                f.write(rows)
            done = subprocess.run([os.environ["DECISIONTREE_BIN"], path, path],
                                  capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, line))

    def test_documents(self):
        binary = os.environ["DECISIONTREE_BIN"]
        for document in DOCUMENTS:
            with open(os.path.join(ROOT, document), encoding="utf-8") as f:
                found = blocks(f.read())
            # A marker mistyped everywhere would leave nothing checked.
            self.assertTrue(found, "%s has no marked example" % document)
            with tempfile.TemporaryDirectory() as folder:
                scratch(folder, binary)
                for line, body in found:
                    runs = commands(body)
                    self.assertTrue(runs, "%s:%d: a marked block without a command"
                                    % (document, line))
                    for command, shown in runs:
                        with self.subTest(document=document, line=line, command=command):
                            self.assertEqual(run(command, folder), shown)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
