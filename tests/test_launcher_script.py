"""run_script: the command line, the environment and the directory, in a terminal and through
notebook shells (a recording stand-in here, a real IPython shell in a subprocess)."""

import collections
import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import textwrap
import types

import pytest
from launcher_fixtures import DEADLINE, alive, finish, kill_quietly, sink, wait_until  # noqa: F401

from quorvel_sdk.fast.processes import launcher
from quorvel_sdk.fast.processes.launcher import QuorvelProcess, run_script

# Texts that a shell or a notebook shell would act on if they reached it.
HOSTILE = ["{secret}", "$secret'x", "a'b", "FOO=bar", "", "$(touch pwned)", "`id`", "two\nlines", "{{x}}"]
ARGS = {"k": "{secret}", "s": "$secret'x", "n": 42}

REPORTER = """\
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "result.json"), "w") as result:
    json.dump({"argv": sys.argv, "cwd": os.getcwd(),
               "env": {name: os.environ.get(name) for name in ("QV_A", "QV_INTERPRETER")}}, result)
print("reported", flush=True)
sys.exit(int(os.environ.get("QV_EXIT", "0")))
"""


class Workspace:
    """A reporter script in a directory with blanks, and an interpreter named like an assignment."""

    def __init__(self, root):
        self.directory = root / "work dir {secret}"
        self.directory.mkdir()
        self.script = self.directory / "report $secret's.py"
        self.script.write_text(REPORTER)
        self.result = self.directory / "result.json"
        bin_dir = root / "bin"
        bin_dir.mkdir()
        interpreter = bin_dir / "FOO=bar"
        interpreter.write_text(f'#!/bin/sh\nQV_INTERPRETER="$0" exec {sys.executable} "$@"\n')
        interpreter.chmod(0o755)
        self.path = f"{bin_dir}{os.pathsep}{os.environ['PATH']}"

    def env_vars(self, exit_code):
        return {"QV_A": "{secret} $HOME", "QV_EXIT": str(exit_code), "PATH": self.path}

    def report(self):
        wait_until(self.result.exists, "the child's report")
        return json.loads(self.result.read_text())

    def check(self, report, args=ARGS, script_args=HOSTILE):
        assert report["argv"] == [str(self.script), "--args", json.dumps(args), *script_args]
        assert report["cwd"] == str(self.directory)
        assert report["env"]["QV_A"] == "{secret} $HOME"
        assert report["env"]["QV_INTERPRETER"].endswith("/FOO=bar")


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Workspace(tmp_path)


class RecordingShell:
    """Stands in for a notebook shell: records each line and runs it with /bin/sh."""

    def __init__(self, output=None):
        self.lines = []
        self.output = output

    def system(self, line):
        self.lines.append(("system", line))
        subprocess.run(["/bin/sh", "-c", line], timeout=DEADLINE)

    def getoutput(self, line):
        self.lines.append(("getoutput", line))
        if self.output is not None:
            return self.output
        result = subprocess.run(["/bin/sh", "-c", line], capture_output=True, text=True, timeout=DEADLINE)
        return result.stdout.splitlines()


@pytest.fixture
def notebook(monkeypatch, tmp_path):
    shell = RecordingShell()
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: shell))
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    shell.temp = temp
    return shell


@pytest.fixture
def no_notebook(monkeypatch):
    monkeypatch.setitem(sys.modules, "IPython", None)  # import fails: no notebook shell


def run(workspace, exit_code=3, **options):
    return run_script(
        str(workspace.script), args=ARGS, script_args=HOSTILE, python_executable="FOO=bar",
        env_vars=workspace.env_vars(exit_code), working_dir=str(workspace.directory), **options,
    )


# --- in a terminal --------------------------------------------------------


def test_terminal_foreground_run(workspace, no_notebook, sink):
    before = os.getcwd()
    assert run(workspace) == 3
    workspace.check(workspace.report())
    assert os.getcwd() == before
    assert sink.bytes() == b"reported\r\n"


def test_terminal_background_run(workspace, no_notebook, sink):
    handle = run(workspace, daemon=True)
    try:
        assert isinstance(handle, QuorvelProcess)
        assert handle.wait(DEADLINE) == 3
        workspace.check(workspace.report())
    finally:
        finish(handle)
        os.unlink(handle.return_code_path)


def test_command_list_environment_and_switch_reach_the_runner(workspace, no_notebook, monkeypatch):
    calls = []
    monkeypatch.setattr(launcher, "run_with_live_output", lambda *a, **k: calls.append((a, k)) or "result")
    monkeypatch.setenv("QV_HOST", "1")
    daemon = object()
    script = "work dir {secret}/report $secret's.py"  # relative to the caller's directory
    assert run_script(script, {"param1": "value1", "param2": 42}, ["--verbose", "x"],
                      "python3", {"QV_A": "1"}, daemon, "work dir {secret}") == "result"
    (command,), options = calls[0]
    assert command == ["python3", script, "--args", '{"param1": "value1", "param2": 42}', "--verbose", "x"]
    assert options["daemon"] is daemon
    assert options["cwd"] == str(workspace.directory)
    assert options["env"]["QV_A"] == "1" and options["env"]["QV_HOST"] == "1"
    assert options["env"] is not os.environ


