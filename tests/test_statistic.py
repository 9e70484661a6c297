"""StatisticsCollectionCallback: metric histories, entry gate, display tasks and evaluation panel."""

import io
import math
import time

import pytest
import torch
from rich.console import Console
from transformers import (
    AutoModelForCausalLM,
    AutoTokenizer,
    Trainer,
    TrainerCallback,
    TrainerControl,
    TrainerState,
    TrainingArguments,
)

from quorvel_sdk.fast import progress
from quorvel_sdk.fast.train.callbacks import statistic
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.metric_history import AdaptiveLogBuffer

NAN = float("nan")


pytestmark = pytest.mark.usefixtures("fresh_display")


@pytest.fixture
def console():
    return Console(record=True, file=io.StringIO(), width=100)


@pytest.fixture
def callback(console):
    return StatisticsCollectionCallback(object(), console=console)


def make_state(step=0, world_zero=True, local_zero=True, max_steps=100):
    state = TrainerState()
    state.global_step = step
    state.max_steps = max_steps
    state.total_flos = 123.0
    state.is_world_process_zero = world_zero
    state.is_local_process_zero = local_zero
    return state


ARGS, CONTROL = object(), TrainerControl()


def started(callback, **state):
    callback.on_train_begin(ARGS, make_state(**state), CONTROL)
    return callback


def steps(entries):
    return [entry.get("step") for entry in entries]


def shown_loss(callback):
    return callback.progress.get_task_progress(callback.train_task)["fields"].get("current_loss")


# ---------------------------------------------------------------------------
# Construction


def test_construction_defaults(console):
    model = object()
    callback = StatisticsCollectionCallback(model, console=console)
    assert isinstance(callback, TrainerCallback)
    assert callback.model is model and callback.track_layer_stats is True
    assert (callback.log_layer_stats_every, callback.log_gpu_every) == (200, 50)
    assert callback.train_logs.max_size == 4000 and callback.eval_logs.max_size == 500
    assert callback.layer_logs["layer"].max_size == 500
    assert callback.gpu_logs[0].max_size == 2000
    assert callback.console is console and callback.progress.progress.console is console
    assert callback.progress.progress.expand is True
    assert (callback.train_task, callback.eval_task, callback.current_step) == (None, None, 0)
    assert [type(column).__name__ for column in callback.progress.progress.columns] == [
        "SpinnerColumn", "TextColumn", "BarColumn", "TaskProgressColumn", "CustomLossColumn",
        "TimeElapsedColumn", "TimeRemainingColumn",
    ]


def test_a_second_callback_shares_the_display_but_not_the_rest(console):
    first = StatisticsCollectionCallback(object(), console=console)
    second = StatisticsCollectionCallback(object())
    assert second.progress is first.progress
    assert second.progress.progress.console is console
    assert second.console is not console and isinstance(second.console, Console)
    assert second.train_logs is not first.train_logs


SETTINGS = ["log_layer_stats_every", "log_gpu_every", "max_train_logs", "max_eval_logs",
            "max_layer_logs", "max_gpu_logs"]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("value", [True, 4.0, "4", None])
def test_integer_settings_are_exact_ints(setting, value):
    with pytest.raises(TypeError, match=setting):
        StatisticsCollectionCallback(object(), **{setting: value})
    assert progress.ProgressWrapper._instance is None


@pytest.mark.parametrize("setting", SETTINGS[1:])
@pytest.mark.parametrize("value", [0, -1])
def test_intervals_and_sizes_below_one_are_refused(setting, value):
    with pytest.raises(ValueError, match=setting):
        StatisticsCollectionCallback(object(), **{setting: value})
    assert progress.ProgressWrapper._instance is None


def test_layer_interval_is_only_stored(console):
    assert StatisticsCollectionCallback(object(), log_layer_stats_every=0, console=console).log_layer_stats_every == 0


# ---------------------------------------------------------------------------
# Entry gate


@pytest.mark.parametrize(
    "entry, skipped",
    [
        ({"step": 1, "loss": NAN}, True),
        ({"step": 1, "epoch": 0.5, "learning_rate": NAN}, True),
        ({"step": NAN, "loss": 1.0}, False),
        ({"step": 1, "loss": math.inf, "x": -math.inf}, False),
        ({"step": 1, "loss": None, "text": "nan", "nested": {"a": NAN}, "list": [NAN]}, False),
        ({"step": 1, "tensor": torch.tensor(NAN)}, False),
        ({}, False),
    ],
)
def test_should_skip_log_entry(callback, entry, skipped):
    assert callback._should_skip_log_entry(entry) is skipped


