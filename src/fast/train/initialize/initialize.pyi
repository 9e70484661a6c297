"""Adapter initialisation: choose the adapter's layers and rank, write the run directory."""

import gc as gc
import json as json
import os as os
from typing import Any, List as List, Set as Set, Union as Union

import torch as torch
from peft import LoraConfig as LoraConfig
from rich.console import Console as Console
from torch import nn as nn
from torch.utils.data import DataLoader as DataLoader
from transformers import BitsAndBytesConfig as BitsAndBytesConfig
from transformers import modeling_utils as modeling_utils

from quorvel_sdk.dto.adapter import AdapterArgs as AdapterArgs
from quorvel_sdk.dto.adapter import InitArgs as InitArgs
from quorvel_sdk.dto.adapter import TrainArgs as TrainArgs
from quorvel_sdk.fast.train.dataset import load_dataset as load_dataset
from quorvel_sdk.fast.train.layer_scorer.activation import LayerOutputSensitivity as LayerOutputSensitivity
from quorvel_sdk.fast.train.rank.intrinsic_dim import EmpiricalRankEstimator4Bit as EmpiricalRankEstimator4Bit
from quorvel_sdk.utils.model import load_empty_model as load_empty_model
from quorvel_sdk.utils.model import load_model as load_model

def cleanup_gpu_memory() -> None: ...
def get_linear_module_paths(
    model: nn.Module, base_path: str = "", exclude_patterns: Union[List[str], Set[str]] | None = None
) -> List[str]: ...
def initialize_adapter(
    args: AdapterArgs,
    train_args: TrainArgs,
    init_args: InitArgs,
    model_path: str,
    dataset_path: str,
    recipe_path: str,
    run_id: str | None = None,
    run_dir: str | None = None,
) -> tuple[str | None, str | None]: ...
