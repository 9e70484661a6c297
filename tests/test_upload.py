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
    TrainerState,
    TrainingArguments,
)

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast import progress
from quorvel_sdk.fast.train.callbacks import statistic, upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_testkit.service import LoopbackService

ADAPTER_ID = "adapter-1"
KINDS = ["upload", "statistic"]
MODEL_REF = {"id": "model-1", "revision": "model-rev-1", "type": "model"}
RECIPE_REF = {"id": "recipe-1", "revision": "recipe-rev-1", "type": "recipe"}
DEPENDENCIES = {"upload": [MODEL_REF, RECIPE_REF], "statistic": [RECIPE_REF]}
ARGS = object()
UPLOADING = "[green]Uploading"


pytestmark = pytest.mark.usefixtures("fresh_display")


class InjectedFailure(Exception):
    pass


class RecordingClient(ServiceClient):
    """The host's HTTP client; records each call, keeps the bytes of each file as
    it was sent, and fails the call named by `fail_at` = (method, index)."""

    def __init__(self, base_url, fail_at=None):
        super().__init__(base_url)
        self.fail_at = fail_at
        self.calls = []
        self.sent = {}
        self.progress_objects = []
        self.failure = None

    def _record(self, method, path):
        index = sum(1 for call in self.calls if call[0] == method)
        self.calls.append((method, path))
        if self.fail_at == (method, index):
            self.failure = InjectedFailure(f"{method} #{index} refused")
            raise self.failure

    def post(self, path, body=None, response_class=None):
        self._record("post", path)
        return super().post(path, body, response_class=response_class)

    def put(self, path, record, response_class=None):
        self._record("put", path)
        return super().put(path, record, response_class=response_class)

    def upload_file(self, path, local_file, progress=None):
        self._record("upload_file", path)
        self.sent[path] = Path(local_file).read_bytes()
        self.progress_objects.append(progress)
        return super().upload_file(path, local_file, progress=progress)


class SavingModel:
    """Stands in for a PEFT model: writes one weights file per save."""

    def __init__(self):
        self.saves = 0

    def save_pretrained(self, directory):
        os.makedirs(directory, exist_ok=True)
        Path(directory, "adapter_model.bin").write_bytes(b"weights %d" % self.saves)
        self.saves += 1


class InterruptingModel:
    def save_pretrained(self, directory):
        raise KeyboardInterrupt


@pytest.fixture(scope="module")
def service():
    with LoopbackService() as running:
        yield running


@pytest.fixture
def adapter(service):
    service.add_adapter(ADAPTER_ID)
    service.revisions[ADAPTER_ID].clear()
    return AdapterMeta(id=ADAPTER_ID)


@pytest.fixture
def client(service):
    return RecordingClient(service.base_url)


@pytest.fixture
def stats():
    return StatisticsCollectionCallback(SavingModel(), console=Console(file=io.StringIO()))


def make_callback(kind, client, adapter, stats, output_dir, **settings):
    if kind == "upload":
        return upload.CheckpointAndUploadCallback(
            client, adapter, "recipe-1", "recipe-rev-1", "model-1", "model-rev-1", stats,
            output_dir=str(output_dir), **settings)
    return statistic.CheckpointAndUploadCallback(
        client, adapter, "recipe-1", "recipe-rev-1", stats, output_dir=str(output_dir), **settings)


def make_state(step=0, max_steps=10, world_zero=True):
    state = TrainerState()
    state.global_step = step
    state.max_steps = max_steps
    state.is_world_process_zero = world_zero
    return state


def read_status(directory):
    return Path(directory, "meta.json").read_text()


def revisions(service):
    return list(service.revisions[ADAPTER_ID].values())


def service_files(service, revision):
    return service.files[(ADAPTER_ID, revision["id"])]


def uploading_tasks(stats):
    return [task for task in stats.progress.tasks_state.values() if task["description"] == UPLOADING]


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
# The upload protocol


