"""Layer scoring by the magnitudes of each layer's parameters."""

import logging
from collections.abc import Iterable
from typing import Any

import rich.progress

torch: Any
Progress: type[rich.progress.Progress]
TextColumn: type[rich.progress.TextColumn]
BarColumn: type[rich.progress.BarColumn]
TaskProgressColumn: type[rich.progress.TaskProgressColumn]
TimeRemainingColumn: type[rich.progress.TimeRemainingColumn]
logger: logging.Logger

class LayerScorerParamMagnitude:
    model: Any
    selected_layers: list[str]
    batch_size: int
    eps: float
    param_stats: dict[str, Any]
    def __init__(self, model: Any, selected_layers: list[str], batch_size: int = 1, eps: Any = 1e-8) -> None: ...
    def _get_module(self, name: str) -> Any: ...
    def register_hooks(self) -> None: ...
    def remove_hooks(self) -> None: ...
    def process_data(self, batch_feed: Iterable[Any], num_samples: int) -> None: ...
    def compute_scores(self) -> dict[str, dict[str, float]]: ...
