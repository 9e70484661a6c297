"""Throughput of AdaptiveLogBuffer.add against the plain-Python rendering."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from common import best_of, report  # noqa: E402
from reference.metric_history import AdaptiveLogBuffer as PythonBuffer  # noqa: E402

from quorvel_sdk.fast.train.metric_history import AdaptiveLogBuffer  # noqa: E402

STEPS = 500_000
ENTRIES = [{"step": step, "loss": 1.0 / (step + 1), "epoch": step / 1000} for step in range(1, STEPS + 1)]


def feed(buffer_class):
    def run():
        add = buffer_class(max_size=2000).add
        for entry in ENTRIES:
            add(entry)

    return run


def main():
    native = best_of(feed(AdaptiveLogBuffer))
    python = best_of(feed(PythonBuffer))
    report("AdaptiveLogBuffer.add", native, python, "plain Python", STEPS, "add")


if __name__ == "__main__":
    main()
