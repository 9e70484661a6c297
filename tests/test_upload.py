"""Checkpoint saves and uploads: the Trainer callback of module upload and the
host-driven checkpoint class of module statistic, against the loopback service
over HTTP with the host's client."""

import io
import json
import logging
import os
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import pytest
import torch
from peft import LoraConfig, get_peft_model
from rich.console import Console
from transformers import (
    AutoModelForCausalLM,
    AutoTokenizer,
    PrinterCallback,
    Trainer,
    TrainerCallback,
    TrainerControl,
    TrainingArguments,
)

from quorvel_sdk.fast.train.callbacks import statistic, upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from upload_fixtures import (  # noqa: F401 (fixtures)
    ADAPTER_ID,
    ARGS,
    DEPENDENCIES,
    KINDS,
    InjectedFailure,
    InterruptingModel,
    RecordingClient,
    adapter,
    client,
    make_callback,
    make_state,
    read_status,
    revisions,
    service,
    service_files,
    stats,
    uploading_tasks,
)

pytestmark = pytest.mark.usefixtures("fresh_display")


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("kind", KINDS)
def test_construction_defaults_and_attributes(kind, stats):
    client, adapter = object(), object()
    before = datetime.now(timezone.utc)
    if kind == "upload":
        callback = upload.CheckpointAndUploadCallback(client, adapter, "r", "rr", "m", "mr", stats)
        names = ["client", "adapter", "stats_callback", "output_dir", "upload_interval_minutes",
                 "last_save", "recipe_id", "recipe_revision", "model_id", "model_revision"]
    else:
        callback = statistic.CheckpointAndUploadCallback(client, adapter, "r", "rr", stats)
        names = ["client", "adapter", "stats_callback", "output_dir", "upload_interval_minutes",
                 "last_save", "recipe_id", "recipe_revision"]
    assert isinstance(callback, TrainerCallback)
    assert list(vars(callback)) == names
    assert callback.client is client and callback.adapter is adapter and callback.stats_callback is stats
    assert (callback.output_dir, callback.upload_interval_minutes) == ("./checkpoint", 5)
    assert callback.last_save.utcoffset() == timedelta(0)
    assert before <= callback.last_save <= datetime.now(timezone.utc)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "setting, value",
    [("output_dir", None), ("output_dir", Path("ckpt")), ("output_dir", type("S", (str,), {})("x")),
     ("upload_interval_minutes", True), ("upload_interval_minutes", 5.0),
     ("upload_interval_minutes", None)],
)
def test_settings_of_the_wrong_type_are_refused_before_anything_is_set(kind, stats, setting, value):
    cls = upload.CheckpointAndUploadCallback if kind == "upload" else statistic.CheckpointAndUploadCallback
    callback = cls.__new__(cls)
    required = [None] * (7 if kind == "upload" else 5)
    with pytest.raises(TypeError, match=setting):
        callback.__init__(*required, **{setting: value})
    assert vars(callback) == {}


SHARED_BINDINGS = ["TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl", "AdapterMeta",
                   "AdapterRevision", "QuorvelMetaState", "QuorvelRevisionState", "QuorvelResourceRef", "pd",
                   "json", "datetime", "timezone", "os", "glob", "logging"]


@pytest.mark.parametrize("module, own", [
    (upload, ["StatisticsCollectionCallback"]),
    (statistic, ["math", "defaultdict", "Console", "Panel", "ProgressWrapper", "CustomLossColumn",
                 "AdaptiveLogBuffer", "log_gpu_utilization"]),
], ids=["upload", "statistic"])
def test_modules_bind_their_dependencies_at_load(module, own):
    assert [name for name in SHARED_BINDINGS + own if not hasattr(module, name)] == []
    assert upload.StatisticsCollectionCallback is StatisticsCollectionCallback


def test_failure_lines_go_through_the_module_logging(client, adapter, stats, tmp_path, monkeypatch):
    lines = []
    root = SimpleNamespace(error=lines.append)
    monkeypatch.setattr(upload, "logging", SimpleNamespace(getLogger=lambda name=None: root))
    stats.model = None  # nothing to save with
    callback = make_callback("upload", client, adapter, stats, tmp_path)
    callback.on_evaluate(ARGS, make_state(), TrainerControl(), metrics={})
    assert [line.split(":")[0] for line in lines] == ["Could not save intermediate training state"]

