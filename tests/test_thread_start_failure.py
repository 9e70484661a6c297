"""Native work split over threads when the system refuses to start some of them.

A preloaded shim makes pthread_create fail once a set number of threads has
been started; the scoring and permutation kernels must still give the results
they give with every thread, in a process that does not abort.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static int allowed = -1; /* threads still allowed to start; -1: no limit */
static int refused = 0;

void limit_thread_starts(int count) { __atomic_store_n(&allowed, count, __ATOMIC_SEQ_CST); }
int refused_thread_starts(void) { return __atomic_load_n(&refused, __ATOMIC_SEQ_CST); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static create_function real;
  if (!real) real = (create_function)dlsym(RTLD_NEXT, "pthread_create");
  int left = __atomic_load_n(&allowed, __ATOMIC_SEQ_CST);
  if (left == 0) {
    __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
    return EAGAIN;
  }
  if (left > 0) __atomic_sub_fetch(&allowed, 1, __ATOMIC_SEQ_CST);
  return real(thread, attributes, start, argument);
}
"""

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


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the pthread_create shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "refuse_threads.c"
    source.write_text(SHIM)
    library = directory / "refuse_threads.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    return library


@pytest.mark.parametrize("allowed", [0, 1, 2])
def test_workers_that_cannot_start_leave_the_results_unchanged(shim, allowed):
    environment = dict(os.environ, LD_PRELOAD=str(shim))
    finished = subprocess.run([sys.executable, "-c", SCRIPT, str(shim), str(allowed)],
                              env=environment, capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    *results, refused = json.loads(finished.stdout)
    assert results == unlimited_results()
    assert refused > 0  # the limit was reached, so some work fell back to this thread
