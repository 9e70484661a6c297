"""Trainer callback that saves checkpoints and uploads them to the service."""

import glob as glob
import json as json
import logging as logging
import os as os
from datetime import datetime as datetime
from datetime import timezone as timezone
from typing import Any

import transformers

from quorvel_sdk.dto.adapter import AdapterMeta as AdapterMeta
from quorvel_sdk.dto.adapter import AdapterRevision as AdapterRevision
from quorvel_sdk.dto.resource import QuorvelMetaState as QuorvelMetaState
from quorvel_sdk.dto.resource import QuorvelResourceRef as QuorvelResourceRef
from quorvel_sdk.dto.resource import QuorvelRevisionState as QuorvelRevisionState
from quorvel_sdk.fast.train.callbacks.statistic import (
    StatisticsCollectionCallback as StatisticsCollectionCallback,
)

TrainerCallback = transformers.TrainerCallback
TrainingArguments = transformers.TrainingArguments
TrainerState = transformers.TrainerState
TrainerControl = transformers.TrainerControl
pd: Any
"""pandas, bound at load."""

class CheckpointAndUploadCallback(transformers.TrainerCallback):
    client: Any
    adapter: AdapterMeta
    stats_callback: StatisticsCollectionCallback
    output_dir: str
    upload_interval_minutes: int
    last_save: datetime
    recipe_id: Any
    recipe_revision: Any
    model_id: Any
    model_revision: Any
    def __init__(
        self,
        client: Any,
        adapter: AdapterMeta,
        recipe_id: Any,
        recipe_revision: Any,
        model_id: Any,
        model_revision: Any,
        stats_callback: StatisticsCollectionCallback,
        output_dir: str = "./checkpoint",
        upload_interval_minutes: int = 5,
    ) -> None: ...
    def _update_meta(
        self, state_obj: transformers.TrainerState, overall_state: str, error: str | None = None
    ) -> None: ...
    def on_step_end(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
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
    def on_train_end(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        **kwargs: Any,
    ) -> None: ...
    def on_train_begin(
        self,
        args: transformers.TrainingArguments,
        state: transformers.TrainerState,
        control: transformers.TrainerControl,
        **kwargs: Any,
    ) -> None: ...
    def save_and_upload(
        self, state: transformers.TrainerState, final_upload: Any = False, failed_upload: Any = False
    ) -> None: ...
    def _upload_to_quorvel(self, final_upload: Any = False) -> None: ...
    # A TrainerState, or any record with `global_step` (and `max_steps`).
    def trigger_final_upload_on_error(self, state: Any) -> None: ...
