"""Isolation forest fit plus scoring against the NumPy rendering and scikit-learn."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

from common import best_of, report  # noqa: E402
from reference.outlier_trees import IsolationForest as NumpyForest  # noqa: E402
from sklearn.ensemble import IsolationForest as SklearnForest  # noqa: E402

from quorvel_sdk.fast.algorithms.outlier_trees import IsolationForest  # noqa: E402

ROWS, COLUMNS, TREES, SAMPLES = 100_000, 16, 100, 256
X = np.random.RandomState(7).standard_normal((ROWS, COLUMNS))


def native():
    IsolationForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0).fit(X).decision_function(X)


def numpy_rendering():
    NumpyForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0).fit(X).decision_function(X)


def scikit_learn():
    SklearnForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0).fit(X).decision_function(X)


def main():
    native_seconds = best_of(native, repeat=5)
    # The NumPy rendering walks every row in Python: one run is plenty.
    report("IsolationForest fit + decision_function", native_seconds, best_of(numpy_rendering, repeat=1, warm_up=False),
           "NumPy rendering", ROWS, "row")
    report("IsolationForest fit + decision_function", native_seconds, best_of(scikit_learn, repeat=3),
           "scikit-learn", ROWS, "row")


if __name__ == "__main__":
    main()
