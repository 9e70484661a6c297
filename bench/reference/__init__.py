"""Plain-Python renderings of the native algorithms, the baselines of the benchmarks."""
