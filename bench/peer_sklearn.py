#!/usr/bin/python3
"""scikit-learn's entropy tree on the same CSV files: pandas reads them as strings, ordinal codes
for the attributes, DecisionTreeClassifier(criterion="entropy") with no limits."""
import sys

import pandas as pd
from sklearn.preprocessing import OrdinalEncoder
from sklearn.tree import DecisionTreeClassifier


def main():
    train = pd.read_csv(sys.argv[1], dtype=str, keep_default_na=False)
    test = pd.read_csv(sys.argv[2], dtype=str, keep_default_na=False)
    encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
    x = encoder.fit_transform(train.iloc[:, :-1])
    tree = DecisionTreeClassifier(criterion="entropy", random_state=0).fit(x, train.iloc[:, -1])
    predicted = tree.predict(encoder.transform(test.iloc[:, :-1]))
    error = 100.0 * (predicted != test.iloc[:, -1].to_numpy()).mean()
    print("Classification Error = %.2f%%" % error)


if __name__ == "__main__":
    main()
