"""The estimator's tree is the program's on the same rows written as CSV, byte for byte, for any
n_jobs; its predictions and probabilities are those of --predictions and --probabilities."""
import codecs
import glob
import itertools
import os

import numpy as np
import pandas as pd
import pytest

from conftest import ROOT, run_program, write_csv
from decisiontree import ID3Classifier

JOBS = [1, 2, 0]


def read_as_program(path):
    """(header, rows) as the program reads a CSV file, or None for a file a DataFrame of str
    cannot hold: rows of other widths than the header, no rows, invalid UTF-8."""
    raw = open(path, "rb").read()
    for bom, codec in ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF16_LE, "utf-16"),
                       (codecs.BOM_UTF16_BE, "utf-16"), (codecs.BOM_UTF8, "utf-8-sig")):
        if raw.startswith(bom):
            try:
                text = raw.decode(codec)
            except UnicodeDecodeError:
                return None
            break
    else:
        try:  # Qt's replacement of invalid bytes is not Python's
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            return None
    lines = text.replace("\r", "").split("\n")
    header = lines[0].split(",")
    rows = []
    for line in lines[1:]:
        if line == "":
            break
        rows.append(line.split(","))
    if len(header) < 2 or not rows or any(len(r) != len(header) for r in rows):
        return None
    return header, rows


def fixtures():
    paths = sorted(glob.glob(os.path.join(ROOT, "examples", "*.csv")) +
                   glob.glob(os.path.join(ROOT, "tests", "data", "*.csv")))
    return [p for p in paths if read_as_program(p) is not None]


def frame_of(header, rows):
    return pd.DataFrame(rows, columns=header, dtype=object)


def program_run(path, jobs, *options):
    """The program on `path` as training and test file: its tree line, and per row its
    prediction and shares (--unknown=majority, as the estimator's default)."""
    out, err = run_program("-j%d" % jobs, "--unknown=majority", "--predictions=-",
                           "--probabilities", *options, path, path)
    lines = out.splitlines()
    head = lines[0].split(",")
    body = [l.split(",") for l in lines[1:] if l and not l.startswith("Classfication")]
    return err.splitlines()[0], head, body


@pytest.mark.parametrize("path", fixtures(), ids=os.path.basename)
def test_fixture_trees(path, tmp_path):
    header, rows = read_as_program(path)
    frame = frame_of(header, rows)
    X, y = frame.iloc[:, :-1], frame.iloc[:, -1]
    for jobs in JOBS:
        line, head, body = program_run(path, jobs)
        model = ID3Classifier(n_jobs=jobs).fit(X, y)
        assert model.tree_text_ == line, jobs
        assert list(model.predict(X)) == [r[2] for r in body]
        shares = model.predict_proba(X)
        names = [h[2:] for h in head[4:]]
        for i, r in enumerate(body):
            for name, text in zip(names, r[4:]):
                column = list(model.classes_).index(name)
                assert "%.6f" % shares[i, column] == text


# Columns of each dtype, with the text the rule writes for each value.
TYPED = {
    "float64": (np.float64, [(0.1, "0.1"), (1.0, "1"), (-0.0, "0"), (0.0, "0"), (2.5, "2.5"),
                             (1e-05, "1e-05"), (1e20, "1e+20"), (-3.0, "-3")]),
    "float32": (np.float32, [(np.float32(0.1), "0.1"), (np.float32(1.0), "1"),
                             (np.float32(1 / 3), "0.33333334"), (np.float32(-2.5), "-2.5")]),
    "int64": (np.int64, [(1, "1"), (-7, "-7"), (10 ** 12, "1000000000000"), (0, "0")]),
    "uint8": (np.uint8, [(0, "0"), (255, "255"), (3, "3")]),
    "bool": (np.bool_, [(True, "True"), (False, "False")]),
    "string": (object, [("a b", "a b"), ("", ""), ('"q"', '"q"'), ("é", "é"), ("(x)", "(x)"),
                        ("\U0001f600", "\U0001f600")]),
}


def generated(seed, rows, kinds):
    """A frame of `kinds` columns (each value drawn from TYPED) and a class by a rule over two of
    them with noise; and the same rows as the program's CSV texts."""
    rng = np.random.default_rng(seed)
    data, texts = {}, {}
    for k, kind in enumerate(kinds):
        dtype, pairs = TYPED[kind]
        picks = rng.integers(0, len(pairs), rows)
        values = [pairs[i][0] for i in picks]
        data["x%d" % k] = pd.Series(values, dtype=dtype if dtype is not object else object)
        texts["x%d" % k] = [pairs[i][1] for i in picks]
    picks = [rng.integers(0, 3, rows) for _ in range(2)]
    label = (picks[0] + picks[1] * (rng.random(rows) < 0.8)) % 3
    data["class"] = pd.Series(["k%d" % v for v in label])
    texts["class"] = ["k%d" % v for v in label]
    # The class follows the first two columns' codes where it can.
    frame = pd.DataFrame(data)
    return frame, list(texts), [list(r) for r in zip(*texts.values())]


