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
