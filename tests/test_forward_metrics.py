"""ForwardOnlyLayerSelector: captures, the three metrics, the batch loop and the scores."""

import logging
import math

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from probe_fixtures import (
    ParameterFree,
    ProbeModel,
    RecordingProgress,
    Source,
    TorchPath,
    hooked_modules,
    linear_paths,
    logged,
    tiny_llama,
    token_batches,
    torch_threads,
)
from quorvel_sdk.fast.train.layer_scorer import forward_metrics
from quorvel_sdk.fast.train.layer_scorer.forward_metrics import ForwardOnlyLayerSelector
from zero_tensors import measured_with_real_zeros, odd_zeros

LOGGER = "quorvel_sdk.fast.train.layer_scorer.forward_metrics"


@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    with torch_threads(1):
        yield


@pytest.fixture
def model():
    torch.manual_seed(0)
    return ProbeModel()


@pytest.fixture
def progress(monkeypatch):
    monkeypatch.setattr(forward_metrics, "Progress", RecordingProgress)
    return RecordingProgress


def lines(caplog, level):
    return logged(caplog, LOGGER, level)


# ---------------------------------------------------------------------------
# Construction


def test_attributes_in_order_with_defaults(model):
    layers = ["layers.0", "layers.1", "layers.0"]
    scorer = ForwardOnlyLayerSelector(model, layers)
    assert list(vars(scorer)) == [
        "model", "selected_layers", "batch_size", "accum_dtype", "metric_accum", "metric_counts", "layer_scores",
        "layer_activations", "layer_attentions", "hooks", "noise_std", "alpha", "beta", "gamma",
    ]
    assert scorer.model is model and scorer.selected_layers is layers
    assert (scorer.batch_size, scorer.accum_dtype) == (1, torch.float32)
    assert scorer.metric_accum == {"layers.0": 0.0, "layers.1": 0.0}
    assert scorer.metric_counts == {"layers.0": 0, "layers.1": 0}
    assert (scorer.noise_std, scorer.alpha, scorer.beta, scorer.gamma) == (0.01, 0.5, 0.3, 0.2)
    assert scorer.compute_scores() == {"layers.0": {"sensitivity": 0.0}, "layers.1": {"sensitivity": 0.0}}
    assert forward_metrics.LayerOutputSensitivity is ForwardOnlyLayerSelector
    assert forward_metrics.logger.name == LOGGER and forward_metrics.F is F and forward_metrics.math is math


@pytest.mark.parametrize(
    "arguments, parameter",
    [((("layers.0",),), "selected_layers"), ((None,), "selected_layers"),
     ((["layers.0"], True), "batch_size"), ((["layers.0"], 4.0), "batch_size")],
)
def test_constructor_type_errors(model, arguments, parameter):
    with pytest.raises(TypeError, match=parameter):
        ForwardOnlyLayerSelector(model, *arguments)


# ---------------------------------------------------------------------------
# Hook registration


def test_missing_attributes_are_logged_and_skipped(model, caplog):
    scorer = ForwardOnlyLayerSelector(model, ["layers.7", "layers.0.weight", "layers.1"])
    scorer.register_hooks()
    assert hooked_modules(model) == ["layers.1"]
    logged = lines(caplog, logging.ERROR)
    assert len(logged) == 2
    assert logged[0].startswith("Error registering hook for layers.7: ") and "'7'" in logged[0]
    assert logged[1].startswith("Error registering hook for layers.0.weight: ")
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and hooked_modules(model) == []


def test_a_path_that_is_no_text_stops_registration(model, caplog):
    scorer = ForwardOnlyLayerSelector(model, ["layers.0", 3, "layers.1"])
    with pytest.raises(TypeError):
        scorer.register_hooks()
    assert hooked_modules(model) == ["layers.0"] and len(scorer.hooks) == 1
    assert lines(caplog, logging.ERROR) == []
    scorer.remove_hooks()


