"""Stand-in embedding models, recipe directories and inline images for the shift-detection tests."""

import base64
import contextlib
import io
import json
import os
import pathlib
import queue
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest
from PIL import Image

from quorvel_sdk.fast.deployment.ood import interceptor


class TextModel:
    """Embeds a text as [length, code of its first character]; records every input."""

    def __init__(self, fail_on=None):
        self.inputs = []
        self.fail_on = fail_on  # an input whose encode raises

    def encode(self, text):
        self.inputs.append(text)
        if text == self.fail_on:
            raise ValueError(f"cannot embed {text!r}")
        return np.array([len(text), ord(text[0]) if text else 0], dtype=np.float32)


class ImageModel:
    """Embeds an image as its width, height and mean value; records the images' formats."""

    def __init__(self, error=None):
        self.formats = []
        self.error = error  # raised by every encode when set

    def encode(self, image):
        self.formats.append(image.format)
        if self.error is not None:
            raise self.error
        return np.array([image.width, image.height, np.asarray(image).mean()], dtype=np.float32)


class Constructor:
    """Stands in for the embedding model constructor: records each call, hands out given models."""

    def __init__(self, models=None, fail=()):
        self.models = models or {}
        self.fail = set(fail)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        name = args[0]
        if name in self.fail:
            raise OSError(f"no model at {name}")
        return self.models.get(name) or TextModel()

    @property
    def names(self):
        return [args[0] for args, _ in self.calls]


class RecordingProgress:
    """Stands in for rich's Progress: records the task and how far it got."""

    instances = []

    def __init__(self):
        self.description = None
        self.total = None
        self.completed = 0
        self.entered = self.exited = False
        RecordingProgress.instances.append(self)

    def __enter__(self):
        self.entered = True
        return self

    def __exit__(self, *exc_info):
        self.exited = True
        return False

    def add_task(self, description, total=None):
        self.description, self.total = description, total
        return 0

    def update(self, task, advance=0):
        self.completed += advance


def write_recipe(root, name, config=None, train=None, test=None, raw_config=None):
    """A recipe directory with its shift-detection configuration and archives.

    ``config`` is the "embeddings" section (written as JSON); ``train`` and
    ``test`` map member names to arrays, None leaves that archive out.
    """
    recipe = pathlib.Path(root) / name
    distribution = recipe / "data" / "distribution"
    distribution.mkdir(parents=True)
    if raw_config is not None:
        (distribution / "test_config.json").write_bytes(raw_config)
    elif config is not None:
        (distribution / "test_config.json").write_text(json.dumps({"embeddings": config}), encoding="utf-8")
    for part, arrays in (("train", train), ("test", test)):
        if arrays is not None:
            (distribution / part).mkdir()
            np.savez(distribution / part / "embeddings.npz", **arrays)
    return recipe


def text_arrays(rows=3, width=4, roles=True):
    arrays = {"text_embeddings": np.arange(rows * width, dtype=np.float32).reshape(rows, width)}
    if roles:
        arrays["text_roles"] = np.array([0, 1, 2][:rows] + [1] * max(0, rows - 3))
    return arrays


def image_arrays(rows=2, width=3, roles=True):
    arrays = {"image_embeddings": np.ones((rows, width), dtype=np.float32)}
    if roles:
        arrays["image_roles"] = np.ones(rows, dtype=np.int64)
    return arrays


def image_bytes(image_format="PNG", size=(4, 3), value=128):
    buffer = io.BytesIO()
    Image.new("L", size, value).save(buffer, format=image_format)
    return buffer.getvalue()


def data_url(raw, media_type="image/png"):
    return f"data:{media_type};base64,{base64.b64encode(raw).decode()}"


def bomb_png(width=30_000, height=30_000):
    """A tiny PNG whose header claims far more pixels than Pillow's bomb limit allows."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")


class CountingQueue(queue.Queue):
    """A FIFO queue that counts task_done calls and can fail its next get or every task_done."""

    def __init__(self, maxsize=16):
        super().__init__(maxsize)
        self.done_calls = 0
        self.get_errors = []
        self.task_done_error = None

    def get(self, block=True, timeout=None):
        if self.get_errors:
            raise self.get_errors.pop(0)
        return super().get(block, timeout)

    def task_done(self):
        self.done_calls += 1
        super().task_done()
        if self.task_done_error is not None:
            raise self.task_done_error


class ExitQueue:
    """A queue whose get raises SystemExit: a worker polling it ends."""

    def get(self, block=True, timeout=None):
        raise SystemExit


def wait_drained(handler, timeout=60.0):
    """Waits until every queued message has been marked done by the worker."""
    deadline = time.monotonic() + timeout
    while handler.live_messages_queue.unfinished_tasks:
        if time.monotonic() > deadline:
            raise AssertionError("the worker did not finish the queued messages")
        time.sleep(0.005)


def eventually(predicate, timeout=10.0):
    """Waits until `predicate()` holds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("the condition did not come about in time")
        time.sleep(0.005)


@contextlib.contextmanager
def thread_exits_quietly():
    """A thread that ends by SystemExit is not reported, as with Python's own hook
    (the test runner's hook reports every thread exception)."""
    previous = threading.excepthook

    def hook(args):
        if args.exc_type is not SystemExit:
            previous(args)

    threading.excepthook = hook
    try:
        yield
    finally:
        threading.excepthook = previous


def stop_worker(handler, timeout=5.0):
    """Ends the handler's worker (it polls its queue at least once a second)."""
    thread = handler.embedding_thread
    if not isinstance(thread, threading.Thread) or not thread.is_alive():
        return
    with thread_exits_quietly():
        waiting = handler.live_messages_queue
        handler.live_messages_queue = ExitQueue()
        with contextlib.suppress(Exception):
            waiting.put_nowait({})  # wakes a worker that waits for a message
        thread.join(timeout)
    assert not thread.is_alive(), "the worker did not stop"


class AliveThread:
    """Stands in for a running worker, so that requests start none."""

    def is_alive(self):
        return True


def run_threads(count, target):
    """Runs `target(index)` on `count` threads released together; re-raises the first error."""
    barrier = threading.Barrier(count)
    errors = []

    def run(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as error:  # reported to the test below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def run_python(code, tmp_path, extra_path=None, env=None):
    """Runs `code` in a fresh interpreter in `tmp_path`, with `extra_path` ahead on its module path."""
    environment = {**os.environ, **(env or {})}
    if extra_path is not None:
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(extra_path), environment.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd=tmp_path, env=environment, timeout=120)


# A light stand-in for sentence-transformers, so that each interpreter starts quickly.
FAST_IMPORTS = """
import sys, types
sys.modules["sentence_transformers"] = types.SimpleNamespace(SentenceTransformer=object)
"""


@pytest.fixture
def lines(monkeypatch):
    """The markup lines the handler module prints, in order."""
    printed = []
    monkeypatch.setattr(interceptor, "print", lambda line: printed.append(line))
    return printed


@pytest.fixture
def handler_class():
    return interceptor.ShiftDetectionRequestHandler


@pytest.fixture
def handler(handler_class):
    """A fresh handler (not the module's), whose worker is stopped afterwards."""
    made = handler_class()
    yield made
    stop_worker(made)
