"""What the estimator takes from scikit-learn, where scikit-learn is not installed: its
conventions for parameters, scoring and errors, without the library."""
import inspect

import numpy as np


class NotFittedError(ValueError, AttributeError):
    """A fitted estimator's method called before fit()."""


class DataConversionWarning(UserWarning):
    """Data given in another form than the estimator takes, converted."""


def check_classification_targets(y):
    """Classes as scikit-learn's check has them: floats that are not whole numbers are refused."""
    if y.dtype.kind == "f" and (y != np.floor(y)).any():
        raise ValueError("Unknown label type: 'continuous'")


class BaseEstimator:
    """get_params() and set_params() over the parameters __init__ names."""

    @classmethod
    def _parameter_names(cls):
        signature = inspect.signature(cls.__init__)
        return sorted(p.name for p in signature.parameters.values() if p.name != "self")

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._parameter_names()}

    def set_params(self, **params):
        valid = self._parameter_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError("Invalid parameter %r for estimator %s. Valid parameters are: "
                                 "%r." % (name, type(self).__name__, valid))
            setattr(self, name, value)
        return self

    def __repr__(self):
        given = ", ".join("%s=%r" % item for item in self.get_params().items())
        return "%s(%s)" % (type(self).__name__, given)


class ClassifierMixin:
    """score(): the share of rows predicted right."""

    _estimator_type = "classifier"

    def score(self, X, y, sample_weight=None):
        right = np.asarray(self.predict(X) == np.asarray(y), dtype=float)
        return float(np.average(right, weights=sample_weight))