# ---------------------------------------------------------------------------
# Captures


def emit_and_capture(output, accum_dtype=torch.float32):
    model = ProbeModel()
    model.emit.output = output
    scorer = ForwardOnlyLayerSelector(model, ["emit"], accum_dtype=accum_dtype)
    scorer.register_hooks()
    with torch.no_grad():
        emitted_input = model(torch.ones(2, 4))
    scorer.remove_hooks()
    return scorer.layer_activations["emit"], scorer.layer_attentions["emit"], emitted_input


HIDDEN = torch.arange(6.0).reshape(2, 3)
WEIGHTS = torch.full((2, 3), 1 / 3)


@pytest.mark.parametrize(
    "output, attention",
    [(HIDDEN, None), ((HIDDEN, None), None), ((HIDDEN, WEIGHTS, "cache"), WEIGHTS), ([HIDDEN, WEIGHTS], WEIGHTS),
     ((HIDDEN,), None), ({0: HIDDEN}, None)],
    ids=["tensor", "pair-none", "triple", "list", "one-element", "mapping"],
)
def test_capture_records(output, attention):
    record, captured, emitted_input = emit_and_capture(output)
    assert list(record) == ["input", "output"]
    assert torch.equal(record["output"], HIDDEN) and torch.equal(record["input"], emitted_input)
    assert record["output"].data_ptr() != HIDDEN.data_ptr()
    if attention is None:
        assert captured is None
    else:
        assert torch.equal(captured, attention) and captured.data_ptr() != attention.data_ptr()


