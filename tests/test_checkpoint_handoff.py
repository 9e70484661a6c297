"""How each listed file of a checkpoint upload reaches the client: opened
inside the listed directory at its turn, then handed over as a private link to
the open file, or, where that cannot be made, by a path the client can still
open."""

import errno
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from sanitizer import SANITIZED
from shared_libraries import shared_library
from upload_fixtures import (  # noqa: F401 (fixtures)
    DROP_PERMISSION_OVERRIDES,
    KINDS,
    InjectedFailure,
    RecordingClient,
    adapter,
    client,
    make_callback,
    revisions,
    service,
    service_files,
    stats,
    uploading_tasks,
)

pytestmark = pytest.mark.usefixtures("fresh_display")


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
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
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
            seen.append((given.name, given.read_bytes(), given.parent.stat().st_mode & 0o777,
                         given.parent.parent == tmp_path / "tmp"))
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
    assert seen == [("model.safetensors", b"weights", 0o700, True)]
    assert os.listdir(tmp_path / "tmp") == []  # the private directory goes on every way out


@pytest.mark.parametrize("kind", KINDS)
def test_a_client_may_hand_the_path_to_another_process(kind, service, adapter, stats, tmp_path):
    """Clients that send through a helper program give it the path: the link
    must reach this process's file from any process."""
    directory = tmp_path / "ckpt"
    (directory / "sub").mkdir(parents=True)
    (directory / "adapter_model.bin").write_bytes(b"weights")
    (directory / "sub" / "x.txt").write_bytes(b"x")
    read_by_helper = {}

    class HelperClient(RecordingClient):
        def upload_file(self, path, local_file, progress=None):
            helper = subprocess.run(["cat", str(local_file)], capture_output=True, timeout=60)
            read_by_helper[Path(local_file).name] = (helper.returncode, helper.stdout)
            return super().upload_file(path, local_file, progress=progress)

    make_callback(kind, HelperClient(service.base_url), adapter, stats, directory)._upload_to_quorvel()
    assert read_by_helper == {"adapter_model.bin": (0, b"weights"), "x.txt": (0, b"x")}
    (revision,) = revisions(service)
    assert revision["state"] == "ready"


# Uploads in a process of its own pid namespace that still sees its parent's
# /proc (as `unshare --pid` without remounting /proc, or a container sharing
# the host's /proc, leave it): there getpid() is 1, which /proc gives to init.
PID_NAMESPACE_UPLOAD = r"""
import io, os, subprocess, sys

from rich.console import Console

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

class HelperClient(ServiceClient):
    def upload_file(self, path, local_file, progress=None):
        subprocess.run(["cat", local_file], check=True, stdout=subprocess.DEVNULL)
        return super().upload_file(path, local_file, progress=progress)

assert os.getpid() == 1
stats = StatisticsCollectionCallback(object(), console=Console(file=io.StringIO()))
callback = statistic.CheckpointAndUploadCallback(HelperClient(sys.argv[1]), AdapterMeta(id="adapter-1"), "recipe-1",
                                                 "recipe-rev-1", stats, output_dir=sys.argv[2])
callback._upload_to_quorvel()
"""


