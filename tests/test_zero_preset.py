"""The built-in ZeRO stage 1 preset."""

import json
import sys

import pytest

from quorvel_sdk.fast.train import zero_preset
from quorvel_sdk.fast.train.zero_preset import zero_preset1

EXPECTED = {
    "bf16": {"enabled": "auto"},
    "fp16": {
        "enabled": "auto",
        "loss_scale": 0,
        "loss_scale_window": 1000,
        "initial_scale_power": 16,
        "hysteresis": 2,
        "min_loss_scale": 1,
    },
    "optimizer": {
        "type": "AdamW",
        "params": {
            "lr": "auto",
            "weight_decay": "auto",
            "torch_adam": True,
            "adam_w_mode": True,
        },
    },
    "scheduler": {
        "type": "WarmupDecayLR",
        "params": {
            "warmup_min_lr": "auto",
            "warmup_max_lr": "auto",
            "warmup_num_steps": "auto",
            "total_num_steps": "auto",
        },
    },
    "zero_optimization": {
        "stage": 1,
        "allgather_partitions": True,
        "allgather_bucket_size": 200000000.0,
        "overlap_comm": True,
        "reduce_scatter": False,
        "reduce_bucket_size": "auto",
        "contiguous_gradients": True,
    },
    "gradient_accumulation_steps": "auto",
    "gradient_clipping": "auto",
    "steps_per_print": 2000,
    "train_batch_size": "auto",
    "train_micro_batch_size_per_gpu": "auto",
    "wall_clock_breakdown": False,
}


def typed(value):
    """The value with its key order and exact leaf types made comparable."""
    if isinstance(value, dict):
        return (type(value).__name__, [(key, typed(item)) for key, item in value.items()])
    return (type(value).__name__, value)


def leaves(value, path=()):
    if isinstance(value, dict):
        for key, item in value.items():
            yield from leaves(item, path + (key,))
    else:
        yield path, value


def test_whole_structure_with_order_and_types():
    assert typed(zero_preset1) == typed(EXPECTED)
    assert json.dumps(zero_preset1) == json.dumps(EXPECTED)


def test_top_level_keys_in_order():
    assert list(zero_preset1) == [
        "bf16", "fp16", "optimizer", "scheduler", "zero_optimization",
        "gradient_accumulation_steps", "gradient_clipping", "steps_per_print",
        "train_batch_size", "train_micro_batch_size_per_gpu", "wall_clock_breakdown",
    ]


def test_leaf_counts_and_auto_values():
    found = list(leaves(zero_preset1))
    assert len(found) == 30
    autos = [path for path, value in found if value == "auto"]
    assert len(autos) == 13
    assert all(type(value) is str for path, value in found if path in autos)


@pytest.mark.parametrize(
    "path, kind, value",
    [
        (("zero_optimization", "allgather_bucket_size"), float, 2e8),
        (("zero_optimization", "stage"), int, 1),
        (("steps_per_print",), int, 2000),
        (("fp16", "loss_scale"), int, 0),
        (("fp16", "min_loss_scale"), int, 1),
        (("optimizer", "params", "torch_adam"), bool, True),
        (("zero_optimization", "reduce_scatter"), bool, False),
        (("wall_clock_breakdown",), bool, False),
    ],
)
def test_leaf_types(path, kind, value):
    leaf = zero_preset1
    for key in path:
        leaf = leaf[key]
    assert type(leaf) is kind
    assert leaf == value


def test_containers_are_plain_dicts():
    def walk(value):
        assert type(value) is dict
        for item in value.values():
            if not isinstance(item, (str, int, float)):
                walk(item)

    walk(zero_preset1)


def test_second_import_gives_the_same_object():
    from quorvel_sdk.fast.train.zero_preset import zero_preset1 as again
    import quorvel_sdk.fast.train.zero_preset as module_again

    assert module_again is zero_preset
    assert sys.modules["quorvel_sdk.fast.train.zero_preset"] is zero_preset
    assert again is zero_preset1
    assert sys.modules["quorvel_sdk.fast.train.zero_preset"].zero_preset1 is zero_preset1


def test_a_change_by_one_holder_is_seen_by_the_next():
    params = zero_preset1["optimizer"]["params"]
    saved = zero_preset1["steps_per_print"]
    try:
        zero_preset1["steps_per_print"] = 10
        params["lr"] = 3e-4
        from quorvel_sdk.fast.train.zero_preset import zero_preset1 as next_holder

        assert next_holder["steps_per_print"] == 10
        assert next_holder["optimizer"]["params"]["lr"] == 3e-4
    finally:
        zero_preset1["steps_per_print"] = saved
        params["lr"] = "auto"
    assert typed(zero_preset1) == typed(EXPECTED)
