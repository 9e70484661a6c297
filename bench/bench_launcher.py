"""The live-output runner: throughput of a child writing 256 MiB through the
pseudo-terminal, against a plain-Python pump and against ptyprocess reading the
same child; and how fast a pure-Python thread of the host counts while a pump
runs, against its idle rate (the native reader waits in read() without the GIL)."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

from common import SETTLE_SECONDS, report  # noqa: E402
from ptyprocess import PtyProcess  # noqa: E402
from reference.launcher import run_with_live_output as python_pump  # noqa: E402

from quorvel_sdk.fast.processes.launcher import run_with_live_output  # noqa: E402

MIB = 1024 * 1024
THROUGHPUT_MIB = 256


def writer(mib):
    """A child writing `mib` MiB to its standard output in 64 KiB blocks."""
    code = f"import sys\nblock = b'x' * 65536\nfor _ in range({mib * 16}): sys.stdout.buffer.write(block)\n"
    return [sys.executable, "-c", code]


def ptyprocess_pump(command):
    child = PtyProcess.spawn(command, echo=False)
    while True:
        try:
            output = child.read(MIB)
        except EOFError:
            break
        sys.stdout.buffer.write(output)
        sys.stdout.flush()
    child.wait()
    child.close()


PUMPS = {
    "native reader": lambda mib: run_with_live_output(writer(mib)),
    "plain-Python pump": lambda mib: python_pump(writer(mib)),
    "ptyprocess": lambda mib: ptyprocess_pump(writer(mib)),
}
ROUNDS = 3
COUNTING_MIB = 4


def timed(function):
    """Wall-clock and host CPU seconds (all of the host's threads, not the child) of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu


def counting_rate(seconds=None, during=None):
    """Counts per second of a pure-Python thread, for `seconds` or while `during()` runs."""
    stop = threading.Event()
    counted = [0]

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counted[0] = n

    counter = threading.Thread(target=count)
    start = time.perf_counter()
    counter.start()
    if during is None:
        time.sleep(seconds)
    else:
        during()
    stop.set()
    counter.join()
    return counted[0] / (time.perf_counter() - start)


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    saved = sys.stdout
    sys.stdout = open(os.devnull, "w")  # the echo goes nowhere; the pumps' own cost is what counts
    walls = {name: [] for name in PUMPS}
    cpus = {name: [] for name in PUMPS}
    kept = {name: [] for name in PUMPS}
    try:
        time.sleep(SETTLE_SECONDS)
        # Rounds interleave the pumps, so that a busy spell of the shared machine
        # does not fall on one pump only.
        for _ in range(ROUNDS):
            for name, pump in PUMPS.items():
                wall, cpu = timed(lambda: pump(THROUGHPUT_MIB))
                walls[name].append(wall)
                cpus[name].append(cpu)
        for _ in range(ROUNDS):
            for name, pump in PUMPS.items():
                idle = counting_rate(seconds=0.5)
                kept[name].append(counting_rate(during=lambda: pump(COUNTING_MIB)) / idle)
    finally:
        sys.stdout.close()
        sys.stdout = saved
    for name in PUMPS:
        print(f"{name}: {THROUGHPUT_MIB / min(walls[name]):.0f} MiB/s at best, "
              f"host CPU {min(cpus[name]):.2f} s per {THROUGHPUT_MIB} MiB; "
              f"a counting thread keeps {median(kept[name]):.0%} of its idle rate (median)")
    for baseline in ("plain-Python pump", "ptyprocess"):
        report(f"{THROUGHPUT_MIB} MiB through the terminal (wall)", min(walls["native reader"]), min(walls[baseline]), baseline)
        report(f"{THROUGHPUT_MIB} MiB through the terminal (host CPU)", min(cpus["native reader"]), min(cpus[baseline]), baseline)


if __name__ == "__main__":
    main()
