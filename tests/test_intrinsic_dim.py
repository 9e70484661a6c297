"""EmpiricalRankEstimator4Bit, LayerStats, update_stats_diag and _round_to_power_of_two."""

import dataclasses
import gc
import json
import logging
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
    logged,
    tiny_llama,
    token_batches,
)
from quorvel_sdk.fast.train.rank import intrinsic_dim
from quorvel_sdk.fast.train.rank.intrinsic_dim import (
    EmpiricalRankEstimator4Bit,
    LayerStats,
    _round_to_power_of_two,
    update_stats_diag,
)
from zero_tensors import measured_with_real_zeros, odd_zeros

LOGGER = "quorvel_sdk.fast.train.rank.intrinsic_dim"
LAYER_KEYS = ["recommended_rank", "intrinsic_dim", "effective_dim_ratio", "rank_90", "rank_95", "rank_99", "eigenvalue_decay"]
ESTIMATE_KEYS = ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers", "layers"]


@pytest.fixture
def model():
    torch.manual_seed(0)
    return ProbeModel()


def messages(caplog, level):
    return logged(caplog, LOGGER, level)


def emitted(model, outputs, **settings):
    """The emitter's record after one forward call per output in `outputs`."""
    estimator = EmpiricalRankEstimator4Bit(model, ["emit"], **settings)
    estimator.register_hooks()
    for output in outputs:
        model.emit.output = output
        model(torch.ones(1, 4))
    estimator.remove_hooks()
    return estimator.online_stats.get("emit")


def record_with_variances(variances, count=2):
    return LayerStats(count=count, M2_diag=torch.tensor(variances, dtype=torch.float32) * (count - 1))


# ---------------------------------------------------------------------------
# _round_to_power_of_two


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ((4,), 4), ((5,), 4), ((7,), 4), ((8,), 8), ((15,), 8), ((16,), 16), ((100,), 64), ((127,), 64),
        ((128,), 128), ((1000,), 128), ((0,), 4), ((-3,), 4),
        ((5, 5), 5), ((6, 5), 4), ((7, 5), 4), ((8, 5), 8),
        ((200, 4, 100), 100), ((3, 4, 2), 4), ((100, 4, 2), 2),
        ((2**25 - 1, 4, 2**30), 2**25),  # 2^25 - 1 rounds to 2^25 in 32-bit float
    ],
)
def test_round_to_power_of_two(arguments, expected):
    result = _round_to_power_of_two(*arguments)
    assert type(result) is int and result == expected


@pytest.mark.parametrize("parameter", ["x", "min_pow", "max_pow"])
@pytest.mark.parametrize("bad", [True, 8.0, None])
def test_round_to_power_of_two_type_errors(parameter, bad):
    arguments = {"x": 8, "min_pow": 4, "max_pow": 128, parameter: bad}
    with pytest.raises(TypeError, match=parameter):
        _round_to_power_of_two(**arguments)


def test_round_to_power_of_two_negative_lower_bound_fails_on_log_of_zero():
    with pytest.raises((OverflowError, ValueError)):
        _round_to_power_of_two(0, -1)


# ---------------------------------------------------------------------------
# update_stats_diag and LayerStats


def summary_of(rows):
    return rows.shape[0], rows.mean(dim=0), ((rows - rows.mean(dim=0)) ** 2).sum(dim=0)


@pytest.mark.parametrize("sizes", [(5, 7), (1, 1), (1, 9), (40, 3), (2, 2, 2, 30)])
def test_merging_blocks_equals_one_block(sizes):
    generator = torch.Generator().manual_seed(sum(sizes))
    blocks = [torch.randn(n, 6, generator=generator, dtype=torch.float64) * 3 + 1 for n in sizes]
    count, mean, m2 = 0, torch.Tensor(), torch.Tensor()
    for block in blocks:
        count, mean, m2 = update_stats_diag(count, mean, m2, block)
    whole_count, whole_mean, whole_m2 = summary_of(torch.cat(blocks))
    assert count == whole_count and type(count) is int
    torch.testing.assert_close(mean, whole_mean)
    torch.testing.assert_close(m2, whole_m2)


