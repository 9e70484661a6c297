"""Gradient LayerOutputSensitivity: output-gradient statistics over forward and backward passes."""

import logging
import math

import pytest
import torch
from torch import nn
from torch.utils.checkpoint import checkpoint

from probe_fixtures import (
    ParameterFree,
    RecordingProgress,
    Source,
    TorchPath,
    linear_paths,
    logged,
    run_child,
    tiny_llama,
    token_batches,
    torch_threads,
)
from quorvel_sdk.fast.train.layer_scorer import gradient
from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from zero_tensors import measured_with_real_zeros, odd_zeros

LOGGER = "quorvel_sdk.fast.train.layer_scorer.gradient"

# torch says so whenever a hooked layer's input needs no gradient, as the first
# layer's batch input does here.
pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook is firing")


class Regression(nn.Module):
    """Two linear layers and an emitter; the outputs carry a squared-error loss."""

    def __init__(self, loss_kind="attribute"):
        super().__init__()
        self.layers = nn.ModuleList([nn.Linear(4, 6), nn.Linear(6, 3)])
        self.unused = nn.Linear(4, 4)
        self.loss_kind = loss_kind
        self.calls = 0
        self.failure = None

    def forward(self, x, target=None):
        self.calls += 1
        if self.failure and self.calls == self.failure[0]:
            raise self.failure[1]
        out = self.layers[1](torch.tanh(self.layers[0](x)))
        loss = ((out - 1.0) ** 2).mean()
        if self.loss_kind == "tuple":
            return (loss, out)
        return type("Out", (), {"loss": None if self.loss_kind == "none" else loss})()


def hooked_backward(model):
    return [name for name, module in model.named_modules() if module._backward_hooks]


def batches(count, rows=3):
    generator = torch.Generator().manual_seed(count)
    return [{"x": torch.randn(rows, 4, generator=generator)} for _ in range(count)]


@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    with torch_threads(1):
        yield


@pytest.fixture
def model():
    torch.manual_seed(0)
    return Regression()


@pytest.fixture
def progress(monkeypatch):
    monkeypatch.setattr(gradient, "Progress", RecordingProgress)
    return RecordingProgress


def lines(caplog, level):
    return logged(caplog, LOGGER, level)


def test_attributes_in_order_with_defaults(model):
    layers = ["layers.0"]
    scorer = LayerOutputSensitivity(model, layers)
    assert list(vars(scorer)) == ["model", "selected_layers", "batch_size", "accum_dtype", "gradient_stats", "hooks"]
    assert scorer.selected_layers is layers and (scorer.batch_size, scorer.accum_dtype) == (1, torch.float32)
    assert scorer.compute_scores() == {} and gradient.logger.name == LOGGER


@pytest.mark.parametrize("arguments", [(("layers.0",),), (["layers.0"], True), (["layers.0"], None)])
def test_constructor_type_errors(model, arguments):
    with pytest.raises(TypeError):
        LayerOutputSensitivity(model, *arguments)


def test_registration_skips_missing_attributes_only(model, caplog):
    scorer = LayerOutputSensitivity(model, ["layers.5", "layers.0.bias", "layers.1"])
    scorer.register_hooks()
    assert hooked_backward(model) == ["layers.1"]
    logged = lines(caplog, logging.ERROR)
    assert [line.split(":")[0] for line in logged] == ["Error registering hook for layers.5",
                                                        "Error registering hook for layers.0.bias"]
    scorer.remove_hooks()
    with pytest.raises(TypeError):
        LayerOutputSensitivity(model, ["layers.0", None]).register_hooks()


def expected_mean_squares(model, batch, paths):
    """Mean squared gradient of each layer's output, from torch.autograd.grad on the same batch."""
    outputs = {}
    handles = [model.get_submodule(path).register_forward_hook(
        lambda module, inp, out, path=path: outputs.__setitem__(path, out)) for path in paths]
    loss = model(**batch).loss
    for handle in handles:
        handle.remove()
    grads = torch.autograd.grad(loss, [outputs[path] for path in paths])
    return {path: float(g.double().pow(2).mean()) for path, g in zip(paths, grads)}


def test_mean_squared_output_gradient_matches_autograd():
    model = tiny_llama(seed=2)
    paths = linear_paths(model)
    (batch,) = token_batches(1, labels=True)
    expected = expected_mean_squares(model, dict(batch), paths)
    scorer = LayerOutputSensitivity(model=model, selected_layers=paths)
    scorer.process_data([batch], num_samples=1)
    scores = scorer.compute_scores()
    assert set(scores) == set(paths)
    assert list(scores)[0] == "model.layers.1.mlp.down_proj"  # the order in which the backward pass met them
    for path in paths:
        assert scores[path]["sensitivity"] == pytest.approx(expected[path], rel=1e-5)


