"""Every native module ships a stub that type-checks and names what the module has."""

import ast
import importlib
import importlib.util
import pathlib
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
        elif isinstance(node, ast.Import):
            names.update(alias.asname for alias in node.names if alias.asname)
    return {name for name in names if not name.startswith("__")}


def test_stubs_type_check():
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *map(str, STUBS)],
        capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module_name", sorted(native_modules()))
def test_stub_matches_module(module_name):
    module = importlib.import_module(module_name)
    stub = pathlib.Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi")
    assert stub.exists(), f"{module_name} ships without a stub"
    public = {name for name in vars(module) if not name.startswith("__")}
    assert stub_names(stub) == public