@pytest.mark.parametrize("kind", KINDS)
def test_upload_sends_every_file_as_a_new_ready_revision(kind, client, adapter, stats, tmp_path, monkeypatch, service):
    directory = tmp_path / "ckpt"
    (directory / ".cache").mkdir(parents=True)
    (directory / ".cache" / "blob").write_bytes(b"hidden")
    (directory / ".hidden").write_bytes(b"hidden")
    stats.gpu_logs[0].add({"step": 0, "memory_mb": 1.0})
    added = []

    def add_task(*args, **kwargs):
        added.append((args, kwargs))
        return progress.ProgressWrapper.add_task(stats.progress, *args, **kwargs)

    monkeypatch.setattr(stats.progress, "add_task", add_task)
    callback = make_callback(kind, client, adapter, stats, directory)
    callback.save_and_upload(make_state())

    (revision,) = revisions(service)
    base = f"adapters/{ADAPTER_ID}/revisions/{revision['id']}"
    uploads = [path for method, path in client.calls if method == "upload_file"]
    assert client.calls == [("post", f"adapters/{ADAPTER_ID}/revisions")] + [
        ("upload_file", path) for path in uploads] + [("put", base), ("put", f"adapters/{ADAPTER_ID}")]
    assert sorted(uploads) == [f"{base}/files/{name}" for name in [
        "_quorvel/metrics/gpu_metrics.parquet", "adapter_model.bin", "meta.json"]]
    received = service_files(service, revision)
    for name, data in received.items():
        assert data == (directory / name).read_bytes()
    assert added == [((UPLOADING,), {"total": 3})]
    assert all(shown is stats.progress for shown in client.progress_objects)
    assert uploading_tasks(stats) == []
    assert (revision["state"], revision["fingerprints"], revision["dependencies"]) == (
        "ready", {}, DEPENDENCIES[kind])
    assert service.adapters[ADAPTER_ID]["state"] == "ready"
    assert service.adapters[ADAPTER_ID]["last_revision"] == revision["id"]
    assert callback.adapter is not adapter and callback.adapter.last_revision == revision["id"]


@pytest.mark.parametrize("kind", KINDS)
def test_an_empty_checkpoint_directory_still_makes_a_ready_revision(kind, client, adapter, stats, tmp_path, service):
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    callback._upload_to_quorvel(final_upload=True)
    assert [method for method, _ in client.calls] == ["post", "put", "put"]
    (revision,) = revisions(service)
    assert revision["state"] == "ready" and service_files(service, revision) == {}


@pytest.mark.parametrize("kind", KINDS)
def test_two_saves_make_two_revisions(kind, client, adapter, stats, tmp_path, service):
    callback = make_callback(kind, client, adapter, stats, tmp_path)
    callback.save_and_upload(make_state(step=1))
    callback.save_and_upload(make_state(step=2))
    first, second = revisions(service)
    assert callback.adapter.last_revision == second["id"] != first["id"]
    assert service_files(service, first)["adapter_model.bin"] == b"weights 0"
    assert service_files(service, second)["adapter_model.bin"] == b"weights 1"


# One save at train begin, in a process that has given up the powers by which
# root reads any directory, so the tree's permissions apply also under root.
UNPRIVILEGED_SAVE = r"""
import ctypes, io, json, logging, os, sys
from pathlib import Path

from rich.console import Console
from transformers import TrainerControl, TrainerState

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback


class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class Sets(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("effective", "permitted", "inheritable")]


def drop_permission_overrides():
    # CAP_DAC_OVERRIDE (bit 1) and CAP_DAC_READ_SEARCH (bit 2), for this thread.
    libc = ctypes.CDLL(None, use_errno=True)
    header, sets = Header(0x20080522, 0), (Sets * 2)()
    if libc.capget(ctypes.byref(header), sets) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    sets[0].effective &= ~0b110
    sets[0].permitted &= ~0b110
    if libc.capset(ctypes.byref(header), sets) != 0:
        raise OSError(ctypes.get_errno(), "capset")


class Model:
    def save_pretrained(self, directory):
        Path(directory, "adapter_model.bin").write_bytes(b"weights")


base_url, directory, locked = sys.argv[1:]
drop_permission_overrides()
if os.access(locked, os.R_OK if os.path.isfile(locked) else os.R_OK | os.X_OK):
    print(json.dumps(None))
    sys.exit()
messages = []
handler = logging.Handler()
handler.emit = lambda record: messages.append([record.levelname, record.getMessage()])
logging.getLogger().addHandler(handler)
stats = StatisticsCollectionCallback(Model(), console=Console(file=io.StringIO()))
callback = upload.CheckpointAndUploadCallback(
    ServiceClient(base_url), AdapterMeta(id="adapter-1"), "recipe-1", "recipe-rev-1", "model-1", "model-rev-1",
    stats, output_dir=directory)
try:
    callback.on_train_begin(None, TrainerState(), TrainerControl())
except OSError as error:
    messages.append(["RAISED", str(error)])
print(json.dumps(messages))
"""


