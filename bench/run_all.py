"""Runs every benchmark in this folder, each in a process of its own (so that
threads left by one benchmark's libraries do not slow the next); each prints
its own ratios."""

import pathlib
import subprocess
import sys

failed = []
for path in sorted(pathlib.Path(__file__).parent.glob("bench_*.py")):
    print(f"== {path.stem}", flush=True)
    if subprocess.run([sys.executable, str(path)]).returncode != 0:
        failed.append(path.stem)
if failed:
    sys.exit(f"failed: {', '.join(failed)}")
