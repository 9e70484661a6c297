import json

import pytest
from pydantic import ValidationError

from quorvel_sdk.dto.adapter import AdapterArgs, AdapterMeta, AdapterRevision, InitArgs, TrainArgs
from quorvel_sdk.dto.model import Role2Int
from quorvel_sdk.dto.resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState

RECORDS = [
    AdapterArgs(target_modules=["model.layers.0.self_attn.q_proj"], layer_selection_percentage=0.5, rank="auto",
                alpha=32, dropout=0.1, rank_pattern={"model.layers.0.self_attn.q_proj": 4}),
    TrainArgs(dtype="fp16", quantization_bits=None, epochs=2, learning_rate=1e-3),
    InitArgs(n_test_samples=3),
    AdapterMeta(id="a1", name="demo", state=QuorvelMetaState.READY, last_revision="r1"),
    AdapterRevision(id="r1", state=QuorvelRevisionState.READY, fingerprints={"adapter_model.safetensors": "ab12"},
                    dependencies=[QuorvelResourceRef(id="m1", revision="3", type="model")]),
]


@pytest.mark.parametrize("record", RECORDS, ids=lambda record: type(record).__name__)
def test_indented_json_round_trips(record):
    text = record.model_dump_json(indent=4)
    lines = text.splitlines()
    assert lines[0] == "{" and lines[1].startswith("    \"") and not lines[1].startswith("     ")
    assert json.loads(text) == json.loads(record.model_dump_json())
    assert type(record).model_validate_json(text) == record


def test_defaults_used_by_training():
    assert AdapterArgs().target_modules == [] and AdapterArgs().rank_pattern == {}
    assert TrainArgs().quantization_bits == 4
    # Mutable defaults must not be shared between instances.
    first, second = AdapterArgs(), AdapterArgs()
    first.target_modules.append("lm_head")
    assert second.target_modules == []


@pytest.mark.parametrize(
    "fields",
    [{"rank": 0}, {"rank": "big"}, {"layer_selection_percentage": 0.0}, {"layer_selection_percentage": 1.5},
     {"dropout": 1.0}],
)
def test_adapter_args_reject_bad_values(fields):
    with pytest.raises(ValidationError):
        AdapterArgs(**fields)


def test_records_are_assignable_and_serialise_assigned_values():
    meta = AdapterMeta(id="a1")
    revision = AdapterRevision(id="r2")
    revision.state = QuorvelRevisionState.READY
    revision.fingerprints["weights"] = "ff00"
    revision.dependencies.append(QuorvelResourceRef(id="rc", revision="1", type="recipe"))
    meta.last_revision = revision.id
    dumped = json.loads(revision.model_dump_json())
    assert dumped["state"] == "ready"
    assert dumped["dependencies"] == [{"id": "rc", "revision": "1", "type": "recipe"}]
    assert json.loads(meta.model_dump_json())["last_revision"] == "r2"


def test_resource_ref_type_is_model_or_recipe():
    with pytest.raises(ValidationError):
        QuorvelResourceRef(id="x", revision="1", type="dataset")


def test_role_codes_are_distinct_ints():
    codes = [role.value for role in (Role2Int.SYSTEM, Role2Int.USER, Role2Int.ASSISTANT)]
    assert all(type(code) is int for code in codes)
    assert len(set(codes)) == 3
