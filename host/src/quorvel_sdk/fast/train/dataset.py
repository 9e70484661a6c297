"""Turning a local dataset and a recipe into tokenized chat examples for causal LM training.

The dataset is a directory written by ``datasets.Dataset.save_to_disk`` (a saved
``DatasetDict`` is read through its ``train`` split). The recipe directory holds
``preprocessor/code.py`` and ``preprocessor/meta.json`` whose ``fn_name`` names the
function mapping a row to ``{"messages": [{"role": ..., "content": ...}, ...]}``.

Each message is rendered as ``"<role>: <content>\\n"`` after a BOS token, with EOS at
the end. Only assistant content (and the final EOS when an assistant spoke last) is
trained on; a conversation without an assistant turn is trained on in full.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable

import torch

from quorvel_sdk.dto.model import Role2Int
from quorvel_sdk.utils.chat import read_preprocessor, role_word

IGNORE_INDEX = -100
# Tokenizers that do not know their context size report a huge sentinel value.
_UNBOUNDED_LENGTH = 1_000_000


def _read_rows(dataset_path: str | Path) -> Any:
    from datasets import DatasetDict, load_from_disk

    path = Path(dataset_path)
    if not path.is_dir():
        raise FileNotFoundError(f"dataset directory not found: {path}")
    raw = load_from_disk(str(path))
    if isinstance(raw, DatasetDict):
        if "train" not in raw:
            raise ValueError(f"dataset at {path} has splits {sorted(raw)} but no 'train' split")
        raw = raw["train"]
    return raw


def _messages(record: Any, row_index: int) -> list[tuple[str, str]]:
    messages = record.get("messages") if isinstance(record, dict) else None
    if not isinstance(messages, list) or not messages:
        raise ValueError(f"preprocessor returned no 'messages' list for row {row_index}")
    turns = []
    for message in messages:
        if not isinstance(message, dict) or "role" not in message or "content" not in message:
            raise ValueError(f"row {row_index}: every message needs 'role' and 'content', got {message!r}")
        content = message["content"]
        if not isinstance(content, str):
            raise ValueError(f"row {row_index}: message content must be text, got {type(content).__name__}")
        turns.append((role_word(message["role"]), content))
    return turns


class ChatTokenizer:
    """Renders chat turns with a plain ``role: content`` template and builds loss labels."""

    def __init__(self, tokenizer: Any):
        if tokenizer.pad_token_id is None and tokenizer.eos_token_id is None:
            raise ValueError("tokenizer needs a pad or an eos token to pad batches")
        self.tokenizer = tokenizer
        self.pad_token_id = tokenizer.pad_token_id if tokenizer.pad_token_id is not None else tokenizer.eos_token_id
        limit = getattr(tokenizer, "model_max_length", None)
        self.max_length = limit if isinstance(limit, int) and 0 < limit < _UNBOUNDED_LENGTH else None

    def _encode(self, text: str) -> list[int]:
        return self.tokenizer(text, add_special_tokens=False)["input_ids"]

    def __call__(self, turns: list[tuple[str, str]]) -> dict[str, list[int]]:
        assistant = Role2Int.ASSISTANT.name.lower()
        train_all = all(role != assistant for role, _ in turns)
        input_ids: list[int] = []
        labels: list[int] = []

        def extend(ids: list[int], trained: bool) -> None:
            input_ids.extend(ids)
            labels.extend(ids if trained else [IGNORE_INDEX] * len(ids))

        if self.tokenizer.bos_token_id is not None:
            extend([self.tokenizer.bos_token_id], train_all)
        for role, content in turns:
            extend(self._encode(f"{role}: "), train_all)
            extend(self._encode(f"{content}\n"), train_all or role == assistant)
        if self.tokenizer.eos_token_id is not None:
            extend([self.tokenizer.eos_token_id], train_all or turns[-1][0] == assistant)

        if self.max_length is not None:
            input_ids, labels = input_ids[: self.max_length], labels[: self.max_length]
        return {"input_ids": input_ids, "attention_mask": [1] * len(input_ids), "labels": labels}

    def collate(self, items: list[dict[str, list[int]]]) -> dict[str, torch.Tensor]:
        """Right-pad a list of examples into ``input_ids``/``attention_mask``/``labels`` tensors."""
        if not items:
            raise ValueError("cannot collate an empty batch")
        width = max(len(item["input_ids"]) for item in items)
        batch: dict[str, list[list[int]]] = {"input_ids": [], "attention_mask": [], "labels": []}
        for item in items:
            pad = width - len(item["input_ids"])
            batch["input_ids"].append(list(item["input_ids"]) + [self.pad_token_id] * pad)
            batch["attention_mask"].append(list(item["attention_mask"]) + [0] * pad)
            batch["labels"].append(list(item["labels"]) + [IGNORE_INDEX] * pad)
        return {key: torch.tensor(rows, dtype=torch.long) for key, rows in batch.items()}


def load_dataset(
    dataset_path: str | Path, tokenizer: Any, recipe_path: str | Path, processor: Any = None
) -> tuple[Any, Any, Callable[[list[dict[str, list[int]]]], dict[str, torch.Tensor]]]:
    """Return ``(tokenized dataset, raw dataset, collate function)``."""
    from datasets import Dataset

    if tokenizer is None and processor:
        tokenizer = processor.tokenizer
    if tokenizer is None:
        raise ValueError("load_dataset needs a tokenizer or a processor that has one")

    preprocess = read_preprocessor(recipe_path)
    raw = _read_rows(dataset_path)
    if len(raw) == 0:
        raise ValueError(f"dataset at {dataset_path} has no rows")
    chat = ChatTokenizer(tokenizer)
    examples = [chat(_messages(preprocess(row), index)) for index, row in enumerate(raw)]
    return Dataset.from_list(examples), raw, chat.collate
