"""LayerOutputSensitivity: hook frame, output statistics, scores and their report."""

import gc
import logging
import math
import weakref

import pytest
import torch

from probe_fixtures import (
    ParameterFree,
    ProbeModel,
    RecordingProgress,
    Source,
    TorchPath,
    hooked_modules,
    linear_paths,
    tiny_llama,
    token_batches,
)
from quorvel_sdk.fast.train.layer_scorer import activation
from quorvel_sdk.fast.train.layer_scorer.activation import LayerOutputSensitivity
from zero_tensors import measured_with_real_zeros, odd_zeros

LOGGER = "quorvel_sdk.fast.train.layer_scorer.activation"


@pytest.fixture
def model():
    torch.manual_seed(0)
    return ProbeModel()


@pytest.fixture
def progress(monkeypatch):
    monkeypatch.setattr(activation, "Progress", RecordingProgress)
    return RecordingProgress


def emitted(model, output, accum_dtype=torch.float32, passes=1):
    """The statistics record of the emitter after `passes` forward calls that output `output`."""
    scorer = LayerOutputSensitivity(model, ["emit"], accum_dtype=accum_dtype)
    model.emit.output = output
    scorer.process_data([{"x": torch.ones(2, 4)}] * passes, passes)
    return scorer.gradient_stats.get("emit")


def error_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


# ---------------------------------------------------------------------------
# Construction and module set-up


def test_attributes_in_order_with_defaults(model):
    layers = ["layers.0"]
    scorer = LayerOutputSensitivity(model=model, selected_layers=layers)
    assert list(vars(scorer)) == ["model", "selected_layers", "batch_size", "accum_dtype", "gradient_stats", "hooks"]
    assert scorer.model is model and scorer.selected_layers is layers
    assert (scorer.batch_size, scorer.accum_dtype, scorer.gradient_stats, scorer.hooks) == (1, torch.float32, {}, [])


@pytest.mark.parametrize(
    "arguments, parameter",
    [
        ((("layers.0",),), "selected_layers"),
        ((["layers.0"], True), "batch_size"),
        ((["layers.0"], 1.0), "batch_size"),
    ],
)
def test_constructor_type_errors(model, arguments, parameter):
    with pytest.raises(TypeError, match=parameter):
        LayerOutputSensitivity(model, *arguments)


def test_module_logger_and_dependencies():
    assert activation.logger.name == LOGGER
    assert activation.torch is torch
    assert activation.TextColumn.__module__ == "rich.progress"


# ---------------------------------------------------------------------------
# Hook registration


def test_unresolvable_paths_are_logged_and_skipped(model, caplog):
    paths = ["layers.99", "", "layers.0.", "training", 3, "layers.1"]
    scorer = LayerOutputSensitivity(model, paths)
    scorer.register_hooks()
    assert hooked_modules(model) == ["layers.1"]
    lines = error_lines(caplog)
    assert len(lines) == 5
    for line, path in zip(lines, paths):
        assert line.startswith(f"Could not register hook on {path}: ")
    assert "'ModuleList' object has no attribute '99'" in lines[0]
    scorer.remove_hooks()


def test_path_listed_twice_feeds_one_record_twice(model):
    once = LayerOutputSensitivity(model, ["layers.0"])
    twice = LayerOutputSensitivity(model, ["layers.0", "layers.0"])
    batches = Source(2).batches
    once.process_data(batches, 2)
    twice.process_data(batches, 2)
    single, double = once.gradient_stats["layers.0"], twice.gradient_stats["layers.0"]
    assert double["count"] == 2 * single["count"]
    assert double["max_vals"] == [v for v in single["max_vals"] for _ in range(2)]
    assert once.compute_scores()["layers.0"]["sensitivity"] == pytest.approx(
        twice.compute_scores()["layers.0"]["sensitivity"]
    )


def test_remove_hooks_twice_is_harmless(model):
    scorer = LayerOutputSensitivity(model, ["layers.0", "layers.1"])
    scorer.register_hooks()
    assert len(scorer.hooks) == 2
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and hooked_modules(model) == []


def test_hook_requires_an_exact_tuple_of_inputs(model):
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    scorer.register_hooks()
    (hook,) = model.layers[0]._forward_hooks.values()
    with pytest.raises(TypeError, match="inp"):
        hook(model.layers[0], [torch.ones(1, 4)], torch.ones(1, 4))
    assert scorer.gradient_stats == {}
    hook(model.layers[0], (torch.ones(1, 4),), torch.ones(1, 4))
    assert scorer.gradient_stats["layers.0"]["count"] == 4
    scorer.remove_hooks()


# ---------------------------------------------------------------------------
# The batch loop