@pytest.mark.parametrize("args, tail", [(None, []), ({}, ["--args", "{}"]), ({"é": float("nan")}, ["--args", '{"\\u00e9": NaN}'])])
@pytest.mark.parametrize("script_args", [None, []])
def test_args_item_follows_the_json_rules(workspace, no_notebook, monkeypatch, args, tail, script_args):
    calls = []

    def runner(command, daemon=False, env=None):  # the runner's own parameters suffice
        calls.append(command)

    monkeypatch.setattr(launcher, "run_with_live_output", runner)
    run_script(str(workspace.script), args, script_args)
    assert calls == [["python", str(workspace.script), *tail]]


@pytest.mark.parametrize(
    "options, parameter",
    [
        ({"script_path": b"x.py"}, "script_path"),
        ({"script_path": None}, "script_path"),
        ({"script_path": pathlib.Path("x.py")}, "script_path"),
        ({"args": collections.OrderedDict()}, "args"),
        ({"args": []}, "args"),
        ({"script_args": ("a",)}, "script_args"),
        ({"script_args": ["a", 1]}, "script_args"),
        ({"python_executable": None}, "python_executable"),
        ({"python_executable": pathlib.Path("python")}, "python_executable"),
        ({"env_vars": {"A": 1}}, "env_vars"),
        ({"env_vars": []}, "env_vars"),
        ({"working_dir": 1}, "working_dir"),
        ({"log_file": 1}, "log_file"),
    ],
)
def test_argument_types_are_checked_first(options, parameter, tmp_path, no_notebook, monkeypatch):
    monkeypatch.setattr(launcher, "run_with_live_output", lambda *a, **k: pytest.fail("started"))
    arguments = {"script_path": str(tmp_path / "missing.py"), **options}
    with pytest.raises(TypeError, match=parameter):
        run_script(**arguments)


def test_missing_script_and_unusable_directory_raise_what_chdir_would(workspace, notebook, tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        run_script("no such script.py")
    assert str(missing.value) == "Script not found: no such script.py"
    for directory in ("no such dir", str(workspace.script)):
        with pytest.raises(OSError) as expected:
            os.chdir(directory)
        with pytest.raises(type(expected.value)) as raised:
            run_script(str(workspace.script), working_dir=directory)
        assert str(raised.value) == str(expected.value)
    assert notebook.lines == []


@pytest.mark.parametrize(
    "options, error",
    [({"args": {"x": object()}}, TypeError), ({"env_vars": {"A=B": "1"}}, ValueError), ({"env_vars": {"A": "a\0b"}}, ValueError)],
)
def test_bad_values_fail_before_anything_starts(workspace, notebook, options, error):
    with pytest.raises(error):
        run_script(str(workspace.script), **options)
    assert notebook.lines == []


@pytest.mark.parametrize("daemon, background", [(1, True), ("yes", True), (0, False), (None, False), ("", False)])
def test_daemon_is_taken_by_its_truth(workspace, no_notebook, sink, daemon, background):
    result = run(workspace, exit_code=0, daemon=daemon)
    if background:
        assert result.wait(DEADLINE) == 0
        finish(result)
        os.unlink(result.return_code_path)
    else:
        assert result == 0


# --- through a notebook shell ----------------------------------------------


def caller_text_in(lines, workspace):
    texts = [*HOSTILE[:4], "secret", str(workspace.script), "FOO=bar"]
    return [text for _, line in lines for text in texts if text in line]


def test_notebook_foreground_run(workspace, notebook, capsys):
    assert run(workspace) == 3
    workspace.check(workspace.report())
    [(kind, line)] = notebook.lines
    assert kind == "system" and caller_text_in(notebook.lines, workspace) == []
    printed = capsys.readouterr().out
    assert printed.startswith("Detected IPython/Colab environment. Running command: 'FOO=bar' ")
    assert list(notebook.temp.iterdir()) == []  # starter and report removed


def test_notebook_foreground_run_reports_a_start_failure(workspace, notebook):
    with pytest.raises(FileNotFoundError) as raised:
        run_script(str(workspace.script), python_executable="/no/such/python")
    assert raised.value.filename == "/no/such/python"


def test_notebook_background_run(workspace, notebook, capsys, monkeypatch):
    monkeypatch.setattr(launcher, "time", types.SimpleNamespace(time=lambda: 1700000000.75))
    handles = [run(workspace, exit_code=0, daemon=True) for _ in range(2)]
    try:
        logs = [handle.log_file for handle in handles]
        assert len(set(logs)) == 2
        for handle, log in zip(handles, logs):
            assert handle.ipython_mode is True and handle.process is None and handle.pid > 0
            assert log.startswith(f"/tmp/{workspace.script.name}_1700000000")
            assert stat.S_IMODE(os.stat(log).st_mode) == 0o600
            wait_until(lambda: not alive(handle.pid), "the background child to end")
            assert not handle.is_running()
        wait_until(lambda: all(b"reported" in open(log, "rb").read() for log in logs), "the logs")
        workspace.check(workspace.report())
        assert [kind for kind, _ in notebook.lines] == ["getoutput", "getoutput"]
        assert caller_text_in(notebook.lines, workspace) == []
        lines = capsys.readouterr().out.splitlines()
        assert lines[0] == "Detected IPython/Colab environment with daemon=True. Using background execution."
        assert lines[1] == f"Started daemon process with PID: {handles[0].pid} (log: {logs[0]})"
        assert list(notebook.temp.iterdir()) == []  # each starter removed itself
    finally:
        for handle in handles:
            kill_quietly(handle.pid)
            os.unlink(handle.log_file)


def test_default_log_never_follows_a_planted_link(workspace, notebook, tmp_path, monkeypatch):
    monkeypatch.setattr(launcher, "time", types.SimpleNamespace(time=lambda: 1234.5))
    target = tmp_path / "victim"
    target.write_text("keep")
    planted = f"/tmp/{workspace.script.name}_1234.log"
    os.symlink(target, planted)
    try:
        handle = run(workspace, exit_code=0, daemon=True)
        wait_until(lambda: not alive(handle.pid), "the background child to end")
        assert handle.log_file == f"/tmp/{workspace.script.name}_1234_1.log"
        assert target.read_text() == "keep"
        os.unlink(handle.log_file)
    finally:
        os.unlink(planted)


def test_given_log_file_is_relative_to_the_working_directory(workspace, notebook):
    handle = run(workspace, exit_code=0, daemon=True, log_file="out {x}.log")
    wait_until(lambda: not alive(handle.pid), "the background child to end")
    log = workspace.directory / "out {x}.log"
    assert handle.log_file == str(log)
    wait_until(lambda: b"reported" in log.read_bytes(), "the log")


@pytest.mark.parametrize("output", [[], ["nohup: ignoring input"], ["0"], ["-1"]])
def test_unreadable_process_id_gives_a_handle_without_one(workspace, monkeypatch, tmp_path, capsys, output):
    shell = RecordingShell(output=output)
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: shell))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    handle = run_script(str(workspace.script), daemon=True, log_file=str(tmp_path / "run.log"))
    assert handle.pid is None and handle.ipython_mode is True
    assert handle.log_file == str(tmp_path / "run.log")
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"Warning: Could not determine PID of daemon process (log: {tmp_path / 'run.log'})"
    )
    assert handle.terminate() is True


