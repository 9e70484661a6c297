"""Layer scoring by the mean squared gradient of each layer's output."""

import logging as logging
from collections.abc import Iterable, MutableMapping
from typing import Any as Any
from typing import Dict as Dict
from typing import List as List

import rich.progress

torch: Any
nn: Any
Progress: type[rich.progress.Progress]
TextColumn: type[rich.progress.TextColumn]
BarColumn: type[rich.progress.BarColumn]
TaskProgressColumn: type[rich.progress.TaskProgressColumn]
TimeRemainingColumn: type[rich.progress.TimeRemainingColumn]
logger: logging.Logger

class LayerOutputSensitivity:
    model: Any
    selected_layers: list[str]
    batch_size: int
    accum_dtype: Any
    gradient_stats: dict[str, dict[str, Any]]
    hooks: list[Any]
    def __init__(
        self, model: Any, selected_layers: list[str], batch_size: int = 1, accum_dtype: Any = ...
    ) -> None: ...
    def _get_module(self, name: str) -> Any: ...
    def _register_hooks(self, module: Any, layer_name: str) -> None: ...
    def register_hooks(self) -> None: ...
    def remove_hooks(self) -> None: ...
    def process_data(self, batch_feed: Iterable[MutableMapping[str, Any]], num_samples: int) -> None: ...
    def compute_scores(self) -> dict[str, dict[str, float]]: ...
