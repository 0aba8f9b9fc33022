"""Tests of scripts/show-tree: Qt's escapes undone, the outline, DOT, and ambiguity refused."""
import contextlib
import io
import os
import re
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = os.path.join(HERE, "..", "scripts", "show-tree")
# The script has no .py name, so it is loaded by hand as a module.
show_tree = types.ModuleType("show_tree")
with open(PATH, encoding="utf-8") as source:
    exec(compile(source.read(), PATH, "exec"), show_tree.__dict__)

WORKED = '"(shape (circle (color (red (size (big (no)) (small (yes)))))) (square (no)))"\n'


def run(text, *args):
    """Exit status, standard output and standard error of show-tree on `text`."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write(text)
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = show_tree.main(list(args) + [f.name])
    finally:
        os.unlink(f.name)
    return status, out.getvalue(), err.getvalue()


class Outline(unittest.TestCase):
    CASES = [
        ("worked example", WORKED,
         "shape = circle\n  color = red\n    size = big -> no\n    size = small -> yes\n"
         "shape = square -> no\n"),
        ("other lines around it", "warning: something\n" + WORKED + "Classfication Error\n",
         "shape = circle\n  color = red\n    size = big -> no\n    size = small -> yes\n"
         "shape = square -> no\n", "warning: something\nClassfication Error\n"),
        ("blanks in values", '"(colour (light blue (yes)) (dark  red (no)))"\n',
         "colour = light blue -> yes\ncolour = dark  red -> no\n"),
        ("quote, backslash, tab", '"(a (x\\ty (\\"q\\")) (z (w\\\\v)))"\n',
         'a = x\ty -> "q"\na = z -> w\\v\n'),
        ("unicode escapes", '"(a (\\u00e9t\\u00E9 (yes)) (\\U0001F600 (no)))"\n',
         "a = \u00e9t\u00e9 -> yes\na = \U0001F600 -> no\n"),
        ("hex escape broken from a hex digit", '"(a (\\u0001""ab (yes)))"\n',
         "a = \x01ab -> yes\n"),
        ("empty values", '"(a ( (yes)) (x ()))"\n', "a =  -> yes\na = x -> \n"),
        ("root without branches", '"(a)"\n',
         "a  (no branches: every example gets the class 'a')\n"),
    ]

    def test_outline(self):
        for name, text, expected, *passed in self.CASES:
            with self.subTest(name):
                status, out, err = run(text)
                self.assertEqual((status, out, err), (0, expected, "".join(passed)))

    def test_deep_chain(self):
        depth = 3000
        text = '"' + "".join("(a%d (v " % k for k in range(depth)) + "(c)" + "))" * depth + '"\n'
        status, out, _ = run(text)
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), depth)
        self.assertEqual(lines[-1], "  " * (depth - 1) + "a%d = v -> c" % (depth - 1))


class Refused(unittest.TestCase):
    CASES = [
        ("parenthesis inside a value", '"(a (x (y(z))))"\n', "value holds '('"),
        ("branch with two nodes", '"(a (x (p) (q)))"\n', "has 2 nodes under it"),
        ("unbalanced", '"(a (x (yes))"\n', "parenthesis near"),
        ("cut short", '"(a (x (ye"\n', "ends inside a node"),
        ("text after the tree", '"(a (x (yes))) (b)"\n', "parenthesis near"),
        ("broken escape", '"(a (x\\u00 (yes)))"\n', "broken \\u escape"),
        ("no tree line", "Classfication Error = 0.00%\n", "no tree line"),
    ]

    def test_refused(self):
        for name, text, reason in self.CASES:
            with self.subTest(name):
                status, out, err = run(text)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn(reason, err)


class ProgramErrors(unittest.TestCase):
    def test_error_line_passed_on(self):
        # The guide's pipeline with a mistyped file name: the program's message stays visible.
        message = "decisiontree: cannot open test file 'tset.csv': No such file or directory\n"
        status, out, err = run(message)
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith(message))
        self.assertIn("no tree line", err)


class ReaderGone(unittest.TestCase):
    def test_closed_pipe_ends_quietly(self):
        # `show-tree | head`: the reader leaves before the outline is written; no traceback.
        import subprocess
        wide = '"(a %s)"\n' % " ".join("(v%d (n))" % i for i in range(50000))
        done = subprocess.run(["/bin/sh", "-c", '"$0" | head -1 >/dev/null', PATH],
                              input=wide.encode(), stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stderr), (0, b""))


class Svg(unittest.TestCase):
    def test_worked_example(self):
        status, out, err = run(WORKED, "--svg")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<svg '))
        texts = re.findall(r">([^<>]*)</text>", out)
        self.assertEqual(sorted(texts), sorted(["shape", "circle", "color", "red", "size", "big",
                                                "no", "small", "yes", "square", "no"]))

    def test_markup_in_values_escaped(self):
        status, out, _ = run('"(a (<b>&amp; (x)))"\n', "--svg")
        self.assertEqual(status, 0)
        self.assertIn(">&lt;b&gt;&amp;amp;</text>", out)

    def test_too_large(self):
        depth = show_tree.MAX_SVG_NODES
        text = '"' + "".join("(a%d (v " % k for k in range(depth)) + "(c)" + "))" * depth + '"\n'
        status, out, err = run(text, "--svg")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("--dot", err)


class Dot(unittest.TestCase):
    def test_dot(self):
        status, out, _ = run(WORKED, "--dot")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("digraph tree {\n"))
        self.assertTrue(out.endswith("}\n"))
        self.assertIn('n0 [label="shape", shape=ellipse];', out)
        self.assertIn('[label="circle"];', out)
        self.assertEqual(out.count(" -> "), 5)
        self.assertEqual(out.count("shape=box"), 3)


class BundledExamples(unittest.TestCase):
    def test_examples(self):
        binary, examples = os.environ.get("DECISIONTREE_BIN"), os.environ.get("EXAMPLES_DIR")
        if not binary or not examples:
            self.skipTest("DECISIONTREE_BIN and EXAMPLES_DIR name the program and the examples")
        import subprocess
        trains = sorted(f for f in os.listdir(examples) if f.endswith("-train.csv"))
        self.assertGreater(len(trains), 0)
        for train in trains:
            with self.subTest(train):
                test = train.replace("-train.csv", "-test.csv")
                done = subprocess.run([binary, os.path.join(examples, train),
                                       os.path.join(examples, test)],
                                      capture_output=True, text=True, check=True)
                status, out, err = run(done.stderr)
                self.assertEqual((status, err), (0, ""))
                lines = out.splitlines()
                self.assertTrue(lines and all(" = " in line for line in lines))
                # One line with an arrow per leaf, a leaf being a node without children.
                leaves = len(re.findall(r"\([^()]*\)", show_tree.unquote(done.stderr)))
                self.assertEqual(sum(" -> " in line for line in lines), leaves)

    def test_a_model_draws_as_its_tree_line(self):
        # Outline, DOT and SVG of a saved model are those of the tree line; and a model reads
        # unambiguously where values hold parentheses and the line cannot.
        binary = os.environ.get("DECISIONTREE_BIN")
        if not binary:
            self.skipTest("DECISIONTREE_BIN names the program")
        import subprocess
        with tempfile.TemporaryDirectory() as folder:
            data = os.path.join(folder, "data.csv")
            model = os.path.join(folder, "model.json")
            for rows in ("a,b,label\nx,p,yes\ny,p,no\nx,q,no\ny,q,yes\n",
                         "a,label\n(x,yes\nx) (y,no\n"):
                with open(data, "w", encoding="utf-8") as f:
                    f.write(rows)
                done = subprocess.run([binary, "--save-model=" + model, data, data],
                                      capture_output=True, text=True, check=True)
                with open(model, encoding="utf-8") as f:
                    text = f.read()
                for form in ([], ["--dot"], ["--svg"]):
                    from_model = run(text, *form)
                    self.assertEqual(from_model[0], 0, from_model[2])
                    if "(x" in rows:
                        self.assertEqual(run(done.stderr, *form)[0], 1)
                        if not form:
                            self.assertEqual(from_model[1], "a = (x -> yes\na = x) (y -> no\n")
                    else:
                        self.assertEqual(from_model, run(done.stderr, *form))



class Name(unittest.TestCase):
    def test_help_and_errors_name_the_program_as_started(self):
        # Installed as decisiontree-show-tree: its usage, description and errors say so.
        import shutil
        import subprocess
        with tempfile.TemporaryDirectory() as folder:
            installed = os.path.join(folder, "decisiontree-show-tree")
            shutil.copy(PATH, installed)
            helped = subprocess.run([installed, "--help"], capture_output=True, text=True)
            self.assertEqual(helped.returncode, 0)
            self.assertTrue(helped.stdout.startswith("usage: decisiontree-show-tree "))
            self.assertIn("or as Graphviz DOT.", " ".join(helped.stdout.split()))
            empty = subprocess.run([installed], input="", capture_output=True, text=True)
            self.assertEqual(empty.returncode, 1)
            self.assertTrue(empty.stderr.startswith("decisiontree-show-tree: no tree line"))


if __name__ == "__main__":
    unittest.main()
