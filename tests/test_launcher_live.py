"""run_with_live_output: children on a real pseudo-terminal, echoed by the native reader."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest
from launcher_fixtures import (
    DEADLINE,
    TextOnly,
    alive,
    finish,
    gated,
    kill_quietly,
    open_descriptors,
    python_child,
    sink,  # noqa: F401 (fixture)
    wait_until,
)
from sanitizer import SANITIZED

from quorvel_sdk.fast.processes import launcher
from quorvel_sdk.fast.processes.launcher import run_with_live_output

EXIT_CASES = [("exit 0", 0), ("exit 3", 3), ("kill -9 $$", -9)]


@pytest.fixture
def private_tempdir(tmp_path, monkeypatch):
    """Exit-code files go to a directory of the test's own."""
    directory = tmp_path / "temp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


@pytest.mark.parametrize("script, code", EXIT_CASES)
def test_foreground_returns_the_exit_code(sink, script, code):
    assert run_with_live_output(["sh", "-c", script]) == code


@pytest.mark.parametrize("script, code", EXIT_CASES)
def test_background_exit_code_reaches_handle_and_file(sink, private_tempdir, script, code):
    handle = run_with_live_output(["sh", "-c", script], daemon=True)
    try:
        assert handle.wait(DEADLINE) == code
        handle.thread.join(DEADLINE)
        with open(handle.return_code_path, "rb") as file:
            assert file.read() == str(code).encode()
        assert handle.get_return_code() == code
        assert handle.thread.daemon is True
    finally:
        finish(handle)


def test_exit_code_file_is_empty_while_running(sink, tmp_path, private_tempdir):
    gate = tmp_path / "gate"
    handle = run_with_live_output(python_child(gated(gate, "started") + "sys.exit(3)"), daemon=True)
    try:
        wait_until(lambda: b"started" in sink.bytes(), "the child's first output")
        path = handle.return_code_path
        assert os.path.dirname(path) == str(private_tempdir)
        assert os.stat(path).st_size == 0 and handle.is_running()
        gate.touch()
        handle.thread.join(DEADLINE)
        with open(path, "rb") as file:
            assert file.read() == b"3"
    finally:
        finish(handle)


def test_output_is_echoed_live_and_completely(sink, tmp_path):
    gate = tmp_path / "gate"
    handle = run_with_live_output(python_child(gated(gate, "first ", "second")), daemon=True)
    try:
        # The first part shows while the child still waits for the gate.
        wait_until(lambda: b"first " in sink.bytes(), "output of a running child")
        assert handle.is_running()
        gate.touch()
        assert handle.wait(DEADLINE) == 0
        handle.thread.join(DEADLINE)
        assert sink.bytes() == b"first second"
        assert sink.flushes >= 1
    finally:
        finish(handle)