def statistics(model, paths, source):
    scorer = LayerOutputSensitivity(model=model, selected_layers=paths)
    scorer.process_data([dict(batch) for batch in source], num_samples=len(source))
    return [(path, float(entry["sum_sq_grad"]), entry["count"]) for path, entry in scorer.gradient_stats.items()]


def test_parameter_gradients_are_not_formed_yet_the_hooks_see_the_full_pass():
    model = tiny_llama(seed=3, attn_implementation="eager")
    # Linear layers called by position, attention blocks called by keyword only.
    paths = linear_paths(model) + ["model.layers.0.self_attn", "model.layers.1.self_attn"]
    source = token_batches(2, labels=True)
    formed = []
    model.model.layers[0].mlp.up_proj.weight.register_hook(lambda grad: formed.append(grad))
    restricted = statistics(model, paths, source)
    assert formed == []
    # A model that checkpoints its activations gets loss.backward() itself.
    model.model.gradient_checkpointing = True
    full = statistics(model, paths, source)
    assert len(formed) == 2
    assert len(restricted) == len(paths) and restricted == full


class Checkpointed(nn.Module):
    """A first layer, then two layers whose activations are recomputed in the
    backward pass by reentrant checkpointing, or run plainly."""

    def __init__(self, reentrant):
        super().__init__()
        self.first = nn.Linear(4, 6)
        self.layers = nn.ModuleList([nn.Linear(6, 6), nn.Linear(6, 3)])
        self.reentrant = reentrant

    def block(self, hidden):
        return self.layers[1](torch.tanh(self.layers[0](hidden)))

    def forward(self, x):
        hidden = self.first(x)
        out = checkpoint(self.block, hidden, use_reentrant=True) if self.reentrant else self.block(hidden)
        return type("Out", (), {"loss": ((out - 1.0) ** 2).mean()})()


def test_reentrant_checkpointing_scores_as_a_plain_model():
    results = []
    for reentrant in (False, True):
        torch.manual_seed(0)
        results.append(statistics(Checkpointed(reentrant), ["first", "layers.0", "layers.1"], batches(2)))
    assert [path for path, _, _ in results[1]] == ["layers.1", "layers.0", "first"]
    assert results[1] == results[0]


def test_gradients_grad_mode_and_modes_are_left_as_found(model):
    marker = torch.full_like(model.layers[0].weight, 7.0)
    model.layers[0].weight.grad = marker
    model.train()
    model.layers[1].eval()
    scorer = LayerOutputSensitivity(model, ["layers.0", "layers.1"])
    with torch.no_grad():
        scorer.process_data(batches(2), 2)
        assert not torch.is_grad_enabled()
    assert model.layers[0].weight.grad is marker and torch.equal(marker, torch.full_like(marker, 7.0))
    assert [p.grad is None for p in model.parameters()] == [False] + [True] * 5
    assert [m.training for m in model.modules()] == [True, True, True, False, True]
    assert set(scorer.compute_scores()) == {"layers.0", "layers.1"}


def test_gradients_are_given_back_after_a_failure(model, caplog):
    failure = ValueError("third batch")
    model.failure = (3, failure)
    marker = torch.ones_like(model.layers[1].bias)
    model.layers[1].bias.grad = marker
    scorer = LayerOutputSensitivity(model, ["layers.0", "layers.1"])
    with pytest.raises(ValueError) as raised:
        scorer.process_data(batches(4), 4)
    assert raised.value is failure
    assert lines(caplog, logging.ERROR) == ["Error during processing: third batch"]
    assert model.layers[1].bias.grad is marker and torch.equal(marker, torch.ones(3))
    assert all(p.grad is None for p in model.parameters() if p is not model.layers[1].bias)
    assert hooked_backward(model) == [] and scorer.hooks == []
    assert scorer.gradient_stats["layers.1"]["count"] == 2 * 3 * 3  # two batches of 3 x 3 outputs


