"""Adapter initialisation: candidate discovery, the pipeline and the run directory."""

import gc
import json
import math
import weakref

import pytest
import torch
from torch import nn

from probe_fixtures import torch_threads
from quorvel_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from quorvel_sdk.fast.train import initialize
from quorvel_sdk.fast.train.layer_scorer import gradient
from quorvel_sdk.fast.train.layer_scorer.forward_metrics import ForwardOnlyLayerSelector
from quorvel_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude


# ---------------------------------------------------------------- candidates


class Block(nn.Module):
    def __init__(self, **children):
        super().__init__()
        for name, child in children.items():
            self.add_module(name, child)


def linear():
    return nn.Linear(2, 2)


class OuterLinear(nn.Linear):
    def __init__(self):
        super().__init__(2, 2)
        self.inner = nn.Linear(2, 2)


def attn_head():
    return Block(attn=Block(q=linear(), v=linear()), head=linear())


def numbered_layers(count):
    return Block(model=Block(layers=nn.ModuleList(linear() for _ in range(count))))


SHARED = linear()


@pytest.mark.parametrize(
    "model, kwargs, expected",
    [
        (Block(), {}, []),
        (linear(), {}, []),
        (attn_head(), {}, ["attn.q", "attn.v", "head"]),
        (attn_head(), {"base_path": "m"}, ["m.attn.q", "m.attn.v", "m.head"]),
        (attn_head(), {"exclude_patterns": ["attn"]}, ["head"]),
        (attn_head(), {"exclude_patterns": [""]}, []),
        (attn_head(), {"exclude_patterns": ["Head"]}, ["attn.q", "attn.v", "head"]),
        (attn_head(), {"base_path": "model", "exclude_patterns": {"mod"}}, []),
        (attn_head(), {"exclude_patterns": "q"}, ["attn.v", "head"]),
        (attn_head(), {"exclude_patterns": "qv"}, ["head"]),
        (numbered_layers(12), {"exclude_patterns": ["layers.1"]},
         ["model.layers.0"] + [f"model.layers.{i}" for i in range(2, 10)]),
        (Block(outer=OuterLinear()), {}, ["outer"]),
        (Block(conv=nn.Conv1d(2, 2, 1), conv2d=nn.Conv2d(2, 2, 1), emb=nn.Embedding(3, 2)), {}, ["conv"]),
        (Block(a=Block(x=SHARED), b=Block(y=SHARED)), {}, ["a.x", "b.y"]),
    ],
)
def test_candidate_walk(model, kwargs, expected):
    assert initialize.get_linear_module_paths(model, **kwargs) == expected


@pytest.mark.parametrize("falsy", [None, [], set(), "", 0, False])
def test_falsy_patterns_exclude_nothing(falsy):
    assert initialize.get_linear_module_paths(attn_head(), "", falsy) == ["attn.q", "attn.v", "head"]


def test_callers_patterns_are_left_alone():
    patterns = ["head", "head"]
    assert initialize.get_linear_module_paths(attn_head(), exclude_patterns=patterns) == ["attn.q", "attn.v"]
    assert patterns == ["head", "head"]


@pytest.mark.parametrize(
    "kwargs",
    [{"base_path": None}, {"base_path": type("S", (str,), {})("")}, {"exclude_patterns": 5},
     {"exclude_patterns": [["a"]]}, {"exclude_patterns": [3]}],
)
def test_candidate_walk_type_errors(kwargs):
    with pytest.raises(TypeError):
        initialize.get_linear_module_paths(attn_head(), **kwargs)


def test_tiny_llama_candidates(workspace):
    tree = initialize.load_empty_model(str(workspace.model))
    paths = initialize.get_linear_module_paths(tree, exclude_patterns=["embed_tokens", "lm_head"])
    projections = ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                   "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]
    layers = len(tree.model.layers)
    assert paths == [f"model.layers.{i}.{p}" for i in range(layers) for p in projections]


