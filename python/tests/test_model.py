"""Model files between the program and the module, both ways; pickling through them; Ctrl-C."""
import _thread
import os
import pickle
import threading
import time

import numpy as np
import pandas as pd
import pytest

from conftest import ROOT, run_program
from decisiontree import ID3Classifier

TRAIN = os.path.join(ROOT, "examples", "vote-train.csv")
TEST = os.path.join(ROOT, "examples", "vote-test.csv")


def frame(path):
    data = pd.read_csv(path, dtype=str, keep_default_na=False)
    return data.iloc[:, :-1], data.iloc[:, -1]


@pytest.mark.parametrize("params,options", [
    ({}, []),
    ({"prune": True, "confidence": 0.1}, ["--prune", "--confidence=0.1"]),
    ({"unknown": "none", "criterion": "gain-ratio"}, ["--unknown=none", "--criterion=gain-ratio"]),
])
def test_saved_model_replays_in_the_program(params, options, tmp_path):
    X, y = frame(TRAIN)
    model = ID3Classifier(**params).fit(X, y)
    path = str(tmp_path / "model.json")
    model.save_model(path)
    unknown = [o for o in options if o.startswith("--unknown")] or ["--unknown=majority"]
    grown_out, grown_err = run_program(*options, *([] if unknown != ["--unknown=majority"] else
                                                   unknown), TRAIN, TEST)
    out, err = run_program(*unknown, "--load-model=" + path, TEST)
    assert err.splitlines()[0] == model.tree_text_ == grown_err.splitlines()[0]
    assert out == grown_out
    test_X, test_y = frame(TEST)
    wrong = np.mean(model.predict(test_X) != test_y.to_numpy()) * 100
    assert out == "Classfication Error = %.2f%%\n" % wrong


def test_program_model_loads(tmp_path):
    path = str(tmp_path / "model.json")
    _, err = run_program("--probabilities", "--predictions=" + str(tmp_path / "p.csv"),
                         "--save-model=" + path, "--unknown=majority", TRAIN, TEST)
    model = ID3Classifier().load_model(path)
    assert model.tree_text_ == err.splitlines()[0]
    X, _ = frame(TEST)
    report = pd.read_csv(str(tmp_path / "p.csv"), dtype=str, keep_default_na=False)
    assert list(model.predict(X)) == list(report["predicted"])
    shares = model.predict_proba(X)
    for k, name in enumerate(model.classes_):
        assert ["%.6f" % v for v in shares[:, k]] == list(report["p:" + name])


def test_pickle_round_trip():
    X, y = frame(TRAIN)
    model = ID3Classifier(unknown="none").fit(X, y.map({"democrat": 1, "republican": 2}))
    again = pickle.loads(pickle.dumps(model))
    test_X, _ = frame(TEST)
    assert again.tree_text_ == model.tree_text_
    assert list(again.classes_) == [1, 2]
    assert (again.predict(test_X) == model.predict(test_X)).all()
    np.testing.assert_array_equal(again.predict_proba(test_X), model.predict_proba(test_X))


def test_keyboard_interrupt_stops_the_growth(monkeypatch):
    """Ctrl-C during a long fit raises KeyboardInterrupt from within the growth, not once it has
    ended: the exception comes out of the learner's own call."""
    import decisiontree
    rng = np.random.default_rng(1)
    rows = 2000000
    # Noise: a growth of seconds. The interruption comes 20 ms into the learner's call.
    X = pd.DataFrame({"a%d" % k: pd.Categorical.from_codes(rng.integers(0, 3, rows, np.int8),
                                                            ["p", "q", "r"]) for k in range(25)})
    y = pd.Categorical.from_codes(rng.integers(0, 5, rows, np.int8), list("vwxyz"))

    grown = []

    class Interrupted(decisiontree.Learned):
        def fit(self, *arguments):
            threading.Timer(0.02, _thread.interrupt_main).start()
            try:
                super().fit(*arguments)
                # Past a fit that ended, the interruption comes no later than here.
                for _ in range(10 ** 8):
                    pass
            finally:
                # A growth cancelled leaves no tree; one that ended holds its tree.
                grown.append(self.has_counts())

    monkeypatch.setattr(decisiontree, "Learned", Interrupted)
    for jobs in (1, 0):
        with pytest.raises(KeyboardInterrupt):
            ID3Classifier(n_jobs=jobs).fit(X, y)
    assert grown == [False, False]


def test_other_threads_run_while_growing(monkeypatch):
    """The GIL is released during the growth and the walk: a Python thread counts meanwhile."""
    import decisiontree
    rng = np.random.default_rng(2)
    rows = 600000
    X = pd.DataFrame({"a%d" % k: pd.Categorical.from_codes(rng.integers(0, 3, rows, np.int8),
                                                            ["p", "q", "r"]) for k in range(20)})
    y = rng.integers(0, 4, rows)
    counts = {"n": 0, "during": []}
    done = threading.Event()

    def count():
        while not done.is_set():
            counts["n"] += 1

    def rate(call, *arguments):
        """The call's outcome; the counts a second of the other thread meanwhile noted."""
        before, start = counts["n"], time.perf_counter()
        out = call(*arguments)
        counts["during"].append((counts["n"] - before) / (time.perf_counter() - start))
        return out

    class Counted(decisiontree.Learned):
        def fit(self, *arguments):
            rate(super().fit, *arguments)

        def predict(self, *arguments):
            return rate(super().predict, *arguments)

    monkeypatch.setattr(decisiontree, "Learned", Counted)
    counter = threading.Thread(target=count)
    counter.start()
    before, start = counts["n"], time.perf_counter()
    time.sleep(0.2)
    counts["free"] = (counts["n"] - before) / (time.perf_counter() - start)
    try:
        ID3Classifier(n_jobs=1).fit(X, y).predict(X)
    finally:
        done.set()
        counter.join()
    # Counting as fast as it does while this thread sleeps, not only in the moments the call
    # gives the GIL away through Python's own calls (a few percent of it, held).
    assert len(counts["during"]) == 2
    assert min(counts["during"]) > 0.1 * counts["free"], counts


def test_fits_from_several_threads():
    """Fits and walks from several Python threads at once, each with its own n_jobs: each
    grows the same tree as a fit alone."""
    rng = np.random.default_rng(4)
    rows = 50000
    X = pd.DataFrame({"a%d" % k: rng.choice(list("pqrs"), rows) for k in range(8)})
    y = rng.integers(0, 3, rows)
    alone = ID3Classifier(n_jobs=1).fit(X, y)
    seen = []

    def work(jobs):
        for _ in range(3):
            model = ID3Classifier(n_jobs=jobs).fit(X, y)
            seen.append((model.tree_text_ == alone.tree_text_,
                         (model.predict(X) == alone.predict(X)).all()))

    workers = [threading.Thread(target=work, args=(jobs,)) for jobs in (1, 2, 0, 3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert seen == [(True, True)] * 12
