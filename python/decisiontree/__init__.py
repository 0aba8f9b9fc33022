"""decisiontree from Python: ``ID3Classifier``, a scikit-learn estimator whose tree is the one the
program ``decisiontree`` grows on the same rows written as CSV, byte for byte, for any ``n_jobs``.

Every value is a category, compared exactly; doc/python.md gives the rule by which a cell
becomes its category's text:

- a string is itself; ``True`` and ``False`` are ``True`` and ``False``;
- an integer is its decimal digits; a float that is a whole number below 1e16 in magnitude is
  written as that integer (``1.0`` is ``1``, ``-0.0`` is ``0``), any other float as the
  shortest digits that read back to it in its column's own type (float32's 0.1 is ``0.1``),
  positional from 1e-4 to 1e16 and in scientific notation (``1e-05``, ``1e+16``) beyond;
- a categorical column is its categories by that rule, going in as their codes;
- NaN, None and infinities are refused (``ValueError``), a cell that is no string, number or
  boolean too (``TypeError``), and so is a value holding a comma or a line end, which no CSV file
  of the program can hold.
"""

import numbers
import os
import tempfile
import warnings

import numpy as np

from ._decisiontree import Learned, __version__

try:
    from sklearn.base import BaseEstimator, ClassifierMixin
    from sklearn.exceptions import DataConversionWarning, NotFittedError
    from sklearn.utils.multiclass import check_classification_targets
except ImportError:  # scikit-learn is not needed, only followed
    from ._estimator import BaseEstimator, ClassifierMixin, DataConversionWarning, NotFittedError
    from ._estimator import check_classification_targets

try:
    import pandas
except ImportError:
    pandas = None

__all__ = ["ID3Classifier", "NotFittedError", "__version__"]

_UNKNOWN = ("majority", "none")
_CRITERIA = {"gain": False, "gain-ratio": True, "gain_ratio": True}
_CHOICES = {"node": False, "branch": True}


def _float_text(value):
    """The text of a finite float, in its own type."""
    if value == np.floor(value) and abs(value) < 1e16:
        return str(int(value))
    if 1e-4 <= abs(value) < 1e16:
        return np.format_float_positional(value, unique=True, trim="-")
    return np.format_float_scientific(value, unique=True, trim="-")


def _refuse_float(value, what):
    if np.isnan(value):
        raise ValueError("Input %s contains NaN." % what)
    if np.isinf(value):
        raise ValueError("Input %s contains infinity or a value too large for %r." % (
            what, np.asarray(value).dtype))


def _cell_text(value, what):
    """The text of one cell of an object column or of a column's categories."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        value = value if isinstance(value, np.floating) else np.float64(value)
        _refuse_float(value, what)
        return _float_text(value + value.dtype.type(0.0))
    if isinstance(value, numbers.Complex):
        raise ValueError("Complex data not supported")
    if value is None or (pandas is not None and value is pandas.NA):
        raise ValueError("Input %s contains None." % what)
    raise TypeError("argument must be a string or a number, not %r" % type(value).__name__)


def _factorize(values):
    """Codes and the distinct values they number, in any order."""
    if pandas is not None:
        codes, uniques = pandas.factorize(values)
        return codes, np.asarray(uniques)
    uniques, codes = np.unique(values, return_inverse=True)
    return codes, uniques


def _array_column(values, what, fitted=None):
    """(codes, texts) of a 1-D numpy column by its dtype, or numbers by the float type of the
    column they were `fitted` on."""
    if fitted is not None and values.dtype.kind in "fiu":
        values = values.astype(fitted)
    kind = values.dtype.kind
    if kind == "b":
        return values.astype(np.int8), ["False", "True"]
    if kind == "c":
        raise ValueError("Complex data not supported")
    if kind == "f":
        if not np.isfinite(values).all():
            _refuse_float(values[~np.isfinite(values)][0], what)
        # -0.0 + 0.0 is 0.0: one category with 0.0.
        plain = values + values.dtype.type(0.0)
        codes, uniques = _factorize(plain.astype(np.float32) if kind == "f" and
                                    values.dtype.itemsize < 4 else plain)
        uniques = uniques.astype(values.dtype)
        return codes, [_float_text(v) for v in uniques]
    if kind in "iu":
        codes, uniques = _factorize(values)
        return codes, [str(int(v)) for v in uniques]
    if kind == "U":
        codes, uniques = _factorize(values.astype(object))
        return codes, [str(v) for v in uniques]
    if kind == "O":
        if pandas is not None and pandas.api.types.infer_dtype(values, skipna=False) == "string":
            codes, uniques = _factorize(values)
            return codes, list(uniques)
        texts = np.array([_cell_text(v, what) for v in values], dtype=object)
        codes, uniques = _factorize(texts)
        return codes, list(uniques)
    raise TypeError("argument must be a string or a number, not %s" % values.dtype)


def _series_column(series, what, fitted=None):
    """(codes, texts) of a DataFrame's column: a categorical one by its codes."""
    if isinstance(series.dtype, pandas.CategoricalDtype):
        codes = series.cat.codes.to_numpy()
        if (codes < 0).any():
            raise ValueError("Input %s contains NaN." % what)
        return codes, [_cell_text(v, what) for v in series.cat.categories]
    values = series.to_numpy()
    if values.dtype.kind == "O" and series.dtype.kind != "O":
        values = series.to_numpy(dtype=object)  # nullable and extension types
    return _array_column(values, what, fitted)


