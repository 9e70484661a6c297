import json
import textwrap

import pytest
import torch
from transformers import AutoModelForCausalLM, AutoTokenizer

from quorvel_sdk.fast.train.dataset import IGNORE_INDEX, load_dataset
from quorvel_testkit.fixtures import make_chat_dataset, make_recipe


@pytest.fixture(scope="module")
def tokenizer(workspace):
    return AutoTokenizer.from_pretrained(workspace.model, local_files_only=True)


@pytest.fixture(scope="module")
def tiny_model(workspace):
    torch.manual_seed(0)
    return AutoModelForCausalLM.from_pretrained(workspace.model, local_files_only=True, dtype=torch.float32).eval()


@pytest.fixture(scope="module")
def loaded(workspace, tokenizer):
    return load_dataset(workspace.dataset, tokenizer, workspace.recipe)


def test_three_results_match_the_raw_rows(loaded, tokenizer):
    dataset, raw, collate = loaded
    assert len(dataset) == len(raw) == 6
    for index in (0, len(dataset) - 1):
        item, row = dataset[index], raw[index]
        assert len(item["input_ids"]) == len(item["attention_mask"]) == len(item["labels"])
        trained = [token for token, label in zip(item["input_ids"], item["labels"]) if label != IGNORE_INDEX]
        # Only the assistant's answer and the closing EOS carry loss.
        assert tokenizer.decode(trained) == row["response"] + "\n" + tokenizer.eos_token
        assert row["prompt"] in tokenizer.decode(item["input_ids"])


def test_single_item_batch_drives_forward_and_backward(loaded, tiny_model):
    dataset, _, collate = loaded
    batch = collate([dataset[0]])
    assert set(batch) == {"input_ids", "attention_mask", "labels"}
    assert all(tensor.dtype == torch.long and tensor.shape[0] == 1 for tensor in batch.values())
    loss = tiny_model(**batch).loss
    assert torch.isfinite(loss)
    loss.backward()
    assert tiny_model.get_input_embeddings().weight.grad is not None
    tiny_model.zero_grad()


def test_padding_does_not_change_the_shorter_example(loaded, tiny_model):
    dataset, _, collate = loaded
    lengths = [len(dataset[i]["input_ids"]) for i in range(len(dataset))]
    short, long = lengths.index(min(lengths)), lengths.index(max(lengths))
    assert lengths[short] < lengths[long]
    padded = collate([dataset[short], dataset[long]])
    alone = collate([dataset[short]])
    width = lengths[short]
    assert padded["attention_mask"][0, width:].eq(0).all()
    assert padded["labels"][0, width:].eq(IGNORE_INDEX).all()
    with torch.no_grad():
        padded_logits = tiny_model(input_ids=padded["input_ids"], attention_mask=padded["attention_mask"]).logits
        alone_logits = tiny_model(**{k: v for k, v in alone.items() if k != "labels"}).logits
    torch.testing.assert_close(padded_logits[0, :width], alone_logits[0], rtol=1e-4, atol=1e-4)


def test_integer_role_codes_render_like_role_names(workspace, tmp_path, tokenizer, loaded):
    code = textwrap.dedent(
        """
        from quorvel_sdk.dto.model import Role2Int

        def to_chat(row):
            return {"messages": [
                {"role": int(Role2Int.SYSTEM), "content": "You are a concise assistant."},
                {"role": int(Role2Int.USER), "content": row["prompt"]},
                {"role": int(Role2Int.ASSISTANT), "content": row["response"]},
            ]}
        """
    )
    recipe = make_recipe(tmp_path / "recipe", code=code, fn_name="to_chat")
    dataset, _, _ = load_dataset(workspace.dataset, tokenizer, recipe)
    assert dataset[2] == loaded[0][2]


