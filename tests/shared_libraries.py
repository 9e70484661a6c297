"""Small C libraries that tests build and load into child processes."""

import shutil
import subprocess

import pytest


def shared_library(directory, name, source, *flags):
    """`source` (C) built into `directory`/`name`.so; skips the test where the
    machine has no C compiler."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip(f"no C compiler to build {name}")
    (directory / f"{name}.c").write_text(source)
    library = directory / f"{name}.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(directory / f"{name}.c"), *flags],
                   check=True)
    return library