def test_cleanup_collects_then_clears_cuda(monkeypatch):
    calls = []

    class Cuda:
        available = False

        def is_available(self):
            calls.append("is_available")
            return self.available

        def empty_cache(self):
            calls.append("empty_cache")

        def synchronize(self):
            calls.append("synchronize")

    fake_torch = type("Torch", (), {"cuda": Cuda()})()
    monkeypatch.setattr(initialize, "gc", type("Gc", (), {"collect": staticmethod(lambda: calls.append("collect"))}))
    monkeypatch.setattr(initialize, "torch", fake_torch)
    assert initialize.cleanup_gpu_memory() is None
    initialize.cleanup_gpu_memory()
    assert calls == ["collect", "is_available"] * 2
    calls.clear()
    fake_torch.cuda.available = True
    initialize.cleanup_gpu_memory()
    assert calls == ["collect", "is_available", "empty_cache", "synchronize"]


# ---------------------------------------------------------------- pipeline


class Recorder:
    """What the pipeline did, in order."""

    def __init__(self):
        self.events = []
        self.load_calls = []
        self.dataset_calls = []
        self.probes = []


class FakeBundle:
    def __init__(self, model, processor=None):
        self.model = model
        self.processor = processor
        self.tokenizer = "bundle-tokenizer"


class SavingModel(nn.Module):
    def __init__(self, tree):
        super().__init__()
        self.tree = tree

    def save_pretrained(self, directory):
        with open(f"{directory}/adapter_config.json", "w") as handle:
            handle.write("{}")


def make_probe_class(recorder, result_method, result, fail=None):
    class Probe:
        def __init__(self, **kwargs):
            self.kwargs = kwargs
            recorder.probes.append(weakref.ref(self))
            recorder.events.append((result_method, "init"))

        def process_data(self, batches, num_samples):
            recorder.events.append((result_method, "process", num_samples))
            self.batches = list(batches)[:num_samples]
            if fail is not None:
                raise fail

        def remove_hooks(self):
            recorder.events.append((result_method, "remove_hooks"))

    def produce(self):
        value = result(self.kwargs["selected_layers"]) if callable(result) else result
        return value

    setattr(Probe, result_method, produce)
    return Probe


def default_scores(layers):
    return {path: {"sensitivity": float(index), "max_activation": 1.0} for index, path in enumerate(layers)}


def default_estimate(layers):
    return {
        "recommended_rank": 16, "avg_dim_ratio": 0.5, "max_dim_ratio": 0.75, "min_dim_ratio": 0.25,
        "num_layers": len(layers), "layers": {path: {"recommended_rank": 8 + i} for i, path in enumerate(layers)},
    }


@pytest.fixture
def pipeline(monkeypatch, tmp_path):
    """The pipeline with recording stand-ins for the loaders and probes."""
    recorder = Recorder()
    recorder.layers = 4
    recorder.items = 10
    recorder.processor = None
    recorder.scores = default_scores
    recorder.estimate = default_estimate
    recorder.scorer_error = None

    def load_empty_model(path):
        recorder.events.append("load_empty_model")
        return Block(layers=nn.ModuleList(linear() for _ in range(recorder.layers)), lm_head=linear())

    def load_model(*args, **kwargs):
        recorder.events.append("load_model")
        recorder.load_calls.append((args, kwargs, [ref() is not None for ref in recorder.probes]))
        return FakeBundle(SavingModel(Block()), recorder.processor)

    def load_dataset(*args, **kwargs):
        recorder.dataset_calls.append((args, kwargs))
        return list(range(recorder.items)), None, lambda items: {"x": torch.tensor(items)}

    def cleanup():
        recorder.events.append("cleanup")

    monkeypatch.setattr(initialize, "load_empty_model", load_empty_model)
    monkeypatch.setattr(initialize, "load_model", load_model)
    monkeypatch.setattr(initialize, "load_dataset", load_dataset)
    monkeypatch.setattr(initialize, "cleanup_gpu_memory", cleanup)

    def run(adapter=None, train=None, n_test_samples=32, **overrides):
        monkeypatch.setattr(initialize, "LayerOutputSensitivity", make_probe_class(
            recorder, "compute_scores", recorder.scores, recorder.scorer_error))
        monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", make_probe_class(
            recorder, "estimate_rank", recorder.estimate))
        recorder.args = adapter or AdapterArgs(rank="auto", alpha=4, dropout=0.1, layer_selection_percentage=0.5)
        recorder.train_args = train or TrainArgs(dtype="fp32", quantization_bits=4)
        call = dict(
            args=recorder.args, train_args=recorder.train_args, init_args=InitArgs.model_construct(n_test_samples=n_test_samples),
            model_path="model", dataset_path="data", recipe_path="recipe", run_id="run-1",
            run_dir=str(tmp_path / "run"),
        )
        call.update(overrides)
        return initialize.initialize_adapter(**call)

    recorder.run = run
    recorder.run_dir = tmp_path / "run"
    return recorder


