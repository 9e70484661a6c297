"""What a checkpoint upload sends: the revision made of the checkpoint
directory and the listing of that directory (what is left out, and with which
warning); test_checkpoint_handoff.py covers how each listed file reaches the
client."""

import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

from quorvel_sdk.fast import progress
from shared_libraries import shared_library
from upload_fixtures import (  # noqa: F401 (fixtures)
    ADAPTER_ID,
    DROP_PERMISSION_OVERRIDES,
    DEPENDENCIES,
    KINDS,
    UPLOADING,
    adapter,
    client,
    make_callback,
    make_state,
    revisions,
    service,
    service_files,
    stats,
    uploading_tasks,
)

pytestmark = pytest.mark.usefixtures("fresh_display")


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


# ---------------------------------------------------------------------------
# The listing


# One save at train begin, in a process that has given up the powers by which
# root reads any directory, so the tree's permissions apply also under root.
UNPRIVILEGED_SAVE = DROP_PERMISSION_OVERRIDES + r"""
import io, json, logging, os, sys
from pathlib import Path

from rich.console import Console
from transformers import TrainerControl, TrainerState

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback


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
        if len(f"{path}/f.txt") < limit:
            sent[f"{path}/f.txt"[len(str(directory)) + 1:]] = b"level %d" % level
        else:
            warned.append(f"{path}/f.txt")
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


# Preloaded into a child process: a directory named "vanishing" is removed
# just before the listing opens it, as another process may remove it mid-walk.
VANISHING_SHIM = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

DIR* opendir(const char* name) {
  static DIR* (*real)(const char*);
  if (!real) real = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  const char* base = strrchr(name, '/');
  if (base != NULL && strcmp(base + 1, "vanishing") == 0) rmdir(name);
  return real(name);
}
"""

LOGGED_UPLOAD = r"""
import io, json, logging, sys

from rich.console import Console

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

messages = []
handler = logging.Handler()
handler.emit = lambda record: messages.append(record.getMessage())
logging.getLogger().addHandler(handler)
stats = StatisticsCollectionCallback(object(), console=Console(file=io.StringIO()))
upload.CheckpointAndUploadCallback(ServiceClient(sys.argv[1]), AdapterMeta(id="adapter-1"), "recipe-1",
                                   "recipe-rev-1", "model-1", "model-rev-1", stats,
                                   output_dir=sys.argv[2])._upload_to_quorvel()
print(json.dumps(messages))
"""


def test_a_directory_removed_during_the_walk_is_left_out_without_a_word(adapter, tmp_path, service):
    shim = shared_library(tmp_path, "vanishing", VANISHING_SHIM, "-ldl")
    directory = tmp_path / "ckpt"
    (directory / "vanishing").mkdir(parents=True)
    (directory / "kept.txt").write_bytes(b"kept")
    preloaded = os.environ.get("LD_PRELOAD", "").split()  # a sanitizer runtime stays first
    result = subprocess.run([sys.executable, "-c", LOGGED_UPLOAD, service.base_url, str(directory)],
                            env=dict(os.environ, LD_PRELOAD=" ".join([*preloaded, str(shim)])),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == []
    assert not (directory / "vanishing").exists()  # the shim did remove it
    (revision,) = revisions(service)
    assert revision["state"] == "ready" and service_files(service, revision) == {"kept.txt": b"kept"}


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

    if "sub" in tree:  # the case holds only where some link comes before the directory
        order = os.listdir(directory)
        assert any(order.index(link) < order.index("sub") for link in ("a1", "a2", "a3", "z1", "z2", "z3"))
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
