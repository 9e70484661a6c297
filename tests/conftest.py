"""Fixtures shared by the test files."""

import os

import pytest

from probe_fixtures import torch_threads
from shared_libraries import shared_library
from quorvel_sdk.fast import progress
from quorvel_testkit.fixtures import make_tiny_model

# Preloaded into a child process, makes pthread_create fail (EAGAIN) once a set
# number of threads has been started, and counts the refusals.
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


@pytest.fixture(scope="session")
def thread_start_shim(tmp_path_factory):
    """A shared library to preload (LD_PRELOAD) that refuses thread starts on request."""
    return shared_library(tmp_path_factory.mktemp("shim"), "refuse_threads", SHIM, "-ldl")


# Loaded by a child: its exit-time destructor keeps the process alive for 3 s
# after the interpreter has finalised, as a library's clean-up (a thread pool's
# shutdown, say) can, so that a daemon thread is ended by the interpreter then.
SLOW_EXIT = r"""
#include <unistd.h>
__attribute__((destructor)) static void slow_exit(void) { sleep(3); }
"""


@pytest.fixture(scope="session")
def slow_exit_library(tmp_path_factory):
    """A shared library for a child to load (ctypes.CDLL) that makes its exit 3 s longer."""
    return shared_library(tmp_path_factory.mktemp("slow_exit"), "slow_exit", SLOW_EXIT)


@pytest.fixture(scope="session")
def thread_start_environment(thread_start_shim):
    """The environment of a child process that preloads the shim, after any library
    preloaded already (a sanitizer runtime must stay first)."""
    preloaded = os.environ.get("LD_PRELOAD", "").split()
    return dict(os.environ, LD_PRELOAD=" ".join([*preloaded, str(thread_start_shim)]))


@pytest.fixture
def fresh_display(monkeypatch):
    """The test gets its own process-wide display, in rich mode."""
    monkeypatch.setenv("USE_TQDM", "0")
    progress.ProgressWrapper._instance = None
    yield
    if progress.ProgressWrapper._instance is not None:
        progress.ProgressWrapper._instance.stop()
    progress.ProgressWrapper._instance = None


@pytest.fixture(scope="session")
def tiny_model(tmp_path_factory):
    """A tiny causal LM with its tokenizer, written once per session."""
    return make_tiny_model(tmp_path_factory.mktemp("model"))


@pytest.fixture
def one_torch_thread():
    with torch_threads(1):
        yield
