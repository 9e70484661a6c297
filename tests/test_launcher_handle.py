"""QuorvelProcess in both modes: around a process object and around a bare process id."""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest
from launcher_fixtures import (
    DEADLINE,
    alive,
    finish,
    kill_quietly,
    python_child,
    sink,  # noqa: F401 (fixture)
    wait_until,
)

from quorvel_sdk.fast.processes import launcher
from quorvel_sdk.fast.processes.launcher import QuorvelProcess, run_with_live_output

IGNORES_SIGTERM = (
    "import signal, sys, time\n"
    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "print('armed', flush=True)\n"
    "time.sleep(60)\n"
)


@pytest.fixture
def sleeper():
    """A child of the test (so the test reaps it) that ignores SIGTERM once armed."""
    process = subprocess.Popen(python_child(IGNORES_SIGTERM), stdout=subprocess.PIPE)
    assert process.stdout.readline() == b"armed\n"
    yield process
    process.kill()
    process.wait()
    process.stdout.close()


@pytest.fixture
def signals(monkeypatch):
    """Records every os.kill the launcher makes, passing it on."""
    sent = []
    real_kill = os.kill

    def kill(pid, number):
        sent.append((pid, number))
        real_kill(pid, number)

    monkeypatch.setattr(os, "kill", kill)
    return sent


@pytest.mark.parametrize("handle", [QuorvelProcess(), QuorvelProcess(log_file="/tmp/x.log", ipython_mode=True)])
def test_handle_without_child_reports_ended_at_once(handle):
    assert handle.is_running() is False
    assert handle._is_running is True
    assert handle.get_return_code() is None
    assert handle.wait() is None
    assert handle.terminate() is True
    assert str(handle) == repr(handle) == "QuorvelProcess(pid=None, status=completed (return code: None))"


def test_constructor_keeps_its_arguments_unchanged():
    marker = object()
    handle = QuorvelProcess(marker, "thread", "", b"log", "not a pid", 0)
    assert (handle.process, handle.thread, handle.return_code_path) == (marker, "thread", "")
    assert (handle.log_file, handle.pid, handle.ipython_mode) == (b"log", "not a pid", 0)
    with pytest.raises(TypeError):
        QuorvelProcess(1, 2, 3, 4, 5, 6, 7)
    with pytest.raises(TypeError):
        QuorvelProcess(name="x")


@pytest.mark.parametrize("timeout", [5, True, "1", 1j])
def test_wait_takes_only_a_float_or_none(timeout):
    with pytest.raises(TypeError, match="timeout"):
        QuorvelProcess().wait(timeout)


@pytest.mark.parametrize("timeout", [2.5, None, True, "5"])
def test_terminate_takes_only_an_int(timeout, signals):
    handle = QuorvelProcess(pid=os.getpid(), ipython_mode=True)
    with pytest.raises(TypeError, match="timeout"):
        handle.terminate(timeout)
    assert signals == []


@pytest.mark.parametrize(
    "content, code", [(None, None), (b"", None), (b"abc", None), (b"\xff", None), (b"3\n", 3), (b"-15", -15)]
)
def test_return_code_from_the_exit_code_file(tmp_path, content, code):
    path = tmp_path / "code"
    if content is not None:
        path.write_bytes(content)
    assert QuorvelProcess(return_code_path=str(path)).get_return_code() == code


def test_unreadable_exit_code_file_is_an_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        QuorvelProcess(return_code_path=str(tmp_path)).get_return_code()


class FakeProcess:
    returncode = "0"

    def poll(self):
        return 0


def test_return_code_must_be_an_int():
    with pytest.raises(TypeError, match="return code"):
        QuorvelProcess(process=FakeProcess()).get_return_code()


# --- process-object mode --------------------------------------------------


def test_wait_times_out_and_leaves_the_run_going(sink):
    handle = run_with_live_output(["sleep", "30"], daemon=True)
    try:
        started = time.monotonic()
        assert handle.wait(1.0) is None
        assert time.monotonic() - started >= 0.9
        assert handle._is_running is True and handle.is_running()
        assert str(handle) == f"QuorvelProcess(pid={handle.pid}, status=running)"
        assert handle.terminate() is True
        assert handle.get_return_code() == -signal.SIGTERM
        assert str(handle) == f"QuorvelProcess(pid={handle.pid}, status=completed (return code: -15))"
    finally:
        finish(handle)


