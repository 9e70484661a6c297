"""Forward-only layer scoring: cosine change, attention entropy and noise sensitivity."""

import logging as logging
import math as math
from collections.abc import Iterable, Mapping, MutableMapping
from typing import Any as Any
from typing import Dict as Dict
from typing import List as List
from typing import Tuple as Tuple

import rich.progress

torch: Any
nn: Any
F: Any
Progress: type[rich.progress.Progress]
TextColumn: type[rich.progress.TextColumn]
BarColumn: type[rich.progress.BarColumn]
TaskProgressColumn: type[rich.progress.TaskProgressColumn]
TimeRemainingColumn: type[rich.progress.TimeRemainingColumn]
logger: logging.Logger

class ForwardOnlyLayerSelector:
    model: Any
    selected_layers: list[str]
    batch_size: int
    accum_dtype: Any
    metric_accum: dict[str, float]
    metric_counts: dict[str, int]
    layer_scores: dict[str, Any]
    layer_activations: dict[str, dict[str, Any]]
    layer_attentions: dict[str, Any]
    hooks: list[Any]
    noise_std: float
    alpha: float
    beta: float
    gamma: float
    def __init__(
        self, model: Any, selected_layers: list[str], batch_size: int = 1, accum_dtype: Any = ...
    ) -> None: ...
    def _get_module(self, name: str) -> Any: ...
    def _register_hook(self, module: Any, layer_name: str) -> None: ...
    def register_hooks(self) -> None: ...
    def remove_hooks(self) -> None: ...
    def compute_cosine_metric(self, layer_name: str) -> float: ...
    def compute_attention_entropy(self, layer_name: str) -> float: ...
    def compute_noise_sensitivity(self, layer_name: str) -> float: ...
    def process_batch(self, batch: MutableMapping[str, Any], device: Any) -> None: ...
    def process_data(self, batch_feed: Iterable[MutableMapping[str, Any]], num_samples: int) -> None: ...
    def compute_scores(self) -> dict[str, dict[str, float]]: ...

LayerOutputSensitivity = ForwardOnlyLayerSelector
