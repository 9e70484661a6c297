"""The package declares what its modules need: built with pip and installed into a
fresh environment with an extra, each module the README assigns to that extra
imports, and the set-up picks torch's build as documented."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib
import zipfile

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parent.parent
RUNTIME_PINS = ROOT / "requirements" / "runtime.txt"
SERVE_PINS = ROOT / "requirements" / "serve-onnx.txt"
SELF_REFERENCE = re.compile(r"quorvel-sdk-fast\[([\w,]+)\]")
MODULE_CALL = re.compile(r"quorvel_add(?:_numeric)?_module\(\s*(fast(?:\.\w+)+)")
INSTALL_TIMEOUT = 1800


def built_modules():
    """Every module the build defines, by its dotted name."""
    listings = [ROOT / "CMakeLists.txt", *(ROOT / "src").rglob("CMakeLists.txt")]
    names = {"quorvel_sdk." + name for listing in listings for name in MODULE_CALL.findall(listing.read_text())}
    assert names, "no module found in the build files"
    return names


def readme_extras():
    """{module: (extra or None, host modules it imports when loaded)} from the
    README's table under "Installing"."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Installing\n", 1)[1].split("\n## ", 1)[0]
    table = {}
    for row in re.findall(r"^\| `([\w.]+)` \|(.*)\|(.*)\|$", section, re.MULTILINE):
        module, extra, hosts = row
        extra = extra.strip().strip("`")
        table["quorvel_sdk.fast." + module] = (
            None if extra == "none" else extra,
            tuple(re.findall(r"`(quorvel_sdk\.[\w.]+)`", hosts)),
        )
    return table


def declared_extras():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]


def brought_by(extra):
    """The extras that installing `extra` brings: itself and those it names of this package, in turn."""
    extras, found, pending = declared_extras(), set(), [extra]
    while pending:
        name = pending.pop()
        if name in found:
            continue
        found.add(name)
        for requirement in extras[name]:
            match = SELF_REFERENCE.fullmatch(requirement)
            if match:
                pending += match.group(1).split(",")
    return found


def torch_pin():
    return next(line for line in RUNTIME_PINS.read_text().splitlines() if line.startswith("torch=="))


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=INSTALL_TIMEOUT, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result.stdout


def test_readme_assigns_every_built_module_a_declared_extra():
    table = readme_extras()
    assert set(table) == built_modules()
    extras = declared_extras()
    assert {extra for extra, _ in table.values()} - {None} <= set(extras)
    # `all` is all that can share one environment: everything but the model server's
    # set, whose transformers 4.x cannot stand beside `train`'s 5.x.
    assert brought_by("all") == set(extras) - {"serve"}
    assert "ood" in brought_by("serve") and "train" not in brought_by("serve")


@pytest.mark.parametrize("index_url", [None, "https://download.pytorch.org/whl/cpu"])
def test_torch_index_url_installs_the_pinned_torch_before_the_rest(tmp_path, index_url):
    python = tmp_path / "venv" / "bin" / "python"
    command = ["make", "-n", "install", f"VENV={tmp_path / 'venv'}"]
    if index_url:
        command.append(f"TORCH_INDEX_URL={index_url}")
    installs = [line.strip() for line in run(command, cwd=ROOT).splitlines() if " -m pip install " in line]
    requirements = next(i for i, line in enumerate(installs) if "-r requirements/test.txt" in line)
    expected = [f'{python} -m pip install --quiet --index-url {index_url} "{torch_pin()}"'] if index_url else []
    assert [line for line in installs if "--index-url" in line] == expected
    assert installs[requirements - len(expected):requirements] == expected