def run_host(code, timeout=DEADLINE, **options):
    """Runs `code` in a fresh interpreter (the host) and returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=timeout, **options
    )


def test_stdout_and_stderr_interleave_on_the_host_stdout():
    child = (
        "import sys\n"
        "for i in range(3):\n"
        "    sys.stdout.write(f'out{i} '); sys.stdout.flush()\n"
        "    sys.stderr.write(f'err{i} '); sys.stderr.flush()\n"
    )
    host = run_host(
        f"""
        import sys
        from quorvel_sdk.fast.processes.launcher import run_with_live_output
        code = run_with_live_output([sys.executable, "-c", {child!r}])
        sys.stdout.write(f"|{{code}}")
        """
    )
    assert host.stdout == b"out0 err0 out1 err1 out2 err2 |0"
    assert host.stderr == b""


def test_text_command_is_split_by_shell_rules_without_a_shell(sink):
    assert run_with_live_output("""printf '%s|' 'a b' "$HOME" {x}""") == 0
    assert sink.bytes() == b"a b|$HOME|{x}|"


def test_environment_is_exactly_the_mapping_given(sink, monkeypatch):
    monkeypatch.setenv("QUORVEL_HOST_ONLY", "1")
    assert run_with_live_output(["/usr/bin/env"], env={"ONLY": "x y"}) == 0
    assert sink.bytes() == b"ONLY=x y\r\n"
    sink.buffer.truncate(0)
    sink.buffer.seek(0)
    assert run_with_live_output(["/usr/bin/env"]) == 0
    assert b"QUORVEL_HOST_ONLY=1\r\n" in sink.bytes()


def test_child_starts_in_cwd_while_the_host_keeps_its_own(sink, tmp_path):
    gate = tmp_path / "gate"
    work = tmp_path / "work dir"
    work.mkdir()
    before = os.getcwd()
    code = "import os; print(os.getcwd(), flush=True)\n" + gated(gate)
    handle = run_with_live_output(python_child(code), daemon=True, cwd=str(work))
    try:
        wait_until(lambda: str(work).encode() in sink.bytes(), "the child's directory")
        assert os.getcwd() == before
        gate.touch()
        assert handle.wait(DEADLINE) == 0
    finally:
        finish(handle)


def test_child_output_and_errors_go_to_a_terminal(sink):
    assert run_with_live_output(["sh", "-c", "test -t 1 && test -t 2"]) == 0


@pytest.mark.parametrize(
    "command, error",
    [("printf 'unclosed", ValueError), (["/nonexistent/program"], FileNotFoundError)],
)
@pytest.mark.parametrize("daemon", [False, True])
def test_failed_start_releases_everything(private_tempdir, command, error, daemon):
    before = open_descriptors()
    with pytest.raises(error):
        run_with_live_output(command, daemon=daemon)
    assert open_descriptors() == before
    assert list(private_tempdir.iterdir()) == []


def test_failed_reader_start_stops_the_child(monkeypatch, private_tempdir):
    started = []

    class RefusingThread(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    real_popen = subprocess.Popen

    def recording_popen(*args, **kwargs):
        process = real_popen(*args, **kwargs)
        started.append(process)
        return process

    monkeypatch.setattr(launcher.threading, "Thread", RefusingThread)
    monkeypatch.setattr(launcher.subprocess, "Popen", recording_popen)
    before = open_descriptors()
    with pytest.raises(RuntimeError, match="can't start new thread"):
        run_with_live_output(["sleep", "30"], daemon=True)
    assert open_descriptors() == before
    assert started[0].returncode == -signal.SIGKILL
    assert list(private_tempdir.iterdir()) == []


def test_interrupt_while_the_reader_starts_leaves_nothing_behind(monkeypatch, private_tempdir):
    """Ctrl-C can land in Thread.start() after the reader has started: the reader keeps
    the terminal it reads, and the run's exit-code file is not written again."""
    readers = []

    class InterruptedThread(threading.Thread):
        def start(self):
            super().start()
            readers.append(self)
            raise KeyboardInterrupt

    monkeypatch.setattr(launcher.threading, "Thread", InterruptedThread)
    before = open_descriptors()
    for _ in range(5):
        with pytest.raises(KeyboardInterrupt):
            run_with_live_output(["sleep", "30"], daemon=True)
        readers[-1].join(DEADLINE)
        assert not readers[-1].is_alive()
    assert open_descriptors() == before
    assert list(private_tempdir.iterdir()) == []


@pytest.mark.parametrize("arguments", [(), (["true"], False, None, None)])
def test_wrong_argument_count_is_refused_before_anything_opens(arguments):
    before = open_descriptors()
    with pytest.raises(TypeError):
        run_with_live_output(*arguments)
    assert open_descriptors() == before


def test_many_runs_leave_descriptors_unchanged(sink, private_tempdir):
    before = open_descriptors()
    for _ in range(500):
        assert run_with_live_output(["true"]) == 0
    handles = [run_with_live_output(["true"], daemon=True) for _ in range(20)]
    for handle in handles:
        finish(handle)
    assert open_descriptors() == before