@pytest.mark.parametrize("count", [6, 10])
def test_upload_callback_takes_seven_to_nine_arguments(count):
    with pytest.raises(TypeError):
        upload.CheckpointAndUploadCallback(*[None] * count)


def test_statistic_checkpoint_class_handles_no_trainer_event():
    own = vars(statistic.CheckpointAndUploadCallback)
    assert not [name for name in own if name.startswith("on_")]
    assert [name for name in own if not name.startswith("__")] == [
        "_update_meta", "_upload_to_quorvel", "save_and_upload", "trigger_final_upload_on_error"]


# ---------------------------------------------------------------------------
# The save: metric tables and the status file


@pytest.mark.parametrize("kind", KINDS)
def test_save_writes_the_metric_tables_from_the_live_buffers(kind, client, adapter, stats, tmp_path):
    stats.train_logs.add({"step": 1, "loss": 0.5})
    stats.train_logs.add({"step": 2, "epoch": 1.0, "loss": 0.4})
    stats.eval_logs.add({"step": 2, "eval_loss": 0.7})
    stats.gpu_logs[0].add({"step": 1, "memory_mb": 10.0})
    stats.gpu_logs[1].add({"step": 1, "memory_mb": 20.0})
    stats.layer_logs["model.layers.0"].add({"step": 1, "norm": 0.25})
    callback = make_callback(kind, client, adapter, stats, tmp_path / "ckpt")
    for _ in range(2):
        callback.save_and_upload(make_state(step=2))

    metrics = tmp_path / "ckpt" / "_quorvel" / "metrics"
    train = pd.read_parquet(metrics / "train_metrics.parquet")
    assert list(train.columns) == ["step", "loss", "epoch"]
    assert train["loss"].tolist() == [0.5, 0.4] and pd.isna(train["epoch"][0])
    assert list(pd.read_parquet(metrics / "eval_metrics.parquet").columns) == ["step", "eval_loss"]
    gpu = pd.read_parquet(metrics / "gpu_metrics.parquet")
    assert list(gpu.columns) == ["step", "memory_mb", "gpu_index"]
    assert gpu["gpu_index"].tolist() == [0, 1] and gpu["memory_mb"].tolist() == [10.0, 20.0]
    layers = pd.read_parquet(metrics / "layer_metrics.parquet")
    assert list(layers.columns) == ["step", "norm", "layer_name"]
    assert layers["layer_name"].tolist() == ["model.layers.0"]
    # The column keys stay on the stored entries.
    assert stats.get_all_metrics()["gpu"][1][0]["gpu_index"] == 1


@pytest.mark.parametrize("kind", KINDS)
def test_empty_histories_write_no_table_and_old_tables_are_sent_again(kind, client, adapter, stats, tmp_path,
                                                                      service):
    directory = tmp_path / "ckpt"
    stale = directory / "_quorvel" / "metrics" / "eval_metrics.parquet"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"from an earlier run")
    callback = make_callback(kind, client, adapter, stats, directory)
    callback.save_and_upload(make_state())
    assert sorted(path.name for path in stale.parent.iterdir()) == ["eval_metrics.parquet"]
    (revision,) = revisions(service)
    assert service_files(service, revision)["_quorvel/metrics/eval_metrics.parquet"] == b"from an earlier run"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "final_upload, failed_upload, written, stopped",
    [(False, False, "training", False), (True, False, "finished", True),
     (False, True, "failed", False), (True, True, "failed", True)],
)
def test_status_file_state_and_display(kind, client, adapter, stats, tmp_path,
                                       final_upload, failed_upload, written, stopped):
    stats.progress.start()
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    before = datetime.now(timezone.utc)
    callback.save_and_upload(make_state(step=7, max_steps=20), final_upload=final_upload,
                             failed_upload=failed_upload)
    text = read_status(tmp_path)
    record = json.loads(text)
    assert list(record) == ["state", "timestamp", "completed_steps", "total_steps"]
    assert text == json.dumps(record)  # default separators, one line, no final newline
    assert (record["state"], record["completed_steps"], record["total_steps"]) == (written, 7, 20)
    assert record["timestamp"].endswith("+00:00")
    assert before <= datetime.fromisoformat(record["timestamp"]) <= datetime.now(timezone.utc)
    assert stats.progress.live is not stopped
    assert before <= callback.last_save <= datetime.now(timezone.utc)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "state",
    [make_state(max_steps=None), SimpleNamespace(global_step=3, is_world_process_zero=True)],
    ids=["max_steps None", "no max_steps"],
)
def test_unknown_total_steps(kind, client, adapter, stats, tmp_path, state):
    make_callback(kind, client, adapter, stats, tmp_path).save_and_upload(state)
    assert json.loads(read_status(tmp_path))["total_steps"] == "unknown"