@pytest.mark.parametrize(
    "stored, entry, admitted",
    [
        ([], {"step": 0}, True),
        ([], {"step": -5}, True),
        ([], {"loss": 1.0}, True),
        ([], {"step": 3, "loss": NAN}, False),
        ([{"step": 10}], {"step": 10}, False),
        ([{"step": 10}], {"step": 11}, True),
        ([{"step": 10}], {"step": 9}, False),
        ([{"step": 10}], {"loss": 1.0}, False),
        ([{"step": -3}], {"loss": 1.0}, True),
        ([{"loss": 1.0}], {"step": 1}, True),
    ],
)
def test_should_log_entry_in_buffer(callback, stored, entry, admitted):
    buffer = AdaptiveLogBuffer(10)
    for old in stored:
        buffer.add(old)
    assert callback._should_log_entry_in_buffer(entry, buffer) is admitted


@pytest.mark.parametrize("entry", [None, [("step", 1)], type("D", (dict,), {})(step=1)])
def test_gate_takes_exact_dicts(callback, entry):
    with pytest.raises(TypeError, match="log_entry"):
        callback._should_log_entry_in_buffer(entry, AdaptiveLogBuffer(3))


# ---------------------------------------------------------------------------
# Training events


@pytest.mark.parametrize("max_steps, total", [(40, 40), (0, 1), (None, 1)])
def test_train_begin_adds_the_training_task_once(callback, max_steps, total):
    started(callback, max_steps=max_steps)
    task = callback.train_task
    assert callback.progress.get_task_progress(task)["total"] == total
    assert callback.progress.get_task_progress(task)["description"] == "[green]Training"
    assert callback.progress.live
    started(callback, max_steps=max_steps)
    assert callback.train_task == task and len(callback.progress.tasks_state) == 1


def test_training_entry_and_loss(callback):
    started(callback)
    before = time.time()
    callback.on_log(ARGS, make_state(step=5), CONTROL,
                    logs={"loss": 0.123456, "epoch": 0.5, "learning_rate": 1e-4, "grad_norm": 2.0})
    (entry,) = callback.train_logs.to_list()
    assert list(entry) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
    assert {key: entry[key] for key in list(entry)[:5]} == {
        "step": 5, "loss": 0.123456, "epoch": 0.5, "learning_rate": 1e-4, "flos": 123.0,
    }
    assert before <= entry["timestamp"] <= time.time()
    assert shown_loss(callback) == "0.1235"


@pytest.mark.parametrize(
    "logs, stored, loss_shown",
    [
        ({"loss": NAN, "epoch": 1.0}, False, None),
        ({"loss": 0.5, "epoch": NAN}, False, "0.5000"),
        ({"loss": math.inf}, True, "inf"),
        ({"loss": 2}, True, "2.0000"),
        ({"epoch": 1.0}, True, None),
    ],
)
def test_log_values_decide_storage_and_display(callback, logs, stored, loss_shown):
    started(callback)
    callback.on_log(ARGS, make_state(step=1), CONTROL, logs=logs)
    assert len(callback.train_logs.to_list()) == int(stored)
    assert shown_loss(callback) == loss_shown


def test_second_log_at_the_same_step_is_refused_but_shown(callback):
    started(callback)
    callback.on_log(ARGS, make_state(step=2), CONTROL, logs={"loss": 1.0})
    callback.on_log(ARGS, make_state(step=2), CONTROL, logs={"loss": 0.25})
    assert steps(callback.train_logs.to_list()) == [2]
    assert shown_loss(callback) == "0.2500"


class LogsMapping(dict):
    def get(self, key, default=None):
        return 7.0 if key == "loss" else default


@pytest.mark.parametrize("logs", [None, [("loss", 1.0)], "loss"])
def test_log_without_a_mapping_does_nothing(callback, logs):
    started(callback)
    callback.on_log(ARGS, make_state(step=1), CONTROL, logs=logs)
    assert callback.train_logs.to_list() == []


def test_log_mapping_subclass_is_read_through_its_own_lookup(callback):
    started(callback)
    callback.on_log(ARGS, make_state(step=1), CONTROL, logs=LogsMapping())
    assert callback.train_logs.to_list()[0]["loss"] == 7.0


def test_gpus_are_sampled_at_multiples_of_the_interval(callback, monkeypatch):
    sampled = []

    def sampler(step):
        sampled.append(step)
        return {0: {"step": step, "memory": 1.0}, 1: {"step": step, "memory": NAN if step == 0 else 2.0}}

    monkeypatch.setattr(statistic, "log_gpu_utilization", sampler)
    started(callback)
    for step in range(0, 301, 20):
        callback.on_log(ARGS, make_state(step=step), CONTROL, logs={"loss": 1.0})
    assert sampled == [0, 100, 200, 300]
    metrics = callback.get_all_metrics()
    assert steps(metrics["gpu"][0]) == [0, 100, 200, 300]
    assert steps(metrics["gpu"][1]) == [100, 200, 300]