CASES = [(seed, rows, kinds) for seed, (rows, kinds) in enumerate([
    (200, ["float64", "string", "int64"]),
    (500, ["float32", "bool", "uint8", "string"]),
    (3000, ["string", "float64", "int64", "bool", "float32"]),
])]


@pytest.mark.parametrize("seed,rows,kinds", CASES)
def test_generated_trees(seed, rows, kinds, tmp_path):
    frame, header, rows_text = generated(seed, rows, kinds)
    path = str(tmp_path / "rows.csv")
    write_csv(path, header, rows_text)
    X, y = frame.iloc[:, :-1], frame["class"]
    options = [[], ["--criterion=gain-ratio", "--choice=branch"], ["--prune"],
               ["--max-depth=2", "--min-split=5"]]
    params = [{}, {"criterion": "gain-ratio", "choice": "branch"}, {"prune": True},
              {"max_depth": 2, "min_split": 5}]
    for (option, param), jobs in itertools.product(zip(options, params), JOBS):
        line, _, body = program_run(path, jobs, *option)
        # pandas 1.5 turns float32 into float64 (0.1 into 0.10000000149011612) in categories
        # and in the object array of mixed columns.
        givens = [X] + ([] if "float32" in kinds else [X.astype("category"), X.to_numpy()])
        for given in givens:
            model = ID3Classifier(n_jobs=jobs, **param).fit(given, y)
            assert model.tree_text_ == line, (option, jobs, type(given))
            assert list(model.predict(given)) == [r[2] for r in body]


@pytest.mark.parametrize("key", ["1", "2", "12345678901234567890"])
def test_hash_keys(key, tmp_path, monkeypatch):
    """Many values in a column, so that dictionaries are keyed anew: the tree is the same under
    any key."""
    rng = np.random.default_rng(7)
    rows = 5000
    ids = ["v%d" % i for i in rng.integers(0, 2000, rows)]
    other = ["w%d" % i for i in rng.integers(0, 5, rows)]
    label = ["c%d" % (int(i[1:]) % 3) for i in ids]
    path = str(tmp_path / "keys.csv")
    write_csv(path, ["id", "w", "class"], zip(ids, other, label))
    env = dict(os.environ, DECISIONTREE_HASH_SEED=key)
    _, err = run_program(path, path, env=env)
    frame = pd.DataFrame({"id": ids, "w": other})
    # The module's tables take their keys from the seed of its own process, read once: in a
    # process of its own.
    code = ("import sys, pandas as pd, numpy as np; from decisiontree import ID3Classifier;"
            "f = pd.read_pickle(sys.argv[1]); print(ID3Classifier().fit(f[['id', 'w']], "
            "f['label']).tree_text_)")
    frame["label"] = label
    frame.to_pickle(str(tmp_path / "f.pkl"))
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path / "f.pkl")], env=env,
                          capture_output=True, text=True, check=True)
    assert done.stdout.rstrip("\n") == err.splitlines()[0]


def test_rows_coded_in_blocks(tmp_path):
    """Rows enough for several blocks (of 65,536), with values and a class first met in a later
    block: codes are those of first appearance in the whole table, as the program's."""
    rng = np.random.default_rng(11)
    rows = 200000
    late = rng.choice(["u", "v"], rows).astype(object)
    late[190000:190100] = "late"  # first met in the last block
    words = np.array(["w%d" % (i // 70000) + "-%d" % (i % 3) for i in range(rows)], dtype=object)
    numbers = rng.integers(-2, 3, rows)
    label = np.where(late == "late", "rare", np.where(numbers > 0, "pos", "neg"))
    flip = rng.random(rows) < 0.1
    label[flip & (late != "late")] = "noise"
    path = str(tmp_path / "blocks.csv")
    write_csv(path, ["late", "words", "numbers", "class"],
              zip(late, words, (str(v) for v in numbers), label))
    X = pd.DataFrame({"late": pd.Categorical(late, categories=["late", "v", "u"]),
                      "words": words, "numbers": numbers})
    for jobs in JOBS:
        line, _, _ = program_run(path, jobs)
        assert ID3Classifier(n_jobs=jobs).fit(X, label).tree_text_ == line, jobs
