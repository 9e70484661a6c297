import importlib

import pytest

SHARED = ["quorvel_sdk", "quorvel_sdk.fast", "quorvel_sdk.fast.train"]


@pytest.mark.parametrize("name", SHARED)
def test_shared_packages_are_namespaces(name):
    # An __init__.py here would hide the other distribution's half of the package.
    package = importlib.import_module(name)
    assert package.__file__ is None
    assert type(package.__path__).__name__ == "_NamespacePath"


def test_host_and_native_modules_import_side_by_side():
    import quorvel_sdk.dto.adapter
    import quorvel_sdk.fast.inspect
    import quorvel_sdk.fast.train.dataset

    native = pytest.importorskip("quorvel_sdk.fast.train.metric_history")
    import quorvel_sdk.fast.train as train

    assert train.metric_history is native and train.dataset is quorvel_sdk.fast.train.dataset
    assert quorvel_sdk.dto.adapter.AdapterArgs is not None
