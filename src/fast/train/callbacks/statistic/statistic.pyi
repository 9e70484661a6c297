"""Trainer callbacks that collect training statistics, and a checkpoint-and-upload class that the host calls."""

import collections
import functools as functools
import glob as glob
import json as json
import logging as logging
import math as math
import os as os
from datetime import datetime as datetime
from datetime import timezone as timezone
from typing import Any, Callable

from quorvel_sdk.dto.adapter import AdapterMeta as AdapterMeta
from quorvel_sdk.dto.adapter import AdapterRevision as AdapterRevision
from quorvel_sdk.dto.resource import QuorvelMetaState as QuorvelMetaState
from quorvel_sdk.dto.resource import QuorvelResourceRef as QuorvelResourceRef
from quorvel_sdk.dto.resource import QuorvelRevisionState as QuorvelRevisionState

import rich.console
import rich.panel
import rich.progress
import transformers

TrainerCallback = transformers.TrainerCallback
TrainingArguments = transformers.TrainingArguments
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
pd: Any
"""pandas, bound at load."""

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

class CheckpointAndUploadCallback(transformers.TrainerCallback):
    client: Any
    adapter: AdapterMeta
    stats_callback: Any
    output_dir: str
    upload_interval_minutes: int
    last_save: datetime
    recipe_id: Any
    recipe_revision: Any
    def __init__(
        self,
        client: Any,
        adapter: AdapterMeta,
        recipe_id: Any,
        recipe_revision: Any,
        stats_callback: Any,
        output_dir: str = "./checkpoint",
        upload_interval_minutes: int = 5,
    ) -> None: ...
    def _update_meta(
        self, state_obj: transformers.TrainerState, overall_state: str, error: str | None = None
    ) -> None: ...
    def _upload_to_quorvel(self, final_upload: Any = False) -> None: ...
    def save_and_upload(
        self, state: transformers.TrainerState, final_upload: Any = False, failed_upload: Any = False
    ) -> None: ...
    # A TrainerState, or any record with `global_step` (and `max_steps`).
    def trigger_final_upload_on_error(self, state: Any) -> None: ...
