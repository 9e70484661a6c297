"""Helpers for the launcher tests: an echo sink, bounded waits and child scripts."""

import io
import os
import signal
import sys
import time

import pytest

# Every wait in these tests is bounded by this, so a fault fails instead of hanging.
DEADLINE = 30.0


class Sink:
    """A standard output with a binary buffer that keeps every echoed byte."""

    def __init__(self):
        self.buffer = io.BytesIO()
        self.flushes = 0

    def write(self, text):
        return self.buffer.write(text.encode())

    def flush(self):
        self.flushes += 1

    def bytes(self):
        return self.buffer.getvalue()


class TextOnly:
    """A standard output that takes text only, like a notebook's or io.StringIO."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        self.parts.append(text)
        return len(text)

    def flush(self):
        pass

    def text(self):
        return "".join(self.parts)


class StdoutOf:
    """Stands in for the launcher's `sys`: the real module with another stdout.

    (Pytest puts its own sys.stdout back when a test's body starts, so a
    fixture replaces the launcher's view of it instead.)"""

    def __init__(self, stdout):
        self.stdout = stdout

    def __getattr__(self, name):
        return getattr(sys, name)


@pytest.fixture
def sink(monkeypatch):
    from quorvel_sdk.fast.processes import launcher

    out = Sink()
    monkeypatch.setattr(launcher, "sys", StdoutOf(out))
    return out


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def open_descriptors():
    return sorted(int(name) for name in os.listdir("/proc/self/fd"))


def alive(pid):
    """Whether `pid` names a process that has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def python_child(code):
    """The argv of a Python child running `code` unbuffered."""
    return [sys.executable, "-u", "-c", code]


def gated(gate, before="", after=""):
    """Python code that prints `before`, waits (bounded) for the file `gate`, then prints `after`."""
    return (
        "import os, sys, time\n"
        f"sys.stdout.write({before!r}); sys.stdout.flush()\n"
        f"end = time.time() + {DEADLINE}\n"
        f"while not os.path.exists({str(gate)!r}) and time.time() < end: time.sleep(0.01)\n"
        f"sys.stdout.write({after!r}); sys.stdout.flush()\n"
    )


def finish(handle):
    """Ends a background run's child and reader thread, whatever the test left."""
    if handle.process is not None and handle.process.poll() is None:
        handle.process.kill()
        handle.process.wait()
    if handle.thread is not None:
        handle.thread.join(DEADLINE)
        assert not handle.thread.is_alive(), "reader thread still running"
