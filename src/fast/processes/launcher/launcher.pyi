"""Runs scripts as child processes with live output, in the foreground or the background, also from notebook shells."""

import json as json
import os as os
import pty as pty
import shlex as shlex
import signal as signal
import subprocess as subprocess
import sys as sys
import tempfile as tempfile
import threading as threading
import time as time
from typing import Any as Any
from typing import Dict as Dict
from typing import List as List
from typing import Optional as Optional
from typing import Union as Union
from typing import Literal, overload

class QuorvelProcess:
    """A class representing a managed process."""

    process: Optional[subprocess.Popen[Any]]
    thread: Optional[threading.Thread]
    return_code_path: Optional[str]
    log_file: Optional[str]
    pid: Optional[int]
    ipython_mode: bool
    _is_running: bool
    def __init__(
        self,
        process: Optional[subprocess.Popen[Any]] = None,
        thread: Optional[threading.Thread] = None,
        return_code_path: Optional[str] = None,
        log_file: Optional[str] = None,
        pid: Optional[int] = None,
        ipython_mode: bool = False,
    ) -> None: ...
    def is_running(self) -> bool: ...
    def get_return_code(self) -> Optional[int]: ...
    def terminate(self, timeout: int = 5) -> bool: ...
    def wait(self, timeout: Optional[float] = None) -> Optional[int]: ...

# A foreground run gives the exit code, a background run (`daemon` true) the
# handle; the overloads let a caller's type checker tell the two apart.
@overload
def run_with_live_output(
    command: Union[str, List[str]],
    daemon: Literal[False] = False,
    env: Optional[Dict[str, str]] = None,
    *,
    cwd: Optional[str] = None,
) -> int: ...
@overload
def run_with_live_output(
    command: Union[str, List[str]],
    daemon: Literal[True],
    env: Optional[Dict[str, str]] = None,
    *,
    cwd: Optional[str] = None,
) -> QuorvelProcess: ...
@overload
def run_with_live_output(
    command: Union[str, List[str]],
    daemon: bool = False,
    env: Optional[Dict[str, str]] = None,
    *,
    cwd: Optional[str] = None,
) -> Union[int, QuorvelProcess]: ...
@overload
def run_script(
    script_path: str,
    args: Optional[Dict[str, Any]] = None,
    script_args: Optional[List[str]] = None,
    python_executable: str = "python",
    env_vars: Optional[Dict[str, str]] = None,
    daemon: Literal[False] = False,
    working_dir: Optional[str] = None,
    log_file: Optional[str] = None,
) -> int: ...
@overload
def run_script(
    script_path: str,
    args: Optional[Dict[str, Any]],
    script_args: Optional[List[str]],
    python_executable: str,
    env_vars: Optional[Dict[str, str]],
    daemon: Literal[True],
    working_dir: Optional[str] = None,
    log_file: Optional[str] = None,
) -> QuorvelProcess: ...
@overload
def run_script(
    script_path: str,
    args: Optional[Dict[str, Any]] = None,
    script_args: Optional[List[str]] = None,
    python_executable: str = "python",
    env_vars: Optional[Dict[str, str]] = None,
    *,
    daemon: Literal[True],
    working_dir: Optional[str] = None,
    log_file: Optional[str] = None,
) -> QuorvelProcess: ...
@overload
def run_script(
    script_path: str,
    args: Optional[Dict[str, Any]] = None,
    script_args: Optional[List[str]] = None,
    python_executable: str = "python",
    env_vars: Optional[Dict[str, str]] = None,
    daemon: bool = False,
    working_dir: Optional[str] = None,
    log_file: Optional[str] = None,
) -> Union[int, QuorvelProcess]: ...
