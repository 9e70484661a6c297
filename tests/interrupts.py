"""Running code in a child process and interrupting it as Ctrl-C would."""

import signal
import subprocess
import sys
import time


def interrupted_output(code, after=1.0, timeout=60):
    """What a child running `code` prints when sent SIGINT `after` seconds past
    its first line of output. The signal comes from outside, as Ctrl-C's does:
    native loops that hold the GIL leave no thread of the child able to send it."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()
        time.sleep(after)
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return (first + rest).strip() or errors
