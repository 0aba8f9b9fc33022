"""Tests of bench/accuracy without Weka: ARFF read as the program's categories, the CSV and ARFF
files of the folds, the stratified deal, the sets refused, and the learners' outputs read."""
import collections
import importlib.machinery
import importlib.util
import os
import subprocess
import tempfile
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
TINY = os.path.join(HERE, "data", "accuracy-tiny.arff")
# The script has no .py name, so it is loaded by hand as a module.
_loader = importlib.machinery.SourceFileLoader(
    "accuracy", os.path.join(HERE, "..", "bench", "accuracy"))
accuracy = importlib.util.module_from_spec(importlib.util.spec_from_loader("accuracy", _loader))
_loader.exec_module(accuracy)
csv2arff = accuracy.csv2arff


def arff_file(folder, text):
    path = os.path.join(folder, "case.arff")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class ReadArff(unittest.TestCase):
    def test_tiny(self):
        table = accuracy.read_arff(TINY)
        self.assertEqual(table.header, ["out look", "temp", "count", "class"])
        self.assertEqual(len(table.rows), 26)
        self.assertEqual(table.rows[:4], [
            ["sunny", "1.0", "0", "yes"],
            ["light rain", "1", "1", "yes"],
            ["overcast", "2.50", "?", "yes"],
            ["sunny", "2.5", "3", "no"],
        ])
        self.assertEqual(table.rows[7], ["light rain", "1", "?", "maybe"])
        self.assertEqual(collections.Counter(row[-1] for row in table.rows),
                         {"yes": 12, "no": 8, "maybe": 6})
        # Each text of a number is a category of its own.
        self.assertEqual(sorted({row[1] for row in table.rows}),
                         ["-3", "1", "1.0", "1e2", "2.5", "2.50"])

    FIELDS = [
        ("plain", "a,b,c", [("a", False), ("b", False), ("c", False)]),
        ("blanks around", " a ,\tb\t, c d ", [("a", False), ("b", False), ("c d", False)]),
        ("single and double quotes", "'a b',\"c,d\"", [("a b", True), ("c,d", True)]),
        ("escapes", r"'it\'s','back\\slash','tab\tin'",
         [("it's", True), ("back\\slash", True), ("tab\tin", True)]),
        ("comment", "a,'%',b % c,d", [("a", False), ("%", True), ("b", False)]),
        ("missing and quoted ?", "?,'?'", [("?", False), ("?", True)]),
        ("empty last", "a,", [("a", False), ("", False)]),
    ]

    def test_fields(self):
        for name, line, expected in self.FIELDS:
            with self.subTest(name):
                self.assertEqual(accuracy.fields(line, 0, "")[0], expected)

    HEADER = "@relation r\n@attribute a {x,y}\n"
    ROWS = "".join("x,%s\n" % c for c in "pq" * 13)
    REFUSED = [
        ("string attribute", HEADER + "@attribute t string\n@attribute c {p,q}\n@data\n",
         "attribute t is of type string"),
        ("date attribute", HEADER + "@attribute d date\n@attribute c {p,q}\n@data\n",
         "attribute d is of type date"),
        ("numeric class", HEADER + "@attribute c numeric\n@data\n" + ROWS.replace("p", "1"),
         "a numeric class"),
        ("sparse rows", HEADER + "@attribute c {p,q}\n@data\n{0 x,1 p}\n", "sparse rows"),
        ("too few values", HEADER + "@attribute c {p,q}\n@data\nx\n", "1 values for 2"),
        ("undeclared value", HEADER + "@attribute c {p,q}\n@data\nz,p\n", "'z' is not declared"),
        ("unterminated quote", HEADER + "@attribute c {p,q}\n@data\n'x,p\n", "unterminated"),
        ("no closing brace", "@attribute a {x,y\n@data\n", "no closing brace"),
        ("24 rows", HEADER + "@attribute c {p,q}\n@data\n" + ROWS[8:], "24 rows"),
        ("comma in a value", "@attribute a {'x,y',z}\n@attribute c {p,q}\n@data\n"
         + ROWS.replace("x", "'x,y'"), "holds a comma"),
        ("quote in a value", "@attribute a {'x\\'y',z}\n@attribute c {p,q}\n@data\n"
         + ROWS.replace("x", "'x\\'y'"), "holds a comma, a quote"),
        ("quote in a name", "@attribute 'a\"b' {x}\n@attribute c {p,q}\n@data\n" + ROWS,
         "holds a comma, a quote"),
    ]

    def test_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            for name, text, message in self.REFUSED:
                with self.subTest(name):
                    path = arff_file(folder, text)
                    with self.assertRaises(accuracy.Unusable) as caught:
                        accuracy.check_usable(accuracy.read_arff(path))
                    self.assertIn(message, str(caught.exception))

    def test_short_csv_line(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "short.csv")
            with open(path, "w") as f:
                f.write("a,c\n" + "x,p\n" * 12 + "x\n" + "x,q\n" * 12)
            with self.assertRaises(accuracy.Unusable) as caught:
                accuracy.check_usable(accuracy.read_csv(path))
            self.assertIn("line 14 has 1 values for 2 columns", str(caught.exception))

    def test_taken(self):
        with tempfile.TemporaryDirectory() as folder:
            path = arff_file(folder, self.HEADER + "@attribute c {p,q}\n@data\n" + self.ROWS)
            table = accuracy.check_usable(accuracy.read_arff(path))
            self.assertEqual(len(table.rows), 26)


