"""Every native module ships a stub that type-checks and names what the module has."""

import ast
import importlib
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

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
    public = {name for name in vars(module) if not name.startswith("__")}
    assert stub_names(stub) == public
