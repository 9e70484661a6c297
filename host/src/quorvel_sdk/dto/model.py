"""Model-side constants."""

from __future__ import annotations

from enum import IntEnum


class Role2Int(IntEnum):
    """Integer codes for chat roles, as stored in token-level role masks."""

    SYSTEM = 0
    USER = 1
    ASSISTANT = 2