def _checked(columns, names):
    """The columns, their codes contiguous; a value or a name the CSV file cannot hold refused."""
    for name in names:
        if any(c in name for c in ",\n\r"):
            raise ValueError("a column name holding a comma or a line end cannot be one in the "
                             "program's CSV files: %r" % name)
    out = []
    for (codes, texts), name in zip(columns, names):
        for text in texts:
            if any(c in text for c in ",\n\r"):
                raise ValueError("a value holding a comma or a line end cannot be a category "
                                 "(no CSV file of the program can hold it): %r in column %r"
                                 % (text, name))
        out.append((np.ascontiguousarray(codes), texts))
    return out


def _is_dataframe(X):
    return pandas is not None and isinstance(X, pandas.DataFrame)


def _size_problems(shape):
    """Refuses a table without columns or rows."""
    if shape[1] == 0:
        raise ValueError("0 feature(s) (shape=%r) while a minimum of 1 is required." % (shape,))
    if shape[0] == 0:
        raise ValueError("0 sample(s) (shape=%r) while a minimum of 1 is required." % (shape,))


def _shape_problems(X):
    """Refuses an array that is not a table of rows of at least one column."""
    if X.ndim < 2:
        raise ValueError(
            "Expected 2D array, got %s instead:\narray=%r.\nReshape your data either using "
            "array.reshape(-1, 1) if your data has a single feature or array.reshape(1, -1) if "
            "it contains a single sample." % ("scalar array" if X.ndim == 0 else "1D array", X))
    if X.ndim > 2:
        raise ValueError("Found array with dim %d. Expected <= 2." % X.ndim)
    _size_problems(X.shape)


def _float_types(X):
    """Per column of X, its float type, or None: what numbers are read as when predicting."""
    types = X.dtypes if _is_dataframe(X) else [np.asarray(X).dtype] * np.shape(X)[1]
    return [t if getattr(t, "kind", None) == "f" else None for t in types]


def _numeric(X):
    """A list of rows as an array: numbers in their own type, unless strings are among them."""
    array = np.asarray(X)
    return array if array.dtype.kind not in "US" else np.array(X, dtype=object)


def _columns(X, fitted=None):
    """The columns of X as (codes, texts), the names of a DataFrame's (None otherwise), rows;
    numbers of a column `fitted` on floats (a list of types or None) as that type."""
    if hasattr(X, "toarray") or type(X).__module__.startswith("scipy.sparse"):
        raise TypeError("A sparse matrix was passed, but dense data is required: every value "
                        "is a category. Use X.toarray() to convert to a dense numpy array.")
    if _is_dataframe(X):
        _size_problems(X.shape)
        names = [str(c) for c in X.columns]
        fitted = _fitted_types(fitted, X.shape)
        columns = [_series_column(X.iloc[:, k], "X", fitted[k]) for k in range(X.shape[1])]
        given = [c for c in X.columns]
        return columns, given, names, X.shape[0]
    X = _numeric(X) if isinstance(X, (list, tuple)) else np.asarray(X)
    _shape_problems(X)
    names = ["x%d" % k for k in range(X.shape[1])]
    fitted = _fitted_types(fitted, X.shape)
    columns = [_array_column(X[:, k], "X", fitted[k]) for k in range(X.shape[1])]
    return columns, None, names, X.shape[0]


def _fitted_types(fitted, shape):
    """The fitted float types for X of `shape`: none where they are unknown or do not fit."""
    return fitted if fitted is not None and len(fitted) == shape[1] else [None] * shape[1]


# The largest number the program takes for a count (a C int).
_LARGEST = 2**31 - 1


def _threads(n_jobs):
    """The program's -j of scikit-learn's n_jobs: 0 for every core the process may run on."""
    if n_jobs is None or n_jobs in (0, -1):
        return 0
    if not isinstance(n_jobs, numbers.Integral):
        raise ValueError("n_jobs must be an integer or None, not %r" % (n_jobs,))
    if n_jobs > 0:
        return min(int(n_jobs), _LARGEST)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, cores + 1 + int(n_jobs))