def test_first_update_ignores_what_the_record_held():
    row = torch.tensor([[1.0, -2.0, 3.0]])
    count, mean, m2 = update_stats_diag(0, torch.full((7,), 9.0), torch.full((2,), 9.0), row)
    assert count == 1
    assert torch.equal(mean, row[0]) and torch.equal(m2, torch.zeros(3))


def test_update_writes_into_no_tensor():
    mean, m2, block = torch.ones(3), torch.ones(3), torch.randn(4, 3)
    saved = [t.clone() for t in (mean, m2, block)]
    update_stats_diag(2, mean, m2, block)
    assert all(torch.equal(a, b) for a, b in zip((mean, m2, block), saved))


def test_zero_row_block():
    count, mean, m2 = update_stats_diag(0, torch.Tensor(), torch.Tensor(), torch.zeros(0, 3))
    assert count == 0 and torch.isnan(mean).all() and torch.equal(m2, torch.zeros(3))
    count, mean, m2 = update_stats_diag(4, torch.ones(3), torch.ones(3), torch.zeros(0, 3))
    assert count == 4 and torch.isnan(mean).all() and torch.isnan(m2).all()


@pytest.mark.parametrize("count", [True, 1.0, None])
def test_update_count_must_be_an_int(count):
    with pytest.raises(TypeError, match="count"):
        update_stats_diag(count, torch.ones(2), torch.ones(2), torch.ones(3, 2))


def test_documentation_texts():
    assert LayerStats.__doc__ == "\n    Stores online diagonal statistics for a layer.\n    "
    assert update_stats_diag.__doc__.split("\n")[1:3] == [
        "    Online update of diagonal statistics (Welford's algorithm) for a batch x.",
        "    Returns updated count, mean, and M2_diag.",
    ]
    assert _round_to_power_of_two.__doc__.strip() == "Floor x to nearest power of two in [min_pow, max_pow]."


def test_layer_stats_is_a_dataclass_with_fresh_defaults():
    assert dataclasses.is_dataclass(LayerStats)
    assert [f.name for f in dataclasses.fields(LayerStats)] == ["count", "mean", "M2_diag"]
    first, second = LayerStats(), LayerStats()
    assert first.count == 0 and first.mean.shape == (0,) and first.mean.dtype == torch.get_default_dtype()
    assert first.mean is not second.mean and first.M2_diag is not first.mean
    assert repr(LayerStats(3, "m", "v")) == "LayerStats(count=3, mean='m', M2_diag='v')"
    assert LayerStats(3, "m", "v") == LayerStats(count=3, mean="m", M2_diag="v")
    assert LayerStats.__module__ == LOGGER


def test_layer_stats_update_assigns_and_keeps_values_on_error():
    stats = LayerStats()
    stats.update(torch.tensor([[1.0, 2.0], [3.0, 6.0]]))
    assert stats.count == 2
    assert torch.equal(stats.mean, torch.tensor([2.0, 4.0])) and torch.equal(stats.M2_diag, torch.tensor([2.0, 8.0]))
    before = (stats.count, stats.mean, stats.M2_diag)
    with pytest.raises(RuntimeError):
        stats.update(x=torch.ones(2, 5))  # width 5 against 2
    assert (stats.count, stats.mean, stats.M2_diag) == before


# ---------------------------------------------------------------------------
# Construction and the hook frame