@pytest.mark.parametrize("kind", KINDS)
def test_update_meta_error_text_and_argument_types(kind, stats, tmp_path):
    callback = make_callback(kind, None, None, stats, tmp_path)
    callback._update_meta(make_state(), "failed", error="")
    assert "error" not in json.loads(read_status(tmp_path))
    callback._update_meta(make_state(), "failed", "out of memory")
    assert list(json.loads(read_status(tmp_path)).items())[-1] == ("error", "out of memory")
    with pytest.raises(TypeError, match="overall_state"):
        callback._update_meta(make_state(), b"failed")
    with pytest.raises(TypeError, match="error"):
        callback._update_meta(make_state(), "failed", error=1)
    with pytest.raises(AttributeError):
        callback._update_meta(SimpleNamespace(), "failed")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fault", ["status file is a directory", "step JSON cannot encode"])
def test_a_status_file_that_cannot_be_written_stops_the_save_before_the_upload(
        kind, client, adapter, stats, tmp_path, caplog, service, fault):
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    callback.save_and_upload(make_state(step=1))
    good = read_status(tmp_path)
    last_save, calls = callback.last_save, len(client.calls)
    state = make_state(step=2)
    if fault == "status file is a directory":
        (tmp_path / "meta.json").unlink()
        (tmp_path / "meta.json").mkdir()
        expected = OSError
    else:
        state.global_step = object()
        expected = TypeError
    with caplog.at_level(logging.ERROR), pytest.raises(expected):
        callback.save_and_upload(state)
    assert len(client.calls) == calls and len(revisions(service)) == 1
    assert callback.last_save == last_save
    assert caplog.records == []  # the caller has the error
    if fault == "step JSON cannot encode":
        assert read_status(tmp_path) == good  # the earlier status file is whole
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".")]
    # Outside a save only the fuller class reports the failure, in one line.
    assert callback._update_meta(state, "training") is None
    lines = [record.getMessage() for record in caplog.records]
    assert [line.split(": ")[0] for line in lines] == (["Failed to write meta.json"] if kind == "upload" else [])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("linked", ["meta.json", "_quorvel/metrics/train_metrics.parquet"])
def test_a_link_where_the_save_writes_is_replaced_and_its_target_kept(kind, client, adapter, stats, tmp_path,
                                                                      service, linked):
    directory = tmp_path / "ckpt"
    (directory / "_quorvel" / "metrics").mkdir(parents=True)
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"precious")
    (directory / linked).symlink_to(outside)
    stats.train_logs.add({"step": 1, "loss": 1.0})
    make_callback(kind, client, adapter, stats, directory).save_and_upload(make_state(step=1))
    assert outside.read_bytes() == b"precious"
    assert not (directory / linked).is_symlink()
    (revision,) = revisions(service)
    assert service_files(service, revision)[linked] == (directory / linked).read_bytes() != b"precious"
    assert json.loads(read_status(directory))["completed_steps"] == 1


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("linked, target, refused", [
    ("_quorvel", "outside", True),
    ("_quorvel/metrics", "outside", True),
    ("_quorvel", "dangling", True),
    ("_quorvel", "ckpt/kept_here", False),
])
def test_metric_tables_are_never_written_through_a_link_out_of_the_directory(
        kind, client, adapter, stats, tmp_path, service, linked, target, refused):
    directory = tmp_path / "ckpt"
    (directory / linked).parent.mkdir(parents=True, exist_ok=True)
    (directory / "kept_here").mkdir()
    (tmp_path / "outside").mkdir()
    (directory / linked).symlink_to(tmp_path / target)
    stats.train_logs.add({"step": 1, "loss": 1.0})
    callback = make_callback(kind, client, adapter, stats, directory)
    if refused:
        with pytest.raises(OSError, match="a link out of the checkpoint directory"):
            callback.save_and_upload(make_state())
        assert list((tmp_path / "outside").iterdir()) == [] and client.calls == []
    else:
        callback.save_and_upload(make_state())
        (revision,) = revisions(service)
        assert "kept_here/metrics/train_metrics.parquet" in service_files(service, revision)


