"""The chat request record that a model server hands to its request hooks.

A stand-in for hosts without a model server: it carries what a chat completion
call names (the served model and the conversation so far). The messages are
kept as the very dicts given, so a hook that tags them tags the caller's own.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class ChatCompletionRequest:
    """One chat completion call: the served model's name and the chat messages in order."""

    model: str
    messages: list[dict[str, Any]]
