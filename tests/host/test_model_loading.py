import logging

import pytest
import torch
from peft import LoraConfig, PeftModel
from safetensors.torch import load_file
from transformers import BitsAndBytesConfig

from quorvel_sdk.utils import model as model_utils
from quorvel_sdk.utils.model import load_empty_model, load_model, resolve_dtype


def nf4_config():
    return BitsAndBytesConfig(load_in_4bit=True, bnb_4bit_quant_type="nf4", bnb_4bit_compute_dtype=torch.float32)


def lora_config():
    return LoraConfig(r=4, lora_alpha=8, lora_dropout=0.0, target_modules=["q_proj", "v_proj"], task_type="CAUSAL_LM")


def sample_batch(tokenizer):
    ids = tokenizer("What is the capital of France?", return_tensors="pt")["input_ids"]
    return {"input_ids": ids, "labels": ids}


def count_linear4bit(model):
    return sum(type(module).__name__ == "Linear4bit" for module in model.modules())


def test_empty_model_has_structure_but_no_weights(workspace):
    empty = load_empty_model(workspace.model)
    saved = load_file(str(workspace.model / "model.safetensors"))
    parameters = dict(empty.named_parameters())
    assert set(saved) <= set(parameters)
    assert all(parameter.is_meta for parameter in parameters.values())
    assert [name for name, _ in empty.named_modules() if name.endswith("self_attn.q_proj")] == [
        "model.layers.0.self_attn.q_proj",
        "model.layers.1.self_attn.q_proj",
    ]


def test_missing_model_directory_is_reported(tmp_path):
    with pytest.raises(FileNotFoundError, match="nowhere"):
        load_empty_model(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError, match="nowhere"):
        load_model(tmp_path / "nowhere", None, None, None)


def test_full_precision_load_reads_saved_weights(workspace):
    bundle = load_model(model_path=workspace.model, peft_config=None, bnb_config=None, dtype=torch.float32)
    saved = load_file(str(workspace.model / "model.safetensors"))
    state = bundle.model.state_dict()
    for name, tensor in saved.items():
        torch.testing.assert_close(state[name], tensor)
    assert not bundle.quantized and not bundle.processor
    assert bundle.tokenizer.pad_token_id is not None
    assert torch.isfinite(bundle.model(**sample_batch(bundle.tokenizer)).loss)


def test_nf4_load_quantises_linear_layers(workspace):
    bundle = load_model(model_path=workspace.model, peft_config=None, bnb_config=nf4_config(), dtype=torch.float32)
    assert bundle.quantized
    # 7 projections per decoder layer; the head stays in full precision.
    assert count_linear4bit(bundle.model) == 14
    assert torch.isfinite(bundle.model(**sample_batch(bundle.tokenizer)).loss)


def test_unsupported_quantisation_falls_back_to_full_precision(workspace, monkeypatch, caplog):
    real = model_utils.AutoModelForCausalLM.from_pretrained

    def without_bitsandbytes(path, **kwargs):
        if "quantization_config" in kwargs:
            raise ImportError("bitsandbytes is not usable here")
        return real(path, **kwargs)

    monkeypatch.setattr(model_utils.AutoModelForCausalLM, "from_pretrained", without_bitsandbytes)
    with caplog.at_level(logging.WARNING, logger=model_utils.__name__):
        bundle = load_model(workspace.model, None, nf4_config(), torch.float32)
    assert not bundle.quantized
    assert count_linear4bit(bundle.model) == 0
    assert "full precision" in caplog.text


@pytest.mark.parametrize("quantised", [False, True], ids=["fp32", "nf4"])
def test_lora_wraps_model_and_saves_adapter(workspace, tmp_path, quantised):
    bnb = nf4_config() if quantised else None
    bundle = load_model(workspace.model, lora_config(), bnb, torch.float32)
    model = bundle.model
    assert isinstance(model, PeftModel)
    trainable = [name for name, parameter in model.named_parameters() if parameter.requires_grad]
    assert trainable and all("lora_" in name for name in trainable)

    loss = model(**sample_batch(bundle.tokenizer)).loss
    loss.backward()
    assert any(model.get_parameter(name).grad is not None for name in trainable)

    model.save_pretrained(tmp_path / "adapter")
    assert (tmp_path / "adapter" / "adapter_config.json").is_file()
    saved = load_file(str(tmp_path / "adapter" / "adapter_model.safetensors"))
    assert saved and all("lora_" in name for name in saved)


@pytest.mark.parametrize(
    "given, expected",
    [("bf16", torch.bfloat16), ("fp16", torch.float16), ("FP32", torch.float32), ("torch.float16", torch.float16),
     (torch.bfloat16, torch.bfloat16), ("auto", "auto"), (None, None)],
)
def test_dtype_names(given, expected):
    assert resolve_dtype(given) == expected


@pytest.mark.parametrize("given, error", [("int3", ValueError), (16, TypeError)])
def test_bad_dtype(given, error):
    with pytest.raises(error):
        resolve_dtype(given)


def test_loaded_model_takes_requested_dtype(workspace):
    bundle = load_model(workspace.model, None, None, "bf16")
    assert bundle.model.get_input_embeddings().weight.dtype == torch.bfloat16
