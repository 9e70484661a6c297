"""Loading causal language models from local directories."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import torch
from transformers import AutoConfig, AutoModelForCausalLM, AutoProcessor, AutoTokenizer

logger = logging.getLogger(__name__)

_DTYPES = {
    "fp16": torch.float16,
    "float16": torch.float16,
    "half": torch.float16,
    "bf16": torch.bfloat16,
    "bfloat16": torch.bfloat16,
    "fp32": torch.float32,
    "float32": torch.float32,
    "float": torch.float32,
}
# A directory only has a processor beyond its tokenizer when one of these exists.
_PROCESSOR_FILES = ("processor_config.json", "preprocessor_config.json")


@dataclass
class ModelBundle:
    model: Any
    tokenizer: Any
    processor: Any = None
    # False when a quantised load was asked for but the model had to be loaded in full precision.
    quantized: bool = False


def resolve_dtype(dtype: torch.dtype | str | None) -> torch.dtype | str | None:
    """Accept a torch dtype, a short name such as ``"bf16"``, ``"auto"`` or None."""
    if dtype is None or isinstance(dtype, torch.dtype):
        return dtype
    if not isinstance(dtype, str):
        raise TypeError(f"dtype must be a torch.dtype or text, got {type(dtype).__name__}")
    name = dtype.strip().lower().removeprefix("torch.")
    if name == "auto":
        return "auto"
    try:
        return _DTYPES[name]
    except KeyError:
        raise ValueError(f"unknown dtype {dtype!r}; expected one of {sorted(_DTYPES)} or 'auto'") from None


def _require_directory(model_path: str | Path) -> str:
    path = Path(model_path)
    if not path.is_dir():
        raise FileNotFoundError(f"model directory not found: {path}")
    return str(path)


def load_empty_model(model_path: str | Path) -> torch.nn.Module:
    """Build the model's module tree on the meta device; no weights are read or allocated."""
    path = _require_directory(model_path)
    config = AutoConfig.from_pretrained(path, local_files_only=True)
    with torch.device("meta"):
        return AutoModelForCausalLM.from_config(config)


def _load_tokenizer(path: str) -> Any:
    tokenizer = AutoTokenizer.from_pretrained(path, local_files_only=True)
    if tokenizer.pad_token is None:
        tokenizer.pad_token = tokenizer.eos_token
    return tokenizer


def _load_processor(path: str) -> Any:
    if not any((Path(path) / name).is_file() for name in _PROCESSOR_FILES):
        return None
    return AutoProcessor.from_pretrained(path, local_files_only=True)


def load_model(model_path: str | Path, peft_config: Any = None, bnb_config: Any = None, dtype: Any = None) -> ModelBundle:
    """Load a causal LM, its tokenizer and (if the directory has one) its processor.

    With ``bnb_config`` the weights are quantised by bitsandbytes; where that is not
    supported the model is loaded in full precision and ``bundle.quantized`` is False.
    With ``peft_config`` the model is wrapped by PEFT, ready for adapter training.
    """
    path = _require_directory(model_path)
    torch_dtype = resolve_dtype(dtype)
    kwargs: dict[str, Any] = {"local_files_only": True}
    if torch_dtype is not None:
        kwargs["dtype"] = torch_dtype

    quantized = False
    model = None
    if bnb_config is not None:
        try:
            model = AutoModelForCausalLM.from_pretrained(path, quantization_config=bnb_config, **kwargs)
            quantized = True
        except (ImportError, RuntimeError, ValueError, NotImplementedError) as error:
            logger.warning("quantised loading of %s is not supported here (%s); loading in full precision", path, error)
    if model is None:
        model = AutoModelForCausalLM.from_pretrained(path, **kwargs)

    if peft_config is not None:
        from peft import get_peft_model, prepare_model_for_kbit_training

        if quantized:
            # Keeps norms and the head in a trainable precision next to the 4-bit layers.
            model = prepare_model_for_kbit_training(model, use_gradient_checkpointing=False)
        model = get_peft_model(model, peft_config)

    processor = _load_processor(path)
    tokenizer = processor.tokenizer if processor else _load_tokenizer(path)
    return ModelBundle(model=model, tokenizer=tokenizer, processor=processor, quantized=quantized)
