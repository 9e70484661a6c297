"""Timing helpers shared by the benchmarks."""

import time


def best_of(function, repeat=5):
    """The fastest of `repeat` runs of `function()`, in seconds."""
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