def test_shell_errors_pass_on_and_leave_no_files(workspace, monkeypatch, tmp_path):
    class FailingShell:
        def system(self, line):
            raise RuntimeError("shell failed")

    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: FailingShell()))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    (tmp_path / "temp").mkdir()
    with pytest.raises(RuntimeError, match="shell failed"):
        run_script(str(workspace.script))
    assert list((tmp_path / "temp").iterdir()) == []


IPYTHON_HOST = """
import json, os, sys, time
from IPython.core.interactiveshell import InteractiveShell

shell = InteractiveShell.instance()
shell.user_ns["secret"] = "LEAKED"
from quorvel_sdk.fast.processes.launcher import run_script

workspace = json.loads(sys.argv[1])
result = workspace["result"]
common = dict(args=workspace["args"], script_args=workspace["script_args"], python_executable="FOO=bar",
              working_dir=workspace["directory"])
code = run_script(workspace["script"], env_vars=dict(workspace["env"], QV_EXIT="3"), **common)
with open(result) as file:
    foreground = json.load(file)
os.remove(result)
handle = run_script(workspace["script"], daemon=True, env_vars=dict(workspace["env"], QV_EXIT="0"), **common)
end = time.time() + 30
while handle.is_running() and time.time() < end:
    time.sleep(0.05)
with open(result) as file:
    background = json.load(file)
with open(handle.log_file) as file:
    log = file.read()
os.remove(handle.log_file)
print("RESULT " + json.dumps({"code": code, "foreground": foreground, "background": background,
                              "pid": handle.pid, "running": handle.is_running(), "log": log}))
"""


def test_real_ipython_shell(workspace):
    pytest.importorskip("IPython")
    description = {
        "script": str(workspace.script), "directory": str(workspace.directory), "result": str(workspace.result),
        "args": ARGS, "script_args": HOSTILE, "env": workspace.env_vars(0),
    }
    host = subprocess.run(
        [sys.executable, "-c", IPYTHON_HOST, json.dumps(description)],
        capture_output=True, text=True, timeout=DEADLINE * 2, cwd=str(workspace.directory.parent),
    )
    assert host.returncode == 0, host.stderr
    assert "LEAKED" not in host.stdout
    [line] = [line for line in host.stdout.splitlines() if line.startswith("RESULT ")]
    outcome = json.loads(line[len("RESULT "):])
    assert outcome["code"] == 3
    workspace.check(outcome["foreground"])
    workspace.check(outcome["background"])
    assert outcome["pid"] > 0 and outcome["running"] is False
    assert outcome["log"] == "reported\n"
    kill_quietly(outcome["pid"])
