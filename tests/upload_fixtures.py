"""The loopback service, recording client, callbacks and readers shared by the
checkpoint test files."""

import io
import os
from pathlib import Path

import pytest
from rich.console import Console
from transformers import TrainerState

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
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


# For a child process's code: drop_permission_overrides() gives up the powers
# by which root reads and writes any directory, so permissions apply also
# under root.
DROP_PERMISSION_OVERRIDES = r"""
import ctypes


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
"""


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
