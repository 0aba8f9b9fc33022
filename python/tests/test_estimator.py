"""scikit-learn's own checks of an estimator, and the errors its users expect, in its words."""
import os
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import DataConversionWarning, NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.utils.estimator_checks import parametrize_with_checks

from conftest import ROOT
from decisiontree import ID3Classifier


@parametrize_with_checks([ID3Classifier()])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


X = pd.DataFrame({"shape": ["circle", "square", "circle", "circle"],
                  "size": ["big", "big", "small", "big"]})
Y = ["no", "no", "yes", "no"]


@pytest.mark.parametrize("X_given,y_given,error,words", [
    (np.array(["a", "b"]), ["x", "y"], ValueError, "Reshape your data"),
    (np.array([[1 + 2j], [3j]]), ["x", "y"], ValueError, "Complex data not supported"),
    (np.empty((3, 0)), ["x", "y", "z"], ValueError,
     r"0 feature\(s\) \(shape=\(3, 0\)\) while a minimum of 1 is required"),
    (pd.DataFrame(index=range(3)), ["x", "y", "z"], ValueError,
     r"0 feature\(s\) \(shape=\(3, 0\)\) while a minimum of 1 is required"),
    (np.empty((0, 2)), [], ValueError,
     r"0 sample\(s\) \(shape=\(0, 2\)\) while a minimum of 1 is required"),
    (np.array([["a"], ["b"]]), [0.5, 1.5], ValueError, "Unknown label type: "),
    (np.array([["a"], ["b"]]), None, ValueError,
     "requires y to be passed, but the target y is None"),
    (np.array([[{"a": 1}], ["b"]], dtype=object), ["x", "y"], TypeError,
     "argument must be a string or a number"),
    (np.array([[np.nan], [1.0]]), ["x", "y"], ValueError, "NaN"),
    (np.array([[np.inf], [1.0]]), ["x", "y"], ValueError, "infinity"),
    (np.array([[None], ["b"]], dtype=object), ["x", "y"], ValueError, "None"),
    (np.array([["a,b"], ["b"]]), ["x", "y"], ValueError, "comma or a line end"),
    (np.array([["a\nb"], ["b"]]), ["x", "y"], ValueError, "comma or a line end"),
    (np.array([["a\rb"], ["b"]]), ["x", "y"], ValueError, "comma or a line end"),
    (np.array([["a"], ["b"]]), ["x", "y,z"], ValueError, "comma or a line end"),
    (pd.DataFrame({"a,b": ["p", "q"]}), ["x", "y"], ValueError, "comma or a line end"),
    (pd.DataFrame({"a": pd.Categorical(["p", None])}), ["x", "y"], ValueError, "NaN"),
    (np.array([["a"], ["b"]]), ["x", "y", "z"], ValueError, "inconsistent numbers of samples"),
    (np.array([["a"], ["b"]]), np.array(["x", None], dtype=object), ValueError, "y contains None"),
])
def test_refused(X_given, y_given, error, words):
    with pytest.raises(error, match=words):
        ID3Classifier().fit(X_given, y_given)


def test_limits_past_the_largest_are_none():
    # As the command line takes them: past the largest count, no limit, and threads capped.
    plain = ID3Classifier().fit(X, Y).tree_text_
    big = ID3Classifier(max_depth=2**63, min_split=1, n_jobs=2**40).fit(X, Y)
    assert big.tree_text_ == plain


def test_refused_sparse():
    from scipy.sparse import csr_matrix
    with pytest.raises(TypeError, match="sparse"):
        ID3Classifier().fit(csr_matrix(np.eye(2)), [0, 1])


def test_column_vector_y():
    with pytest.warns(DataConversionWarning):
        model = ID3Classifier().fit(X, np.array(Y).reshape(-1, 1))
    assert list(model.predict(X)) == Y