class Folds(unittest.TestCase):
    CLASSES = [
        ("tiny set", [row[-1] for row in accuracy.read_arff(TINY).rows]),
        ("one class", ["a"] * 31),
        ("classes rarer than folds", list("aaaaaaaaaaaaaaaaaaaaaaaaaaabbbc")),
        ("interleaved", list("ab" * 20 + "c" * 7)),
    ]

    def test_stratified(self):
        for name, classes in self.CLASSES:
            with self.subTest(name):
                fold_of = accuracy.deal_folds(classes)
                self.assertEqual(set(fold_of), set(range(accuracy.FOLDS)))
                sizes = collections.Counter(fold_of).values()
                self.assertLessEqual(max(sizes) - min(sizes), 1)
                for c in set(classes):
                    counts = [sum(1 for f, k in zip(fold_of, classes) if f == fold and k == c)
                              for fold in range(accuracy.FOLDS)]
                    self.assertLessEqual(max(counts) - min(counts), 1, c)

    def test_fixed_by_the_seed(self):
        classes = self.CLASSES[0][1]
        self.assertEqual(accuracy.deal_folds(classes), accuracy.deal_folds(classes))
        self.assertNotEqual(accuracy.deal_folds(classes, seed=1),
                            accuracy.deal_folds(classes, seed=2))
        # A shuffle, not the rows dealt in file order.
        dealt_in_order = []
        for c in dict.fromkeys(classes):
            dealt_in_order += [k for k, row in enumerate(classes) if row == c]
        in_order = [0] * len(classes)
        for turn, k in enumerate(dealt_in_order):
            in_order[k] = turn % accuracy.FOLDS
        self.assertNotEqual(accuracy.deal_folds(classes), in_order)

    def test_files(self):
        """Every row in one test fold and the nine other training folds, in file order, in CSV
        files that read back as the ARFF's values and in ARFF files declaring the whole set's."""
        table = accuracy.read_arff(TINY)
        with tempfile.TemporaryDirectory() as folder:
            folds = accuracy.write_folds(table, folder)
            self.assertEqual(len(folds), accuracy.FOLDS)
            tested, declarations = [], set()
            for stem, rows in folds:
                header, test = csv2arff.read(stem + "-test.csv")
                _, train = csv2arff.read(stem + "-train.csv")
                self.assertEqual(header, table.header)
                self.assertEqual(len(test), rows)
                tested += test
                self.assertEqual(sorted(train + test), sorted(table.rows))
                self.assertEqual([r for r in table.rows if r in train or r in test], table.rows)
                with open(stem + "-test.csv", encoding="utf-8") as f:
                    self.assertNotIn("'", f.read())
                for part, rows in (("train", train), ("test", test)):
                    arff = accuracy.read_arff("%s-%s.arff" % (stem, part))
                    self.assertEqual((arff.header, arff.rows), (table.header, rows))
                    with open("%s-%s.arff" % (stem, part), encoding="utf-8") as f:
                        declarations.add(f.read().split("@data")[0])
            self.assertEqual(sorted(tested), sorted(table.rows))
            self.assertEqual(len(declarations), 1)
            self.assertIn("@attribute count {0,1,'?',3,2}", declarations.pop())