# ---------------------------------------------------------------------------
# Failures


def run_caller(callback, caller, state):
    if caller == "trigger":
        return callback.trigger_final_upload_on_error(state)
    if caller == "save_and_upload":
        return callback.save_and_upload(state, final_upload=True)
    if caller == "on_evaluate":
        return callback.on_evaluate(ARGS, state, TrainerControl(), metrics={})
    return getattr(callback, caller)(ARGS, state, TrainerControl())


# (class, caller, log prefix or None, raises, display stopped after a failure)
CALLERS = [
    ("upload", "on_train_begin", "Could not save initial training state: ", True, False),
    ("upload", "on_evaluate", "Could not save intermediate training state: ", False, False),
    ("upload", "on_train_end", "Could not save final training state: ", True, True),
    ("upload", "trigger", "Could not save failed training state: ", False, True),
    ("statistic", "save_and_upload", None, True, True),
    ("statistic", "trigger", "Could not save failed training state: ", False, True),
]
FAILURES = [("post", 0), ("upload_file", 1), ("put", 0), ("put", 1)]


@pytest.mark.parametrize("kind, caller, prefix, raises, stops", CALLERS)
@pytest.mark.parametrize("fail_at", FAILURES, ids=lambda at: f"{at[0]}#{at[1]}")
def test_a_failing_upload_is_reported_and_cleaned_up(service, adapter, stats, tmp_path, caplog,
                                                     kind, caller, prefix, raises, stops, fail_at):
    client = RecordingClient(service.base_url, fail_at=fail_at)
    stats.train_logs.add({"step": 1, "loss": 1.0})
    stats.progress.start()
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    last_save = callback.last_save
    with caplog.at_level(logging.ERROR):
        if raises:
            with pytest.raises(InjectedFailure) as raised:
                run_caller(callback, caller, make_state(step=1))
            assert raised.value is client.failure
        else:
            assert run_caller(callback, caller, make_state(step=1)) is None
    lines = [(record.name, record.levelno, record.getMessage()) for record in caplog.records]
    assert lines == ([("root", logging.ERROR, prefix + str(client.failure))] if prefix else [])
    assert callback.last_save == last_save
    assert uploading_tasks(stats) == []
    assert stats.progress.live is not stops
    assert callback.adapter is adapter
    if fail_at == ("put", 1):
        # The adapter record was made ready for the store that failed.
        assert adapter.last_revision == revisions(service)[0]["id"]
    else:
        assert adapter.last_revision is None


@pytest.mark.parametrize("kind, caller, prefix, raises, stops", CALLERS)
def test_a_status_file_that_cannot_be_written_is_reported_once(client, adapter, stats, tmp_path, caplog,
                                                               kind, caller, prefix, raises, stops):
    (tmp_path / "meta.json").mkdir()
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    with caplog.at_level(logging.DEBUG):
        if raises:
            with pytest.raises(IsADirectoryError):
                run_caller(callback, caller, make_state())
        else:
            assert run_caller(callback, caller, make_state()) is None
    error = f"[Errno 21] Is a directory: '{tmp_path / 'meta.json'}'"
    assert [record.getMessage() for record in caplog.records] == ([prefix + error] if prefix else [])
    assert client.calls == []