@pytest.mark.parametrize(
    "available, num_samples, drawn, forwards",
    [(10, 3, 4, 3), (5, 0, 1, 0), (0, 5, 0, 0), (2, 5, 2, 2)],
)
def test_batches_drawn_and_run(model, progress, available, num_samples, drawn, forwards):
    source = Source(available)
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    scorer.process_data(source, num_samples)
    assert (source.drawn, model.calls) == (drawn, forwards)
    (task,) = progress.last.tasks
    assert (task.description, task.total, task.completed) == (
        "[cyan]Computing activation sensitivities...",
        num_samples,
        forwards,
    )
    assert progress.last.column_types == ["TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"]
    assert scorer.hooks == [] and hooked_modules(model) == []
    assert bool(scorer.gradient_stats) == (forwards > 0)


def test_batch_values_other_than_tensors_reach_the_model_unchanged(model):
    texts = ["a", "b"]
    batch = {"x": torch.ones(2, 4), "texts": texts}
    LayerOutputSensitivity(model, ["layers.0"]).process_data([batch, batch], 2)
    assert model.extras[0]["texts"] is texts and batch["texts"] is texts
    assert isinstance(batch["x"], torch.Tensor)


@pytest.mark.parametrize("num_samples", [5.0, None, True])
def test_num_samples_type_error_before_any_hook(model, num_samples):
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    scorer.register_hooks = lambda: pytest.fail("hooks registered before the type check")
    with pytest.raises(TypeError, match="num_samples"):
        scorer.process_data(Source(2), num_samples)
    assert hooked_modules(model) == [] and model.calls == 0


def test_forward_error_logged_once_hooks_removed_same_error_raised(model, caplog):
    failure = RuntimeError("boom on the second batch")
    model.failure = (2, failure)
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    with pytest.raises(RuntimeError) as raised:
        scorer.process_data(Source(4), 4)
    assert raised.value is failure
    assert error_lines(caplog) == ["Error during forward processing: boom on the second batch"]
    assert scorer.hooks == [] and hooked_modules(model) == []
    assert scorer.gradient_stats["layers.0"]["count"] == 12  # the first batch: 3 rows of 4
    assert scorer.compute_scores()["layers.0"]["sensitivity"] > 0


def test_batch_without_items_is_logged_and_raised(model, caplog):
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    with pytest.raises(AttributeError):
        scorer.process_data([[torch.ones(1, 4)]], 1)
    (line,) = error_lines(caplog)
    assert line.startswith("Error during forward processing: ") and "items" in line
    assert hooked_modules(model) == []


def test_errors_outside_the_ordinary_class_pass_unlogged_but_remove_hooks(model, caplog):
    interrupt = KeyboardInterrupt()
    model.failure = (1, interrupt)
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    with pytest.raises(KeyboardInterrupt) as raised:
        scorer.process_data(Source(2), 2)
    assert raised.value is interrupt
    assert error_lines(caplog) == []
    assert hooked_modules(model) == []


def test_error_before_the_batch_loop_still_removes_the_hooks(caplog):
    model = ParameterFree()
    scorer = LayerOutputSensitivity(model, ["act"])
    with pytest.raises(StopIteration):
        scorer.process_data([{"x": torch.ones(1)}], 1)
    assert error_lines(caplog) == []
    assert scorer.hooks == [] and hooked_modules(model) == []


def test_second_run_adds_to_the_same_records(model):
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    batches = Source(2).batches
    scorer.process_data(batches, 2)
    first = scorer.compute_scores()
    scorer.process_data(batches, 2)  # batches already on the device move again
    assert scorer.gradient_stats["layers.0"]["count"] == 2 * 2 * 12
    assert scorer.compute_scores()["layers.0"]["sensitivity"] == pytest.approx(first["layers.0"]["sensitivity"])


# ---------------------------------------------------------------------------
# Hooks hold the scorer weakly


def test_model_is_freed_after_the_scorer_work():
    model = tiny_llama()
    scorer = LayerOutputSensitivity(model=model, selected_layers=linear_paths(model))
    scorer.process_data(token_batches(2), 2)
    model_ref, scorer_ref = weakref.ref(model), weakref.ref(scorer)
    del model, scorer
    gc.collect()
    assert model_ref() is None and scorer_ref() is None


def test_hooks_left_registered_do_not_keep_the_scorer_alive():
    model = ProbeModel()
    scorer = LayerOutputSensitivity(model, ["layers.0"])
    scorer.register_hooks()
    scorer_ref = weakref.ref(scorer)
    del scorer
    assert scorer_ref() is None  # freed by reference counting alone: no cycle
    model(torch.ones(1, 4))  # the orphaned hook does nothing
    model_ref = weakref.ref(model)
    del model
    gc.collect()
    assert model_ref() is None