def test_gpu_sampler_without_items_reaches_the_trainer_after_the_training_entry(callback, monkeypatch):
    monkeypatch.setattr(statistic, "log_gpu_utilization", lambda step: None)
    started(callback)
    with pytest.raises(AttributeError):
        callback.on_log(ARGS, make_state(step=50), CONTROL, logs={"loss": 1.0})
    assert steps(callback.train_logs.to_list()) == [50]


def test_step_end_moves_the_training_task(callback):
    started(callback, max_steps=10)
    callback.on_step_end(ARGS, make_state(step=4), CONTROL)
    record = callback.progress.get_task_progress(callback.train_task)
    assert (record["completed"], record["percentage"], callback.current_step) == (4, 40.0, 4)
    callback.on_step_end(ARGS, make_state(step=12), CONTROL)
    assert callback.progress.get_task_progress(callback.train_task)["completed"] == 10


def test_events_without_a_training_task_skip_the_display(callback):
    callback.on_step_end(ARGS, make_state(step=3), CONTROL)
    callback.on_log(ARGS, make_state(step=3), CONTROL, logs={"loss": 1.0})
    assert callback.current_step == 3
    assert steps(callback.train_logs.to_list()) == [3]
    assert callback.progress.tasks_state == {}


# ---------------------------------------------------------------------------
# Evaluation


class Batches:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("batches, total", [(None, 1), (Batches(0), 1), (Batches(8), 8)])
def test_prediction_steps_show_the_evaluation_task(callback, batches, total):
    started(callback)
    for _ in range(2):
        callback.on_prediction_step(ARGS, make_state(), CONTROL, eval_dataloader=batches)
    record = callback.progress.get_task_progress(callback.eval_task)
    assert (record["description"], record["total"], record["completed"]) == (
        "[yellow]Evaluating", total, min(2, total))
    assert callback.progress.active_task_id == callback.eval_task


def test_no_evaluation_task_outside_the_local_main_process(callback, console):
    callback.on_prediction_step(ARGS, make_state(local_zero=False), CONTROL, eval_dataloader=None)
    callback.on_evaluate(ARGS, make_state(step=3, local_zero=False), CONTROL, metrics={"eval_loss": 1.0})
    assert callback.eval_task is None
    assert steps(callback.eval_logs.to_list()) == [3]


def test_evaluation_entry_and_panel(callback, console):
    started(callback)
    callback.on_prediction_step(ARGS, make_state(), CONTROL, eval_dataloader=Batches(2))
    before = time.time()
    metrics = {"eval_loss": 0.5, "eval_accuracy": 0.9, "epoch": 1.0}
    callback.on_evaluate(ARGS, make_state(step=100), CONTROL, metrics=metrics)
    assert callback.eval_task is None
    assert list(callback.progress.tasks_state) == [callback.train_task]
    (entry,) = callback.eval_logs.to_list()
    timestamp = entry.pop("timestamp")
    assert entry == {"step": 100, "eval_loss": 0.5, "eval_runtime": None,
                     "eval_samples_per_second": None, "eval_steps_per_second": None, "epoch": 1.0}
    assert before <= timestamp <= time.time()
    text = console.export_text()
    assert "Evaluation Results (Step 100)" in text
    for line in ("eval_loss: 0.5", "eval_accuracy: 0.9", "epoch: 1.0"):
        assert line in text


@pytest.mark.parametrize(
    "metrics, shown",
    [
        ({"eval_loss": NAN}, ["eval_loss: nan"]),
        ({"[/x]": "[/x]", "note": "[bold]not markup"}, ["[/x]: [/x]", "note: [bold]not markup"]),
        ({"trailing\\": "value\\"}, ["trailing\\: value\\"]),
        ({"big": 1e16, "small": 0.00001, "count": 3}, ["big: 1e+16", "small: 1e-05", "count: 3"]),
    ],
)
def test_panel_shows_metric_text_as_it_is(callback, console, metrics, shown):
    callback.on_evaluate(ARGS, make_state(step=1), CONTROL, metrics=metrics)
    text = console.export_text()
    for line in shown:
        assert line in text


def test_panel_is_printed_even_when_the_entry_is_refused(callback, console):
    for _ in range(2):
        callback.on_evaluate(ARGS, make_state(step=7), CONTROL, metrics={"eval_loss": 1.0})
    callback.on_evaluate(ARGS, make_state(step=8), CONTROL, metrics={"eval_loss": NAN})
    assert steps(callback.eval_logs.to_list()) == [7]
    assert console.export_text().count("Evaluation Results (Step ") == 3


def test_no_console_no_panel(callback, console):
    callback.console = None
    callback.on_evaluate(ARGS, make_state(step=1), CONTROL, metrics={})
    assert console.export_text() == ""
    assert callback.eval_logs.to_list()[0]["eval_loss"] is None


