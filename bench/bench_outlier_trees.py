"""Isolation forest fit plus scoring against scikit-learn and isotree (all
threads each), at 100,000 and 1,000,000 rows of 16 columns, with both phases
shown; and against the NumPy rendering on fewer rows, whose trees ours must
equal (the rendering walks every row in Python).

isotree is a benchmark-only baseline (requirements/bench.txt); without it
that column is skipped.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

from common import SETTLE_SECONDS, report  # noqa: E402
from reference.outlier_trees import IsolationForest as NumpyForest  # noqa: E402
from sklearn.ensemble import IsolationForest as SklearnForest  # noqa: E402

from quorvel_sdk.fast.algorithms.outlier_trees import IsolationForest  # noqa: E402

try:
    from isotree import IsolationForest as IsotreeForest
except ImportError:  # pragma: no cover - a benchmark-only dependency
    IsotreeForest = None

COLUMNS, TREES, SAMPLES = 16, 100, 256


def ours():
    return IsolationForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0)


def scikit_learn():
    return SklearnForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0, n_jobs=-1)


def isotree():
    return IsotreeForest(ntrees=TREES, sample_size=SAMPLES, ndim=1, missing_action="fail",
                         nthreads=-1, random_seed=0)


SCORE = {"ours": "decision_function", "scikit-learn": "decision_function", "isotree": "predict"}


def phases(name, make, X, repeat):
    """Fit and score times of the run with the fastest total, in seconds."""
    time.sleep(SETTLE_SECONDS)
    make().fit(X)  # warm-up
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        model = make().fit(X)
        fitted = time.perf_counter()
        getattr(model, SCORE[name])(X)
        scored = time.perf_counter()
        run = (fitted - start, scored - fitted)
        if best is None or sum(run) < sum(best):
            best = run
    return best


def compare(rows, repeat):
    X = np.random.RandomState(7).standard_normal((rows, COLUMNS))
    baselines = [("scikit-learn", scikit_learn)]
    if IsotreeForest is not None:
        baselines.append(("isotree", isotree))
    fit, score = phases("ours", ours, X, repeat)
    print(f"{rows:,} rows x {COLUMNS}: ours fit {fit * 1e3:.0f} ms + score {score * 1e3:.0f} ms")
    for name, make in baselines:
        other_fit, other_score = phases(name, make, X, repeat)
        print(f"  {name}: fit {other_fit * 1e3:.0f} ms + score {other_score * 1e3:.0f} ms")
        report(f"  fit + score, {rows:,} rows", fit + score, other_fit + other_score, name, rows, "row")


def check_against_rendering(rows=10_000):
    X = np.random.RandomState(7).standard_normal((rows, COLUMNS))
    start = time.perf_counter()
    native = ours().fit(X)
    native_scores = native.decision_function(X)
    native_seconds = time.perf_counter() - start
    start = time.perf_counter()
    expected = NumpyForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0).fit(X)
    expected_scores = expected.decision_function(X)
    expected_seconds = time.perf_counter() - start
    assert native.to_dict() == expected.to_dict()
    assert np.array_equal(native_scores, expected_scores)
    report(f"fit + score, {rows:,} rows (same trees and scores)", native_seconds, expected_seconds,
           "NumPy rendering", rows, "row")


def main():
    check_against_rendering()
    compare(100_000, repeat=5)
    compare(1_000_000, repeat=3)


if __name__ == "__main__":
    main()
