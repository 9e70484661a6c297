"""Trainer callbacks that collect training statistics."""

import collections
import functools as functools
from typing import Any, Callable

import rich.console
import rich.panel
import rich.progress
import transformers

TrainerCallback = transformers.TrainerCallback
TrainerState = transformers.TrainerState
TrainerControl = transformers.TrainerControl
Console = rich.console.Console
Panel = rich.panel.Panel
SpinnerColumn = rich.progress.SpinnerColumn
TextColumn = rich.progress.TextColumn
BarColumn = rich.progress.BarColumn
TaskProgressColumn = rich.progress.TaskProgressColumn
TimeElapsedColumn = rich.progress.TimeElapsedColumn
TimeRemainingColumn = rich.progress.TimeRemainingColumn
defaultdict = collections.defaultdict
escape: Callable[[str], str]
ProgressWrapper: Any
"""quorvel_sdk.fast.progress.ProgressWrapper, bound at load."""
CustomLossColumn: Any
"""quorvel_sdk.fast.progress.CustomLossColumn, bound at load."""
AdaptiveLogBuffer: Any
"""quorvel_sdk.fast.train.metric_history.AdaptiveLogBuffer, bound at load."""
log_gpu_utilization: Callable[[int], Any]

class StatisticsCollectionCallback(transformers.TrainerCallback):
    model: Any
    track_layer_stats: Any
    log_layer_stats_every: int
    log_gpu_every: int
    console: rich.console.Console
    train_logs: Any
    eval_logs: Any
    layer_logs: collections.defaultdict[str, Any]
    gpu_logs: collections.defaultdict[Any, Any]
    progress: Any
    train_task: str | None
    eval_task: str | None
    current_step: int
    def __init__(
        self,
        model: Any,
        track_layer_stats: Any = True,
        log_layer_stats_every: int = 200,
        log_gpu_every: int = 50,
        max_train_logs: int = 4000,
        max_eval_logs: int = 500,
        max_layer_logs: int = 500,
        max_gpu_logs: int = 2000,
        console: rich.console.Console | None = None,
    ) -> None: ...
    def _should_skip_log_entry(self, log_entry: dict[str, Any]) -> bool: ...
    def _should_log_entry_in_buffer(self, log_entry: dict[str, Any], buffer: Any) -> bool: ...
    def on_train_begin(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        **kwargs: Any,
    ) -> None: ...
    def on_step_end(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        **kwargs: Any,
    ) -> None: ...
    def on_log(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        logs: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> None: ...
    def on_evaluate(  # type: ignore[override]
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        metrics: dict[str, Any],
        **kwargs: Any,
    ) -> None: ...
    def on_prediction_step(  # type: ignore[override]
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        eval_dataloader: Any,
        **kwargs: Any,
    ) -> None: ...
    def on_train_end(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        **kwargs: Any,
    ) -> None: ...
    def get_all_metrics(self) -> dict[str, Any]: ...
