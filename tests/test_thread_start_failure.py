"""Native work split over threads when the system refuses to start some of them.

A preloaded shim makes pthread_create fail once a set number of threads has
been started; the scoring and permutation kernels must still give the results
they give with every thread, in a process that does not abort.
"""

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

# Runs each computation with every thread, then again with thread starts
# limited, and prints whether the two agree and how many starts were refused.
SCRIPT = textwrap.dedent(
    """
    import ctypes, sys
    import numpy as np
    from quorvel_sdk.fast.algorithms import outlier_trees, twosample

    shim = ctypes.CDLL(sys.argv[1])
    allowed = int(sys.argv[2])

    X = np.random.RandomState(0).standard_normal((20000, 4))
    forest = outlier_trees.IsolationForest(n_estimators=20, random_state=1).fit(X)
    sample = np.random.RandomState(2).standard_normal((640, 700))
    arguments = dict(n_permutations=300, random_state=11, dtype=np.float64)

    def run():
        return (forest.decision_function(X).tolist(),
                twosample.permutation_test_twosample(sample[:300], sample[300:] + 0.02, **arguments))

    expected = run()
    shim.limit_thread_starts(allowed)
    got = run()
    print(got == expected, shim.refused_thread_starts())
    """
)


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
    same, refused = finished.stdout.split()
    assert same == "True"
    assert int(refused) > 0  # the limit was reached, so some work fell back to this thread