@pytest.mark.parametrize("kind, caller, prefix, raises, stops", CALLERS)
def test_an_interrupt_passes_without_a_log_line(client, adapter, stats, tmp_path, caplog,
                                                kind, caller, prefix, raises, stops):
    stats.model = InterruptingModel()
    stats.progress.start()
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    with caplog.at_level(logging.DEBUG), pytest.raises(KeyboardInterrupt):
        run_caller(callback, caller, make_state())
    assert caplog.records == [] and client.calls == []
    assert stats.progress.live is not stops


@pytest.mark.parametrize("kind", KINDS)
def test_a_running_save_holds_off_a_save_from_another_thread(kind, client, adapter, stats, tmp_path):
    entered, release, order = threading.Event(), threading.Event(), []

    class SlowModel:
        def save_pretrained(self, directory):
            order.append("start")
            if len(order) == 1:
                entered.set()
                release.wait(10)
            os.makedirs(directory, exist_ok=True)
            order.append("end")

    stats.model = SlowModel()
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    first = threading.Thread(target=callback.save_and_upload, args=(make_state(),))
    first.start()
    assert entered.wait(10)
    second = threading.Thread(target=callback.trigger_final_upload_on_error, args=(make_state(),))
    second.start()
    second.join(0.3)
    assert order == ["start"]
    release.set()
    first.join(10)
    second.join(10)
    assert order == ["start", "end", "start", "end"]
    assert json.loads(read_status(tmp_path))["state"] == "failed"


