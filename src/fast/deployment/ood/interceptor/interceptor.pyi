"""Shift detection inside a model server: live chat messages are embedded on a worker thread into bounded per-model rings beside the reference embeddings of each recipe."""

import base64 as base64
import json as json
import os as os
import threading as threading
import traceback as traceback
from io import BytesIO as BytesIO
from queue import Empty as Empty
from queue import Full as Full
from queue import Queue as Queue
from typing import Any, Mapping

import numpy as np
from PIL import Image as Image
from rich import print as print
from rich.markup import escape as escape
from rich.progress import Progress as Progress
from sentence_transformers import SentenceTransformer as SentenceTransformer

ChatCompletionRequest: type[Any]
"""The model server's chat request record when it is installed, else the host's stand-in."""
MAX_IMAGE_DATA_URL_LENGTH: int
"""Largest inline image address (in characters) that the worker decodes."""
IMAGE_FORMATS: tuple[str, ...]
"""The image formats that the worker opens."""
WORKER_EXIT_WAIT_SECONDS: float
"""How long interpreter exit waits for the workers to finish their message in hand, in seconds: at most threading.TIMEOUT_MAX, none when negative, the default 5.0 when NaN."""

class ShiftDetectionRequestHandler:
    embedding_models: dict[Any, Any]
    train_test_embeddings: dict[Any, dict[str, dict[str, Any]]]
    live_embeddings: dict[Any, dict[str, dict[str, list[Any]]]]
    embedding_indices: dict[Any, dict[str, int]]
    MAX_EMBEDDINGS: int
    live_messages_queue: Queue[dict[str, Any]]
    embedding_lock: threading.Lock
    embedding_thread: threading.Thread | None
    vllm_to_embedding_model_map: dict[Any, dict[str, Any]]
    text_prefixes: dict[Any, Any]
    def __init__(self) -> None: ...
    def init_models(self, recipe_paths: Mapping[Any, Any]) -> None: ...
    def add_embedding(self, vllm_model_name: Any, modal_type: str, embedding: Any) -> None: ...
    def live_embedding_worker(self) -> None: ...
    def start_live_embedding_worker(self) -> None: ...
    def add_live_message(self, message: dict[str, Any]) -> None: ...
    def handle_chat_completion_request(self, request: Any) -> None: ...

quorvel_shift_detection_handler: ShiftDetectionRequestHandler