@pytest.mark.parametrize("n_test_samples, items, expected", [(32, 10, 10), (5, 10, 5), (10, 10, 10), (0, 10, 1), (-3, 10, 1), (3, 0, 1)])
def test_batch_count(pipeline, n_test_samples, items, expected):
    pipeline.items = items
    pipeline.run(n_test_samples=n_test_samples)
    processed = [event[2] for event in pipeline.events if isinstance(event, tuple) and event[1] == "process"]
    assert processed == [expected, expected]


@pytest.mark.parametrize(
    "layers, share, kept", [(10, 0.25, 2), (10, 0.0, 1), (10, 1.5, 10), (7, 0.5, 3), (4, 1, 4), (4, 1e30, 4)]
)
def test_layer_selection(pipeline, layers, share, kept):
    pipeline.layers = layers
    adapter = AdapterArgs.model_construct(rank=8, alpha=16, dropout=0.0, layer_selection_percentage=share, rank_pattern={})
    pipeline.run(adapter)
    ranked = [f"layers.{i}" for i in reversed(range(layers))]
    assert adapter.target_modules == ranked[:kept]


def test_equal_sensitivities_keep_the_score_maps_order(pipeline):
    pipeline.scores = lambda layers: {path: {"sensitivity": 1.0, "max_activation": 9.0} for path in layers}
    adapter = AdapterArgs(rank=8, alpha=16, dropout=0.0, layer_selection_percentage=0.5)
    pipeline.run(adapter)
    assert adapter.target_modules == ["layers.0", "layers.1"]


def lora_config_of(recorder):
    args, kwargs, _ = recorder.load_calls[-1]
    return args[1]


def test_automatic_rank_takes_the_estimate(pipeline, capsys):
    adapter = AdapterArgs(rank="auto", alpha=4, dropout=0.1, layer_selection_percentage=0.5)
    pipeline.run(adapter)
    assert (adapter.rank, adapter.alpha) == (16, 32)
    assert adapter.rank_pattern == {"layers.3": 8, "layers.2": 9}
    config = lora_config_of(pipeline)
    assert (config.r, config.lora_alpha, config.lora_dropout) == (16, 32, 0.1)
    assert config.rank_pattern == {"layers.3": 8, "layers.2": 9}
    assert set(config.target_modules) == {"layers.3", "layers.2"}
    assert "Selected 2 layers for LoRA adaptation with rank 16." in capsys.readouterr().out


def test_fixed_rank_is_kept_and_shown(pipeline, capsys):
    adapter = AdapterArgs(rank=8, alpha=12, dropout=0.0, layer_selection_percentage=0.5, rank_pattern={"x": 2})
    pipeline.run(adapter)
    assert (adapter.rank, adapter.alpha, adapter.rank_pattern) == (8, 12, {"x": 2})
    config = lora_config_of(pipeline)
    assert (config.r, config.lora_alpha, config.rank_pattern) == (8, 12, {"x": 2})
    assert "Selected 2 layers for LoRA adaptation with rank 8." in capsys.readouterr().out
    estimate = json.loads((pipeline.run_dir / "output/_quorvel/scores/intrinsic_dims.json").read_text())
    assert estimate["recommended_rank"] == 16