def test_frozen_model_scores_with_input_gradients_enabled():
    model = tiny_llama(seed=1)
    model.requires_grad_(False)
    paths = linear_paths(model)
    scorer = LayerOutputSensitivity(model=model, selected_layers=paths)
    with pytest.raises(RuntimeError):
        scorer.process_data(token_batches(1, labels=True), num_samples=1)
    model.enable_input_require_grads()
    scorer.process_data(token_batches(2, labels=True), num_samples=2)
    scores = scorer.compute_scores()
    assert set(scores) == set(paths) and all(s["sensitivity"] > 0 for s in scores.values())
    assert all(p.grad is None for p in model.parameters())


@pytest.mark.parametrize("kind", ["attribute", "tuple"])
def test_loss_from_the_attribute_or_element_zero(kind):
    torch.manual_seed(0)
    model = Regression(kind)
    scorer = LayerOutputSensitivity(model, ["layers.1"])
    scorer.process_data(batches(1), 1)
    assert scorer.gradient_stats["layers.1"]["count"] == 9


def test_a_loss_attribute_of_none_fails_the_loop(caplog):
    model = Regression("none")
    with pytest.raises(AttributeError):
        LayerOutputSensitivity(model, ["layers.1"]).process_data(batches(1), 1)
    (line,) = lines(caplog, logging.ERROR)
    assert line.startswith("Error during processing: ") and hooked_backward(model) == []


def test_layers_without_gradient_have_no_entry(model):
    scorer = LayerOutputSensitivity(model, ["unused", "layers.1", "missing"])
    scorer.process_data(batches(2), 2)
    assert list(scorer.compute_scores()) == ["layers.1"]


@pytest.mark.parametrize("available, num_samples, drawn, processed", [(10, 3, 4, 3), (5, 0, 1, 0), (2, 3, 2, 2)])
def test_batches_drawn_and_processed(model, progress, available, num_samples, drawn, processed):
    source = Source(available)
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    scorer.process_data(source, num_samples)
    assert (source.drawn, model.calls) == (drawn, processed)
    (task,) = progress.last.tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Computing output sensitivities...", num_samples, processed)
    assert hooked_backward(model) == []


def test_hooks_registered_twice_count_twice_with_equal_scores(model):
    once = LayerOutputSensitivity(model, ["layers.0"])
    once.process_data(batches(2), 2)
    twice = LayerOutputSensitivity(model, ["layers.0"])
    twice.register_hooks()
    twice.process_data(batches(2), 2)
    assert twice.gradient_stats["layers.0"]["count"] == 2 * once.gradient_stats["layers.0"]["count"]
    assert twice.compute_scores()["layers.0"]["sensitivity"] == pytest.approx(
        once.compute_scores()["layers.0"]["sensitivity"])
    assert hooked_backward(model) == []


def test_model_without_parameters_leaves_no_hooks():
    model = ParameterFree()
    scorer = LayerOutputSensitivity(model, ["act"])
    with pytest.raises(StopIteration):
        scorer.process_data([{"x": torch.ones(1)}], 1)
    assert hooked_backward(model) == [] and scorer.hooks == []


class Scaled(nn.Module):
    """Passes its input through a layer whose output gradient is `scale` times the upstream one."""

    def __init__(self, scale):
        super().__init__()
        self.layer = nn.Linear(4, 2)
        self.scale = scale

    def forward(self, x):
        return (self.layer(x) * self.scale).sum(), None


