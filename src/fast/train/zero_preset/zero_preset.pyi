"""DeepSpeed configuration presets."""

from typing import Any

zero_preset1: dict[str, Any]
