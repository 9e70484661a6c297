"""LayerScorerParamMagnitude: parameter norms per layer and the batch walk."""

import logging
from fractions import Fraction

import pytest
import torch
from torch import nn

from probe_fixtures import RecordingProgress, Source, tiny_llama
from quorvel_sdk.fast.train.layer_scorer import magnitude
from quorvel_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude
from zero_tensors import measured_with_real_zeros, odd_zeros

LOGGER = "quorvel_sdk.fast.train.layer_scorer.magnitude"


def linear_with(weight, bias=None, dtype=torch.float32):
    layer = nn.Linear(len(weight[0]), len(weight), bias=bias is not None)
    with torch.no_grad():
        layer.weight.copy_(torch.tensor(weight))
        if bias is not None:
            layer.bias.copy_(torch.tensor(bias))
    return layer.to(dtype)


class Block(nn.Module):
    def __init__(self, **children):
        super().__init__()
        for name, child in children.items():
            self.add_module(name, child)


class Empty(nn.Module):
    def __init__(self):
        super().__init__()
        self.nothing = nn.Parameter(torch.zeros(0))


SHARED = linear_with([[1.0, -1.0]], [2.0])


@pytest.fixture
def model():
    return Block(
        lin=linear_with([[3.0, 4.0]], [0.0]),
        act=nn.ReLU(),
        empty=Empty(),
        pair=Block(a=SHARED, b=SHARED, c=linear_with([[2.0, 0.0]])),
        low=linear_with([[3.0, -4.0]], [0.0], dtype=torch.float16),
        huge=linear_with([[3.0e38, 3.0e38]]),
        infinite=linear_with([[float("inf"), 1.0]]),
        layers=nn.ModuleList([linear_with([[1.0, 1.0]])]),
    )


def scores_of(model, *paths):
    return LayerScorerParamMagnitude(model, list(paths)).compute_scores()


@pytest.mark.parametrize(
    "path, l2_norm, mean_abs",
    [("lin", 5.0, 7 / 3), ("act", 0.0, 0.0), ("low", 5.0, 7 / 3), ("layers.0", 2 ** 0.5, 1.0),
     # shared parameters once: weight [1, -1], bias [2], then c's weight [2, 0]
     ("pair", (1 + 1 + 4 + 4) ** 0.5, 6 / 5),
     # float32 squares of these would overflow; the sums are formed in double
     ("huge", float(torch.tensor(3.0e38)) * 2 ** 0.5, float(torch.tensor(3.0e38)))],
)
def test_magnitude_table(model, path, l2_norm, mean_abs, caplog):
    (score,) = scores_of(model, path).values()
    assert list(score) == ["l2_norm", "mean_abs"]
    assert score["l2_norm"] == pytest.approx(l2_norm, rel=1e-12)
    assert score["mean_abs"] == pytest.approx(mean_abs, rel=1e-12)
    assert not caplog.records


@pytest.mark.parametrize(
    "path, warnings",
    [("empty", ["Infinite or NaN mean_abs for empty. Using zero."]),
     ("infinite", ["Infinite or NaN l2_norm for infinite. Using zero.",
                   "Infinite or NaN mean_abs for infinite. Using zero."])],
)
def test_non_finite_results_count_as_zero_with_a_warning(model, caplog, path, warnings):
    assert scores_of(model, path)[path] == {"l2_norm": 0.0, "mean_abs": 0.0}
    assert [(r.name, r.levelno) for r in caplog.records] == [(LOGGER, logging.WARNING)] * len(warnings)
    assert [r.getMessage() for r in caplog.records] == warnings


def test_paths_in_order_of_first_appearance_and_read_at_call_time(model):
    paths = ["act", "lin", "act"]
    scorer = LayerScorerParamMagnitude(model, paths)
    assert list(scorer.compute_scores()) == ["act", "lin"]
    paths.append("layers.0")
    assert list(scorer.compute_scores()) == ["act", "lin", "layers.0"]
    assert scores_of(model) == {}


def test_parameters_are_read_as_they_are_now(model):
    scorer = LayerScorerParamMagnitude(model, ["lin"])
    with torch.no_grad():
        model.lin.weight.mul_(2.0)
    assert scorer.compute_scores()["lin"]["l2_norm"] == pytest.approx(10.0)
    assert model.lin.weight.grad is None