@pytest.mark.parametrize(
    "dtype_text, dtype",
    [("fp16", torch.float16), ("bf16", torch.bfloat16), ("FP16", torch.float32), ("fp32", torch.float32), (None, torch.float32)],
)
def test_dtype_texts(pipeline, dtype_text, dtype):
    train = TrainArgs(dtype="fp32", quantization_bits=4)
    train.dtype = dtype_text
    pipeline.run(train=train)
    (score_args, score_kwargs, _), (adapter_args, _, _) = pipeline.load_calls
    assert score_kwargs["dtype"] is dtype and adapter_args[3] is dtype
    assert score_kwargs["bnb_config"].bnb_4bit_compute_dtype is dtype


@pytest.mark.parametrize("bits", [None, 0, 4, 8])
def test_quantisation_of_the_two_loads(pipeline, bits):
    pipeline.run(train=TrainArgs(dtype="fp32", quantization_bits=bits))
    (score_args, score_kwargs, _), (adapter_args, adapter_kwargs, _) = pipeline.load_calls
    assert score_args == ("model",) and score_kwargs["peft_config"] is None
    scoring = score_kwargs["bnb_config"]
    adapter = adapter_args[2]
    for config in ([adapter] if bits is None else [scoring, adapter]):
        assert config.load_in_4bit and config.bnb_4bit_quant_type == "nf4" and config.bnb_4bit_use_double_quant
    if bits is None:
        assert scoring is None


@pytest.mark.parametrize("processor", [None, "", type("Processor", (), {"tokenizer": "processor-tokenizer"})()])
def test_tokenizer_and_processor_reach_the_dataset_loader(pipeline, processor):
    pipeline.processor = processor
    pipeline.run()
    (args, kwargs), = pipeline.dataset_calls
    expected = "processor-tokenizer" if processor else "bundle-tokenizer"
    assert args == ("data", expected, "recipe") and kwargs == {"processor": processor}


def test_result_and_clean_up_count(pipeline):
    assert pipeline.run() == ("run-1", str(pipeline.run_dir))
    assert pipeline.run(run_id=None) == (None, str(pipeline.run_dir))
    assert pipeline.events.count("cleanup") == 10


def test_probes_are_released_before_the_adapter_load(pipeline):
    pipeline.run()
    scoring_load, adapter_load = pipeline.load_calls
    assert adapter_load[2] == [False, False]


def test_probe_failure_removes_hooks_and_reraises_the_same_error(pipeline):
    error = RuntimeError("forward failed")
    pipeline.scorer_error = error
    with pytest.raises(RuntimeError) as raised:
        pipeline.run()
    assert raised.value is error
    tail = pipeline.events[pipeline.events.index(("compute_scores", "process", 10)):]
    assert tail == [("compute_scores", "process", 10), ("compute_scores", "remove_hooks"), "cleanup", "cleanup"]
    assert not pipeline.run_dir.exists()


def test_failing_clean_up_does_not_hide_the_error(pipeline, monkeypatch, caplog):
    error = RuntimeError("forward failed")
    pipeline.scorer_error = error

    def broken_cleanup():
        # Fails only once the scorer has run, so the error it would hide is pending.
        if any(isinstance(event, tuple) and event[1] == "process" for event in pipeline.events):
            raise OSError("device lost")

    monkeypatch.setattr(initialize, "cleanup_gpu_memory", broken_cleanup)
    with pytest.raises(RuntimeError) as raised:
        pipeline.run()
    assert raised.value is error
    assert "device lost" in caplog.text


