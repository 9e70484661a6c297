"""Every native module ships a stub that type-checks, agrees with the built module and
reaches a user's type checker."""

import ast
import importlib
import importlib.util
import os
import pathlib
import shutil
import re
import subprocess
import sys
import textwrap

import pytest

import quorvel_sdk

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBS = sorted((ROOT / "src" / "fast").rglob("*.pyi"))


def native_modules():
    for package_dir in quorvel_sdk.__path__:
        for library in pathlib.Path(package_dir).rglob("*.so"):
            relative = library.relative_to(package_dir).with_suffix("").with_suffix("")
            yield "quorvel_sdk." + ".".join(relative.parts)


def stub_names(stub):
    names = set()
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.asname for alias in node.names if alias.asname)
    return {name for name in names if not name.startswith("__")}


def test_stubs_type_check(tmp_path):
    # Laid out as the installed package, so stubs that import each other (and
    # the host's modules) resolve.
    laid_out = []
    for stub in STUBS:
        package = stub.parent.parent.relative_to(ROOT / "src")
        target = tmp_path / "quorvel_sdk" / package / stub.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(stub, target)
        laid_out.append(str(target))
    result = subprocess.run(
        [
            sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--follow-imports=silent", "--explicit-package-bases",
            "--cache-dir", str(ROOT / "build" / "mypy-cache"), *laid_out,
        ],
        capture_output=True, text=True, cwd=tmp_path,
        env={**os.environ, "MYPYPATH": f"{tmp_path}{os.pathsep}{ROOT / 'host' / 'src'}"},
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module_name", sorted(native_modules()))
def test_stub_matches_module(module_name):
    module = importlib.import_module(module_name)
    stub = pathlib.Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi")
    assert stub.exists(), f"{module_name} ships without a stub"
    assert stub.with_name("py.typed").is_file(), f"{module_name}'s folder is not marked typed"
    public = {name for name in vars(module) if not name.startswith("__")}
    assert stub_names(stub) == public


# The stubs' own types are checked above with every dependency analysed; here
# the heaviest dependencies are left unanalysed (their types become Any), which
# keeps stubtest to seconds while it still compares every name, signature and
# kind of member against the built modules.
STUBTEST_CONFIG = """\
[mypy]
follow_imports = silent
[mypy-torch.*,transformers.*,peft.*,datasets.*,sentence_transformers.*,accelerate.*,pandas.*,pyarrow.*]
follow_imports = skip
follow_imports_for_stubs = True
"""


def test_stubs_agree_with_the_built_modules(tmp_path):
    config = tmp_path / "stubtest.ini"
    config.write_text(STUBTEST_CONFIG)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config),
         *sorted(native_modules())],
        capture_output=True, text=True, cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(ROOT / "host" / "src")},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_users_type_checker_reports_wrong_calls(tmp_path):
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent("""\
        import numpy as np

        from quorvel_sdk.fast.algorithms.outlier_trees import IsolationForest, IsolationTreeNode
        from quorvel_sdk.fast.algorithms.twosample import permutation_test_twosample
        from quorvel_sdk.fast.args import decrypt_param, encrypt_param
        from quorvel_sdk.fast.progress import ProgressWrapper
        from quorvel_sdk.fast.train.metric_history import AdaptiveLogBuffer

        token = encrypt_param("secret")
        text = decrypt_param(token) if token is not None else None
        buffer = AdaptiveLogBuffer(max_size=10)
        buffer.add({"step": 1, "loss": 0.5})
        statistic, p_value = permutation_test_twosample(np.zeros((3, 2)), np.ones((3, 2)))

        encrypt_param(42)
        length: int = decrypt_param("x")
        decrypt_param(token="x")
        AdaptiveLogBuffer(max_size="10")
        buffer.add([1])
        ProgressWrapper().update(3)
        buffer.missing()
        permutation_test_twosample(np.zeros((3, 2)), n_permutations=10)
        IsolationForest(n_estimators="5")

        class Forest(IsolationForest): ...

        class Node(IsolationTreeNode): ...

        forest: Forest = Forest.from_dict({}).fit(np.zeros((4, 2)))
        node: Node = Node.from_dict({})
        """))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(ROOT / "build" / "mypy-cache-user"), script.name],
        capture_output=True, text=True, cwd=tmp_path,
    )
    reported = set(re.findall(r"^user_script\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M))
    assert reported == {
        ("15", "arg-type"), ("16", "assignment"), ("17", "call-arg"), ("18", "arg-type"),
        ("19", "arg-type"), ("20", "arg-type"), ("21", "attr-defined"), ("22", "call-arg"),
        ("23", "arg-type"),
    }, result.stdout + result.stderr


# What a user's type checker makes of the launcher's two kinds of result and of the
# two-sample wrapper's keywords: each snippet with the errors it must report, as
# (line within the snippet, error code).
USER_CASES = {
    "foreground-run-gives-the-exit-code": ("""
        code: int = run_script("steps.py", args={"steps": 3}, python_executable=sys.executable)
        status: int = run_with_live_output(["uname", "-s"])
        """, set()),
    "background-run-by-keyword-gives-a-handle": ("""
        handle: QuorvelProcess = run_script("steps.py", args={"steps": 3}, python_executable=sys.executable,
                                            daemon=True)
        returned: int | None = handle.wait(60.0)
        live: QuorvelProcess = run_with_live_output(["sleep", "1"], daemon=True)
        """, set()),
    "background-run-by-position-gives-a-handle": ("""
        handle: QuorvelProcess = run_script("steps.py", None, None, "python", None, True)
        live: QuorvelProcess = run_with_live_output("sleep 1", True)
        """, set()),
    "a-foreground-exit-code-has-no-wait": ("""
        run_script("steps.py").wait(60.0)
        run_with_live_output("true").wait()
        """, {(1, "attr-defined"), (2, "attr-defined")}),
    "an-undecided-daemon-gives-either": ("""
        def started(daemon: bool) -> None:
            run_script("steps.py", daemon=daemon).wait(60.0)
            code: int = run_script("steps.py", daemon=daemon)
        """, {(2, "union-attr"), (3, "assignment")}),
    "the-wrappers-keywords-are-the-tests": ("""
        X, Y = np.zeros((8, 2)), np.ones((8, 2))
        mmd, p_value = twosample_test_with_effect_size(X, Y, n_permutations=500, random_state=0)
        twosample_test_with_effect_size(X, Y, kernel="cosine", subsample=4, dtype=np.float64)
        twosample_test_with_effect_size(X=X, Y=Y, kernel=lambda Z: Z @ Z.T)
        twosample_test_with_effect_size(X, Y, n_permutation=500)
        twosample_test_with_effect_size(X, Y, "cosine")
        twosample_test_with_effect_size(X, Y, n_permutations="500")
        """, {(5, "call-arg"), (6, "call-arg"), (7, "arg-type")}),
}
USER_HEADER = """\
import sys

import numpy as np

from quorvel_sdk.fast.algorithms.twosample import twosample_test_with_effect_size
from quorvel_sdk.fast.processes.launcher import QuorvelProcess, run_script, run_with_live_output

"""


@pytest.fixture(scope="module")
def user_case_errors(tmp_path_factory):
    """Case name -> the (line, error code) pairs that mypy reports in its snippet; one run for all."""
    folder = tmp_path_factory.mktemp("user_cases")
    offset = USER_HEADER.count("\n")
    files = {}
    for number, (name, (snippet, _)) in enumerate(USER_CASES.items()):
        files[f"case_{number}.py"] = name
        (folder / f"case_{number}.py").write_text(USER_HEADER + textwrap.dedent(snippet).lstrip("\n"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(ROOT / "build" / "mypy-cache-user"), *files],
        capture_output=True, text=True, cwd=folder,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr  # 2: mypy itself failed
    errors = {name: set() for name in USER_CASES}
    for file, line, code in re.findall(r"^(case_\d+\.py):(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M):
        errors[files[file]].add((int(line) - offset, code))
    return errors, result.stdout + result.stderr


@pytest.mark.parametrize("name", USER_CASES)
def test_a_users_type_checker_follows_the_launcher_results_and_the_test_keywords(user_case_errors, name):
    errors, output = user_case_errors
    assert errors[name] == USER_CASES[name][1], output
