"""The live-output pump written in plain Python: a reader thread copies the
pseudo-terminal to sys.stdout chunk by chunk."""

import os
import pty
import subprocess
import sys
import threading


def run_with_live_output(command, env=None):
    master_fd, slave_fd = pty.openpty()
    process = subprocess.Popen(command, stdout=slave_fd, stderr=slave_fd, env=env)
    os.close(slave_fd)

    def output_reader():
        try:
            while True:
                try:
                    output = os.read(master_fd, 1048576)
                except OSError:
                    break
                if not output:
                    break
                sys.stdout.buffer.write(output)
                sys.stdout.flush()
        finally:
            os.close(master_fd)

    reader = threading.Thread(target=output_reader)
    reader.start()
    reader.join()
    return process.wait()
