"""The module without scikit-learn: the same conventions from its own small stand-ins."""
import subprocess
import sys

CODE = r'''
import pickle, sys, warnings
sys.modules["sklearn"] = None  # as if it were not installed
import numpy as np
import decisiontree
from decisiontree import ID3Classifier, NotFittedError
assert "sklearn" not in [type(b).__module__.split(".")[0] for b in ID3Classifier.__mro__]
assert issubclass(NotFittedError, ValueError) and issubclass(NotFittedError, AttributeError)
model = ID3Classifier(max_depth=2)
assert model.get_params() == {"choice": "node", "confidence": 0.25, "criterion": "gain",
                              "max_depth": 2, "min_split": None, "n_jobs": None, "prune": False,
                              "unknown": "majority"}
assert model.set_params(min_split=3) is model and model.min_split == 3
try:
    model.set_params(depth=1)
    raise SystemExit("set_params took an unknown parameter")
except ValueError:
    pass
try:
    model.predict([["a"]])
    raise SystemExit("predict before fit")
except NotFittedError:
    pass
X = [["a", 1], ["b", 2], ["a", 2], ["b", 1]]
y = ["p", "q", "p", "q"]
assert model.fit(X, y).score(X, y) == 1.0
assert model.score(X, ["p", "p", "p", "p"]) == 0.5
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    ID3Classifier().fit(X, np.array(y).reshape(-1, 1))
assert [w.category.__name__ for w in caught] == ["DataConversionWarning"], caught
try:
    ID3Classifier().fit(X, [0.5, 1.5, 2.5, 3.5])
    raise SystemExit("continuous classes taken")
except ValueError as e:
    assert "Unknown label type: " in str(e)
again = pickle.loads(pickle.dumps(model))
assert list(again.predict(X)) == y and again.tree_text_ == model.tree_text_
print(repr(model))
'''


def test_without_scikit_learn():
    done = subprocess.run([sys.executable, "-c", CODE], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ID3Classifier(")
