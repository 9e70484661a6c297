"""The live-output runner in a real terminal (tmux): redrawn lines show as they change,
and Ctrl-C ends both the host and its child."""

import os
import shutil
import subprocess
import sys

import pytest
from launcher_fixtures import alive, gated, kill_quietly, wait_until


class Tmux:
    """A tmux server of the test's own (its socket in the test's directory, no configuration),
    killed afterwards."""

    def __init__(self, executable, socket):
        self.base = [executable, "-S", str(socket), "-f", "/dev/null"]

    def __call__(self, *arguments):
        return subprocess.run([*self.base, *arguments], capture_output=True, text=True, timeout=30, check=True).stdout

    def start(self, command):
        # A first session keeps the server up while the option is set, so that
        # the pane under test stays readable after its program has ended.
        self("new-session", "-d", "-s", "keep")
        self("set-option", "-g", "remain-on-exit", "on")
        self("new-session", "-d", "-s", "run", "-x", "100", "-y", "20", command)

    def screen(self):
        return self("capture-pane", "-p", "-t", "run")

    def wait_for(self, text):
        wait_until(lambda: text in self.screen(), f"{text!r} on the screen")

    def close(self):
        subprocess.run([*self.base, "kill-server"], capture_output=True, timeout=30)


@pytest.fixture
def tmux(tmp_path):
    executable = shutil.which("tmux")
    if executable is None:
        pytest.skip("tmux is not installed")
    server = Tmux(executable, tmp_path / "tmux.sock")
    yield server
    server.close()


def host_command(tmp_path, body):
    script = tmp_path / "host.py"
    script.write_text(
        "import os, sys\n"
        "from quorvel_sdk.fast.processes.launcher import run_with_live_output\n" + body
    )
    return f"{sys.executable} {script}"


def test_counter_redrawn_with_carriage_returns_shows_each_update(tmux, tmp_path):
    gates = [tmp_path / f"gate{i}" for i in range(3)]
    counter = "".join(gated(gate, before=f"\rcount {i + 1}") for i, gate in enumerate(gates))
    tmux.start(host_command(tmp_path, f"code = run_with_live_output([sys.executable, '-c', {counter!r}])\n"
                                      "print(f'\\nhost done {code}')\n"))
    for i, gate in enumerate(gates):
        tmux.wait_for(f"count {i + 1}")
        lines = [line for line in tmux.screen().splitlines() if "count" in line]
        assert lines == [f"count {i + 1}"]  # redrawn in place, one line
        gate.touch()
    tmux.wait_for("host done 0")


def test_ctrl_c_ends_host_and_child(tmux, tmp_path):
    host_pid, child_pid = tmp_path / "host.pid", tmp_path / "child.pid"
    child = (
        "import os, time\n"
        f"open({str(child_pid)!r}, 'w').write(str(os.getpid()))\n"
        "print('child ready', flush=True)\n"
        "time.sleep(60)\n"
    )
    tmux.start(host_command(tmp_path, f"open({str(host_pid)!r}, 'w').write(str(os.getpid()))\n"
                                      "try:\n"
                                      f"    run_with_live_output([sys.executable, '-c', {child!r}])\n"
                                      "except KeyboardInterrupt:\n"
                                      "    print('host interrupted', flush=True)\n"))
    tmux.wait_for("child ready")
    pids = [int(host_pid.read_text()), int(child_pid.read_text())]
    try:
        tmux("send-keys", "-t", "run", "C-c")
        tmux.wait_for("host interrupted")
        for pid in pids:
            wait_until(lambda: not alive(pid), f"process {pid} to end")
    finally:
        for pid in pids:
            kill_quietly(pid)