def test_text_only_stdout_gets_all_output_as_text(monkeypatch):
    out = TextOnly()
    monkeypatch.setattr(sys, "stdout", out)
    # Two-byte characters, so chunks end inside characters; no newline, which
    # the terminal would turn into CR LF.
    size = 8 * 1024 * 1024
    code = f"import sys; sys.stdout.buffer.write('é'.encode() * {size // 2})"
    handle = run_with_live_output(python_child(code), daemon=True)
    try:
        assert handle.wait(DEADLINE * 2) == 0
        handle.thread.join(DEADLINE)
        assert not handle.thread.is_alive()
    finally:
        finish(handle)
    text = out.text()
    assert len(text) == size // 2 and set(text) == {"é"}


class FailingStdout:
    def __init__(self, error):
        self.error = error
        self.calls = 0

    def write(self, data):
        self.calls += 1
        raise self.error

    def flush(self):
        pass


@pytest.mark.parametrize(
    "error, tracebacks", [(OSError(5, "Input/output error"), 0), (ValueError("I/O operation on closed file"), 1)]
)
def test_reader_keeps_draining_when_echoing_fails(monkeypatch, capsys, error, tracebacks):
    failing = FailingStdout(error)
    monkeypatch.setattr(sys, "stdout", failing)
    code = "import sys\nfor _ in range(64): sys.stdout.write('x' * 65536); sys.stdout.flush()\nsys.exit(7)"
    handle = run_with_live_output(python_child(code), daemon=True)
    try:
        assert handle.wait(DEADLINE) == 7
        handle.thread.join(DEADLINE)
        with open(handle.return_code_path) as file:
            assert file.read() == "7"
    finally:
        finish(handle)
        os.unlink(handle.return_code_path)
    assert failing.calls > 1
    assert capsys.readouterr().err.count("Traceback") == tracebacks


def test_stdout_replaced_between_chunks_gets_the_later_chunks(monkeypatch, tmp_path):
    first, second = TextOnly(), TextOnly()
    monkeypatch.setattr(sys, "stdout", first)
    gate = tmp_path / "gate"
    handle = run_with_live_output(python_child(gated(gate, "one", "two")), daemon=True)
    try:
        wait_until(lambda: first.text() == "one", "the first chunk")
        monkeypatch.setattr(sys, "stdout", second)
        gate.touch()
        handle.thread.join(DEADLINE)
    finally:
        finish(handle)
    assert (first.text(), second.text()) == ("one", "two")


def test_descendant_holding_the_terminal_keeps_the_reader_going(sink, tmp_path, private_tempdir):
    gate = tmp_path / "gate"
    descendant = python_child(gated(gate, after="late"))
    # The child starts the descendant on the same terminal and ends at once.
    child = python_child(f"import subprocess; subprocess.Popen({descendant!r})")
    handle = run_with_live_output(child, daemon=True)
    try:
        assert handle.wait(DEADLINE) == 0
        assert handle.thread.is_alive()
        assert os.stat(handle.return_code_path).st_size == 0
        gate.touch()
        handle.thread.join(DEADLINE)
        assert sink.bytes().endswith(b"late")
        with open(handle.return_code_path) as file:
            assert file.read() == "0"
    finally:
        gate.touch()
        finish(handle)


def test_foreground_returns_after_the_descendant_lets_go(sink, tmp_path):
    gate = tmp_path / "gate"
    descendant = python_child(gated(gate, after="late"))
    child = python_child(f"import subprocess; subprocess.Popen({descendant!r})")
    opener = threading.Timer(0.5, gate.touch)
    opener.start()
    try:
        assert run_with_live_output(child) == 0
        assert sink.bytes().endswith(b"late")
    finally:
        opener.cancel()
        gate.touch()