def test_tokenizer_can_come_from_a_processor(workspace, tokenizer, loaded):
    class Processor:
        def __init__(self, tokenizer):
            self.tokenizer = tokenizer

    dataset, _, _ = load_dataset(workspace.dataset, None, workspace.recipe, processor=Processor(tokenizer))
    assert dataset[0] == loaded[0][0]


def test_conversation_without_assistant_is_trained_in_full(workspace, tmp_path, tokenizer):
    code = "def to_chat(row):\n    return {'messages': [{'role': 'user', 'content': row['prompt']}]}\n"
    recipe = make_recipe(tmp_path / "recipe", code=code, fn_name="to_chat")
    dataset, _, _ = load_dataset(workspace.dataset, tokenizer, recipe)
    assert dataset[0]["labels"] == dataset[0]["input_ids"]


def test_long_rows_are_cut_to_the_tokenizer_limit(tmp_path, workspace):
    tokenizer = AutoTokenizer.from_pretrained(workspace.model, local_files_only=True, model_max_length=12)
    dataset, _, _ = load_dataset(workspace.dataset, tokenizer, workspace.recipe)
    assert max(len(dataset[i]["input_ids"]) for i in range(len(dataset))) == 12


def _write_recipe(directory, code, meta):
    folder = directory / "preprocessor"
    folder.mkdir(parents=True)
    if code is not None:
        (folder / "code.py").write_text(code)
    if meta is not None:
        (folder / "meta.json").write_text(json.dumps(meta))
    return directory


GOOD_CODE = "def f(row):\n    return {'messages': [{'role': 'user', 'content': 'x'}]}\n"


@pytest.mark.parametrize(
    "code, meta, error, message",
    [
        (None, {"fn_name": "f"}, FileNotFoundError, "code.py"),
        (GOOD_CODE, None, FileNotFoundError, "meta.json"),
        (GOOD_CODE, {"name": "f"}, ValueError, "fn_name"),
        (GOOD_CODE, ["f"], ValueError, "fn_name"),
        (GOOD_CODE, {"fn_name": "g"}, ValueError, "'g'"),
        ("def f(row):\n    return {'text': 'x'}\n", {"fn_name": "f"}, ValueError, "messages"),
        ("def f(row):\n    return {'messages': [{'role': 'user'}]}\n", {"fn_name": "f"}, ValueError, "content"),
        ("def f(row):\n    return {'messages': [{'role': 9, 'content': 'x'}]}\n", {"fn_name": "f"}, ValueError, "9"),
        ("def f(row):\n    return {'messages': [{'role': 'user', 'content': 3}]}\n", {"fn_name": "f"}, ValueError, "int"),
    ],
    ids=["no-code", "no-meta", "meta-without-fn-name", "meta-not-object", "unknown-fn", "no-messages",
         "message-without-content", "unknown-role-code", "non-text-content"],
)
def test_broken_recipes_are_reported(workspace, tmp_path, tokenizer, code, meta, error, message):
    recipe = _write_recipe(tmp_path / "recipe", code, meta)
    with pytest.raises(error, match=message):
        load_dataset(workspace.dataset, tokenizer, recipe)


def test_dataset_dict_uses_train_split(workspace, tmp_path, tokenizer):
    from datasets import DatasetDict, load_from_disk

    single = load_from_disk(str(make_chat_dataset(tmp_path / "single", rows=3)))
    DatasetDict({"train": single, "test": single.select([0])}).save_to_disk(str(tmp_path / "splits"))
    dataset, raw, _ = load_dataset(tmp_path / "splits", tokenizer, workspace.recipe)
    assert len(dataset) == len(raw) == 3


def test_missing_dataset_or_tokenizer(workspace, tmp_path, tokenizer):
    with pytest.raises(FileNotFoundError, match="absent"):
        load_dataset(tmp_path / "absent", tokenizer, workspace.recipe)
    with pytest.raises(ValueError, match="tokenizer"):
        load_dataset(workspace.dataset, None, workspace.recipe)