@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float16])
def test_captures_are_copies_that_later_in_place_changes_do_not_reach(accum_dtype):
    class Rewriting(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = nn.Linear(4, 4)

        def forward(self, x):
            hidden = self.inner(x)
            expected = (x.clone(), hidden.clone())
            hidden.mul_(0.0)
            x.add_(100.0)
            return expected

    torch.manual_seed(0)
    model = Rewriting()
    scorer = ForwardOnlyLayerSelector(model, ["inner"], accum_dtype=accum_dtype)
    scorer.register_hooks()
    with torch.no_grad():
        x_before, hidden_before = model(torch.randn(3, 4))
    record = scorer.layer_activations["inner"]
    assert record["input"].dtype == accum_dtype and record["output"].dtype == accum_dtype
    assert torch.equal(record["input"], x_before.to(accum_dtype))
    assert torch.equal(record["output"], hidden_before.to(accum_dtype))
    assert not record["output"].requires_grad
    scorer.remove_hooks()


def test_keyword_only_call_captures_its_tensor_argument():
    class Attention(nn.Module):
        def forward(self, hidden_states, scale=2.0):
            return hidden_states * scale, torch.full((1, 3, 3), 1 / 3)

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.attn = Attention()

        def forward(self, x):
            return self.attn(scale=3.0, hidden_states=x)[0]

    block = Block()
    scorer = ForwardOnlyLayerSelector(block, ["attn"])
    scorer.register_hooks()
    block(torch.ones(1, 3))
    record = scorer.layer_activations["attn"]
    assert torch.equal(record["input"], torch.ones(1, 3)) and torch.equal(record["output"], torch.full((1, 3), 3.0))
    assert scorer.compute_attention_entropy("attn") == pytest.approx(0.0, abs=1e-6)
    scorer.remove_hooks()


def test_hook_failures_end_the_forward_pass(model):
    class NoTensor(nn.Module):
        def forward(self, flag=True):
            return torch.ones(1)

    holder = nn.Module()
    holder.layer = NoTensor()
    scorer = ForwardOnlyLayerSelector(holder, ["layer"])
    scorer.register_hooks()
    with pytest.raises(IndexError, match="layer"):
        holder.layer(flag=False)
    assert scorer.layer_activations == {} and scorer.layer_attentions == {}
    scorer.remove_hooks()

    scorer = ForwardOnlyLayerSelector(model, ["layers.0"])
    scorer.register_hooks()
    (hook,) = model.layers[0]._forward_hooks.values()
    with pytest.raises(TypeError, match="inp"):
        hook(model.layers[0], [torch.ones(1, 4)], {}, torch.ones(1, 4))
    scorer.remove_hooks()


def test_a_layer_run_twice_keeps_its_last_call():
    class Twice(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = nn.Identity()

        def forward(self, x):
            return self.inner(self.inner(x) + 1.0)

    model = Twice()
    scorer = ForwardOnlyLayerSelector(model, ["inner"])
    scorer.register_hooks()
    model(torch.zeros(1, 2))
    assert torch.equal(scorer.layer_activations["inner"]["input"], torch.ones(1, 2))
    scorer.remove_hooks()


# ---------------------------------------------------------------------------
# Metrics, read from captures put in place (native path) or as tensor
# subclasses (torch path)


def scorer_with(activations=None, attentions=None, subclass=False):
    convert = (lambda t: t.as_subclass(TorchPath)) if subclass else (lambda t: t)
    scorer = ForwardOnlyLayerSelector(nn.Linear(1, 1), [])
    for name, (inp, out) in (activations or {}).items():
        scorer.layer_activations[name] = {"input": convert(inp), "output": convert(out)}
    for name, weights in (attentions or {}).items():
        scorer.layer_attentions[name] = convert(weights) if isinstance(weights, torch.Tensor) else weights
    return scorer


def python_cosine(inp, out):
    inp, out = inp.flatten(1), out.flatten(1)
    width = min(inp.shape[1], out.shape[1])
    return 1.0 - F.cosine_similarity(inp[:, :width], out[:, :width], dim=1).mean().item()


GEN = torch.Generator().manual_seed(11)
ROWS = torch.randn(3, 2, 3, generator=GEN)


@pytest.mark.parametrize("subclass", [False, True], ids=["native", "torch"])
@pytest.mark.parametrize(
    "inp, out, expected",
    [
        (ROWS, ROWS.clone(), 0.0),
        (ROWS, -ROWS, 2.0),
        (torch.tensor([[1.0, 0.0, 0.0, 0.0, 5.0, 5.0]]), torch.tensor([[0.0, 1.0, 0.0, 0.0]]), 1.0),
        (torch.tensor([[3.0, 4.0, 0.0, 0.0, 9.0, 9.0]]), torch.tensor([[3.0, 4.0, 0.0, 0.0]]), 0.0),
        (torch.zeros(2, 4), torch.ones(2, 4), 1.0),
        (torch.randn(4, 5, generator=GEN), torch.randn(4, 7, generator=GEN), None),
        (torch.randn(2, 3, 4, generator=GEN).half(), torch.randn(2, 12, generator=GEN).half(), None),
        (torch.randn(2, 8, generator=GEN).bfloat16(), torch.randn(2, 8, generator=GEN).bfloat16(), None),
    ],
    ids=["identity", "negated", "wide-input-cut", "cut-part-ignored", "zero-row", "random", "half", "bfloat16"],
)
def test_cosine_metric(inp, out, expected, subclass):
    scorer = scorer_with({"a": (inp, out)}, subclass=subclass)
    got = scorer.compute_cosine_metric("a")
    # The torch path computes in the capture's dtype; the native one reads the
    # same values and sums in double.
    reference = python_cosine(inp, out) if subclass else python_cosine(inp.float(), out.float())
    assert type(got) is float and got == pytest.approx(reference if expected is None else expected, abs=2e-6)


def test_cosine_of_the_identity_layer_is_zero():
    model = nn.Sequential(nn.Linear(4, 4), nn.Identity())
    scorer = ForwardOnlyLayerSelector(model, ["1"])
    scorer.process_data([{"input": torch.randn(3, 4)}], 1)
    assert scorer.compute_cosine_metric("1") == pytest.approx(0.0, abs=1e-6)


def test_cosine_of_inputs_without_a_second_dimension_fails():
    with pytest.raises((IndexError, RuntimeError)):
        scorer_with({"a": (torch.ones(3), torch.ones(3))}).compute_cosine_metric("a")


def uniform(keys):
    return torch.full((2, 2, 3, keys), 1.0 / keys)


def one_hot(keys):
    weights = torch.zeros(2, 2, 3, keys)
    weights[..., 1] = 1.0
    return weights


def causal(length):
    scores = torch.randn(1, 2, length, length, generator=torch.Generator().manual_seed(4))
    mask = torch.ones(length, length).triu(1).bool()
    return scores.masked_fill(mask, float("-inf")).softmax(-1)


def python_attention(weights):
    weights = weights.float()
    entropy = -torch.sum(weights * torch.log(weights + 1e-9), dim=-1)
    maximum = math.log(weights.shape[-1])
    mean = entropy.mean().item()
    return 1.0 - (mean / maximum if maximum > 0 else mean)


@pytest.mark.parametrize("subclass", [False, True], ids=["native", "torch"])
@pytest.mark.parametrize(
    "weights, expected",
    [(uniform(8), 0.0), (uniform(2), 0.0), (one_hot(5), 1.0), (torch.ones(2, 3, 1), 1.0), (causal(16), None),
     (causal(9).half(), None), (causal(9).bfloat16(), None), (causal(9).double(), None)],
    ids=["uniform-8", "uniform-2", "one-hot", "single-key", "causal", "half", "bfloat16", "double"],
)
def test_attention_metric(weights, expected, subclass):
    got = scorer_with(attentions={"a": weights}, subclass=subclass).compute_attention_entropy("a")
    reference = python_attention(weights) if expected is None else expected
    assert type(got) is float and got == pytest.approx(reference, abs=2e-6)


@pytest.mark.parametrize(
    "attention, error",
    [("weights", AttributeError), (torch.ones(2, 0), ValueError)],
)
def test_attention_metric_failures(attention, error):
    with pytest.raises(error):
        scorer_with(attentions={"a": attention}).compute_attention_entropy("a")


def test_missing_captures_give_zero():
    scorer = scorer_with(attentions={"none": None})
    assert [scorer.compute_cosine_metric("x"), scorer.compute_attention_entropy("none"),
            scorer.compute_attention_entropy("x"), scorer.compute_noise_sensitivity("x")] == [0.0] * 4
    with pytest.raises(TypeError, match="layer_name"):
        scorer.compute_cosine_metric(1)


def python_noise(output, noise_std):
    noise = torch.randn_like(output) * noise_std
    diff = torch.mean(torch.abs(output + noise - output)).item()
    return diff / (torch.mean(torch.abs(output)).item() + 1e-6)


@pytest.mark.parametrize("subclass", [False, True], ids=["native", "torch"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_noise_metric_under_a_seed(subclass, dtype):
    output = (torch.randn(2, 5, 7, generator=torch.Generator().manual_seed(2)) * 3).to(dtype)
    scorer = scorer_with({"a": (output, output)}, subclass=subclass)
    scorer.noise_std = 0.05
    torch.manual_seed(123)
    got = scorer.compute_noise_sensitivity("a")
    torch.manual_seed(123)
    expected = python_noise(output, 0.05)
    assert got == pytest.approx(expected, rel=1e-5 if dtype == torch.float32 else 2e-3)
    assert scorer.compute_noise_sensitivity("a") != got  # fresh noise on every call


def test_noise_metric_of_an_all_zero_output_is_large_but_finite():
    scorer = scorer_with({"a": (torch.ones(1, 4), torch.zeros(1, 4))})
    torch.manual_seed(0)
    expected = torch.randn(1, 4).mul(0.01).abs().mean().item() / 1e-6
    torch.manual_seed(0)
    assert scorer.compute_noise_sensitivity("a") == pytest.approx(expected, rel=1e-6)


@odd_zeros()
def test_captures_without_storage_read_as_zeros(zeros):
    # A zero tensor with elements but no memory as input, output and attention
    # capture, for each metric; ordinary zeros under the same seed give the
    # reference.
    found, reference = measured_with_real_zeros(zeros, """
        import torch
        from torch import nn
        from quorvel_sdk.fast.train.layer_scorer.forward_metrics import ForwardOnlyLayerSelector

        def measure(capture):
            scorer = ForwardOnlyLayerSelector(nn.Linear(1, 1), [])
            scorer.layer_activations["a"] = {"input": capture, "output": capture}
            scorer.layer_attentions["a"] = capture
            found = {}
            for metric in ("compute_cosine_metric", "compute_attention_entropy", "compute_noise_sensitivity"):
                torch.manual_seed(0)
                found[metric] = getattr(scorer, metric)("a")
            return found
    """)
    assert found == pytest.approx(reference, rel=1e-5)


# ---------------------------------------------------------------------------
# One batch


def test_process_batch_weighs_the_metrics_it_calls_through_the_object(model, caplog):
    scorer = ForwardOnlyLayerSelector(model, ["layers.0", "layers.1", "layers.0"])
    scorer.compute_cosine_metric = lambda layer: 1.0
    scorer.compute_attention_entropy = lambda layer: 2.0 if layer == "layers.0" else float("nan")
    scorer.compute_noise_sensitivity = lambda layer: 3.0
    scorer.alpha = 1.0
    batch = {"x": torch.ones(2, 4), "note": "text"}
    note = batch["note"]
    scorer.register_hooks()
    scorer.process_batch(batch, torch.device("cpu"))
    scorer.remove_hooks()
    assert scorer.metric_accum == {"layers.0": 2 * (1.0 + 0.3 * 2.0 + 0.2 * 3.0), "layers.1": 0.0}
    assert scorer.metric_counts == {"layers.0": 2, "layers.1": 1}
    assert batch["note"] is note and set(scorer.layer_activations) == {"layers.0", "layers.1"}
    assert lines(caplog, logging.WARNING) == ["Infinite or NaN metric detected in layers.1. Using fallback value."]
    assert scorer.compute_scores() == {"layers.0": {"sensitivity": 1.0 + 0.3 * 2.0 + 0.2 * 3.0},
                                       "layers.1": {"sensitivity": 0.0}}


def test_a_linear_layer_scores_cosine_and_noise_only(model):
    scorer = ForwardOnlyLayerSelector(model, ["layers.1"])
    scorer.register_hooks()
    scorer.process_batch({"x": torch.randn(3, 4)}, torch.device("cpu"))
    scorer.remove_hooks()
    record = scorer.layer_activations["layers.1"]
    cosine = python_cosine(record["input"], record["output"])
    noise = scorer.metric_accum["layers.1"] - 0.5 * cosine
    assert scorer.layer_attentions["layers.1"] is None
    assert 0.0 < noise < 0.2  # 0.2 x a relative change of about 0.01 x 0.8 / mean |output|


# ---------------------------------------------------------------------------
# The batch loop


@pytest.mark.parametrize("available, num_samples, drawn, processed", [(10, 3, 4, 3), (5, 0, 1, 0), (0, 4, 0, 0), (2, 3, 2, 2)])
def test_batches_drawn_and_processed(model, progress, available, num_samples, drawn, processed):
    source = Source(available)
    scorer = ForwardOnlyLayerSelector(model, ["layers.0"])
    scorer.process_data(source, num_samples)
    assert (source.drawn, model.calls, scorer.metric_counts["layers.0"]) == (drawn, processed, processed)
    (task,) = progress.last.tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Computing layer importance metrics...", num_samples, processed)
    assert progress.last.column_types == ["TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"]
    assert not progress.last.live.is_started
    assert scorer.hooks == [] and hooked_modules(model) == []


def test_failure_on_the_second_batch(model, caplog):
    failure = RuntimeError("second batch failed")
    model.failure = (2, failure)
    scorer = ForwardOnlyLayerSelector(model, ["layers.0", "layers.1"])
    with pytest.raises(RuntimeError) as raised:
        scorer.process_data(Source(4), 4)
    assert raised.value is failure
    assert lines(caplog, logging.ERROR) == ["Error during processing: second batch failed"]
    assert scorer.hooks == [] and hooked_modules(model) == []
    assert scorer.metric_counts == {"layers.0": 1, "layers.1": 1}


def test_interrupts_pass_unlogged_and_still_unhook(model, caplog):
    interrupt = KeyboardInterrupt()
    model.failure = (1, interrupt)
    with pytest.raises(KeyboardInterrupt) as raised:
        ForwardOnlyLayerSelector(model, ["layers.0"]).process_data(Source(2), 2)
    assert raised.value is interrupt and lines(caplog, logging.ERROR) == []
    assert hooked_modules(model) == []


def test_errors_before_the_loop_leave_no_hooks(caplog):
    free = ParameterFree()
    with pytest.raises(StopIteration):
        ForwardOnlyLayerSelector(free, ["act"]).process_data([{"x": torch.ones(1)}], 1)
    model = ProbeModel()
    scorer = ForwardOnlyLayerSelector(model, ["layers.0", 5])
    with pytest.raises(TypeError):
        scorer.process_data(Source(1), 1)
    assert hooked_modules(free) == [] and hooked_modules(model) == [] and scorer.hooks == []
    assert lines(caplog, logging.ERROR) == []


@pytest.mark.parametrize("num_samples", [2.0, None, False])
def test_num_samples_must_be_an_int(model, num_samples):
    with pytest.raises(TypeError, match="num_samples"):
        ForwardOnlyLayerSelector(model, ["layers.0"]).process_data(Source(2), num_samples)
    assert hooked_modules(model) == []


def test_runs_add_up_and_a_path_listed_twice_counts_twice(model):
    scorer = ForwardOnlyLayerSelector(model, ["layers.0", "layers.1", "layers.0"])
    batches = Source(3).batches
    scorer.process_data(batches, 3)
    scorer.process_data(batches, 3)
    assert scorer.metric_counts == {"layers.0": 12, "layers.1": 6}
    assert list(scorer.compute_scores()) == ["layers.0", "layers.1"]


def test_a_layer_without_capture_scores_zero(model):
    scorer = ForwardOnlyLayerSelector(model, ["layers.0", "missing"])
    scorer.process_data(Source(2), 2)
    assert scorer.metric_counts["missing"] == 2
    scores = scorer.compute_scores()
    assert scores["missing"] == {"sensitivity": 0.0} and scores["layers.0"]["sensitivity"] > 0


# ---------------------------------------------------------------------------
# A real model


def test_tiny_llama_with_eager_attention():
    model = tiny_llama(seed=5, attn_implementation="eager")
    attention = ["model.layers.0.self_attn", "model.layers.1.self_attn"]
    scorer = ForwardOnlyLayerSelector(model=model, selected_layers=linear_paths(model) + attention)
    torch.manual_seed(0)
    scorer.process_data(token_batches(3), num_samples=3)
    scores = scorer.compute_scores()
    assert list(scores) == scorer.selected_layers
    assert all(math.isfinite(s["sensitivity"]) and s["sensitivity"] > 0 for s in scores.values())
    for path in attention:
        weights = scorer.layer_attentions[path]
        assert weights.shape == (1, 2, 12, 12)
        assert 0.0 < scorer.compute_attention_entropy(path) < 1.0
    assert scorer.layer_attentions["model.layers.0.mlp.up_proj"] is None
