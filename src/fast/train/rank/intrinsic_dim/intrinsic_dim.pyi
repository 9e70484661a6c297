"""Empirical LoRA rank estimation from running per-feature output statistics."""

import dataclasses
import logging as logging
import typing
from collections.abc import Callable, Iterable, Mapping

import rich.progress

torch: typing.Any
Progress: type[rich.progress.Progress]
TextColumn: type[rich.progress.TextColumn]
BarColumn: type[rich.progress.BarColumn]
TaskProgressColumn: type[rich.progress.TaskProgressColumn]
TimeRemainingColumn: type[rich.progress.TimeRemainingColumn]
nn: typing.Any
np: typing.Any
List: typing.Any
Dict: typing.Any
Any: typing.Any
dataclass: Callable[..., typing.Any]
field: Callable[..., typing.Any]
logger: logging.Logger

def update_stats_diag(
    count: int, mean: typing.Any, M2_diag: typing.Any, x: typing.Any
) -> tuple[int, typing.Any, typing.Any]: ...
def _round_to_power_of_two(x: int, min_pow: int = 4, max_pow: int = 128) -> int: ...
@dataclasses.dataclass
class LayerStats:
    count: int = 0
    mean: typing.Any = dataclasses.field(default_factory=list)
    M2_diag: typing.Any = dataclasses.field(default_factory=list)
    def update(self, x: typing.Any) -> None: ...

class EmpiricalRankEstimator4Bit:
    model: typing.Any
    selected_layers: list[str]
    min_rank: int
    max_rank: int
    max_activations: int
    accum_dtype: typing.Any
    online_stats: dict[str, LayerStats]
    hooks: list[typing.Any]
    def __init__(
        self,
        model: typing.Any,
        selected_layers: list[str],
        min_rank: int = 4,
        max_rank: int = 128,
        max_activations: int = 10000,
        accum_dtype: typing.Any = ...,
    ) -> None: ...
    def _get_module(self, name: str) -> typing.Any: ...
    def _register_hook(self, layer: str) -> None: ...
    def register_hooks(self) -> None: ...
    def remove_hooks(self) -> None: ...
    def process_data(self, batch_feed: Iterable[Mapping[str, typing.Any]], num_samples: int) -> None: ...
    def _analyze_online_stats(
        self, stats: LayerStats, eps: float = 1e-08
    ) -> dict[str, typing.Any] | None: ...
    def estimate_rank(self) -> dict[str, typing.Any]: ...