def test_attributes_in_order_with_defaults(model):
    layers = ["layers.0"]
    estimator = EmpiricalRankEstimator4Bit(model=model, selected_layers=layers)
    assert list(vars(estimator)) == [
        "model", "selected_layers", "min_rank", "max_rank", "max_activations", "accum_dtype", "online_stats", "hooks",
    ]
    assert estimator.selected_layers is layers
    assert (estimator.min_rank, estimator.max_rank, estimator.max_activations, estimator.accum_dtype) == (
        4, 128, 10000, torch.float32,
    )
    assert EmpiricalRankEstimator4Bit(model, [], min_rank=64, max_rank=8).min_rank == 64


@pytest.mark.parametrize(
    "settings, parameter",
    [
        ({"selected_layers": ("a",)}, "selected_layers"),
        ({"min_rank": True}, "min_rank"),
        ({"max_rank": 128.0}, "max_rank"),
        ({"max_activations": None}, "max_activations"),
    ],
)
def test_constructor_type_errors_set_nothing(model, settings, parameter):
    arguments = {"model": model, "selected_layers": ["a"], **settings}

    class Watched(EmpiricalRankEstimator4Bit):
        def __setattr__(self, name, value):
            pytest.fail(f"{name} set before the type checks")

    with pytest.raises(TypeError, match=parameter):
        Watched(**arguments)


def test_unresolvable_entries_are_logged_and_skipped(model, caplog):
    estimator = EmpiricalRankEstimator4Bit(model, ["layers.99", 3, "layers.1"])
    estimator.process_data(Source(2), 2)
    lines = messages(caplog, logging.ERROR)
    assert len(lines) == 2
    assert lines[0].startswith("Error registering hook for layers.99: ")
    assert lines[1].startswith("Error registering hook for 3: ") and "layer" in lines[1]
    assert list(estimator.online_stats) == ["layers.1"]


@pytest.mark.parametrize("available, num_samples, drawn, forwards", [(10, 3, 4, 3), (5, 0, 1, 0), (2, 5, 2, 2)])
def test_batches_drawn_and_run(model, monkeypatch, available, num_samples, drawn, forwards):
    monkeypatch.setattr(intrinsic_dim, "Progress", RecordingProgress)
    source = Source(available)
    estimator = EmpiricalRankEstimator4Bit(model, ["layers.0"])
    estimator.process_data(source, num_samples)
    assert (source.drawn, model.calls) == (drawn, forwards)
    (task,) = RecordingProgress.last.tasks
    assert (task.description, task.total, task.completed) == ("[cyan]Collecting activation patterns...", num_samples, forwards)
    assert hooked_modules(model) == [] and estimator.hooks == []


def test_empty_selection_still_runs_every_batch(model):
    estimator = EmpiricalRankEstimator4Bit(model, [])
    estimator.process_data(Source(4), 4)
    assert model.calls == 4 and estimator.online_stats == {}


@pytest.mark.parametrize("num_samples", [2.0, None])
def test_num_samples_type_error_before_any_hook(model, num_samples):
    estimator = EmpiricalRankEstimator4Bit(model, ["layers.0"])
    with pytest.raises(TypeError, match="num_samples"):
        estimator.process_data(Source(2), num_samples)
    assert hooked_modules(model) == [] and model.calls == 0


def test_forward_error_is_not_logged_hooks_removed_rows_kept(model, caplog):
    failure = ValueError("second batch")
    model.failure = (2, failure)
    estimator = EmpiricalRankEstimator4Bit(model, ["layers.0"])
    with pytest.raises(ValueError) as raised:
        estimator.process_data(Source(3), 3)
    assert raised.value is failure
    assert messages(caplog, logging.ERROR) == []
    assert hooked_modules(model) == [] and estimator.hooks == []
    assert estimator.online_stats["layers.0"].count == 3


def test_error_before_the_batch_loop_still_removes_the_hooks():
    model = ParameterFree()
    estimator = EmpiricalRankEstimator4Bit(model, ["act"])
    with pytest.raises(StopIteration):
        estimator.process_data([{"x": torch.ones(2, 2)}], 1)
    assert hooked_modules(model) == [] and estimator.hooks == []


