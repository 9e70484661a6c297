"""Native work split over threads when the system refuses to start some of them.

A preloaded shim makes pthread_create fail once a set number of threads has
been started; the scoring and permutation kernels must still give the results
they give with every thread, in a process that does not abort.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# Fits and scores a forest and runs a two-sample test; the child process runs
# it with thread starts limited from the first one on (so the worker pool
# itself is short of threads, or has none), this process with every thread.
COMPUTE = textwrap.dedent(
    """
    import numpy as np
    from quorvel_sdk.fast.algorithms import outlier_trees, twosample

    def compute():
        X = np.random.RandomState(0).standard_normal((20000, 4))
        forest = outlier_trees.IsolationForest(n_estimators=20, random_state=1).fit(X)
        sample = np.random.RandomState(2).standard_normal((640, 700))
        arguments = dict(n_permutations=300, random_state=11, dtype=np.float64)
        statistic, p_value = twosample.permutation_test_twosample(
            sample[:300], sample[300:] + 0.02, **arguments)
        return [forest.decision_function(X).tolist(), float(statistic), p_value]
    """
)

SCRIPT = COMPUTE + textwrap.dedent(
    """
    import ctypes, json, sys

    shim = ctypes.CDLL(sys.argv[1])
    shim.limit_thread_starts(int(sys.argv[2]))
    print(json.dumps(compute() + [shim.refused_thread_starts()]))
    """
)


def unlimited_results():
    namespace = {}
    exec(COMPUTE, namespace)
    return namespace["compute"]()


@pytest.mark.parametrize("allowed", [0, 1, 2])
def test_workers_that_cannot_start_leave_the_results_unchanged(thread_start_shim,
                                                             thread_start_environment, allowed):
    finished = subprocess.run([sys.executable, "-c", SCRIPT, str(thread_start_shim), str(allowed)],
                              env=thread_start_environment, capture_output=True, text=True,
                              timeout=300)
    assert finished.returncode == 0, finished.stderr
    *results, refused = json.loads(finished.stdout)
    assert results == unlimited_results()
    if len(os.sched_getaffinity(0)) - 1 > allowed:
        assert refused > 0  # a pool wanted more threads, so some work fell back to this thread