def _limit(value, name):
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError("%s must be None or a whole number of at least 1, not %r" %
                         (name, value))
    # As the command line takes it: a limit past the program's largest number is no limit.
    return min(int(value), _LARGEST)


class ID3Classifier(ClassifierMixin, BaseEstimator):
    """The program's decision tree as a scikit-learn classifier.

    Parameters, as the program's options of the same names: ``max_depth`` (``--max-depth``,
    None for no limit), ``min_split`` (``--min-split``), ``unknown`` (``--unknown``: "majority",
    the default here, gives a row without a branch its node's most frequent class; "none" gives
    it no class, None in an object array), ``criterion`` ("gain" or "gain-ratio"), ``choice``
    ("node" or "branch"), ``prune`` and ``confidence`` (``--prune``, ``--confidence``), ``n_jobs``
    (None, 0 or -1 for every core the process may run on, 1 for one thread, -2 for all but one).

    Learned: ``classes_`` (as ``np.unique(y)`` gives them), ``n_features_in_``,
    ``feature_names_in_`` (for a DataFrame of string column names), ``tree_text_`` (the line
    the program writes to standard error).
    """

    def __init__(self, max_depth=None, min_split=None, unknown="majority", n_jobs=None,
                 criterion="gain", choice="node", prune=False, confidence=0.25):
        self.max_depth = max_depth
        self.min_split = min_split
        self.unknown = unknown
        self.n_jobs = n_jobs
        self.criterion = criterion
        self.choice = choice
        self.prune = prune
        self.confidence = confidence

    def _more_tags(self):
        return {"requires_y": True}

    def _settings(self):
        if self.unknown not in _UNKNOWN:
            raise ValueError("unknown must be 'majority' or 'none', not %r" % (self.unknown,))
        if self.criterion not in _CRITERIA:
            raise ValueError("criterion must be 'gain' or 'gain-ratio', not %r" %
                             (self.criterion,))
        if self.choice not in _CHOICES:
            raise ValueError("choice must be 'node' or 'branch', not %r" % (self.choice,))
        confidence = 0.0
        if self.prune:
            confidence = self.confidence
            if not isinstance(confidence, numbers.Real) or not 0.0 < confidence <= 0.5:
                raise ValueError("confidence must be above 0 and at most 0.5, not %r" %
                                 (confidence,))
        return (_limit(self.max_depth, "max_depth"), _limit(self.min_split, "min_split"),
                _CRITERIA[self.criterion], _CHOICES[self.choice], float(confidence),
                self.unknown == "majority")

    def fit(self, X, y):
        """Grows the tree of X's rows, classes y; returns self."""
        settings = self._settings()
        threads = _threads(self.n_jobs)
        if y is None:
            raise ValueError("%s requires y to be passed, but the target y is None." %
                             type(self).__name__)
        columns, given, names, rows = _columns(X)
        codes, classes, texts = self._classes_of(y, rows)
        types = _float_types(X if _is_dataframe(X) else (
            _numeric(X) if isinstance(X, (list, tuple)) else np.asarray(X)))
        columns = _checked(columns + [(codes, texts)], names + ["class"])
        learned = Learned()
        learned.fit(columns[:-1], names + ["class"], columns[-1], *settings, threads)
        self._learned = learned
        self._class_texts = texts
        self._float_types = types
        self.classes_ = classes
        self.n_features_in_ = len(names)
        self._keep_names(given)
        self.tree_text_ = learned.tree_text()
        return self

    def _keep_names(self, given):
        if given is not None and all(isinstance(c, str) for c in given):
            self.feature_names_in_ = np.asarray(given, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_

    @staticmethod
    def _classes_of(y, rows):
        """y's codes into the sorted classes, the classes and their texts."""
        categorical = pandas is not None and isinstance(y, (pandas.Series, pandas.Categorical)) \
            and isinstance(y.dtype, pandas.CategoricalDtype)
        if categorical:
            y = y.cat if isinstance(y, pandas.Series) else y
            codes = np.asarray(y.codes)
            if (codes < 0).any():
                raise ValueError("Input y contains NaN.")
            uniques = np.asarray(y.categories, dtype=object)
        else:
            y = np.asarray(y)
            if y.ndim == 2 and y.shape[1] == 1:
                warnings.warn("A column-vector y was passed when a 1d array was expected. Please "
                              "change the shape of y to (n_samples, ), for example using "
                              "ravel().", DataConversionWarning, stacklevel=3)
                y = y.ravel()
            if y.ndim != 1:
                raise ValueError("y must be one column of classes, not of shape %r" % (y.shape,))
            if y.dtype.kind == "f" and not np.isfinite(y).all():
                _refuse_float(y[~np.isfinite(y)][0], "y")
            if y.dtype.kind == "O":
                for value in y:  # a class is a cell too: None, NaN and the like are refused
                    _cell_text(value, "y")
            check_classification_targets(y)
            codes, uniques = _factorize(y)
        if len(codes) != rows:
            raise ValueError("Found input variables with inconsistent numbers of samples: "
                             "[%d, %d]" % (rows, len(codes)))
        present = np.bincount(codes, minlength=len(uniques)) > 0
        order = np.argsort(uniques, kind="stable")
        order = order[present[order]]
        place = np.full(len(uniques), -1, dtype=np.int64)
        place[order] = np.arange(len(order))
        classes = uniques[order]
        texts = [_cell_text(c, "y") for c in classes]
        if len(set(texts)) != len(texts):
            raise ValueError("two classes are written alike: %r" % (texts,))
        return place[codes], classes, texts

    def _fitted(self):
        if not hasattr(self, "_learned"):
            raise NotFittedError("This %s instance is not fitted yet. Call 'fit' with "
                                 "appropriate arguments before using this estimator." %
                                 type(self).__name__)
        return self._learned

    def _walked(self, X):
        learned = self._fitted()
        columns, given, names, _ = _columns(X, getattr(self, "_float_types", None))
        self._check_names(given)
        if len(names) != self.n_features_in_:
            raise ValueError("X has %d features, but %s is expecting %d features as input." %
                             (len(names), type(self).__name__, self.n_features_in_))
        return learned, _checked(columns, names)

    def _check_names(self, given):
        fitted = getattr(self, "feature_names_in_", None)
        named = given is not None and all(isinstance(c, str) for c in given)
        if fitted is None and named:
            warnings.warn("X has feature names, but %s was fitted without feature names" %
                          type(self).__name__, UserWarning)
        elif fitted is not None and not named:
            warnings.warn("X does not have valid feature names, but %s was fitted with feature "
                          "names" % type(self).__name__, UserWarning)
        elif fitted is not None and list(given) != list(fitted):
            raise ValueError("The feature names should match those that were passed during "
                             "fit.\nFeature names seen at fit time, yet now missing or in "
                             "another order: %r, now %r" % (list(fitted), list(given)))

    def predict(self, X):
        """Each row's class, as the program's walk gives it. With unknown="none" a row without a
        branch gets None (in an object array), which scikit-learn's scoring cannot take."""
        learned, columns = self._walked(X)
        places = learned.predict(columns, _threads(self.n_jobs))
        if (places >= 0).all():
            return self.classes_[places]
        out = np.empty(len(places), dtype=object)
        out[places >= 0] = self.classes_[places[places >= 0]]
        return out

    def predict_proba(self, X):
        """Per row, each class's share (columns in classes_ order) among the training examples
        of the leaf that classified it, or, for a row given a node's majority, of that node; NaN
        for a row without a class. Where shares tie, predict() keeps the program's class (the
        first seen), which may not be classes_[argmax]."""
        learned, columns = self._walked(X)
        return learned.predict_proba(columns, _threads(self.n_jobs))

    def export_text(self):
        """The tree as the outline decisiontree-show-tree prints."""
        from . import _showtree
        import json
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "model.json")
            self.save_model(path)
            with open(path, encoding="utf-8") as f:
                root = _showtree.from_model(json.load(f))
        return "\n".join(_showtree.outline(root)) + "\n"

    def save_model(self, path):
        """Writes the tree as the program's --save-model does (doc/model-format.md)."""
        self._fitted().save(os.fsencode(path))

    def load_model(self, path):
        """Takes the tree of a model file the program or save_model() wrote, as --load-model
        does; classes_ are then its classes' texts, sorted. Returns self."""
        learned = Learned()
        learned.load(os.fsencode(path), self._settings()[-1])
        texts = sorted(learned.classes())
        learned.order_classes(texts)
        self._learned = learned
        self._class_texts = texts
        self.classes_ = np.asarray(texts)
        names = learned.columns()[:-1]
        self.n_features_in_ = len(names)
        self.feature_names_in_ = np.asarray(names, dtype=object)
        self.tree_text_ = learned.tree_text()
        return self

    def __getstate__(self):
        state = super().__getstate__() if hasattr(super(), "__getstate__") else dict(
            self.__dict__)
        state = dict(state)
        if "_learned" in state:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "model.json")
                self.save_model(path)
                with open(path, "rb") as f:
                    state["_learned"] = f.read()
        return state

    def __setstate__(self, state):
        model = state.pop("_learned", None)
        if hasattr(super(), "__setstate__"):
            super().__setstate__(state)
        else:
            self.__dict__.update(state)
        if model is not None:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "model.json")
                with open(path, "wb") as f:
                    f.write(model)
                learned = Learned()
                learned.load(os.fsencode(path), self.unknown == "majority")
            learned.order_classes(self._class_texts)
            self._learned = learned