def test_not_fitted():
    for method in ("predict", "predict_proba"):
        with pytest.raises(NotFittedError):
            getattr(ID3Classifier(), method)(X)


def test_learned_attributes():
    model = ID3Classifier().fit(X, Y)
    assert list(model.classes_) == ["no", "yes"]
    assert model.n_features_in_ == 2
    assert list(model.feature_names_in_) == ["shape", "size"]
    assert model.tree_text_ == '"(size (big (no)) (small (yes)))"'
    assert model.export_text() == "size = big -> no\nsize = small -> yes\n"
    assert not hasattr(ID3Classifier().fit(X.to_numpy(), Y), "feature_names_in_")
    # Pruned to its root, a leaf: the outline says so, as show-tree does for such a model.
    worked = pd.read_csv(os.path.join(ROOT, "examples", "worked-train.csv"), dtype=str)
    pruned = ID3Classifier(prune=True).fit(worked.iloc[:, :-1], worked.iloc[:, -1])
    assert pruned.tree_text_ == '"(no)"'
    assert pruned.export_text().startswith("no  (no branches")


def test_classes_sorted_as_unique():
    """classes_ are np.unique(y)'s, predictions index them, whatever order the classes come in."""
    y = np.array([3, 1, 2, 1])
    model = ID3Classifier().fit(np.array([["a"], ["b"], ["c"], ["b"]]), y)
    assert list(model.classes_) == [1, 2, 3]
    assert model.classes_.dtype == np.unique(y).dtype
    assert list(model.predict(np.array([["a"], ["c"], ["b"]]))) == [3, 2, 1]
    shares = model.predict_proba(np.array([["a"], ["z"]]))
    assert shares[0].tolist() == [0.0, 0.0, 1.0]
    # An unseen value gets the root's majority, 1 (two of four), with the root's shares.
    assert shares[1].tolist() == [0.5, 0.25, 0.25]


def test_unknown_none():
    model = ID3Classifier(unknown="none").fit(X, Y)
    unseen = pd.DataFrame({"shape": ["square", "square"], "size": ["huge", "big"]})
    predicted = model.predict(unseen)
    assert predicted.dtype == object and predicted[0] is None and predicted[1] == "no"
    assert np.isnan(model.predict_proba(unseen)[0]).all()


def test_tie_keeps_first_seen_class():
    """A leaf of one "b" and one "a": predict gives "b", seen first, while argmax gives "a"."""
    model = ID3Classifier().fit(np.array([["p"], ["p"], ["q"]]), ["b", "a", "a"])
    assert model.tree_text_ == '"(x0 (p (b)) (q (a)))"'
    shares = model.predict_proba(np.array([["p"]]))
    assert shares.tolist() == [[0.5, 0.5]]
    assert model.predict(np.array([["p"]]))[0] == "b"


def test_parameters_checked():
    for params in ({"max_depth": 0}, {"min_split": -1}, {"unknown": "some"},
                   {"criterion": "entropy"}, {"choice": "leaf"},
                   {"prune": True, "confidence": 0.9}, {"n_jobs": 1.5}):
        with pytest.raises(ValueError):
            ID3Classifier(**params).fit(X, Y)


def test_scikit_learn_tools():
    rng = np.random.default_rng(3)
    data = pd.DataFrame({"a": rng.choice(list("pqr"), 300), "b": rng.choice(list("st"), 300)})
    y = np.where(data["a"] == "p", "yes", "no")
    assert cross_val_score(ID3Classifier(), data, y, cv=3).min() == 1.0
    search = GridSearchCV(ID3Classifier(), {"max_depth": [1, 2], "n_jobs": [1, 2]}, cv=3)
    assert search.fit(data, y).best_score_ == 1.0
    pipeline = make_pipeline(ID3Classifier(max_depth=1)).fit(data, y)
    again = pickle.loads(pickle.dumps(pipeline))
    assert (again.predict(data) == pipeline.predict(data)).all()
