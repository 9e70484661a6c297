"""Text and image embeddings of chat datasets, with role codes, for shift monitoring."""

import logging
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray
from rich.progress import Progress as Progress
from rich.progress import SpinnerColumn as SpinnerColumn
from rich.progress import TimeElapsedColumn as TimeElapsedColumn
from sentence_transformers import SentenceTransformer as SentenceTransformer

from quorvel_sdk.dto.model import Role2Int as Role2Int

logger: logging.Logger
Role_2_Int: dict[str, int]

def load_sentence_transformer(model_name_or_path: str) -> SentenceTransformer: ...
def compute_embeddings(
    dataset: Any,
    preprocessor: Callable[[Any], Any],
    text_model_name: str = "intfloat/multilingual-e5-small",
    image_model_name: str = "sentence-transformers/clip-ViT-B-32",
    text_prefix: str = "query: ",
    max_samples: int = 2000,
    memory_batch_size: int = 32,
    compute_batch_size: int = 2,
) -> tuple[NDArray[Any] | None, NDArray[Any] | None, list[int] | None, list[int] | None]: ...