def test_interrupted_foreground_run_stops_the_child(tmp_path):
    pid_file = tmp_path / "child.pid"
    # The child ignores SIGINT, so only the host's clean-up can end it.
    child = (
        "import os, signal, time\n"
        "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        f"open({str(pid_file)!r}, 'w').write(str(os.getpid()))\n"
        "time.sleep(60)\n"
    )
    host = run_host(
        f"""
        import os, signal, sys, threading, time
        from quorvel_sdk.fast.processes.launcher import run_with_live_output

        def interrupt():
            while not os.path.exists({str(pid_file)!r}):
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            run_with_live_output([sys.executable, "-c", {child!r}])
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    pid = int(pid_file.read_text())
    try:
        assert host.stdout.endswith(b"interrupted\n")
        assert not alive(pid)
    finally:
        kill_quietly(pid)


def test_host_exits_cleanly_while_a_background_child_keeps_writing(tmp_path):
    writer = f"import time\nend = time.time() + {DEADLINE}\nwhile time.time() < end: print('tick', flush=True); time.sleep(0.001)"
    host = run_host(
        f"""
        import sys, time
        from quorvel_sdk.fast.processes.launcher import run_with_live_output
        handle = run_with_live_output([sys.executable, "-c", {writer!r}], daemon=True)
        time.sleep(0.2)
        sys.stderr.write(f"{{handle.pid}}\\n")
        """
    )
    pid = int(host.stderr.split()[0])
    kill_quietly(pid)
    assert host.returncode == 0, host.stderr
    assert host.stderr.strip() == str(pid).encode()
    assert b"tick" in host.stdout


@pytest.mark.parametrize("streams", [
    "sys.stdout = Slow(takes_bytes=True)",
    "sys.stdout = Slow(takes_bytes=False)",  # as a notebook's does, it first refuses the bytes
    "sys.stdout = Closed(); sys.stderr = Slow(takes_bytes=True)",  # the refusal's report is slow
], ids=["bytes", "text only", "refused and reported"])
def test_a_reader_ended_after_the_interpreter_finalised_leaves_the_exit_status_alone(slow_exit_library, streams):
    # A host stream takes 2 s per write, with the GIL released; the host exits
    # meanwhile and a library's clean-up keeps the process alive past
    # finalisation, so the interpreter ends the reader inside its echo, or
    # inside the report of an echo that failed.
    if SANITIZED:
        pytest.skip("the sanitizer misreports a stack that the thread's end unwinds")
    host = run_host(
        f"""
        import ctypes, sys, threading, time
        from quorvel_sdk.fast.processes.launcher import run_with_live_output
        ctypes.CDLL({str(slow_exit_library)!r})
        writing = threading.Event()

        class Slow:
            def __init__(self, takes_bytes):
                self.takes_bytes = takes_bytes

            def write(self, data):
                if isinstance(data, bytes) and not self.takes_bytes:
                    raise TypeError("write() argument must be str, not bytes")
                writing.set()
                time.sleep(2)

            def flush(self):
                pass

        class Closed:
            def write(self, data):
                raise ValueError("I/O operation on closed file.")

            def flush(self):
                pass

        {streams}
        handle = run_with_live_output(["echo", "tick"], daemon=True)
        writing.wait({DEADLINE})
        sys.exit(5)
        """
    )
    assert host.returncode == 5, host.stderr


def test_reader_thread_is_named_after_its_function(sink):
    handle = run_with_live_output(["true"], daemon=True)
    try:
        assert "output_reader" in handle.thread.name
        assert handle.pid == handle.process.pid
        assert (handle.log_file, handle.ipython_mode) == (None, False)
    finally:
        finish(handle)
        os.unlink(handle.return_code_path)


def test_module_binds_the_names_the_host_uses():
    public = {name for name in vars(launcher) if not name.startswith("__")}
    assert public == {
        "os", "pty", "subprocess", "sys", "json", "shlex", "threading", "time", "tempfile", "signal",
        "Dict", "List", "Union", "Optional", "Any", "QuorvelProcess", "run_with_live_output", "run_script",
    }
    assert launcher.QuorvelProcess.__doc__ == (
        "A class representing a managed process.\n"
        "Provides methods to monitor, control and get status information about the process."
    )