@pytest.mark.parametrize(
    "overrides",
    [{"model_path": None}, {"dataset_path": b"data"}, {"recipe_path": type("S", (str,), {})("r")},
     {"run_id": 5}, {"run_dir": None}],
)
def test_argument_errors_come_before_any_work(pipeline, capsys, overrides):
    with pytest.raises(TypeError):
        pipeline.run(**overrides)
    assert pipeline.events == [] and capsys.readouterr().out == ""


def test_model_without_candidates_is_refused_before_loading(pipeline):
    pipeline.layers = 0
    with pytest.raises(ValueError, match="nothing to adapt"):
        pipeline.run()
    assert pipeline.events == ["load_empty_model", "cleanup", "cleanup"]


def test_dataset_loader_must_return_three_values(pipeline, monkeypatch):
    monkeypatch.setattr(initialize, "load_dataset", lambda *a, **k: ([1], None))
    with pytest.raises(ValueError, match="expected 3"):
        pipeline.run()
    assert pipeline.events[-1] == "cleanup"


def test_empty_rank_estimate_fails_before_the_run_directory(pipeline):
    pipeline.estimate = {}
    with pytest.raises(KeyError, match="recommended_rank"):
        pipeline.run(AdapterArgs(rank=8, alpha=16, dropout=0.0, layer_selection_percentage=0.5))
    assert not pipeline.run_dir.exists()


# ---------------------------------------------------------------- run directory


def test_run_directory_files(pipeline):
    pipeline.scores = lambda layers: {
        path: {"sensitivity": float(len(layers) - i), "max_activation": [math.inf, math.nan, 2.0, 1.0][i]}
        for i, path in enumerate(layers)
    }
    pipeline.run()
    config = pipeline.run_dir / "output" / "_quorvel" / "config"
    scores = pipeline.run_dir / "output" / "_quorvel" / "scores"
    assert (config / "adapter.json").read_text() == pipeline.args.model_dump_json(indent=4)
    assert (config / "train.json").read_text() == pipeline.train_args.model_dump_json(indent=4)
    relevance_text = (scores / "layer_relevance.json").read_text()
    assert relevance_text.startswith('{\n    "layers": {\n        "layers.0": {\n            "sensitivity": 4.0,')
    assert "Infinity" in relevance_text and "NaN" in relevance_text and not relevance_text.endswith("\n")
    relevance = json.loads(relevance_text)["layers"]
    assert list(relevance) == ["layers.0", "layers.1", "layers.2", "layers.3"]
    assert [entry["is_selected"] for entry in relevance.values()] == [True, True, False, False]
    assert list(relevance["layers.2"]) == ["sensitivity", "max_activation", "is_selected"]
    assert json.loads((scores / "intrinsic_dims.json").read_text()) == default_estimate(["layers.0", "layers.1"])
    assert (pipeline.run_dir / "init" / "adapter_config.json").exists()


def test_the_scorers_records_are_not_changed(pipeline):
    kept = {}

    def scores(layers):
        kept.update(default_scores(layers))
        return kept

    pipeline.scores = scores
    pipeline.run()
    assert all(list(record) == ["sensitivity", "max_activation"] for record in kept.values())


def test_run_directory_is_reused_without_removing_anything(pipeline):
    stale = pipeline.run_dir / "init" / "notes.txt"
    stale.parent.mkdir(parents=True)
    stale.write_text("keep me")
    pipeline.run()
    pipeline.run()
    assert stale.read_text() == "keep me"
    assert sorted(p.name for p in (pipeline.run_dir / "output" / "_quorvel" / "scores").iterdir()) == [
        "intrinsic_dims.json", "layer_relevance.json"]


# ---------------------------------------------------------------- end to end


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    from quorvel_testkit.fixtures import make_workspace

    return make_workspace(tmp_path_factory.mktemp("workspace"), rows=6)