def test_model_is_freed_after_the_estimator_work():
    model = tiny_llama()
    estimator = EmpiricalRankEstimator4Bit(model=model, selected_layers=linear_paths(model))
    estimator.process_data(token_batches(2), 2)
    model_ref = weakref.ref(model)
    del model, estimator
    gc.collect()
    assert model_ref() is None


# ---------------------------------------------------------------------------
# The hook


@pytest.mark.parametrize(
    "shape, rows, width",
    [((1, 7, 512), 7, 512), ((7, 512), 7, 512), ((2, 3, 5, 16), 30, 16)],
)
def test_output_rows(model, shape, rows, width):
    record = emitted(model, [torch.randn(shape)])
    assert record.count == rows and record.mean.shape == (width,) and record.M2_diag.dtype == torch.float32


@pytest.mark.parametrize("output, error", [(torch.ones(512), IndexError), ([torch.ones(2, 3)], AttributeError), ((), IndexError)])
def test_unusable_outputs_fail_without_a_record(model, output, error):
    estimator = EmpiricalRankEstimator4Bit(model, ["emit"])
    model.emit.output = output
    with pytest.raises(error):
        estimator.process_data([{"x": torch.ones(1, 4)}], 1)
    assert estimator.online_stats == {} and hooked_modules(model) == []


@odd_zeros()
def test_outputs_without_storage_count_as_zero_rows(zeros):
    # A layer may output a zero tensor with elements but no memory, as the
    # first block and after one.
    found = measured_with_real_zeros(zeros, """
        import torch
        from probe_fixtures import ProbeModel
        from quorvel_sdk.fast.train.rank.intrinsic_dim import EmpiricalRankEstimator4Bit

        def measure(block):
            found = []
            for outputs in ((torch.ones(3, 4), block), (block, torch.ones(3, 4))):
                model = ProbeModel()
                estimator = EmpiricalRankEstimator4Bit(model, ["emit"])
                estimator.register_hooks()
                for output in outputs:
                    model.emit.output = output
                    model(torch.ones(1, 4))
                estimator.remove_hooks()
                record = estimator.online_stats["emit"]
                found.append([record.count, record.mean.tolist(), record.M2_diag.tolist()])
            return found
    """)
    # Three rows of ones and three of zeros, in either order.
    assert found == [[[6, [0.5] * 4, [1.5] * 4]] * 2] * 2


def test_tuple_output_uses_its_first_tensor(model):
    hidden = torch.randn(1, 5, 8)
    record = emitted(model, [(hidden, (torch.ones(3), torch.ones(3)))])
    torch.testing.assert_close(record.mean, hidden[0].mean(dim=0))


def test_outputs_that_are_not_contiguous_are_reshaped(model):
    output = torch.randn(4, 6, 3).transpose(0, 1)
    record = emitted(model, [output])
    torch.testing.assert_close(record.mean, output.reshape(-1, 3).mean(dim=0))


def test_row_cap_and_random_subset(model):
    generator = torch.Generator().manual_seed(5)
    first, second, third = (torch.randn(60, 4, generator=generator) for _ in range(3))
    torch.manual_seed(11)
    record = emitted(model, [first, second, third], max_activations=100)
    torch.manual_seed(11)
    chosen = second[torch.randperm(60)[:40]]
    expected = summary_of(torch.cat([first, chosen]))
    assert record.count == 100
    torch.testing.assert_close(record.mean, expected[1])
    torch.testing.assert_close(record.M2_diag, expected[2])


def test_block_that_fits_exactly_draws_nothing(model):
    blocks = [torch.randn(60, 4), torch.randn(40, 4)]
    state = torch.get_rng_state()
    record = emitted(model, blocks, max_activations=100)
    assert record.count == 100
    assert torch.equal(torch.get_rng_state(), state)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float64])
