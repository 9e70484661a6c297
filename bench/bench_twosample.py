"""The kernel two-sample permutation test against its plain NumPy rendering.

Each case runs both implementations with the same seed, checks that they agree
(statistic, p-value, generator state), prints the speed-up and the peak
resident memory each one adds, measured in a fresh child process. The native
scoring allocates outside Python's tracked heap, so tracemalloc would not see
it; the kernel's high-water mark (VmHWM, reset through /proc/self/clear_refs
once the samples exist) sees both.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))

import numpy as np  # noqa: E402
from common import best_of, report  # noqa: E402
from reference import twosample as reference  # noqa: E402

from quorvel_sdk.fast.algorithms import twosample  # noqa: E402

FEATURES = 384
PERMUTATIONS = 1000
SEED = 3


def samples(rows):
    """Two samples of `rows` embedding-like vectors, the second slightly shifted."""
    rng = np.random.default_rng(rows)
    X = rng.normal(size=(rows, FEATURES)).astype(np.float32)
    Y = (rng.normal(size=(rows, FEATURES)) + 0.01).astype(np.float32)
    return X, Y


def cosine_matrix(Z):
    """A callable kernel equal to the built-in one: exercises scoring from K."""
    return reference.cosine_kernel(Z)


def run(module_name, rows, kernel_name, data=None):
    module = twosample if module_name == "native" else reference
    kernel = cosine_matrix if kernel_name == "callable" else "cosine"
    X, Y = data if data is not None else samples(rows)
    return module.permutation_test_twosample(
        X, Y, kernel=kernel, n_permutations=PERMUTATIONS, random_state=SEED
    )


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def peak_memory_mib(module_name, rows, kernel_name):
    """Peak resident memory that one test adds, measured in a child process."""
    code = (
        "import sys\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import bench_twosample as bench\n"
        f"bench.samples({rows})\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = bench.resident_kib('VmRSS')\n"
        f"bench.run({module_name!r}, {rows}, {kernel_name!r})\n"
        "print(bench.resident_kib('VmHWM') - before)\n"
    )
    output = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(output.stdout.strip()) / 1024


def compare(rows, kernel_name, repeat, reference_repeat=None):
    # The samples are made once, outside the timed calls.
    data = samples(rows)

    def timed(module_name, repeat):
        result = {}

        def call():
            result["value"] = run(module_name, rows, kernel_name, data)
            result["state"] = np.random.get_state()

        # A run of many seconds needs no warming up.
        return best_of(call, repeat, warm_up=repeat > 1), result

    native_seconds, native = timed("native", repeat)
    reference_seconds, expected = timed("reference", reference_repeat or repeat)
    statistic, p_value = native["value"]
    expected_statistic, expected_p = expected["value"]
    assert p_value == expected_p, (p_value, expected_p)
    assert abs(float(statistic) - float(expected_statistic)) <= 1e-5 * abs(float(expected_statistic))
    assert all(np.array_equal(a, b) for a, b in zip(native["state"], expected["state"]))

    name = f"{kernel_name} kernel, N={2 * rows} ({rows}+{rows}), d={FEATURES}, {PERMUTATIONS} permutations"
    report(name, native_seconds, reference_seconds, "NumPy", PERMUTATIONS, "permutation")
    print(
        f"  statistic {float(statistic):.6g} (NumPy {float(expected_statistic):.6g}), p-value {p_value:.4g}; "
        f"peak memory native {peak_memory_mib('native', rows, kernel_name):.1f} MiB, "
        f"NumPy {peak_memory_mib('reference', rows, kernel_name):.1f} MiB"
    )


def main():
    compare(1000, "cosine", repeat=5)
    compare(1000, "callable", repeat=3)
    compare(4000, "cosine", repeat=3, reference_repeat=1)


if __name__ == "__main__":
    main()