def test_evaluate_without_metrics_mapping_fails_after_removing_the_task(callback):
    callback.on_prediction_step(ARGS, make_state(), CONTROL, eval_dataloader=None)
    with pytest.raises(AttributeError):
        callback.on_evaluate(ARGS, make_state(step=1), CONTROL, metrics=None)
    assert callback.eval_task is None and callback.eval_logs.to_list() == []


def test_train_end_removes_both_tasks_and_keeps_the_display(callback):
    started(callback)
    callback.on_prediction_step(ARGS, make_state(), CONTROL, eval_dataloader=None)
    callback.on_train_end(ARGS, make_state(), CONTROL)
    assert (callback.train_task, callback.eval_task) == (None, None)
    assert callback.progress.tasks_state == {} and callback.progress.live
    callback.on_train_end(ARGS, make_state(), CONTROL)
    callback.on_log(ARGS, make_state(step=9), CONTROL, logs={"loss": 1.0})


def test_other_processes_change_nothing(callback, monkeypatch):
    monkeypatch.setattr(statistic, "log_gpu_utilization", lambda step: pytest.fail("sampled"))
    state = make_state(step=50, world_zero=False)
    callback.on_train_begin(ARGS, state, CONTROL)
    callback.on_step_end(ARGS, state, CONTROL)
    callback.on_log(ARGS, state, CONTROL, logs={"loss": 1.0})
    callback.on_prediction_step(ARGS, state, CONTROL, eval_dataloader=None)
    callback.on_evaluate(ARGS, state, CONTROL, metrics={"eval_loss": 1.0})
    callback.on_train_end(ARGS, state, CONTROL)
    assert (callback.train_task, callback.eval_task, callback.current_step) == (None, None, 0)
    assert callback.get_all_metrics() == {"train": [], "eval": [], "gpu": {}, "layers": {}}
    assert callback.progress.tasks_state == {} and not callback.progress.live


def test_snapshot_hands_out_the_buffers_own_lists(callback):
    snapshot = callback.get_all_metrics()
    assert snapshot == {"train": [], "eval": [], "gpu": {}, "layers": {}}
    callback.on_evaluate(ARGS, make_state(step=1), CONTROL, metrics={"eval_loss": 1.0})
    assert snapshot["eval"] is callback.eval_logs.to_list() and len(snapshot["eval"]) == 1
    callback.layer_logs["model.layers.0"].add({"step": 1})
    again = callback.get_all_metrics()
    assert again is not snapshot and again["gpu"] is not snapshot["gpu"]
    assert again["layers"]["model.layers.0"] is callback.layer_logs["model.layers.0"].to_list()


# ---------------------------------------------------------------------------
# A real training run


class PhraseDataset(torch.utils.data.Dataset):
    def __init__(self, tokenizer, rows):
        self.ids = tokenizer("The capital of France is Paris.", return_tensors="pt")["input_ids"][0]
        self.rows = rows

    def __len__(self):
        return self.rows

    def __getitem__(self, index):
        return {"input_ids": self.ids, "labels": self.ids.clone()}


@pytest.mark.usefixtures("one_torch_thread")
def test_real_trainer_fills_the_histories(tiny_model, tmp_path, console, monkeypatch):
    monkeypatch.setattr(statistic, "log_gpu_utilization",
                        lambda step: {0: {"step": step, "memory_mb": 1.0}, 1: {"step": step, "memory_mb": 2.0}})
    tokenizer = AutoTokenizer.from_pretrained(tiny_model)
    model = AutoModelForCausalLM.from_pretrained(tiny_model)
    callback = StatisticsCollectionCallback(model, log_gpu_every=4, console=console)
    arguments = TrainingArguments(
        output_dir=str(tmp_path), max_steps=12, per_device_train_batch_size=2, logging_steps=2,
        eval_strategy="steps", eval_steps=4, per_device_eval_batch_size=2, report_to="none",
        use_cpu=True, disable_tqdm=True, save_strategy="no",
    )
    trainer = Trainer(model=model, args=arguments, train_dataset=PhraseDataset(tokenizer, 8),
                      eval_dataset=PhraseDataset(tokenizer, 4), callbacks=[callback])
    trainer.train()

    metrics = callback.get_all_metrics()
    assert steps(metrics["train"]) == [2, 4, 6, 8, 10, 12]
    assert all(entry["loss"] > 0 for entry in metrics["train"])
    assert steps(metrics["eval"]) == [4, 8, 12]
    assert {index: steps(entries) for index, entries in metrics["gpu"].items()} == {
        0: [4, 8, 12], 1: [4, 8, 12]}
    assert callback.progress.tasks_state == {}
    assert (callback.train_task, callback.eval_task, callback.current_step) == (None, None, 12)
    callback.progress.stop()
    text = console.export_text()
    for step in (4, 8, 12):
        assert f"Evaluation Results (Step {step})" in text
    assert "Loss: " in text
