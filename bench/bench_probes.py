"""Scoring passes of the layer probes against bare forward passes over the same batches.

A Llama-style model with random weights (4 layers, hidden size 256, sequence
length 256) is built locally; every linear layer except the output head is
hooked, as initialisation does for its candidate layers. Each probe's
``process_data`` over 16 batches is timed against 16 plain forward calls under
``torch.no_grad``; the goal is a ratio of at most 1.3.
"""

import logging
import os
import sys

import torch
from transformers import LlamaConfig, LlamaForCausalLM

sys.path.insert(0, os.path.dirname(__file__))

from common import best_of  # noqa: E402

from quorvel_sdk.fast.train.layer_scorer.activation import LayerOutputSensitivity  # noqa: E402
from quorvel_sdk.fast.train.rank.intrinsic_dim import EmpiricalRankEstimator4Bit  # noqa: E402

BATCHES = 16
ROUNDS = 5
SEQUENCE = 256


def build_model(attn_implementation=None):
    torch.manual_seed(0)
    config = LlamaConfig(
        vocab_size=4096,
        hidden_size=256,
        intermediate_size=688,
        num_hidden_layers=4,
        num_attention_heads=4,
        num_key_value_heads=4,
        max_position_embeddings=SEQUENCE,
        attn_implementation=attn_implementation,
    )
    return LlamaForCausalLM(config).eval()


def linear_paths(model):
    return [
        name
        for name, module in model.named_modules()
        if isinstance(module, torch.nn.Linear) and "lm_head" not in name
    ]


def main():
    # The probes' progress bars and log lines would only add terminal time.
    logging.getLogger("quorvel_sdk").setLevel(logging.ERROR)
    model = build_model()
    paths = linear_paths(model)
    batches = [{"input_ids": torch.randint(0, 4096, (1, SEQUENCE))} for _ in range(BATCHES)]

    def bare():
        with torch.no_grad():
            for batch in batches:
                model(**batch)

    def activation():
        LayerOutputSensitivity(model=model, selected_layers=paths, accum_dtype=torch.float16).process_data(
            batches, num_samples=BATCHES
        )

    def rank():
        EmpiricalRankEstimator4Bit(model=model, selected_layers=paths).process_data(batches, num_samples=BATCHES)

    bare()  # warm-up
    # Rounds interleave the three runs, so a busy machine slows them alike;
    # each keeps its best round.
    runs = {"bare": bare, "LayerOutputSensitivity": activation, "EmpiricalRankEstimator4Bit": rank}
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(ROUNDS):
        for name, run in runs.items():
            best[name] = min(best[name], best_of(run, repeat=1, warm_up=False))
    baseline = best.pop("bare")
    for name, seconds in best.items():
        print(
            f"{name}.process_data: {seconds * 1e3:.1f} ms, bare forward {baseline * 1e3:.1f} ms "
            f"({len(paths)} hooked layers, {BATCHES} batches of {SEQUENCE} tokens); "
            f"ratio {seconds / baseline:.2f} (goal <= 1.3)"
        )


if __name__ == "__main__":
    main()
