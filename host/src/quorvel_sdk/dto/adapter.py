"""Adapter training arguments and the adapter records kept by the service."""

from __future__ import annotations

from typing import Literal

from pydantic import BaseModel, ConfigDict, Field, field_validator

from quorvel_sdk.dto.resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState


class AdapterArgs(BaseModel):
    """Shape of the LoRA adapter: where it goes and how large it is."""

    target_modules: list[str] = Field(default_factory=list)
    # Fraction (0..1] of the candidate layers that receive an adapter.
    layer_selection_percentage: float = Field(default=1.0, gt=0.0, le=1.0)
    rank: int | Literal["auto"] = 8
    alpha: int | float = 16
    dropout: float = Field(default=0.05, ge=0.0, lt=1.0)
    rank_pattern: dict[str, int] = Field(default_factory=dict)

    @field_validator("rank")
    @classmethod
    def _positive_rank(cls, rank: int | str) -> int | str:
        if isinstance(rank, int) and rank < 1:
            raise ValueError(f"rank must be a positive integer or 'auto', got {rank}")
        return rank


class TrainArgs(BaseModel):
    """Optimisation settings for one training run."""

    dtype: str = "bf16"
    # None trains in full precision; 4 loads the base model in NF4.
    quantization_bits: int | None = 4
    epochs: int = Field(default=1, ge=1)
    max_steps: int | None = None
    learning_rate: float = Field(default=2e-4, gt=0.0)
    batch_size: int = Field(default=1, ge=1)
    gradient_accumulation_steps: int = Field(default=1, ge=1)
    warmup_ratio: float = Field(default=0.0, ge=0.0, le=1.0)
    weight_decay: float = Field(default=0.0, ge=0.0)
    max_grad_norm: float | None = 1.0
    seed: int = 42
    logging_steps: int = Field(default=10, ge=1)
    save_steps: int | None = None


class InitArgs(BaseModel):
    """Settings for the pass that sizes an adapter before training."""

    n_test_samples: int = Field(default=16, ge=1)


class AdapterRevision(BaseModel):
    """One uploaded state of an adapter, with what it was built from."""

    id: str
    state: QuorvelRevisionState = QuorvelRevisionState.CREATED
    fingerprints: dict[str, str] = Field(default_factory=dict)
    dependencies: list[QuorvelResourceRef] = Field(default_factory=list)


class AdapterMeta(BaseModel):
    """The adapter as a whole; ``last_revision`` names its newest revision id."""

    id: str
    name: str = ""
    state: QuorvelMetaState = QuorvelMetaState.CREATED
    last_revision: str | None = None