# ---------------------------------------------------------------------------
# What one output adds to its layer's record

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "output, sum_sq, count, max_vals",
    [
        (torch.tensor([[3.0, -4.0]]), 25.0, 2, [4.0]),
        ((torch.tensor([1.0, 2.0]), None), 5.0, 2, [2.0]),
        ((torch.tensor([1.0, 2.0]), (torch.ones(3), torch.ones(3))), 5.0, 2, [2.0]),
        ([torch.tensor([1.0]), torch.tensor([-2.0, 2.0])], 9.0, 3, [1.0, 2.0]),
        (torch.zeros(2, 3), 0.0, 6, [0.0]),
        (torch.tensor([NAN, 3.0, 4.0]), 25.0, 3, [NAN]),
        (torch.tensor([INF, -3.0, -INF]), 9.0, 3, [INF]),
        (torch.arange(12.0).reshape(3, 4).t(), sum(v * v for v in range(12)), 12, [11.0]),
        # Squares of these underflow float32; scaled by the largest value they do not.
        (torch.full((1000,), 1e-25), 1000 * float(torch.tensor(1e-25)) ** 2, 1000, [float(torch.tensor(1e-25))]),
        (torch.full((1000,), 1e-40), 1000 * float(torch.tensor(1e-40)) ** 2, 1000, [float(torch.tensor(1e-40))]),
    ],
    ids=["plain", "tensor-none", "nested-tuple", "list", "zeros", "nan", "inf", "not-contiguous", "tiny", "subnormal"],
)
@pytest.mark.parametrize("path", ["native", "torch"])
def test_output_statistics(model, output, sum_sq, count, max_vals, path):
    if path == "torch":
        convert = lambda t: t.as_subclass(TorchPath) if isinstance(t, torch.Tensor) else t  # noqa: E731
        output = [convert(item) for item in output] if isinstance(output, list) else (
            tuple(convert(item) for item in output) if isinstance(output, tuple) else convert(output)
        )
    record = emitted(model, output)
    assert list(record) == ["sum_sq_act", "count", "max_vals"]
    assert record["sum_sq_act"] == pytest.approx(sum_sq, rel=1e-6, abs=0)
    assert type(record["count"]) is int and record["count"] == count
    assert len(record["max_vals"]) == len(max_vals)
    for got, expected in zip(record["max_vals"], max_vals):
        assert got == expected or (math.isnan(got) and math.isnan(expected))


@pytest.mark.parametrize("output", [{"hidden": torch.ones(2)}, None, "text"])
def test_outputs_without_tensors_leave_no_record(model, output):
    assert emitted(model, output) is None


@odd_zeros()
def test_outputs_without_storage_count_as_zeros(zeros):
    # A layer may output a zero tensor with elements but no memory.
    found = measured_with_real_zeros(zeros, """
        import torch
        from probe_fixtures import ProbeModel
        from quorvel_sdk.fast.train.layer_scorer.activation import LayerOutputSensitivity

        def measure(output):
            model = ProbeModel()
            model.emit.output = output
            scorer = LayerOutputSensitivity(model, ["emit"])
            scorer.process_data([{"x": torch.ones(2, 4)}], 1)
            return scorer.gradient_stats["emit"]
    """)
    assert found == [{"sum_sq_act": 0.0, "count": 12, "max_vals": [0.0]}] * 2


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float64])
def test_empty_tensor_fails_the_forward_pass(model, dtype):
    with pytest.raises(RuntimeError):
        emitted(model, torch.zeros(0, 4, dtype=dtype))


@pytest.mark.parametrize("make", [lambda t: t, lambda t: t.as_subclass(TorchPath)], ids=["native", "torch"])
def test_half_precision_accumulation_loses_no_statistics(model, caplog, make):
    # Squares of these values overflow float16 (max 65504), and so do their sums.
    values = torch.tensor([300.0, -250.0, 1.0e5, 7.0]).repeat(64)
    record = emitted(model, make(values), accum_dtype=torch.float16)
    exact = float((values.double() ** 2).sum())
    assert record["sum_sq_act"] == pytest.approx(exact, rel=1e-6)
    assert record["max_vals"] == [1.0e5]
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]


def test_sum_beyond_double_range_falls_back_to_zero_with_a_warning(model, caplog):
    record = emitted(model, torch.tensor([1.0e200, 2.0], dtype=torch.float64), accum_dtype=torch.float64)
    assert record == {"sum_sq_act": 0.0, "count": 2, "max_vals": [1.0e200]}
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Infinite or NaN sum detected in emit. Using fallback value."]


