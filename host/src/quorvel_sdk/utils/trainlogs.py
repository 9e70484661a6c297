"""Resource figures written into training logs."""

from __future__ import annotations

from typing import Any

import torch

_MIB = 1024 * 1024


def _utilization(index: int) -> int | None:
    # torch.cuda.utilization needs NVML, which is optional.
    try:
        return torch.cuda.utilization(index)
    except (ImportError, RuntimeError):
        return None


def log_gpu_utilization(step: int) -> dict[int, dict[str, Any]]:
    """Per-GPU memory figures at ``step``, keyed by device index; empty without a GPU."""
    if not torch.cuda.is_available():
        return {}
    report: dict[int, dict[str, Any]] = {}
    for index in range(torch.cuda.device_count()):
        total = torch.cuda.get_device_properties(index).total_memory
        reserved = torch.cuda.memory_reserved(index)
        report[index] = {
            "step": step,
            "name": torch.cuda.get_device_name(index),
            "memory_allocated_mb": torch.cuda.memory_allocated(index) / _MIB,
            "memory_reserved_mb": reserved / _MIB,
            "max_memory_allocated_mb": torch.cuda.max_memory_allocated(index) / _MIB,
            "memory_total_mb": total / _MIB,
            "memory_reserved_fraction": reserved / total if total else 0.0,
            "utilization_percent": _utilization(index),
        }
    return report
