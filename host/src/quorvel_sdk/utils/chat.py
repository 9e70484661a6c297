"""Reading a recipe's preprocessor and turning dataset rows into chat records.

A recipe's preprocessing function (``preprocessor/code.py``, named by ``fn_name``
in ``preprocessor/meta.json``) maps a row to
``{"messages": [{"role": ..., "content": ...}, ...], "images": [...]}`` (images
optional); the training loader reads its messages, and the preprocessors here
wrap it so that every row becomes a ``ChatRecord``.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from quorvel_sdk.dto.chat import ChatMessage, ChatRecord, ChatRole
from quorvel_sdk.dto.model import Role2Int
from quorvel_sdk.fast.inspect import load_code_from_string


def read_preprocessor(recipe_path: str | Path) -> Callable[[Any], Any]:
    """The preprocessing function of a recipe directory.

    Loading runs the recipe's code: recipes must come from a trusted source.
    """
    folder = Path(recipe_path) / "preprocessor"
    code_file, meta_file = folder / "code.py", folder / "meta.json"
    for required in (code_file, meta_file):
        if not required.is_file():
            raise FileNotFoundError(f"recipe is missing {required}")
    meta = json.loads(meta_file.read_text(encoding="utf-8"))
    fn_name = meta.get("fn_name") if isinstance(meta, dict) else None
    if not isinstance(fn_name, str) or not fn_name:
        raise ValueError(f"{meta_file} must name the preprocessing function in 'fn_name'")
    return load_code_from_string(source_code=code_file.read_text(encoding="utf-8"), function_name=fn_name)


def role_word(role: Any) -> str:
    """The lower-case role word of a message role given as a word or as a ``Role2Int`` code."""
    if isinstance(role, bool):
        raise ValueError(f"invalid chat role {role!r}")
    if isinstance(role, int):
        return Role2Int(role).name.lower()
    if isinstance(role, str) and role.strip():
        return role.strip().lower()
    raise ValueError(f"invalid chat role {role!r}")


def to_chat_record(conversation: Mapping[str, Any]) -> ChatRecord:
    """The record of one conversation mapping; roles are read with ``role_word``, as the training loader reads them."""
    if not isinstance(conversation, Mapping):
        raise TypeError(f"a conversation must be a mapping, got {type(conversation).__name__}")
    messages = conversation.get("messages")
    if not isinstance(messages, (list, tuple)):
        raise ValueError(f"a conversation needs a 'messages' list, got {type(messages).__name__}")
    records = []
    for message in messages:
        if not isinstance(message, Mapping) or "role" not in message or "content" not in message:
            raise ValueError(f"every message needs 'role' and 'content', got {message!r}")
        word = role_word(message["role"])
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
    """The chat preprocessor of a recipe directory; loading runs the recipe's code."""
    return chat_preprocessor(read_preprocessor(recipe_path))