@pytest.mark.parametrize("scale", [40.0, 1e-25, 1e-40], ids=["ordinary", "tiny", "subnormal"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float16, torch.float64])
def test_native_and_torch_paths_agree(dtype, accum_dtype, scale):
    generator = torch.Generator().manual_seed(7)
    values = (torch.randn(5000, generator=generator) * scale).to(dtype)
    specials = values.clone()
    specials[[3, 999]] = float("inf")
    specials[4000] = -float("inf")
    tensors = [values, values.reshape(50, 100).t()]
    # With an infinity present the torch path does not scale, so its squares
    # of tiny values underflow where the native ones (formed in double) do not.
    if scale > 1e-19:
        tensors.append(specials)
    for tensor in tensors:
        native, torch_path = ProbeModel(), ProbeModel()
        a = emitted(native, tensor, accum_dtype=accum_dtype)
        b = emitted(torch_path, tensor.as_subclass(TorchPath), accum_dtype=accum_dtype)
        assert a["count"] == b["count"]
        assert a["max_vals"] == b["max_vals"]
        assert a["sum_sq_act"] == pytest.approx(b["sum_sq_act"], rel=2e-6, abs=0)


# ---------------------------------------------------------------------------
# Scores


@pytest.mark.parametrize(
    "record, sensitivity, max_activation",
    [
        ({"sum_sq_act": 8.0, "count": 4, "max_vals": [1.0, 3.0, 2.0]}, 2.0, 3.0),
        ({"sum_sq_act": 8.0, "count": 4}, 2.0, 0.0),
        ({"sum_sq_act": 5.0, "count": 0, "max_vals": [9.0]}, 0.0, 0.0),
        ({"sum_sq_act": 1.0, "count": 1, "max_vals": [NAN, 5.0]}, 1.0, NAN),
        ({"sum_sq_act": 1.0, "count": 1, "max_vals": [2.0, NAN, 5.0]}, 1.0, 5.0),
        ({"sum_sq_act": 1.0, "count": 1, "max_vals": [2.0, INF]}, 1.0, INF),
        ({"sum_sq_act": INF, "count": 2, "max_vals": [1.0]}, 0.0, 1.0),
        ({"sum_sq_act": NAN, "count": 2, "max_vals": [1.0]}, 0.0, 1.0),
    ],
)
def test_compute_scores_table(model, caplog, record, sensitivity, max_activation):
    scorer = LayerOutputSensitivity(model, [])
    scorer.gradient_stats = {"layers.0": record}
    score = scorer.compute_scores()["layers.0"]
    assert list(score) == ["sensitivity", "max_activation"]
    assert score["sensitivity"] == sensitivity
    got = score["max_activation"]
    assert got == max_activation or (math.isnan(got) and math.isnan(max_activation))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    expect_warning = record["count"] > 0 and not math.isfinite(record["sum_sq_act"])
    assert warnings == (["Infinite or NaN result for layers.0. Using zero sensitivity."] if expect_warning else [])


def test_scores_follow_execution_order_and_repeat_under_a_seed():
    def run():
        model = tiny_llama(seed=3)
        paths = list(reversed(linear_paths(model)))
        scorer = LayerOutputSensitivity(model=model, selected_layers=paths, accum_dtype=torch.float16)
        scorer.process_data(token_batches(3), num_samples=3)
        return scorer.compute_scores(), paths

    scores, paths = run()
    assert list(scores) == list(reversed(paths))  # first output order, not selection order
    for score in scores.values():
        assert type(score["sensitivity"]) is float and type(score["max_activation"]) is float
        assert score["sensitivity"] > 0 and score["max_activation"] > 0
    again, _ = run()
    assert again == scores


# ---------------------------------------------------------------------------
# The statistics report


def test_log_layer_stats_lines(model, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    scorer = LayerOutputSensitivity(model, [])
    scorer.gradient_stats = {
        "a": {"sum_sq_act": 12.0, "count": 3, "max_vals": [1.5, 2.5]},
        "skipped": {"sum_sq_act": 0.0, "count": 0, "max_vals": []},
        "b": {"sum_sq_act": 1.0, "count": 2, "max_vals": [NAN, INF]},
        "c": {"sum_sq_act": 0.5, "count": 1},
    }
    scorer.log_layer_stats()
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Layer activation statistics:",
        "Layer: a",
        "  Mean squared activation: 4.000000e+00",
        "  Average max value: 2.000000e+00",
        "  Maximum value: 2.500000e+00",
        "  Element count: 3",
        "Layer: b",
        "  Mean squared activation: 5.000000e-01",
        "  Average max value: nan",
        "  Maximum value: nan",
        "  Element count: 2",
        "Layer: c",
        "  Mean squared activation: 5.000000e-01",
        "  Average max value: 0.000000e+00",
        "  Maximum value: 0.000000e+00",
        "  Element count: 1",
    ]


def test_log_layer_stats_with_nothing_collected(model, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    LayerOutputSensitivity(model, []).log_layer_stats()
    assert [r.getMessage() for r in caplog.records] == ["Layer activation statistics:"]