@pytest.mark.parametrize("locked_file, mode, expected", [
    (False, 0, [["WARNING", "Not uploading the unreadable checkpoint directory {locked}: Permission denied"]]),
    # Listed but not searchable: its entries cannot be looked at.
    (False, 0o600, [["WARNING", "Not uploading the checkpoint entry {locked}/hidden.txt: Permission denied"]]),
    # An unreadable file fails the upload with its error, which train begin raises again.
    (True, 0, [["ERROR", "Could not save initial training state: [Errno 13] Permission denied: '{locked}'"],
               ["RAISED", "[Errno 13] Permission denied: '{locked}'"]]),
], ids=["unreadable directory", "unsearchable directory", "unreadable file"])
def test_what_cannot_be_read_is_reported(adapter, tmp_path, service, locked_file, mode, expected):
    directory = tmp_path / "ckpt"
    locked = directory / "sub" / "locked"
    if locked_file:
        locked.parent.mkdir(parents=True)
        locked.write_bytes(b"unreadable")
    else:
        locked.mkdir(parents=True)
        (locked / "hidden.txt").write_bytes(b"unreadable")
    (directory / "sub" / "kept.txt").write_bytes(b"kept")
    locked.chmod(mode)
    try:
        result = subprocess.run([sys.executable, "-c", UNPRIVILEGED_SAVE, service.base_url, str(directory),
                                 str(locked)], capture_output=True, text=True, timeout=300)
    finally:
        locked.chmod(0o700)
    assert result.returncode == 0, result.stderr
    messages = json.loads(result.stdout.splitlines()[-1])
    if messages is None:
        pytest.skip("this process reads the directory whatever its mode")
    assert messages == [[level, text.format(locked=locked)] for level, text in expected]
    (revision,) = revisions(service)
    if locked_file:
        assert revision["state"] != "ready"
    else:
        assert revision["state"] == "ready"
        assert sorted(service_files(service, revision)) == ["adapter_model.bin", "meta.json", "sub/kept.txt"]


def test_paths_past_the_system_limit_are_skipped_with_a_warning(client, adapter, stats, tmp_path, service, caplog):
    """Twenty-five levels of 200-byte names: the deeper files lie past the
    4096-byte limit of a path, which the client cannot open."""
    directory = tmp_path / "ckpt"
    directory.mkdir()
    name, levels, limit = "d" * 200, 25, 4096
    descriptor = os.open(directory, os.O_RDONLY)
    try:
        for level in range(levels):
            with open(os.open("f.txt", os.O_WRONLY | os.O_CREAT, dir_fd=descriptor), "wb") as file:
                file.write(b"level %d" % level)
            os.mkdir(name, dir_fd=descriptor)
            inner = os.open(name, os.O_RDONLY, dir_fd=descriptor)
            os.close(descriptor)
            descriptor = inner
    finally:
        os.close(descriptor)
    sent, warned, path = {}, [], str(directory)
    for level in range(levels):
        (sent.__setitem__(f"{path}/f.txt"[len(str(directory)) + 1:], b"level %d" % level)
         if len(f"{path}/f.txt") < limit else warned.append(f"{path}/f.txt"))
        path = f"{path}/{name}"
        if len(path) >= limit:
            warned.append(path)
            break
    assert 0 < len(sent) < levels

    with caplog.at_level(logging.WARNING):
        make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    assert service_files(service, revision) == sent
    assert sorted(record.getMessage() for record in caplog.records) == sorted(
        f"Not uploading the checkpoint entry {path}: File name too long" for path in warned)


