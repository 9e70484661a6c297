"""Running code in a child process and interrupting it as Ctrl-C would."""

import os
import signal
import subprocess
import sys
import time


def first_line(descriptor):
    """The first line read from `descriptor`, byte by byte: a buffered read would
    take what follows too, out of reach of the child's communicate()."""
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(descriptor, 1)
        if not byte:
            break
        line += byte
    return line.decode()


def interrupted(code, after=1.0, timeout=60, env=None):
    """Runs `code` in a child and sends it SIGINT `after` seconds past its first
    line of output; returns its exit status, standard output and standard error.
    The signal comes from outside, as Ctrl-C's does: native loops that hold the
    GIL leave no thread of the child able to send it."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = first_line(child.stdout.fileno())
        time.sleep(after)
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return child.returncode, first + rest, errors


def interrupted_output(code, after=1.0, timeout=60):
    """What a child running `code` prints when interrupted as `interrupted` does:
    its standard output, or its standard error when it printed nothing."""
    _, output, errors = interrupted(code, after, timeout)
    return output.strip() or errors