def finished(status, out, err=""):
    return subprocess.CompletedProcess([], status, out, err)


WEKA_OUTPUT = """
=== Error on training data ===

Correctly Classified Instances          40               90.9091 %
Incorrectly Classified Instances         4                9.0909 %
Total Number of Instances               44

=== Error on test data ===

Correctly Classified Instances           8               72.7273 %
Incorrectly Classified Instances         2               18.1818 %
UnClassified Instances                   1                9.0909 %
Total Number of Instances               11

=== Confusion Matrix ===
"""


class Outputs(unittest.TestCase):
    PROGRAM = [
        ("a third", finished(0, "Classfication Error = 33.33%\n"), 3, 1),
        ("none wrong", finished(0, "Classfication Error = 0.00%\n"), 43, 0),
        ("all wrong", finished(0, "Classfication Error = 100.00%\n"), 463, 463),
        ("one of many", finished(0, "Classfication Error = 0.22%\n"), 463, 1),
        ("refused option", finished(2, "", "decisiontree: unknown option '--prune'\n"), 3,
         accuracy.NotAvailable),
        ("no whole number", finished(0, "Classfication Error = 33.00%\n"), 3, accuracy.Failed),
        ("no result line", finished(0, "\n"), 3, accuracy.Failed),
        ("cannot read", finished(1, "", "decisiontree: cannot open\n"), 3, accuracy.Failed),
        ("J48's output", finished(0, WEKA_OUTPUT), 11, accuracy.Failed),
    ]

    WEKA = [
        ("test section, unclassified as wrong", finished(0, WEKA_OUTPUT), 11, 3),
        ("other rows tested", finished(0, WEKA_OUTPUT), 12, accuracy.Failed),
        ("no test section", finished(0, WEKA_OUTPUT.split("=== Error on test")[0]), 11,
         accuracy.Failed),
        ("java failed", finished(1, "", "Exception in thread main\n"), 11, accuracy.Failed),
    ]

    def check(self, learner, cases):
        for name, done, rows, expected in cases:
            with self.subTest(name):
                if isinstance(expected, int):
                    self.assertEqual(learner.wrong(done, rows), expected)
                else:
                    self.assertRaises(expected, learner.wrong, done, rows)

    def test_program(self):
        self.check(accuracy.ProgramLine([]), self.PROGRAM)

    def test_weka(self):
        self.check(accuracy.J48(), self.WEKA)


class Lines(unittest.TestCase):
    def test_lines(self):
        """The two lines always measured, those asked for once each, by argument and from the
        environment, their options split as a shell splits them."""
        with unittest.mock.patch.dict(os.environ,
                                      {"BENCH_LINES": "--max-depth=3; ;--unknown=majority"}):
            names = [line.name for line in accuracy.program_lines(
                ["--line", "--min-split=4 --unknown='majority'", "--line=--max-depth=3"])]
        self.assertEqual(names, ["decisiontree", "--unknown=majority",
                                 "--min-split=4 --unknown=majority", "--max-depth=3"])


if __name__ == "__main__":
    unittest.main()