def test_terminate_kills_a_child_that_ignores_sigterm(sink):
    handle = run_with_live_output(python_child(IGNORES_SIGTERM), daemon=True)
    try:
        wait_until(lambda: b"armed" in sink.bytes(), "the child to ignore SIGTERM")
        assert handle.terminate(1) is True
        assert handle.get_return_code() == -signal.SIGKILL
        assert handle._is_running is False
    finally:
        finish(handle)


def test_ended_run_is_not_signalled_again(sink):
    handle = run_with_live_output(["true"], daemon=True)
    try:
        assert handle.wait() == 0
        assert handle._is_running is False
        handle.process = None  # nothing may be looked at any more
        assert handle.terminate() is True
        assert handle.is_running() is False
    finally:
        handle.thread.join(DEADLINE)
        os.unlink(handle.return_code_path)


# --- notebook-shell mode --------------------------------------------------


def test_notebook_handle_watches_and_stops_by_process_id(sleeper, signals):
    handle = QuorvelProcess(pid=sleeper.pid, log_file="/tmp/run.log", ipython_mode=True)
    assert handle.is_running()
    assert handle.get_return_code() is None
    assert handle.wait(0.0) is None
    assert signals == [(sleeper.pid, 0)] * 2  # one probe each; wait(0.0) probes nothing
    assert handle.terminate(1) is True
    assert sleeper.wait(DEADLINE) == -signal.SIGKILL
    assert {pid for pid, _ in signals} == {sleeper.pid}
    assert [number for _, number in signals[2:]] == [0, signal.SIGTERM, 0, signal.SIGKILL]
    assert str(handle) == f"QuorvelProcess(pid={sleeper.pid}, status=completed (return code: None))"


def test_notebook_terminate_zero_sends_both_signals_back_to_back(sleeper, signals):
    handle = QuorvelProcess(pid=sleeper.pid, ipython_mode=True)
    assert handle.terminate(0) is True
    assert [number for _, number in signals] == [0, signal.SIGTERM, signal.SIGKILL]
    sleeper.wait(DEADLINE)


@pytest.mark.parametrize("after_sigterm, stopped", [("zombie", True), ("reaped", True), ("refused", False)])
def test_notebook_final_sigkill_fails_only_when_refused(monkeypatch, sleeper, after_sigterm, stopped):
    """terminate(0) sends SIGKILL right after SIGTERM. A child that ended on the
    SIGTERM is stopped all the same (true); only a refused SIGKILL reports failure."""
    refused = after_sigterm == "refused"
    # The refused case keeps a child that ignores SIGTERM, so that only SIGKILL matters.
    process = sleeper if refused else subprocess.Popen(["sleep", "30"])
    real_kill = os.kill

    def kill(pid, number):
        if number == signal.SIGKILL and refused:
            raise PermissionError(1, "Operation not permitted")
        real_kill(pid, number)
        if number == signal.SIGTERM and not refused:
            # The test does not reap the child yet, so it stays a zombie.
            wait_until(lambda: not alive(pid), "the child to end on SIGTERM")
            if after_sigterm == "reaped":
                process.wait()

    monkeypatch.setattr(os, "kill", kill)
    try:
        handle = QuorvelProcess(pid=process.pid, ipython_mode=True)
        assert handle.terminate(0) is stopped
        assert handle._is_running is not stopped
        assert (process.poll() is None) is refused
    finally:
        monkeypatch.undo()
        process.kill()
        process.wait()


def test_notebook_wait_returns_none_once_the_child_ends():
    process = subprocess.Popen(["sleep", "0.3"])
    try:
        handle = QuorvelProcess(pid=process.pid, ipython_mode=True)
        # The test's own Popen reaps the child from another thread, as a shell would.
        reaper = threading.Thread(target=process.wait)
        reaper.start()
        assert handle.wait(DEADLINE) is None
        assert handle._is_running is False
        reaper.join(DEADLINE)
    finally:
        process.kill()
        process.wait()