@odd_zeros()
def test_parameters_without_storage_count_as_zeros(zeros):
    # A zero tensor with elements but no memory, held as a weight.
    found = measured_with_real_zeros(zeros, """
        import torch
        from torch import nn
        from quorvel_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude

        def measure(weight):
            layer = nn.Linear(4, 3).to(weight.dtype)
            layer.weight = nn.Parameter(weight)
            with torch.no_grad():
                layer.bias.copy_(torch.tensor([1.0, -2.0, 2.0]))
            return LayerScorerParamMagnitude(nn.Sequential(layer), ["0"]).compute_scores()["0"]
    """)
    assert found == [{"l2_norm": 3.0, "mean_abs": 5.0 / 15}] * 2


@pytest.mark.parametrize("path, error", [("missing", AttributeError), ("lin.weight", AttributeError),
                                         ("layers.1", AttributeError), (7, TypeError)])
def test_lookup_failures_end_compute_scores(model, path, error):
    with pytest.raises(error):
        scores_of(model, "lin", path)


def test_agrees_with_joined_parameters_of_a_real_model():
    model = tiny_llama(seed=4).to(torch.bfloat16)
    paths = ["model.layers.0", "model.layers.1.self_attn.q_proj", "model.norm", "lm_head"]
    scores = scores_of(model, *paths)
    for path in paths:
        joined = torch.cat([p.detach().double().flatten() for p in model.get_submodule(path).parameters()])
        assert scores[path]["l2_norm"] == pytest.approx(float(joined.norm()), rel=1e-12)
        assert scores[path]["mean_abs"] == pytest.approx(float(joined.abs().mean()), rel=1e-12)


def test_constructor(model):
    paths = ["lin"]
    scorer = LayerScorerParamMagnitude(model, paths, eps=1)
    assert list(vars(scorer)) == ["model", "selected_layers", "batch_size", "eps", "param_stats"]
    assert scorer.model is model and scorer.selected_layers is paths
    assert (scorer.batch_size, scorer.eps, type(scorer.eps), scorer.param_stats) == (1, 1.0, float, {})
    assert LayerScorerParamMagnitude(model, paths, 2, Fraction(1, 2)).eps == 0.5
    assert LayerScorerParamMagnitude(model, paths, eps=torch.tensor(0.25)).eps == 0.25
    assert LayerScorerParamMagnitude(model, paths).eps == 1e-8


@pytest.mark.parametrize(
    "kwargs, error, match",
    [({"eps": None, "selected_layers": ("lin",)}, TypeError, "eps"),
     ({"eps": "small", "selected_layers": ("lin",)}, TypeError, "eps"),
     ({"eps": "0.5"}, TypeError, "eps"),
     ({"eps": b"1"}, TypeError, "eps"),
     ({"selected_layers": ("lin",), "batch_size": True}, TypeError, "selected_layers"),
     ({"batch_size": True}, TypeError, "batch_size"),
     ({"batch_size": None}, TypeError, "batch_size")],
)
def test_constructor_errors_in_order(model, kwargs, error, match):
    arguments = {"model": model, "selected_layers": ["lin"], **kwargs}
    with pytest.raises(error, match=match):
        LayerScorerParamMagnitude(**arguments)


class Untouchable:
    """A model that fails on any use."""

    def __getattr__(self, name):
        raise AssertionError(f"the model was used: {name}")


@pytest.mark.parametrize("available, num_samples, drawn, counted", [(10, 3, 4, 3), (4, 0, 1, 0), (4, -2, 1, 0),
                                                                    (0, 3, 0, 0), (2, 3, 2, 2)])
def test_process_data_only_draws(monkeypatch, available, num_samples, drawn, counted):
    monkeypatch.setattr(magnitude, "Progress", RecordingProgress)
    source = Source(available)
    before = [batch["x"].clone() for batch in source.batches]
    scorer = LayerScorerParamMagnitude(Untouchable(), ["lin"])
    assert scorer.register_hooks() is None and scorer.remove_hooks() is None
    assert scorer.process_data(source, num_samples) is None
    assert source.drawn == drawn
    assert all(torch.equal(a["x"], b) for a, b in zip(source.batches, before))
    (task,) = RecordingProgress.last.tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Processing (param-based, no actual forward pass)...", num_samples, counted)
    assert not RecordingProgress.last.live.is_started


def test_process_data_errors(monkeypatch):
    monkeypatch.setattr(magnitude, "Progress", RecordingProgress)
    RecordingProgress.last = None
    scorer = LayerScorerParamMagnitude(Untouchable(), [])
    with pytest.raises(TypeError, match="num_samples"):
        scorer.process_data([], 1.0)
    assert RecordingProgress.last is None

    failure = OSError("source broke")

    def failing():
        yield {}
        raise failure

    with pytest.raises(OSError) as raised:
        scorer.process_data(failing(), 5)
    assert raised.value is failure and not RecordingProgress.last.live.is_started
