"""Timing helpers shared by the benchmarks."""

import time


# OpenBLAS keeps its threads spinning for a while after each NumPy call that
# used them, and a run started inside that window shares the cores with them;
# an idle machine, on the other hand, makes the first run after it slow (cold
# caches, sleeping processors). So each measurement first waits this long,
# then runs once untimed, then times its runs back to back.
SETTLE_SECONDS = 0.3


def best_of(function, repeat=5, warm_up=True):
    """The fastest of `repeat` runs of `function()`, in seconds."""
    time.sleep(SETTLE_SECONDS)
    if warm_up:
        function()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def report(name, native_seconds, baseline_seconds, baseline_name, unit_count=None, unit="op"):
    ratio = baseline_seconds / native_seconds
    line = f"{name}: native {native_seconds * 1e3:.2f} ms, {baseline_name} {baseline_seconds * 1e3:.2f} ms"
    if unit_count:
        line += (
            f" ({native_seconds / unit_count * 1e9:.0f} ns vs "
            f"{baseline_seconds / unit_count * 1e9:.0f} ns per {unit})"
        )
    print(f"{line}; speed-up {ratio:.2f}x")
    return ratio