def test_end_to_end_on_the_tiny_model(workspace, tmp_path, monkeypatch):
    from peft import PeftModel
    from transformers import AutoModelForCausalLM

    cleanups = []
    real_cleanup = initialize.cleanup_gpu_memory
    monkeypatch.setattr(initialize, "cleanup_gpu_memory", lambda: (cleanups.append(1), real_cleanup())[1])
    adapter = AdapterArgs(rank="auto", alpha=8, dropout=0.05, layer_selection_percentage=0.25)
    train = TrainArgs(dtype="fp32", quantization_bits=4)
    run_dir = tmp_path / "runs" / "first"
    torch.manual_seed(0)
    with torch_threads(1):
        result = initialize.initialize_adapter(
            adapter, train, InitArgs(n_test_samples=4), str(workspace.model), str(workspace.dataset),
            str(workspace.recipe), "first", str(run_dir))
    assert result == ("first", str(run_dir)) and len(cleanups) == 5
    assert isinstance(adapter.rank, int) and adapter.alpha == 2 * adapter.rank
    assert set(adapter.rank_pattern) <= set(adapter.target_modules)
    relevance = json.loads((run_dir / "output/_quorvel/scores/layer_relevance.json").read_text())["layers"]
    assert {path for path, entry in relevance.items() if entry["is_selected"]} == set(adapter.target_modules)
    estimate = json.loads((run_dir / "output/_quorvel/scores/intrinsic_dims.json").read_text())
    assert list(estimate) == ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers", "layers"]
    base = AutoModelForCausalLM.from_pretrained(str(workspace.model), local_files_only=True)
    reloaded = PeftModel.from_pretrained(base, str(run_dir / "init"))
    assert set(reloaded.peft_config["default"].target_modules) == set(adapter.target_modules)
    del reloaded, base
    gc.collect()


class MagnitudeForInitialisation(LayerScorerParamMagnitude):
    """The magnitude scorer behind initialisation's scorer interface: built with its
    keywords, its map ranked by "l2_norm" (the map itself has no "sensitivity")."""

    def __init__(self, model, selected_layers, accum_dtype=None):
        super().__init__(model, selected_layers)

    def compute_scores(self):
        return {path: {"sensitivity": score["l2_norm"], **score} for path, score in super().compute_scores().items()}


@pytest.mark.parametrize(
    "scorer, metrics",
    [(ForwardOnlyLayerSelector, ["sensitivity"]), (gradient.LayerOutputSensitivity, ["sensitivity"]),
     (MagnitudeForInitialisation, ["sensitivity", "l2_norm", "mean_abs"])],
    ids=["forward_metrics", "gradient", "magnitude"],
)
def test_each_scorer_stands_in_for_the_activation_scorer(workspace, tmp_path, monkeypatch, scorer, metrics):
    monkeypatch.setattr(initialize, "LayerOutputSensitivity", scorer)
    adapter = AdapterArgs(rank="auto", alpha=8, dropout=0.05, layer_selection_percentage=0.25)
    run_dir = tmp_path / "run"
    with torch_threads(1):
        initialize.initialize_adapter(
            adapter, TrainArgs(dtype="fp32", quantization_bits=None), InitArgs(n_test_samples=2),
            str(workspace.model), str(workspace.dataset), str(workspace.recipe), "run", str(run_dir))
    relevance = json.loads((run_dir / "output/_quorvel/scores/layer_relevance.json").read_text())["layers"]
    candidates = initialize.get_linear_module_paths(
        initialize.load_empty_model(str(workspace.model)), exclude_patterns=["embed_tokens", "lm_head"])
    assert set(relevance) == set(candidates)
    assert all(list(entry) == metrics + ["is_selected"] for entry in relevance.values())
    ranked = sorted(relevance, key=lambda path: relevance[path]["sensitivity"], reverse=True)
    assert adapter.target_modules == ranked[: len(candidates) // 4]
    assert all(math.isfinite(entry["sensitivity"]) and entry["sensitivity"] > 0 for entry in relevance.values())
