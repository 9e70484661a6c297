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

    import quorvel_sdk.fast.train as train
    import quorvel_sdk.fast.train.metric_history as native

    assert train.metric_history is native and train.dataset is quorvel_sdk.fast.train.dataset
    # The two halves of the package come from two installed distributions.
    from importlib.metadata import distribution

    def owns(dist, module):
        return any(str(file).startswith("quorvel_sdk/fast/train/" + module) for file in distribution(dist).files)

    assert owns("quorvel-sdk-fast", "metric_history") and not owns("quorvel-sdk-host", "metric_history")
    assert owns("quorvel-sdk-host", "dataset") and not owns("quorvel-sdk-fast", "dataset")
    assert quorvel_sdk.dto.adapter.AdapterArgs is not None