@pytest.mark.parametrize("kind", KINDS)
def test_first_saves_from_two_threads_never_overlap(kind, client, adapter, stats, tmp_path):
    """Both threads must get the object's one lock even when they ask for it
    at the same moment, for a new object each time."""
    guard, running, overlaps = threading.Lock(), [0], []

    class Finished(Exception):
        pass

    class CountingModel:
        def save_pretrained(self, directory):
            with guard:
                running[0] += 1
                overlaps.append(running[0] > 1)
            time.sleep(0.0005)
            with guard:
                running[0] -= 1
            raise Finished

    stats.model = CountingModel()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(300):
            callback = make_callback(kind, client, adapter, stats, tmp_path)
            start = threading.Barrier(2)

            def save(callback=callback, start=start):
                start.wait()
                with pytest.raises(Finished):
                    callback.save_and_upload(make_state())

            threads = [threading.Thread(target=save) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(10)
    finally:
        sys.setswitchinterval(interval)
    assert len(overlaps) == 600 and sum(overlaps) == 0


# ---------------------------------------------------------------------------
# Events, the gate and the evaluation request


def test_events_save_with_their_states(client, adapter, stats, tmp_path, service):
    stats.progress.start()
    callback = make_callback("upload", client, adapter, stats, tmp_path)
    states = []
    for event in ["on_train_begin", "on_evaluate", "on_train_end", "trigger"]:
        run_caller(callback, event, make_state())
        states.append(json.loads(read_status(tmp_path))["state"])
    assert states == ["training", "training", "finished", "failed"]
    assert len(revisions(service)) == 4


@pytest.mark.parametrize("kind", KINDS)
def test_other_processes_save_and_upload_nothing(kind, client, adapter, stats, tmp_path, monkeypatch):
    stats.progress.start()
    directory = tmp_path / "ckpt"
    callback = make_callback(kind, client, adapter, stats, directory, upload_interval_minutes=0)
    state, control = make_state(world_zero=False), TrainerControl()
    if kind == "upload":
        for event in ["on_train_begin", "on_evaluate", "on_train_end"]:
            run_caller(callback, event, state)
        callback.on_step_end(ARGS, state, control)
    callback.trigger_final_upload_on_error(state)
    assert client.calls == [] and not directory.exists()
    assert stats.progress.live and not control.should_evaluate


class RankUnknown:
    global_step, max_steps = 3, 4

    @property
    def is_world_process_zero(self):
        raise RuntimeError("rank unknown")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("state, saved, logged", [
    (SimpleNamespace(global_step=3, max_steps=4), True, []),
    (SimpleNamespace(global_step=3, max_steps=4, is_world_process_zero=False), False, []),
    (RankUnknown(), False, ["Could not save failed training state: rank unknown"]),
], ids=["no rank", "other process", "rank fails"])
def test_the_failure_call_takes_a_simple_state_record(kind, client, adapter, stats, tmp_path, caplog, service,
                                                      state, saved, logged):
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    with caplog.at_level(logging.WARNING):
        assert callback.trigger_final_upload_on_error(state) is None
    assert [record.getMessage() for record in caplog.records] == logged
    assert len(revisions(service)) == int(saved)
    if saved:
        status = json.loads(read_status(tmp_path))
        assert (status["state"], status["completed_steps"], status["total_steps"]) == ("failed", 3, 4)
    else:
        assert client.calls == [] and not (tmp_path / "meta.json").exists()


class Clock(datetime):
    """A datetime whose now() is set by the test."""

    current = None

    @classmethod
    def now(cls, tz=None):
        return cls.current


def test_step_end_asks_for_an_evaluation_after_the_interval(client, adapter, stats, tmp_path, monkeypatch):
    monkeypatch.setattr(upload, "datetime", Clock)
    start = Clock.current = datetime(2030, 1, 1, tzinfo=timezone.utc)
    callback = make_callback("upload", client, adapter, stats, tmp_path)
    assert callback.last_save == start

    def step_end(seconds):
        Clock.current = start + timedelta(seconds=seconds)
        control = TrainerControl()
        callback.on_step_end(ARGS, make_state(), control)
        return control.should_evaluate

    assert step_end(300) is False  # exactly the interval: not yet
    assert step_end(300.001) is True
    assert callback.last_save == start + timedelta(seconds=300.001)
    assert step_end(600) is False  # the request reset the clock
    callback.upload_interval_minutes = 0  # read afresh at every step end
    assert step_end(600) is True
    assert step_end(600) is False and step_end(600.000001) is True  # only once the clock moved
    assert client.calls == []  # a request saves nothing by itself


def test_step_end_with_a_naive_last_save_reaches_the_trainer(client, adapter, stats, tmp_path):
    callback = make_callback("upload", client, adapter, stats, tmp_path)
    callback.last_save = datetime.now()
    with pytest.raises(TypeError):
        callback.on_step_end(ARGS, make_state(), TrainerControl())


# ---------------------------------------------------------------------------
# Real training runs


def lora_model(model_dir):
    base = AutoModelForCausalLM.from_pretrained(model_dir)
    return get_peft_model(base, LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"]))


@pytest.mark.usefixtures("one_torch_thread")
@pytest.mark.parametrize(
    "eval_strategy, interval, max_steps, evaluations",
    [("steps", 5, 4, 2), ("no", 0, 3, 3)],
    ids=["evaluation schedule", "evaluations requested by the interval"],
)
def test_real_trainer_run_uploads_every_save(tiny_model, tmp_path, service, adapter,
                                             eval_strategy, interval, max_steps, evaluations):
    tokenizer = AutoTokenizer.from_pretrained(tiny_model)
    ids = tokenizer("The capital of France is Paris.", return_tensors="pt")["input_ids"][0]
    rows = [{"input_ids": ids, "labels": ids.clone()}] * 8
    model = lora_model(tiny_model)
    client = RecordingClient(service.base_url)
    stats = StatisticsCollectionCallback(model, console=Console(file=io.StringIO()))
    callback = upload.CheckpointAndUploadCallback(
        client, adapter, "recipe-1", "recipe-rev-1", "model-1", "model-rev-1", stats,
        output_dir=str(tmp_path / "checkpoint"), upload_interval_minutes=interval)
    arguments = TrainingArguments(
        output_dir=str(tmp_path / "run"), max_steps=max_steps, per_device_train_batch_size=2,
        logging_steps=1, eval_strategy=eval_strategy, eval_steps=2, per_device_eval_batch_size=2,
        report_to="none", use_cpu=True, disable_tqdm=True, save_strategy="no",
    )
    trainer = Trainer(model=model, args=arguments, train_dataset=rows,
                      eval_dataset=rows[:2], callbacks=[stats, callback])
    trainer.remove_callback(PrinterCallback)
    trainer.train()

    made = revisions(service)
    assert len(made) == 1 + evaluations + 1
    statuses = [json.loads(service_files(service, revision)["meta.json"]) for revision in made]
    assert [status["state"] for status in statuses] == ["training"] * (1 + evaluations) + ["finished"]
    assert statuses[0]["completed_steps"] == 0 and statuses[-1]["completed_steps"] == max_steps
    for revision in made:
        received = service_files(service, revision)
        base = f"adapters/{ADAPTER_ID}/revisions/{revision['id']}/files/"
        assert received == {path[len(base):]: data for path, data in client.sent.items() if path.startswith(base)}
        assert {"meta.json", "adapter_config.json", "adapter_model.safetensors"} <= set(received)
        assert (revision["state"], revision["dependencies"]) == ("ready", DEPENDENCIES["upload"])
    final = service_files(service, made[-1])
    evaluation = pd.read_parquet(io.BytesIO(final["_quorvel/metrics/eval_metrics.parquet"]))
    assert len(evaluation) == evaluations and evaluation["step"].iloc[-1] == max_steps
    training = pd.read_parquet(io.BytesIO(final["_quorvel/metrics/train_metrics.parquet"]))
    assert list(training.columns) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
    assert training["step"].tolist() == list(range(1, max_steps + 1))
    assert service.adapters[ADAPTER_ID]["last_revision"] == made[-1]["id"] == callback.adapter.last_revision
    assert not stats.progress.live


TORCHRUN_SCRIPT = """
import io, json, os, sys
import torch
from peft import LoraConfig, get_peft_model
from rich.console import Console
from transformers import AutoModelForCausalLM, AutoTokenizer, PrinterCallback, Trainer, TrainingArguments

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast import progress
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

base_url, model_dir, work = sys.argv[1:4]
rank = int(os.environ["RANK"])
torch.set_num_threads(1)
tokenizer = AutoTokenizer.from_pretrained(model_dir)
ids = tokenizer("The capital of France is Paris.", return_tensors="pt")["input_ids"][0]
rows = [{"input_ids": ids, "labels": ids.clone()}] * 8
model = get_peft_model(AutoModelForCausalLM.from_pretrained(model_dir),
                       LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"]))
stats = StatisticsCollectionCallback(model, console=Console(file=io.StringIO()))
callback = CheckpointAndUploadCallback(ServiceClient(base_url), AdapterMeta(id="adapter-1"), "recipe-1",
                                       "recipe-rev-1", "model-1", "model-rev-1", stats,
                                       output_dir=os.path.join(work, f"checkpoint-rank{rank}"))
arguments = TrainingArguments(output_dir=os.path.join(work, "run"), max_steps=2, per_device_train_batch_size=2,
                              logging_steps=1, eval_strategy="steps", eval_steps=1, report_to="none",
                              use_cpu=True, ddp_backend="gloo", disable_tqdm=True, save_strategy="no")
trainer = Trainer(model=model, args=arguments, train_dataset=rows, eval_dataset=rows[:2],
                  callbacks=[stats, callback])
trainer.remove_callback(PrinterCallback)
trainer.train()
callback.trigger_final_upload_on_error(trainer.state)
"""


@pytest.mark.skipif(not torch.distributed.is_gloo_available(), reason="torch without gloo")
def test_two_process_run_uploads_from_the_main_process_only(tiny_model, tmp_path, service, adapter):
    script = tmp_path / "train.py"
    script.write_text(TORCHRUN_SCRIPT)
    env = {**os.environ, "OMP_NUM_THREADS": "1", "HF_HUB_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1",
           "USE_TQDM": "0"}
    result = subprocess.run(
        [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2",
         str(script), service.base_url, str(tiny_model), str(tmp_path)],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert not (tmp_path / "checkpoint-rank1").exists()
    states = [json.loads(service_files(service, revision)["meta.json"])["state"] for revision in revisions(service)]
    # train begin, two evaluations, train end, then the host's failure call
    assert states == ["training", "training", "training", "finished", "failed"]