def test_the_link_reaches_the_file_where_the_process_number_differs_from_procs(adapter, service, tmp_path):
    unshare = shutil.which("unshare")
    if unshare is None or subprocess.run([unshare, "--pid", "--fork", "true"], capture_output=True).returncode:
        pytest.skip("no pid namespace can be made here")
    directory = tmp_path / "ckpt"
    directory.mkdir()
    (directory / "adapter_model.bin").write_bytes(b"weights")
    result = subprocess.run([unshare, "--pid", "--fork", sys.executable, "-c", PID_NAMESPACE_UPLOAD,
                             service.base_url, str(directory)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    (revision,) = revisions(service)
    assert revision["state"] == "ready"
    assert service_files(service, revision) == {"adapter_model.bin": b"weights"}


def test_a_relative_temporary_directory_holds_while_the_client_changes_directory(client, adapter, stats, tmp_path,
                                                                                 monkeypatch, service):
    directory = tmp_path / "ckpt"
    directory.mkdir()
    for name in ("a.bin", "b.bin"):
        (directory / name).write_bytes(name.encode())
    (tmp_path / "relative").mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", "relative")
    given = []

    class Wandering(RecordingClient):
        def upload_file(self, path, local_file, progress=None):
            given.append(local_file)
            result = super().upload_file(path, local_file, progress=progress)
            os.chdir(elsewhere)
            return result

    make_callback("upload", Wandering(service.base_url), adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    assert service_files(service, revision) == {"a.bin": b"a.bin", "b.bin": b"b.bin"}
    assert all(os.path.isabs(path) for path in given)
    assert os.listdir(tmp_path / "relative") == []


def test_a_checkpoint_directory_swapped_after_the_listing_sends_nothing_from_outside(client, adapter, stats,
                                                                                      tmp_path, service):
    """A handler of the listing's warning moves the directory away and puts a
    link to an outside directory in its place: the files are still read from
    the directory that was listed."""
    directory = tmp_path / "ckpt"
    outside = tmp_path / "outside"
    for base, content in [(directory, b"ours"), (outside, b"SECRET")]:
        (base / "sub").mkdir(parents=True)
        (base / "adapter_model.bin").write_bytes(content)
        (base / "sub" / "x.txt").write_bytes(content)
    (directory / "loop").symlink_to("loop")  # warned about: the link cannot be resolved

    class Swap(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith(f"Not uploading the checkpoint entry {directory / 'loop'}"):
                directory.rename(tmp_path / "moved")
                directory.symlink_to(outside)

    swap = Swap()
    logging.getLogger().addHandler(swap)
    try:
        make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    finally:
        logging.getLogger().removeHandler(swap)
    assert directory.is_symlink()  # the handler ran
    (revision,) = revisions(service)
    assert service_files(service, revision) == {"adapter_model.bin": b"ours", "sub/x.txt": b"ours"}
    assert revision["state"] == "ready"


# ---------------------------------------------------------------------------
# A listed link is followed again at its turn


def repoint(name, target):
    def change(directory):
        (directory / name).unlink()
        (directory / name).symlink_to(target(directory) if callable(target) else target)
    return change


def replace_with_file(directory):
    (directory / "z_link.bin").unlink()
    (directory / "z_link.bin").write_bytes(b"replaced")


def replace_with_directory(directory):
    (directory / "z_link.bin").unlink()
    (directory / "z_link.bin").mkdir()


@pytest.mark.parametrize("listed, change, sent", [
    ("z_link.bin", lambda directory: (directory / "z_link.bin").unlink(), None),
    ("z_link.bin", replace_with_file, b"replaced"),
    ("z_link.bin", repoint("z_link.bin", "other.bin"), b"other"),
    ("z_link.bin", repoint("z_link.bin", lambda directory: directory / "sub" / "deep.bin"), b"deep"),
    ("z_link.bin", repoint("z_link.bin", "../ckpt/sub/../other.bin"), b"other"),
    ("z_link.bin", repoint("z_link.bin", lambda directory: directory.parent / "secret.bin"), None),
    ("z_link.bin", repoint("z_link.bin", "../secret.bin"), None),
    ("z_link.bin", replace_with_directory, None),
    ("z_link.bin", repoint("z_link.bin", "sub"), None),
    ("shown/deep.bin", repoint("shown", "sub"), b"deep"),
    ("shown/deep.bin", repoint("shown", lambda directory: directory.parent / "outside"), None),
], ids=["removed", "a regular file", "a link to another file", "an absolute link inside", "a link out and back in",
        "an absolute link out", "a relative link out", "a directory", "a link to a directory",
        "its directory link repointed", "its directory link repointed out"])
def test_a_listed_link_sends_what_stands_at_its_name_at_its_turn(client, adapter, stats, tmp_path, service, caplog,
                                                                  listed, change, sent):
    """A handler of the listing's warning changes the link before any file is
    sent."""
    directory = tmp_path / "ckpt"
    (directory / "sub").mkdir(parents=True)
    (directory / ".hidden").mkdir()
    (tmp_path / "outside").mkdir()
    for path, content in [("target.bin", b"target"), ("other.bin", b"other"), ("sub/deep.bin", b"deep"),
                          (".hidden/deep.bin", b"hidden"), ("../secret.bin", b"secret"),
                          ("../outside/deep.bin", b"secret")]:
        (directory / path).write_bytes(content)
    (directory / "z_link.bin").symlink_to("target.bin")
    (directory / "shown").symlink_to(".hidden")  # listed through the link: .hidden has no name of its own
    (directory / "loop").symlink_to("loop")
    loop_warning = f"Not uploading the checkpoint entry {directory / 'loop'}: Too many levels of symbolic links"

    class Change(logging.Handler):
        def emit(self, record):
            if record.getMessage() == loop_warning:
                change(directory)

    handler = Change()
    logging.getLogger().addHandler(handler)
    try:
        with caplog.at_level(logging.WARNING):
            make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    finally:
        logging.getLogger().removeHandler(handler)
    expected = {"target.bin": b"target", "other.bin": b"other", "sub/deep.bin": b"deep", "z_link.bin": b"target",
                "shown/deep.bin": b"hidden"}
    expected[listed] = sent
    (revision,) = revisions(service)
    assert service_files(service, revision) == {name: data for name, data in expected.items() if data is not None}
    assert [record.getMessage() for record in caplog.records] == [loop_warning] + [
        f"Not uploading the checkpoint file {directory / listed}, which changed after it was listed"] * (sent is None)


# Preloaded into a child process: the first time the link "z_link.bin" is read,
# a whole-file write renames a regular file over it just before, as may happen
# between looking at a name and reading its link.
REWRITTEN_LINK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

ssize_t readlinkat(int directory, const char* name, char* buffer, size_t size) {
  static ssize_t (*real)(int, const char*, char*, size_t);
  static int rewritten;
  if (!real) real = (ssize_t(*)(int, const char*, char*, size_t))dlsym(RTLD_NEXT, "readlinkat");
  if (!rewritten && strcmp(name, "z_link.bin") == 0) {
    rewritten = 1;
    int file = openat(directory, "fresh", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write(file, "rewritten", 9);
    close(file);
    renameat(directory, "fresh", directory, "z_link.bin");
  }
  return real(directory, name, buffer, size);
}
"""


def test_a_listed_link_rewritten_as_a_file_while_it_is_read_sends_the_file(adapter, tmp_path, service):
    shim = shared_library(tmp_path, "rewritten", REWRITTEN_LINK_SHIM, "-ldl")
    directory = tmp_path / "ckpt"
    directory.mkdir()
    (directory / "target.bin").write_bytes(b"target")
    (directory / "z_link.bin").symlink_to("target.bin")
    preloaded = os.environ.get("LD_PRELOAD", "").split()  # a sanitizer runtime stays first
    result = subprocess.run([sys.executable, "-c", FALLBACK_UPLOAD, service.base_url, str(directory),
                             str(tmp_path)], env=dict(os.environ, LD_PRELOAD=" ".join([*preloaded, str(shim)])),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout.splitlines()[-1])["raised"] is None
    assert not (directory / "z_link.bin").is_symlink()  # the shim did rewrite it
    (revision,) = revisions(service)
    assert service_files(service, revision) == {"target.bin": b"target", "z_link.bin": b"rewritten"}


# ---------------------------------------------------------------------------
# Where the private link cannot be made


class GivenPaths(RecordingClient):
    def __init__(self, base_url):
        super().__init__(base_url)
        self.given = []

    def upload_file(self, path, local_file, progress=None):
        self.given.append(local_file)
        return super().upload_file(path, local_file, progress=progress)


def no_usable_temporary_directory():
    raise FileNotFoundError(errno.ENOENT, "No usable temporary directory found in ['/nowhere']")


@pytest.mark.parametrize("setting, reason", [
    ("TMPDIR missing", None),  # tempfile falls back to a directory that exists
    ("tempfile.tempdir a file", "no private directory could be made in {file}: Not a directory"),
    ("gettempdir fails", "Python names no temporary folder: [Errno 2] No usable temporary directory found in "
                         "['/nowhere']"),
])
def test_without_a_temporary_folder_the_client_gets_the_open_files_own_path(service, adapter, stats, tmp_path,
                                                                           monkeypatch, caplog, setting, reason):
    directory = tmp_path / "ckpt"
    (directory / "sub").mkdir(parents=True)
    (directory / "adapter_model.bin").write_bytes(b"weights")
    (directory / "sub" / "x.txt").write_bytes(b"x")
    not_a_directory = tmp_path / "file"
    not_a_directory.write_bytes(b"")
    if setting == "TMPDIR missing":
        monkeypatch.setattr(tempfile, "tempdir", None)
        monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    elif setting == "tempfile.tempdir a file":
        monkeypatch.setattr(tempfile, "tempdir", str(not_a_directory))
    else:
        monkeypatch.setattr(tempfile, "gettempdir", no_usable_temporary_directory)
    client = GivenPaths(service.base_url)
    with caplog.at_level(logging.WARNING):
        make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    assert service_files(service, revision) == {"adapter_model.bin": b"weights", "sub/x.txt": b"x"}
    assert revision["state"] == "ready"
    descriptors = f"/proc/{os.readlink('/proc/self')}/fd/"
    if reason is None:
        assert caplog.records == []
        assert sorted(Path(path).name for path in client.given) == ["adapter_model.bin", "x.txt"]
    else:
        assert [record.getMessage() for record in caplog.records] == [
            f"Handing the checkpoint files to the client through {descriptors}: "
            + reason.format(file=not_a_directory)]
        assert all(path.startswith(descriptors) for path in client.given)


def test_a_link_that_cannot_be_made_gives_way_to_the_open_files_own_path(service, adapter, stats, tmp_path,
                                                                         monkeypatch, caplog):
    """A client that removes the private directory leaves no place for the
    next file's link."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    directory = tmp_path / "ckpt"
    directory.mkdir()
    names = ["one.txt", "two.txt", "three.txt"]
    for name in names:
        (directory / name).write_bytes(name.encode())

    class RemovingClient(GivenPaths):
        def upload_file(self, path, local_file, progress=None):
            result = super().upload_file(path, local_file, progress=progress)
            if len(self.given) == 1:
                os.unlink(local_file)
                os.rmdir(Path(local_file).parent)
            return result

    client = RemovingClient(service.base_url)
    with caplog.at_level(logging.WARNING):
        make_callback("upload", client, adapter, stats, directory)._upload_to_quorvel()
    (revision,) = revisions(service)
    assert service_files(service, revision) == {name: name.encode() for name in names}
    first, second, third = client.given
    descriptors = f"/proc/{os.readlink('/proc/self')}/fd/"
    assert second.startswith(descriptors) and third.startswith(descriptors)
    second_name = [path for method, path in client.calls if method == "upload_file"][1].rsplit("/", 1)[1]
    assert [record.getMessage() for record in caplog.records] == [
        f"Handing the checkpoint files to the client through {descriptors}: the link "
        f"{Path(first).parent / second_name} could not be made: No such file or directory"]


# One upload in a child process, with the temporary folder it is given; prints
# the warnings, the paths the client was handed, the error the upload raised,
# and what is left in the folder. Steps: "drop" gives up root's powers over
# permissions, "fill" fills the folder, "relative" names the checkpoint
# directory relative to the working directory, which the client changes after
# each file, "swap" makes the client put a link out of the directory in place
# of the path it is given before reading it.
FALLBACK_UPLOAD = DROP_PERMISSION_OVERRIDES + r"""
import errno, io, json, logging, os, sys, tempfile

from rich.console import Console

from quorvel_sdk.client import ServiceClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback

base_url, directory, temporary, *steps = sys.argv[1:]
secret = os.path.join(os.path.dirname(directory), "secret.bin")
if "drop" in steps:
    drop_permission_overrides()
    if os.access(temporary, os.W_OK):
        print(json.dumps(None))
        sys.exit()
if "fill" in steps:
    try:
        for number in range(100000):
            open(os.path.join(temporary, f"fill{number}"), "wb").close()
    except OSError as error:
        assert error.errno == errno.ENOSPC, error
if "relative" in steps:
    os.chdir(os.path.dirname(directory))
    directory = os.path.basename(directory)
tempfile.tempdir = temporary
report = {"messages": [], "given": [], "raised": None, "descriptors": f"/proc/{os.getpid()}/fd/"}
handler = logging.Handler()
handler.emit = lambda record: report["messages"].append(record.getMessage())
logging.getLogger().addHandler(handler)


class Client(ServiceClient):
    def upload_file(self, path, local_file, progress=None):
        report["given"].append(local_file)
        if "swap" in steps:
            os.unlink(local_file)
            os.symlink(secret, local_file)
        result = super().upload_file(path, local_file, progress=progress)
        if "relative" in steps:
            os.chdir("/")
        return result


stats = StatisticsCollectionCallback(object(), console=Console(file=io.StringIO()))
try:
    upload.CheckpointAndUploadCallback(Client(base_url), AdapterMeta(id="adapter-1"), "recipe-1", "recipe-rev-1",
                                       "model-1", "model-rev-1", stats, output_dir=directory)._upload_to_quorvel()
except OSError as error:
    report["raised"] = str(error)
report["left"] = [name for name in os.listdir(temporary) if not name.startswith("fill")]
print(json.dumps(report))
"""

# Runs the rest of the command in a mount namespace of its own, after the
# shell command given.
IN_MOUNT_NAMESPACE = ["unshare", "--mount", "--propagation", "private", "sh", "-c", '{} && exec "$@"', "sh"]
THROUGH_DESCRIPTORS = "Handing the checkpoint files to the client through {descriptors}: "
BY_LISTED_PATHS = ("Handing the checkpoint files to the client by their listed paths: "
                   "/proc shows no way to this process's open files")


def mount_namespaces_can_be_made():
    return shutil.which("unshare") is not None and subprocess.run(
        IN_MOUNT_NAMESPACE[:-2] + ["mount -t tmpfs tmpfs /mnt"], capture_output=True).returncode == 0


def upload_in_child(service, tmp_path, prepare=None, steps=()):
    """The checkpoint tmp_path/ckpt (two files) uploaded by FALLBACK_UPLOAD with
    the folder tmp_path/tmp, after the shell command `prepare` in a mount
    namespace of its own; returns the child's report and the files."""
    directory = tmp_path / "ckpt"
    (directory / "sub").mkdir(parents=True)
    files = {"adapter_model.bin": b"weights", "sub/x.txt": b"x"}
    for name, data in files.items():
        (directory / name).write_bytes(data)
    (tmp_path / "secret.bin").write_bytes(b"SECRET")
    temporary = tmp_path / "tmp"
    temporary.mkdir(exist_ok=True)
    command = [sys.executable, "-c", FALLBACK_UPLOAD, service.base_url, str(directory), str(temporary), *steps]
    if prepare is not None:
        if not mount_namespaces_can_be_made():
            pytest.skip("no mount namespace can be made here")
        if SANITIZED and "/proc" in prepare:
            pytest.skip("the sanitizer's runtime needs /proc")
        command = IN_MOUNT_NAMESPACE[:-2] + [IN_MOUNT_NAMESPACE[-2].format(prepare.format(temporary=temporary)),
                                             "sh"] + command
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    return json.loads(result.stdout.splitlines()[-1]), files


@pytest.mark.parametrize("setting, prepare, steps, reason", [
    ("read-only", None, ["drop"], "no private directory could be made in {temporary}: Permission denied"),
    ("full", "mount -t tmpfs -o size=64k,nr_inodes=16 tmpfs {temporary}", ["fill"],
     "no private directory could be made in {temporary}: No space left on device"),
    ("links not followed", "mount -t tmpfs -o nosymfollow tmpfs {temporary}", [],
     r"no link in {temporary}/quorvel-upload-\w+ reaches the open file"),
    ("no /proc", "umount -l /proc", [], None),
    ("no /proc, relative paths", "umount -l /proc", ["relative"], None),
], ids=["read-only", "full", "links not followed", "no /proc", "no /proc, relative paths"])
def test_an_upload_sends_every_file_whatever_the_temporary_folder_and_proc_allow(adapter, service, tmp_path,
                                                                                  setting, prepare, steps, reason):
    """With "relative", the checkpoint directory is named relative to a working
    directory that the client changes after each file."""
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    if setting == "read-only":
        temporary.chmod(0o500)
    try:
        report, files = upload_in_child(service, tmp_path, prepare, steps)
    finally:
        temporary.chmod(0o700)
    if report is None:
        pytest.skip("this process writes to the folder whatever its mode")
    (revision,) = revisions(service)
    assert report["raised"] is None
    assert revision["state"] == "ready"
    assert service_files(service, revision) == files
    directory = tmp_path / "ckpt"
    if reason is None:
        assert report["messages"] == [BY_LISTED_PATHS]
        assert sorted(report["given"]) == sorted(str(directory / name) for name in files)
    else:
        (message,) = report["messages"]
        assert re.fullmatch(re.escape(THROUGH_DESCRIPTORS.format(descriptors=report["descriptors"]))
                            + reason.format(temporary=re.escape(str(temporary))), message), message
        assert all(path.startswith(report["descriptors"]) for path in report["given"])
    assert report["left"] == []


def test_a_listed_path_swapped_while_the_client_reads_it_fails_the_upload(adapter, service, tmp_path):
    # Without /proc the client gets the listed path itself: what it reads
    # there is its own business, but a revision is marked ready only when the
    # path still led to the listed file once it was read.
    report, files = upload_in_child(service, tmp_path, "umount -l /proc", ["swap"])
    first = report["given"][0]
    assert report["raised"] == f"the checkpoint file {first} was replaced while the client read it by its listed path"
    (revision,) = revisions(service)
    assert revision["state"] != "ready"