# The wheel check: minutes of building and installing, run by `make test` on its own.


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel `pip wheel` builds, with this environment's build tools (under
    `make`, from its build folder, so only packing is left to do)."""
    out = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--quiet",
         "--wheel-dir", str(out), str(ROOT)])
    (built,) = out.glob("quorvel_sdk_fast-*.whl")
    return built


def fresh_environment(path):
    """A new virtual environment on the base interpreter, seeing nothing of ours."""
    run([sys.executable, "-m", "venv", str(path)])
    return path / "bin" / "python"


def pip_install(python, *requirements, constraints=RUNTIME_PINS):
    pins = ["-c", str(constraints)] if constraints else []
    run([str(python), "-m", "pip", "install", "--quiet", "--no-compile", *pins, *requirements])


def install_serve_extra(python, wheel):
    """As the README tells a pip user: torch first at its pin (from TORCH_INDEX_URL when
    set, else as pip's indexes offer it), then the extra alone, with no constraints file,
    so it has to resolve by itself."""
    index = os.environ.get("TORCH_INDEX_URL")
    pip_install(python, *(["--index-url", index] if index else []), torch_pin(), constraints=None)
    pip_install(python, f"{wheel}[serve]", constraints=None)


IMPORT_EACH = """
import importlib, json, sys
outcome = {}
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
        outcome[name] = None
    except ModuleNotFoundError as error:
        outcome[name] = error.name
print(json.dumps(outcome))
"""


def missing_on_import(python, modules, cwd):
    """{module: name of the missing module it stopped at, or None once it imports}."""
    return json.loads(run([str(python), "-c", IMPORT_EACH, *sorted(modules)], cwd=cwd).splitlines()[-1])


def provides(installed_extra, wanted_extra):
    return wanted_extra is None or (installed_extra is not None and wanted_extra in brought_by(installed_extra))


@pytest.mark.wheel
def test_wheel_ships_every_module_with_its_stub(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    libraries = {re.sub(r"\.cpython-.*\.so$", "", n).replace("/", ".") for n in names if n.endswith(".so")}
    stubs = {n.removesuffix(".pyi").replace("/", ".") for n in names if n.endswith(".pyi")}
    assert libraries == stubs == built_modules()
    assert not [n for n in names if n.endswith("__init__.py")], "quorvel_sdk must stay a namespace package"


@pytest.mark.wheel
@pytest.mark.parametrize("extra", [None, "train", "ood", "all", "serve"])
def test_each_module_imports_with_its_extra(wheel, tmp_path, extra):
    python = fresh_environment(tmp_path / "venv")
    if extra == "serve":
        install_serve_extra(python, wheel)
    else:
        pip_install(python, f"{wheel}[{extra}]" if extra else str(wheel))
    table = readme_extras()
    covered = {module for module, (wanted, _) in table.items() if provides(extra, wanted)}

    # Without the host SDK, a module may stop only at a host module the README names for it.
    for module, missing in missing_on_import(python, covered, tmp_path).items():
        hosts = table[module][1]
        assert missing is None or any(h == missing or h.startswith(missing + ".") for h in hosts), (
            f"{module} with [{extra}] misses {missing}"
        )

    needs_host = {module for module in covered if table[module][1]}
    if needs_host:
        # The host's own dependencies follow the pins of the environment it joins.
        pip_install(python, str(ROOT / "host"), constraints=SERVE_PINS if extra == "serve" else RUNTIME_PINS)
        assert missing_on_import(python, covered, tmp_path) == dict.fromkeys(covered)
    if extra == "serve":
        # The backend the handler loads its embedding models with.
        assert missing_on_import(python, ["optimum.onnxruntime"], tmp_path) == {"optimum.onnxruntime": None}
    run([str(python), "-m", "pip", "check"])

    listed = run([str(python), "-m", "pip", "list", "--format=json"])
    versions = {entry["name"].lower(): entry["version"] for entry in json.loads(listed)}
    if "torch" in versions:
        # torch came in the build this environment's pins (or the serving set's torch
        # taken first) select, here the CPU build on disk, never pulled anew as
        # another build with its CUDA libraries.
        assert versions["torch"] == torch.__version__
        assert not [name for name in versions if name.startswith("nvidia-")] or torch.version.cuda
