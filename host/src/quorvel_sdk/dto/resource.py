"""States and references shared by every service resource."""

from __future__ import annotations

from enum import Enum
from typing import Literal

from pydantic import BaseModel


class QuorvelMetaState(str, Enum):
    """Lifecycle of a resource as a whole (an adapter, a model, a recipe)."""

    CREATED = "created"
    PENDING = "pending"
    READY = "ready"
    FAILED = "failed"


class QuorvelRevisionState(str, Enum):
    """Lifecycle of a single revision of a resource."""

    CREATED = "created"
    PENDING = "pending"
    UPLOADING = "uploading"
    READY = "ready"
    FAILED = "failed"


class QuorvelResourceRef(BaseModel):
    """Points at one revision of another resource that a revision was built from."""

    id: str
    revision: str
    type: Literal["model", "recipe"]