@pytest.mark.parametrize("accum_dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_half_precision_sums_neither_overflow_nor_vanish(accum_dtype, caplog):
    for scale in (1.0e3, 1.0e-4):  # squares beyond float16's range, and below its smallest value
        model = Scaled(scale)
        scorer = LayerOutputSensitivity(model, ["layer"], accum_dtype=accum_dtype)
        scorer.process_data(batches(2, rows=1)[:2], 2)
        entry = scorer.gradient_stats["layer"]
        assert entry["sum_sq_grad"].dim() == 0 and entry["sum_sq_grad"].device.type == "cpu"
        assert scorer.compute_scores()["layer"]["sensitivity"] == pytest.approx(scale * scale, rel=1e-6)
    assert lines(caplog, logging.WARNING) == []


@pytest.mark.parametrize(
    "net, layers, rows, expected, gradient_seen",
    [
        ("SignNet", ["proj", "head"], "torch.randn(2, 4)", {"head": [2.0, 2], "proj": [0.0, 8]}, [True, 0]),
        ("CatSign", ["b", "a"], "torch.randn(1, 3, 4)", {"a": [0.0, 12], "b": [0.0, 12]}, [True, 12]),
    ],
)
def test_gradients_without_storage_count_as_zeros(net, layers, rows, expected, gradient_seen):
    # An ordinary model hands its first layer's output a zero gradient with
    # elements but no memory (for CatSign at an offset); reading it once
    # crashed the process, hence the child.
    found = run_child(f"""
        import json, torch
        from probe_fixtures import {net}
        from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

        seen = []
        found = {{}}
        for accum_dtype in (torch.float32, torch.float16):
            model = {net}()
            getattr(model, {layers[0]!r}).register_full_backward_hook(
                lambda module, grad_input, grad_output: seen.append(
                    [grad_output[0]._is_zerotensor(), grad_output[0].storage_offset()]))
            scorer = LayerOutputSensitivity(model, {layers!r}, accum_dtype=accum_dtype)
            scorer.process_data([{{"x": {rows}}}], 1)
            found[str(accum_dtype)] = {{path: [float(entry["sum_sq_grad"]), entry["count"]]
                                        for path, entry in scorer.gradient_stats.items()}}
        found["gradients seen"] = seen
        print(json.dumps(found))
    """)
    assert found.pop("gradients seen") == [gradient_seen] * 2
    assert found == {dtype: expected for dtype in ("torch.float32", "torch.float16")}


@odd_zeros()
def test_output_gradients_without_storage_count_as_zeros(zeros):
    # The same as above for each kind of zero tensor without memory, or in
    # misaligned memory, handed to a layer's output as its gradient; the hook
    # sees whether it arrived as such.
    found = measured_with_real_zeros(zeros, """
        import torch
        from probe_fixtures import GradientFrom
        from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

        def odd(tensor):
            return tensor._is_zerotensor() or tensor.data_ptr() % tensor.element_size() != 0

        def measure(gradient):
            model = GradientFrom(gradient)
            seen = []
            model.layer.register_full_backward_hook(
                lambda module, grad_input, grad_output: seen.append(odd(grad_output[0])))
            scorer = LayerOutputSensitivity(model, ["layer"])
            scorer.process_data([{"x": torch.randn(3, 4)}], 1)
            entry = scorer.gradient_stats["layer"]
            return [float(entry["sum_sq_grad"]), entry["count"], seen]
    """)
    assert found == [[0.0, 12, [True]], [0.0, 12, [False]]]


def test_output_hook_checks_and_non_finite_gradients(model, caplog):
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    scorer.register_hooks()
    (hook,) = model.layers[0]._backward_hooks.values()
    with pytest.raises(TypeError, match="grad_output"):
        hook(model.layers[0], (None,), [torch.ones(2)])
    with pytest.raises(TypeError, match="grad_input"):
        hook(model.layers[0], [None], (torch.ones(2),))
    hook(model.layers[0], (None,), (None,))
    assert scorer.gradient_stats == {}
    hook(model.layers[0], (None,), (torch.tensor([math.nan, 1.0]), torch.zeros(0)))
    hook(model.layers[0], (None,), (torch.tensor([3.0, 4.0]).as_subclass(TorchPath),))
    scorer.remove_hooks()
    entry = scorer.gradient_stats["layers.0"]
    assert (float(entry["sum_sq_grad"]), entry["count"]) == (25.0, 4)
    assert lines(caplog, logging.WARNING) == ["Infinite or NaN sum detected in layers.0. Using fallback value."]


@pytest.mark.parametrize(
    "entry, score, warned",
    [({"sum_sq_grad": torch.tensor(8.0), "count": 4}, 2.0, False),
     ({"sum_sq_grad": torch.tensor(0.0), "count": 0}, 0.0, False),
     ({"sum_sq_grad": torch.tensor(math.inf), "count": 2}, 0.0, True)],
)
def test_compute_scores_table(model, caplog, entry, score, warned):
    scorer = LayerOutputSensitivity(model, [])
    scorer.gradient_stats = {"a": entry}
    assert scorer.compute_scores() == {"a": {"sensitivity": score}}
    assert lines(caplog, logging.WARNING) == (["Infinite or NaN result for a. Using zero sensitivity."] if warned else [])


def test_batches_are_moved_in_place_and_other_values_kept(model):
    class WithNote(Regression):
        def forward(self, x, note=None):
            self.note = note
            return super().forward(x)

    torch.manual_seed(0)
    model = WithNote()
    note = ["a"]
    batch = {"x": torch.ones(2, 4), "note": note}
    LayerOutputSensitivity(model, ["layers.0"]).process_data([batch], 1)
    assert model.note is note and batch["note"] is note