def test_native_and_torch_paths_agree(dtype, accum_dtype):
    generator = torch.Generator().manual_seed(3)
    blocks = [(torch.randn(2, 9, 24, generator=generator) * 5 + 2).to(dtype) for _ in range(3)]
    native = emitted(ProbeModel(), blocks, accum_dtype=accum_dtype)
    torch_path = emitted(ProbeModel(), [b.as_subclass(TorchPath) for b in blocks], accum_dtype=accum_dtype)
    assert native.count == torch_path.count == 54
    assert native.mean.dtype == accum_dtype and native.mean.shape == (24,)
    tolerance = {"rtol": 1e-5, "atol": 1e-4}
    torch.testing.assert_close(native.mean, torch_path.mean.as_subclass(torch.Tensor), **tolerance)
    torch.testing.assert_close(native.M2_diag, torch_path.M2_diag.as_subclass(torch.Tensor), **tolerance)


@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float64])
def test_negated_views_are_read_with_their_sign(accum_dtype):
    # A negated view shares the memory of the values before negation.
    block = torch.randn(6, 5, generator=torch.Generator().manual_seed(4)) + 3
    viewed = emitted(ProbeModel(), [torch._neg_view(block)], accum_dtype=accum_dtype)
    negated = emitted(ProbeModel(), [block.neg()], accum_dtype=accum_dtype)
    torch.testing.assert_close(viewed.mean, negated.mean)
    torch.testing.assert_close(viewed.M2_diag, negated.M2_diag)


# ---------------------------------------------------------------------------
# Analysis


@pytest.mark.parametrize(
    "variances, settings, intrinsic, ratio, rank",
    [
        ([0.0, 0.0, 0.0, 0.0], {}, 0.0, 0.0, 4),
        ([2.0, 0.0, 0.0, 0.0], {}, 1.0, 0.25, 32),
        ([2.0] * 512, {}, 512.0, 1.0, 128),
        ([2.0, 0.0, 0.0, 0.0], {"min_rank": 0, "max_rank": 26}, 1.0, 0.25, 4),  # mapped 6.5 -> 6 -> 4
        ([1.0, 1.0, 1.0, 0.0], {"min_rank": 0, "max_rank": 10}, 3.0, 0.75, 8),  # mapped 7.5 -> 8
    ],
)
def test_layer_analysis(model, variances, settings, intrinsic, ratio, rank):
    estimator = EmpiricalRankEstimator4Bit(model, [], **settings)
    result = estimator._analyze_online_stats(record_with_variances(variances))
    assert list(result) == LAYER_KEYS
    assert result["intrinsic_dim"] == pytest.approx(intrinsic, abs=1e-6)
    assert result["effective_dim_ratio"] == pytest.approx(ratio, abs=1e-6)
    assert [result[k] for k in ("recommended_rank", "rank_90", "rank_95", "rank_99")] == [rank] * 4
    assert result["eigenvalue_decay"] == 1.0
    assert type(result["recommended_rank"]) is int and type(result["intrinsic_dim"]) is float


def test_two_rows_from_the_hook_give_the_documented_rank(model):
    record = emitted(model, [torch.tensor([[0.0, 1.0, 1.0, 1.0], [2.0, 1.0, 1.0, 1.0]])])
    result = EmpiricalRankEstimator4Bit(model, [])._analyze_online_stats(record)
    assert (result["intrinsic_dim"], result["effective_dim_ratio"], result["recommended_rank"]) == (1.0, 0.25, 32)


class Crafted(EmpiricalRankEstimator4Bit):
    """Analysis results given per layer, to test how the estimate combines them."""

    results = {}

    def _analyze_online_stats(self, stats, eps=1e-8):
        return self.results[stats]


