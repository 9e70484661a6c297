"""Chat records: one conversation of a dataset row, as the embedding tools read it."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any


class ChatRole(str, Enum):
    """Who speaks a message; the value is the role word."""

    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"
    TOOL = "tool"


@dataclass(frozen=True)
class ChatMessage:
    role: ChatRole
    content: Any


@dataclass(frozen=True)
class ChatRecord:
    """A conversation's messages in order and the images that come with it (often none)."""

    messages: list[ChatMessage]
    images: list[Any] = field(default_factory=list)