def test_zombie_counts_as_ended():
    process = subprocess.Popen(["true"])
    try:
        handle = QuorvelProcess(pid=process.pid, ipython_mode=True)
        # Not reaped: the child stays a zombie, which signal 0 still reaches.
        wait_until(lambda: not alive(process.pid), "the child to end")
        assert handle.is_running() is False
        assert handle.terminate() is True
    finally:
        process.wait()


@pytest.mark.parametrize("pid", [0, -1, -os.getpgrp(), 2**40])
def test_process_ids_that_name_no_single_process_are_never_signalled(pid, signals):
    handle = QuorvelProcess(pid=pid, ipython_mode=True)
    assert handle.is_running() is False
    assert handle.terminate(0) is True
    assert handle.wait(0.5) is None
    assert signals == []


@pytest.mark.parametrize("pid", [True, 1.0, "1"])
def test_process_id_of_another_type_is_refused(pid, signals):
    handle = QuorvelProcess(pid=pid, ipython_mode=True)
    with pytest.raises(TypeError, match="process id"):
        handle.is_running()
    with pytest.raises(TypeError, match="process id"):
        handle.terminate(0)
    assert signals == []


def test_process_id_taken_over_by_another_process_is_not_signalled(sleeper, signals):
    handle = QuorvelProcess(pid=sleeper.pid, ipython_mode=True)
    # What the handle saw at construction no longer matches: as after a reuse of the id.
    recorded_pid, start_time = handle._pid_identity
    handle._pid_identity = (recorded_pid, start_time - 1)
    assert handle.is_running() is False
    assert handle.terminate(0) is True
    assert signals == []
    assert sleeper.poll() is None


REUSE_SCRIPT = r"""
import os, signal, subprocess, sys, time
from quorvel_sdk.fast.processes.launcher import QuorvelProcess

first = subprocess.Popen(["sleep", "30"])
handle = QuorvelProcess(pid=first.pid, ipython_mode=True)
first.kill()
first.wait()
# Start times count in clock ticks: let one pass, as any real reuse of an id would.
time.sleep(0.1)
# Hand the same id to a new process (this is a fresh pid namespace).
with open("/proc/sys/kernel/ns_last_pid", "w") as last:
    last.write(str(first.pid - 1))
second = subprocess.Popen(["sleep", "30"])
assert second.pid == first.pid, (second.pid, first.pid)
print(handle.is_running(), handle.terminate(0), second.poll() is None)
second.kill()
second.wait()
"""


def test_reused_process_id_in_a_pid_namespace():
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run([unshare, "--pid", "--fork", "--mount-proc", "true"], capture_output=True, timeout=DEADLINE)
    if probe.returncode != 0:
        pytest.skip("no new pid namespace here: " + probe.stderr.decode().strip())
    result = subprocess.run(
        [unshare, "--pid", "--fork", "--mount-proc", sys.executable, "-c", REUSE_SCRIPT],
        capture_output=True, text=True, timeout=DEADLINE,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "False True True\n"


def test_process_that_may_not_be_signalled_counts_as_ended(sleeper, monkeypatch):
    def refused(pid, number):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "kill", refused)
    handle = QuorvelProcess(pid=sleeper.pid, ipython_mode=True)
    assert handle.is_running() is False
    assert handle._is_running is False
    assert sleeper.poll() is None


def test_subclass_overrides_reach_the_other_operations():
    class Finished(QuorvelProcess):
        def is_running(self):
            return False

        def get_return_code(self):
            return 42

    handle = Finished(pid=7)
    assert str(handle) == "QuorvelProcess(pid=7, status=completed (return code: 42))"
    assert handle.terminate() is True


def test_notebook_wait_polls_through_the_time_module(monkeypatch, sleeper):
    clock = [1000.0]
    sleeps = []

    class FakeTime:
        @staticmethod
        def time():
            return clock[0]

        @staticmethod
        def sleep(seconds):
            sleeps.append(seconds)
            clock[0] += seconds

    monkeypatch.setattr(launcher, "time", FakeTime)
    handle = QuorvelProcess(pid=sleeper.pid, ipython_mode=True)
    assert handle.wait(3.0) is None
    assert sleeps == [0.5] * 6
    kill_quietly(sleeper.pid)
