"""Passes of the alternative layer scorers against bare passes over the same
batches and against their plain-Python renderings (bench/reference).

The probes' benchmark model (a Llama with random weights: 4 layers, hidden size
256, sequence length 256), here with eager attention so that the attention
blocks return their weights, is hooked on every linear layer except the output
head and on every attention block. Over 16 batches:
- forward metrics: process_data against 16 forward calls under torch.no_grad;
- output gradients: process_data against 16 forward and backward passes
  (goal: at most 1.3 times as long);
- parameter magnitudes: process_data and compute_scores against the same
  forward calls (the scorer runs no model).
Each native scorer should also be ahead of its Python rendering. The native
gradient pass forms only the gradients that the hooks receive (not the
parameters' own), so it may take less than a bare forward and backward pass.
The model's forward passes and the
seeded noise draws (torch.randn_like, which must give the same values) are the
same in both and take most of a forward-metrics pass, so the scorers' own work
is also timed alone. torch runs on one thread.
"""

import logging
import os
import sys
import warnings

import torch

sys.path.insert(0, os.path.dirname(__file__))

from bench_probes import BATCHES, SEQUENCE, build_model, linear_paths  # noqa: E402
from common import best_of  # noqa: E402
from reference import layer_scorers as python  # noqa: E402

from quorvel_sdk.fast.train.layer_scorer import forward_metrics, gradient, magnitude  # noqa: E402

ROUNDS = 5


def main():
    # One intra-op thread: on a shared machine a team of torch threads waits
    # for its slowest member at every operation, which buries the differences
    # measured here in noise.
    torch.set_num_threads(1)
    # The scorers' progress bars and log lines would only add terminal time.
    logging.getLogger("quorvel_sdk").setLevel(logging.ERROR)
    logging.getLogger("reference").setLevel(logging.ERROR)
    # torch's note that a hooked block's input needs no gradient (the first
    # layer's, here) says nothing about the timings.
    warnings.filterwarnings("ignore", message="Full backward hook is firing")
    model = build_model(attn_implementation="eager")
    paths = linear_paths(model) + [f"model.layers.{i}.self_attn" for i in range(len(model.model.layers))]
    generator = torch.Generator().manual_seed(1)
    inputs = [torch.randint(0, 4096, (1, SEQUENCE), generator=generator) for _ in range(BATCHES)]
    forward_batches = [{"input_ids": ids} for ids in inputs]
    training_batches = [{"input_ids": ids, "labels": ids.clone()} for ids in inputs]

    def bare_forward():
        with torch.no_grad():
            for batch in forward_batches:
                model(**batch)

    def bare_forward_backward():
        for batch in training_batches:
            model(**batch).loss.backward()
            model.zero_grad(set_to_none=True)

    def forward_pass(module):
        def run():
            module.ForwardOnlyLayerSelector(model, paths).process_data(forward_batches, BATCHES)
        return run

    def gradient_pass(module):
        def run():
            module.LayerOutputSensitivity(model, paths).process_data(training_batches, BATCHES)
        return run

    def magnitude_pass(module):
        def run():
            scorer = module.LayerScorerParamMagnitude(model, paths)
            scorer.process_data(forward_batches, BATCHES)
            scorer.compute_scores()
        return run

    runs = {
        "bare forward": bare_forward,
        "bare forward + backward": bare_forward_backward,
        "forward_metrics": forward_pass(forward_metrics),
        "forward_metrics (Python)": forward_pass(python),
        "gradient": gradient_pass(gradient),
        "gradient (Python)": gradient_pass(python),
        "magnitude": magnitude_pass(magnitude),
        "magnitude (Python)": magnitude_pass(python),
    }
    for run in runs.values():
        run()  # warm-up
    # Rounds interleave the runs, so a busy machine slows them alike; each
    # keeps its best round.
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(ROUNDS):
        for name, run in runs.items():
            best[name] = min(best[name], best_of(run, repeat=1, warm_up=False))

    parts = scorer_work(model, paths, forward_batches[0], training_batches[0])

    print(f"{len(paths)} hooked modules, {BATCHES} batches of {SEQUENCE} tokens; "
          f"bare forward {best['bare forward'] * 1e3:.1f} ms, "
          f"bare forward + backward {best['bare forward + backward'] * 1e3:.1f} ms")
    for name, baseline, goal in [("forward_metrics", "bare forward", None),
                                 ("gradient", "bare forward + backward", 1.3),
                                 ("magnitude", "bare forward", None)]:
        native, plain = best[name], best[f"{name} (Python)"]
        line = (f"{name}: native {native * 1e3:.1f} ms, Python {plain * 1e3:.1f} ms, speed-up {plain / native:.2f}x "
                f"(goal > 1); {baseline} ratio {native / best[baseline]:.2f}")
        print(line + (f" (goal <= {goal})" if goal else ""))
    print("the scorers' own work, without the model's passes:")
    for name, (native, plain) in parts.items():
        print(f"  {name}: native {native * 1e3:.2f} ms, Python {plain * 1e3:.2f} ms, speed-up {plain / native:.2f}x")


def scorer_work(model, paths, forward_batch, training_batch):
    """Per batch: the three metrics over one batch's captures (noise drawn under
    the same seed), the gradient hooks over one backward pass's output
    gradients, and the magnitudes of every hooked module."""
    metric_scorers = []
    for module in (forward_metrics, python):
        scorer = module.ForwardOnlyLayerSelector(model, paths)
        scorer.process_data([dict(forward_batch)], 1)
        metric_scorers.append(scorer)

    def metrics(scorer):
        def run():
            torch.manual_seed(0)
            for path in paths:
                scorer.compute_cosine_metric(path)
                scorer.compute_attention_entropy(path)
                scorer.compute_noise_sensitivity(path)
        return run

    recorded = []
    handles = [model.get_submodule(path).register_full_backward_hook(
        lambda module, grad_input, grad_output: recorded.append((module, grad_input, grad_output))) for path in paths]
    model(**training_batch).loss.backward()
    model.zero_grad(set_to_none=True)
    for handle in handles:
        handle.remove()

    def gradient_hooks(module):
        scorer = module.LayerOutputSensitivity(model, paths)
        scorer.register_hooks()
        hooks = {id(layer): next(iter(layer._backward_hooks.values())) for layer, _, _ in recorded}
        scorer.remove_hooks()

        def run():
            for layer, grad_input, grad_output in recorded:
                hooks[id(layer)](layer, grad_input, grad_output)
        run.scorer = scorer  # the hooks hold it weakly
        return run

    def magnitudes(module):
        scorer = module.LayerScorerParamMagnitude(model, paths)
        return scorer.compute_scores

    runs = {"metrics": [metrics(s) for s in metric_scorers],
            "gradient hooks": [gradient_hooks(m) for m in (gradient, python)],
            "magnitudes": [magnitudes(m) for m in (magnitude, python)]}
    return {name: tuple(best_of(run, repeat=ROUNDS * 4) for run in pair) for name, pair in runs.items()}


if __name__ == "__main__":
    main()