# The upload on a thread with a small stack, as hosts that run training on
# worker threads give.
DEEP_UPLOAD = r"""
import io, sys, threading

from rich.console import Console

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

base_url, directory, stack = sys.argv[1], sys.argv[2], int(sys.argv[3])
stats = StatisticsCollectionCallback(object(), console=Console(file=io.StringIO()))
callback = statistic.CheckpointAndUploadCallback(ServiceClient(base_url), AdapterMeta(id="adapter-1"), "recipe-1",
                                                 "recipe-rev-1", stats, output_dir=directory)
threading.stack_size(stack)
thread = threading.Thread(target=callback._upload_to_quorvel)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("levels, stack", [(600, 256 * 1024), (1900, 1024 * 1024)])
def test_a_deep_tree_is_listed_on_a_small_stack(adapter, tmp_path, service, levels, stack):
    directory = tmp_path / "ckpt"
    deepest = str(directory)
    os.mkdir(deepest)
    for _ in range(levels):  # pathlib and os.makedirs recurse per level
        deepest += "/d"
        os.mkdir(deepest)
    Path(deepest, "bottom.txt").write_bytes(b"bottom")
    (directory / "top.txt").write_bytes(b"top")
    try:
        result = subprocess.run([sys.executable, "-c", DEEP_UPLOAD, service.base_url, str(directory), str(stack)],
                                capture_output=True, text=True, timeout=300)
    finally:  # removed here: the temporary-directory clean-up recurses per level
        os.unlink(Path(deepest, "bottom.txt"))
        for _ in range(levels):
            os.rmdir(deepest)
            deepest = os.path.dirname(deepest)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    (revision,) = revisions(service)
    assert service_files(service, revision) == {"top.txt": b"top", "/".join(["d"] * levels) + "/bottom.txt": b"bottom"}


@pytest.mark.parametrize("kind", KINDS)
def test_only_files_inside_the_checkpoint_directory_are_sent(kind, client, adapter, stats, tmp_path, service):
    directory = tmp_path / "ckpt[1]"
    (directory / "sub").mkdir(parents=True)
    (directory / "inside.txt").write_bytes(b"inside")
    (directory / "a b?c#d%20e.txt").write_bytes(b"odd name")
    (directory / "sub" / "deep.txt").write_bytes(b"deep")
    (directory / "link_in").symlink_to("inside.txt")
    (directory / "sub" / "up").symlink_to("..")
    (tmp_path / "ckpt1").mkdir()
    (tmp_path / "ckpt1" / "neighbour.txt").write_bytes(b"not ours")
    (tmp_path / "secret.txt").write_bytes(b"secret")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret2.txt").write_bytes(b"secret")
    (directory / "link_out").symlink_to(tmp_path / "secret.txt")
    (directory / "dir_out").symlink_to(tmp_path / "outside")
    (directory / "relative_out").symlink_to("../ckpt1/neighbour.txt")
    (directory / "dangling").symlink_to("nowhere")

    make_callback(kind, client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    assert service_files(service, revision) == {
        "inside.txt": b"inside", "a b?c#d%20e.txt": b"odd name", "sub/deep.txt": b"deep", "link_in": b"inside"}



@pytest.mark.parametrize("tree, expected", [
    # Links met before and after the directory in directory order (made before
    # and after it): none takes its name, none adds a copy; links back up end.
    ({"a1": "sub", "a2": "sub", "a3": "sub", "sub": None, "z1": "sub", "z2": "sub", "z3": "sub",
      "sub/loop": "../sub", "sub/up": ".."}, {"sub/deep.txt"}),
    # A directory without a listed name of its own is reached by its first link only.
    ({".hidden": None, "shown": ".hidden", "again": ".hidden"}, {"<first link>/deep.txt"}),
], ids=["own name", "hidden target"])
def test_a_directory_is_sent_once_under_its_own_name(client, adapter, stats, tmp_path, service, tree, expected):
    directory = tmp_path / "ckpt"
    directory.mkdir()
    for name, target in tree.items():
        if target is None:
            (directory / name).mkdir()
            (directory / name / "deep.txt").write_bytes(b"deep")
        else:
            (directory / name).symlink_to(target)

    make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    first_link = next((name for name in os.listdir(directory) if tree.get(name) == ".hidden"), "")
    assert service_files(service, revision) == {
        name.replace("<first link>", first_link): b"deep" for name in expected}


@pytest.mark.parametrize("kind", KINDS)
def test_a_link_to_the_metrics_directory_never_takes_its_place(kind, client, adapter, stats, tmp_path, service):
    """The tables must arrive where the save puts them, whichever name the
    directory order brings first."""
    directory = tmp_path / "ckpt"
    directory.mkdir()
    links = ["alias", "b_alias", "c_alias"]
    for name in links:  # made before the directory, dangling until the save makes it
        (directory / name).symlink_to("_quorvel")
    (directory / "_quorvel").mkdir()
    for name in ["x_alias", "y_alias", "z_alias"]:
        (directory / name).symlink_to("_quorvel")
        links.append(name)
    order = os.listdir(directory)
    assert any(order.index(name) < order.index("_quorvel") for name in links), order
    stats.train_logs.add({"step": 1, "loss": 1.0})

    make_callback(kind, client, adapter, stats, directory).save_and_upload(make_state(step=1))
    (revision,) = revisions(service)
    assert sorted(service_files(service, revision)) == [
        "_quorvel/metrics/train_metrics.parquet", "adapter_model.bin", "meta.json"]


def test_chained_directory_links_do_not_multiply_the_upload(client, adapter, stats, tmp_path, service):
    """Each level holds two links to the next: walked per name, ten levels
    would send over a thousand files."""
    directory = tmp_path / "ckpt"
    levels = 10
    for level in range(levels):
        (directory / f"level{level}").mkdir(parents=True)
        (directory / f"level{level}" / "file.txt").write_bytes(b"level %d" % level)
    for level in range(levels - 1):
        for name in ("a", "b"):
            (directory / f"level{level}" / name).symlink_to(f"../level{level + 1}")

    make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    uploads = [path for method, path in client.calls if method == "upload_file"]
    assert len(uploads) == levels
    assert sorted(service_files(service, revision).values()) == sorted(b"level %d" % level for level in range(levels))


@pytest.mark.parametrize("replacement, later_content", [
    ("link to an outside file", None),
    ("pipe", None),  # never opened: a reader would wait for a writer
    ("another file", b"written later"),  # a rewrite is sent as it stands then
])
def test_a_file_replaced_after_the_listing_is_sent_only_as_a_regular_file(service, adapter, stats, tmp_path, caplog,
                                                                         replacement, later_content):
    """The first transfer swaps every file not yet sent; what stands there
    when its turn comes is sent only when it is a regular file."""
    directory = tmp_path / "ckpt"
    directory.mkdir()
    names = ["one.txt", "two.txt", "three.txt"]
    for name in names:
        (directory / name).write_bytes(name.encode())
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"secret")

    class SwappingClient(RecordingClient):
        def upload_file(self, path, local_file, progress=None):
            if not self.sent:
                for name in names:
                    if Path(local_file).name == name:
                        continue
                    # Made beside it, then renamed over it, as a whole-file write does.
                    fresh = tmp_path / "fresh"
                    if replacement == "another file":
                        fresh.write_bytes(b"written later")
                    elif replacement == "pipe":
                        os.mkfifo(fresh)
                    else:
                        fresh.symlink_to(secret)
                    fresh.replace(directory / name)
            return super().upload_file(path, local_file, progress=progress)

    client = SwappingClient(service.base_url)
    first, *later = os.listdir(directory)  # the listing's order
    with caplog.at_level(logging.WARNING):
        make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    expected = {first: first.encode()}
    if later_content is not None:
        expected.update({name: later_content for name in later})
    assert service_files(service, revision) == expected
    warned = [] if later_content else later
    assert [record.getMessage() for record in caplog.records] == [
        f"Not uploading the checkpoint file {directory / name}, which changed after it was listed"
        for name in warned]
    assert revision["state"] == "ready" and uploading_tasks(stats) == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fails", [False, True], ids=["sent", "client fails"])
def test_the_client_reads_the_listed_file_whatever_takes_its_path(kind, service, adapter, stats, tmp_path,
                                                                  monkeypatch, fails):
    """The client opens the path it is given only after its call began: the
    checkpoint's own path may be a link out by then."""
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    directory = tmp_path / "ckpt"
    (directory / "sub").mkdir(parents=True)
    (directory / "sub" / "model.safetensors").write_bytes(b"weights")
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"secret")
    seen = []

    class SwappingClient(RecordingClient):
        def upload_file(self, path, local_file, progress=None):
            link = tmp_path / "fresh"
            link.symlink_to(secret)
            link.replace(directory / "sub" / "model.safetensors")
            given = Path(local_file)
            seen.append((given.name, given.read_bytes(), given.parent.stat().st_mode & 0o777))
            if fails:
                raise InjectedFailure("refused")
            return super().upload_file(path, local_file, progress=progress)

    callback = make_callback(kind, SwappingClient(service.base_url), adapter, stats, directory)
    if fails:
        with pytest.raises(InjectedFailure):
            callback._upload_to_quorvel()
    else:
        callback._upload_to_quorvel()
        (revision,) = revisions(service)
        assert service_files(service, revision) == {"sub/model.safetensors": b"weights"}
    assert seen == [("model.safetensors", b"weights", 0o700)]
    assert os.listdir(tmp_path / "tmp") == []  # the private directory goes on every way out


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
