"""Small on-disk artefacts for tests: a tiny causal LM, a chat dataset and a recipe.

Everything is generated locally in a few seconds; nothing is fetched from a hub.
"""

from __future__ import annotations

import json
import textwrap
from dataclasses import dataclass
from pathlib import Path

import torch
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
from transformers import LlamaConfig, LlamaForCausalLM, PreTrainedTokenizerFast

PAD, UNK, BOS, EOS = "<pad>", "<unk>", "<s>", "</s>"

# Prompts and answers shared by the tokenizer's training text and the dataset,
# so the tokenizer has real merges for the words it will see.
_PAIRS = [
    ("What is the capital of France?", "The capital of France is Paris."),
    ("How many legs does a spider have?", "A spider has eight legs."),
    ("Name a primary colour.", "Red is a primary colour."),
    ("What does a LoRA adapter change?", "It adds low-rank updates to selected layers."),
    ("Translate 'hello' to Spanish.", "Hello in Spanish is hola."),
    ("Is water wet?", "Water makes other things wet."),
    ("Give me a prime number.", "Seven is a prime number."),
    ("What colour is the sky?", "On a clear day the sky is blue."),
]
SYSTEM_PROMPT = "You are a concise assistant."
RECIPE_FN_NAME = "row_to_chat"


@dataclass(frozen=True)
class Workspace:
    model: Path
    dataset: Path
    recipe: Path


def _train_tokenizer(vocab_size: int) -> PreTrainedTokenizerFast:
    tokenizer = Tokenizer(models.BPE(unk_token=UNK))
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=vocab_size,
        special_tokens=[PAD, UNK, BOS, EOS],
        # Seeding the full byte alphabet means any text encodes without <unk>.
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    corpus = [SYSTEM_PROMPT, "system: user: assistant:"]
    corpus += [text for pair in _PAIRS for text in pair]
    tokenizer.train_from_iterator(corpus, trainer=trainer)
    return PreTrainedTokenizerFast(
        tokenizer_object=tokenizer,
        pad_token=PAD,
        unk_token=UNK,
        bos_token=BOS,
        eos_token=EOS,
        model_max_length=256,
    )


def make_tiny_model(directory: str | Path, *, seed: int = 0, vocab_size: int = 320) -> Path:
    """Write a tiny Llama-style causal LM with random weights and its tokenizer."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    tokenizer = _train_tokenizer(vocab_size)
    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=32,
        intermediate_size=64,
        num_hidden_layers=2,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=256,
        pad_token_id=tokenizer.pad_token_id,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        tie_word_embeddings=False,
    )
    torch.manual_seed(seed)
    model = LlamaForCausalLM(config)
    model.save_pretrained(directory)
    tokenizer.save_pretrained(directory)
    return directory


def make_chat_dataset(directory: str | Path, rows: int = 8) -> Path:
    """Write a prompt/response dataset with ``save_to_disk``; rows cycle through a fixed set."""
    from datasets import Dataset

    if rows < 1:
        raise ValueError(f"rows must be at least 1, got {rows}")
    directory = Path(directory)
    records = [
        {"id": index, "prompt": _PAIRS[index % len(_PAIRS)][0], "response": _PAIRS[index % len(_PAIRS)][1]}
        for index in range(rows)
    ]
    Dataset.from_list(records).save_to_disk(str(directory))
    return directory


_RECIPE_CODE = textwrap.dedent(
    f'''\
    SYSTEM_PROMPT = {SYSTEM_PROMPT!r}


    def {RECIPE_FN_NAME}(row):
        return {{
            "messages": [
                {{"role": "system", "content": SYSTEM_PROMPT}},
                {{"role": "user", "content": row["prompt"]}},
                {{"role": "assistant", "content": row["response"]}},
            ]
        }}
    '''
)


def make_recipe(directory: str | Path, *, code: str = _RECIPE_CODE, fn_name: str = RECIPE_FN_NAME) -> Path:
    """Write ``preprocessor/code.py`` and ``preprocessor/meta.json`` under ``directory``."""
    directory = Path(directory)
    preprocessor = directory / "preprocessor"
    preprocessor.mkdir(parents=True, exist_ok=True)
    (preprocessor / "code.py").write_text(code, encoding="utf-8")
    (preprocessor / "meta.json").write_text(json.dumps({"fn_name": fn_name}), encoding="utf-8")
    return directory


def make_workspace(tmp_path: str | Path, *, rows: int = 8) -> Workspace:
    """Create a model, a dataset and a recipe side by side under ``tmp_path``."""
    tmp_path = Path(tmp_path)
    return Workspace(
        model=make_tiny_model(tmp_path / "model"),
        dataset=make_chat_dataset(tmp_path / "dataset", rows=rows),
        recipe=make_recipe(tmp_path / "recipe"),
    )