@pytest.mark.parametrize(
    "ranks, ratios, recommended",
    [([8, 16], [0.25, 0.75], 12), ([4, 8, 32], [0.1, 0.2, 0.3], 8), ([8, 16, 32, 64], [0.5] * 4, 24), ([32], [0.4], 32)],
)
def test_estimate_combines_layers(model, ranks, ratios, recommended):
    estimator = Crafted(model, [])
    layers = {f"layer{i}": {"recommended_rank": r, "effective_dim_ratio": q} for i, (r, q) in enumerate(zip(ranks, ratios))}
    estimator.online_stats = {name: name for name in layers}
    Crafted.results = layers
    estimate = estimator.estimate_rank()
    assert list(estimate) == ESTIMATE_KEYS
    assert estimate["recommended_rank"] == recommended and type(estimate["recommended_rank"]) is int
    assert estimate["avg_dim_ratio"] == pytest.approx(sum(ratios) / len(ratios))
    assert (estimate["max_dim_ratio"], estimate["min_dim_ratio"]) == (max(ratios), min(ratios))
    assert estimate["num_layers"] == len(ranks) - 1
    assert estimate["layers"] == layers


def test_layers_with_too_few_rows_are_left_out_with_a_named_warning(model, caplog):
    estimator = EmpiricalRankEstimator4Bit(model, [])
    estimator.online_stats = {"single": LayerStats(1, torch.zeros(4), torch.zeros(4)), "pair": record_with_variances([2.0, 0, 0, 0])}
    estimate = estimator.estimate_rank()
    assert list(estimate["layers"]) == ["pair"] and estimate["num_layers"] == 0
    (warning,) = messages(caplog, logging.WARNING)
    assert warning.startswith("Not enough samples for analysis.") and "single" in warning
    assert estimator.estimate_rank() == estimate  # repeats, warning again
    assert len(messages(caplog, logging.WARNING)) == 2


@pytest.mark.parametrize("bad", [[float("nan"), 1.0], [float("inf"), 1.0], [3.0e38, 3.0e38]], ids=["nan", "inf", "overflowing-sum"])
def test_non_finite_layers_are_left_out_with_a_named_warning(model, caplog, bad):
    estimator = EmpiricalRankEstimator4Bit(model, [])
    estimator.online_stats = {"broken": record_with_variances(bad), "fine": record_with_variances([2.0, 0.0])}
    estimate = estimator.estimate_rank()
    assert list(estimate["layers"]) == ["fine"]
    (warning,) = messages(caplog, logging.WARNING)
    assert "broken" in warning and "NaN or infinite" in warning


def test_no_usable_layer_gives_an_empty_estimate(model, caplog):
    estimator = EmpiricalRankEstimator4Bit(model, ["layers.0", "layers.1"], max_activations=0)
    estimator.process_data(Source(2), 2)
    assert [stats.count for stats in estimator.online_stats.values()] == [0, 0]
    assert estimator.estimate_rank() == {}
    assert len(messages(caplog, logging.WARNING)) == 2
    assert messages(caplog, logging.ERROR) == ["No valid layer results found for rank estimation."]


def test_estimate_on_a_tiny_model_repeats_under_a_seed():
    def run():
        model = tiny_llama(seed=4)
        paths = linear_paths(model)
        torch.manual_seed(9)
        estimator = EmpiricalRankEstimator4Bit(model=model, selected_layers=paths, max_activations=20)
        estimator.process_data(token_batches(3), num_samples=3)
        return estimator.estimate_rank(), paths

    estimate, paths = run()
    assert list(estimate) == ESTIMATE_KEYS
    assert list(estimate["layers"]) == paths  # execution order of this model
    assert estimate["num_layers"] == len(paths) - 1
    assert estimate["recommended_rank"] in range(4, 129)
    for result in estimate["layers"].values():
        assert list(result) == LAYER_KEYS
        assert result["recommended_rank"] in (4, 8, 16, 32, 64, 128)
        assert type(result["effective_dim_ratio"]) is float
    assert json.loads(json.dumps(estimate)) == estimate
    assert run()[0] == estimate
