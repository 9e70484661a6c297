"""Preprocessors that turn dataset rows into chat records.

A recipe's preprocessing function maps a row to
``{"messages": [{"role": ..., "content": ...}, ...], "images": [...]}`` (images
optional); the preprocessors here wrap it so that every row becomes a
``ChatRecord``.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from quorvel_sdk.dto.chat import ChatMessage, ChatRecord, ChatRole
from quorvel_sdk.fast.train.dataset import _read_preprocessor, _role_name


def to_chat_record(conversation: Mapping[str, Any]) -> ChatRecord:
    """The record of one conversation mapping; roles are read as the training loader reads them."""
    if not isinstance(conversation, Mapping):
        raise TypeError(f"a conversation must be a mapping, got {type(conversation).__name__}")
    messages = conversation.get("messages")
    if not isinstance(messages, (list, tuple)):
        raise ValueError(f"a conversation needs a 'messages' list, got {type(messages).__name__}")
    records = []
    for message in messages:
        if not isinstance(message, Mapping) or "role" not in message or "content" not in message:
            raise ValueError(f"every message needs 'role' and 'content', got {message!r}")
        word = _role_name(message["role"])
        try:
            role = ChatRole(word)
        except ValueError:
            raise ValueError(f"unknown chat role {word!r}") from None
        records.append(ChatMessage(role=role, content=message["content"]))
    images = conversation.get("images") or []
    if not isinstance(images, (list, tuple)):
        raise ValueError(f"'images' must be a list, got {type(images).__name__}")
    return ChatRecord(messages=records, images=list(images))


def chat_preprocessor(row_to_conversation: Callable[[Any], Mapping[str, Any]]) -> Callable[[Any], ChatRecord]:
    """A preprocessor that runs ``row_to_conversation`` on a row and returns its record."""

    def preprocess(row: Any) -> ChatRecord:
        return to_chat_record(row_to_conversation(row))

    return preprocess


def load_chat_preprocessor(recipe_path: str | Path) -> Callable[[Any], ChatRecord]:
    """The chat preprocessor of a recipe directory (``preprocessor/code.py`` and ``meta.json``).

    Loading runs the recipe's code: recipes must come from a trusted source.
    """
    return chat_preprocessor(_read_preprocessor(recipe_path))
