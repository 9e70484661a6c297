"""The kernel two-sample test against its plain NumPy rendering.

Results, their NumPy scalar types and the process-wide legacy generator's
state after a call must equal what bench/reference/twosample.py gives.
"""

import math
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
from fractions import Fraction

import numpy as np
import pytest

from quorvel_sdk.fast.algorithms import twosample

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from reference import twosample as rendering  # noqa: E402
from interrupts import interrupted_output  # noqa: E402


def plain(value):
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value.tolist() if isinstance(value, np.ndarray) else value


def generator_state():
    return plain(np.random.get_state(legacy=False))


def outcome(function, *args, **kwargs):
    """The result (or the error's type and text) and the generator state after the call."""
    try:
        result = function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the error is the outcome
        result = (type(error), str(error))
    return result, generator_state()


def assert_same_test(native, expected, single_precision=False):
    (statistic, p_value), state = native
    (expected_statistic, expected_p), expected_state = expected
    assert type(statistic) is type(expected_statistic)
    assert type(p_value) is type(expected_p)
    # A float32 rendering sums in float32: its squared statistic carries an
    # absolute error of float32 rounding on sums of order one.
    np.testing.assert_allclose(
        float(statistic) ** 2,
        float(expected_statistic) ** 2,
        rtol=1e-5,
        atol=1e-6 if single_precision else 1e-12,
    )
    assert p_value == expected_p
    assert state == expected_state


def shifted_samples(seed, n_x, n_y, features, shift=0.25):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_x, features))
    Y = rng.normal(size=(n_y, features)) + shift
    return X, Y


# One feature makes every cosine ±1, so many permutations tie with the observed
# statistic exactly; six features are scored through the rows, 64 through K.
# The smaller sample is summed directly, so both orders of sizes matter.
@pytest.mark.parametrize("sizes", [(18, 23), (23, 18)])
@pytest.mark.parametrize("features", [1, 6, 64])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("seed", range(10))
def test_cosine_test_matches_rendering(seed, dtype, features, sizes):
    X, Y = shifted_samples(seed, *sizes, features)
    arguments = dict(n_permutations=150, random_state=seed, dtype=dtype)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected, single_precision=dtype is np.float32)


# Groups large enough that permutations are drawn and scored on several threads.
@pytest.mark.parametrize("features", [16, 700])
def test_large_test_matches_rendering(features):
    X, Y = shifted_samples(7, 300, 340, features, shift=0.02)
    arguments = dict(n_permutations=300, random_state=11, dtype=np.float64)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected)
    assert 0.01 < native[0][1] < 0.99


# Single precision rows are first summed in float32 under a rigorous error
# bound; a small shift keeps many permutation statistics near the observed one,
# where that bound must hand the comparison back to the double sums.
@pytest.mark.parametrize("sizes, features", [((40, 52), 8), ((52, 40), 8), ((130, 110), 30)])
@pytest.mark.parametrize("seed", range(10))
def test_single_precision_rows_match_rendering(seed, sizes, features):
    X, Y = shifted_samples(seed, *sizes, features, shift=0.03)
    arguments = dict(n_permutations=200, random_state=seed, dtype=np.float32)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected, single_precision=True)


def repeated_rows(seed, n_x, n_y):
    """Samples drawn from four rows whose cosines and their sums are exact: every
    labelling with the observed mix of rows ties with the observed statistic."""
    rng = np.random.default_rng(seed)
    patterns = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [1, 1, 1, 1], [1, -1, 1, -1]], dtype=np.float32)
    X = patterns[rng.integers(0, 2, size=n_x)]
    Y = patterns[rng.integers(0, 4, size=n_y)]
    return X, Y


@pytest.mark.parametrize("sizes", [(30, 30), (45, 38), (38, 45)])
@pytest.mark.parametrize("seed", range(4))
def test_single_precision_ties_are_decided_as_in_rendering(seed, sizes):
    X, Y = repeated_rows(seed, *sizes)
    arguments = dict(n_permutations=400, random_state=seed, dtype=np.float32)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected, single_precision=True)


def cosine_test_from_rows(X, Y, n_permutations, random_state, single=False, before_each=None):
    """The rendering's test in float64 with K summed through the rows (K = Zn Znᵀ):
    the same draws at a fraction of the cost, for runs too long for the rendering.
    With `single`, the rows are normalised in float32 and statistics are rounded
    to float32 before they are compared. `before_each` runs before each
    permutation is drawn."""
    np.random.seed(random_state)
    Z = np.vstack([X, Y])
    rows = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(np.float64)
    n_x, n_y = len(X), len(Y)
    diagonal = (rows * rows).sum(axis=1)

    def statistic(in_x):
        sum_x, sum_y = rows[in_x].sum(axis=0), rows[~in_x].sum(axis=0)
        within_x = (sum_x @ sum_x - diagonal[in_x].sum()) / (n_x * (n_x - 1))
        within_y = (sum_y @ sum_y - diagonal[~in_x].sum()) / (n_y * (n_y - 1))
        squared = max(within_x + within_y - 2 * (sum_x @ sum_y) / (n_x * n_y), 0.0)
        return float(np.sqrt(np.float32(squared))) if single else np.sqrt(squared)

    in_x = np.arange(n_x + n_y) < n_x
    observed = statistic(in_x)
    count = 0
    for _ in range(n_permutations):
        if before_each is not None:
            before_each()
        in_x = np.zeros(n_x + n_y, dtype=bool)
        in_x[np.random.permutation(n_x + n_y)[:n_x]] = True
        count += int(statistic(in_x) >= observed)
    return (observed, (count + 1) / (n_permutations + 1)), generator_state()


# The shuffle's bounded draws are taken in vector groups while the rejection
# mask is wide; sizes around powers of two start and end in every mask width.
@pytest.mark.parametrize("rows", [256, 257, 1025, 4096, 70001])
def test_draws_match_numpy_permutation(rows):
    # A shift that leaves the p-value well inside (0, 1) at every size.
    Z = np.random.RandomState(rows).standard_normal((rows, 8)).astype(np.float32) + 1
    Z[rows // 3 :, 0] += np.float32(4 / np.sqrt(rows))
    X, Y = Z[: rows // 3], Z[rows // 3 :]
    expected = cosine_test_from_rows(X, Y, n_permutations=200, random_state=9, single=True)
    (statistic, p_value), state = outcome(twosample.permutation_test_twosample, X, Y,
                                          n_permutations=200, random_state=9)
    assert float(statistic) == expected[0][0]
    assert (p_value, state) == (expected[0][1], expected[1])
    assert 0.01 < p_value < 0.99


def near_tied_rows(seed, n_x, n_y):
    """Both samples mix two directions, each row scaled at random. The statistic of
    a labelling depends only on how many rows of each direction the first group
    gets, so many labellings tie with the observed one, up to the float32
    rounding of each row's normalisation, while float32 sums of the rows round by
    far more than that."""
    rng = np.random.default_rng(seed)
    directions = np.array([[1, 2, 3, 0.5], [0.3, -1, 2, 2]])
    X = directions[rng.integers(0, 2, n_x)] * rng.uniform(0.5, 2, (n_x, 1))
    Y = directions[rng.integers(0, 2, n_y)] * rng.uniform(0.5, 2, (n_y, 1))
    return X.astype(np.float32), Y.astype(np.float32)


# The single precision sums decide a comparison only when their rigorous error
# bound leaves no doubt; near ties must come out as the float64 sums decide them.
@pytest.mark.parametrize("sizes", [(40, 40), (150, 130), (500, 520), (25, 300)])
@pytest.mark.parametrize("seed", range(4))
def test_single_precision_near_ties_are_decided_as_in_double_sums(seed, sizes):
    X, Y = near_tied_rows(seed, *sizes)
    expected = cosine_test_from_rows(X, Y, n_permutations=400, random_state=seed, single=True)
    native = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=400,
                     random_state=seed)
    (statistic, p_value), state = native
    assert float(statistic) == expected[0][0]
    assert (p_value, state) == (expected[0][1], expected[1])


def test_many_permutations_span_several_draw_chunks():
    # Enough permutations of 2000 rows that the swap targets are drawn in more
    # than one chunk.
    X, Y = shifted_samples(4, 1000, 1000, 8, shift=0.05)
    expected = cosine_test_from_rows(X, Y, n_permutations=2600, random_state=8)
    native = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=2600, random_state=8,
                     dtype=np.float64)
    assert_same_test(native, expected)
    assert 0.01 < native[0][1] < 0.99


@pytest.fixture
def pcg_behind_legacy_functions():
    original = np.random.get_bit_generator()
    np.random.set_bit_generator(np.random.PCG64(1))
    yield
    np.random.set_bit_generator(original)


@pytest.mark.parametrize("features", [3, 40])
def test_other_bit_generator_behind_legacy_functions(pcg_behind_legacy_functions, features):
    X, Y = shifted_samples(1, 25, 30, features)
    np.random.get_bit_generator().state = np.random.PCG64(12).state
    expected = outcome(rendering.permutation_test_twosample, X, Y, n_permutations=80)
    np.random.get_bit_generator().state = np.random.PCG64(12).state
    native = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=80)
    assert_same_test(native, expected, single_precision=True)


def test_unseeded_test_continues_from_current_state():
    X, Y = shifted_samples(3, 10, 12, 4)
    np.random.seed(5)
    np.random.rand(3)
    expected = outcome(rendering.permutation_test_twosample, X, Y, n_permutations=40)
    np.random.seed(5)
    np.random.rand(3)
    native = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=40)
    assert_same_test(native, expected, single_precision=True)


def gram(Z):
    return Z @ Z.T


def skewed(Z):
    """A kernel that is not symmetric, handed over in Fortran order."""
    weights = np.arange(Z.shape[1] ** 2, dtype=float).reshape(Z.shape[1], -1) % 5 - 2
    return np.asfortranarray(Z @ weights @ Z.T)


def drawing(Z):
    """A kernel that itself draws from the process-wide generator."""
    return gram(Z) + np.random.rand() * 0


@pytest.mark.parametrize(
    "kernel",
    [
        gram,
        skewed,
        drawing,
        lambda Z: gram(Z).astype(np.float32),
        lambda Z: gram(Z).astype(np.float16),
        lambda Z: np.rint(gram(Z) * 4).astype(np.int64),
        lambda Z: gram(Z).tolist(),
    ],
    ids=["float64", "asymmetric", "drawing", "float32", "float16", "int64", "list"],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("sizes", [(9, 11), (12, 7)])
def test_callable_kernel_matches_rendering(kernel, dtype, sizes):
    X, Y = shifted_samples(2, *sizes, 3, shift=0.6)
    arguments = dict(kernel=kernel, n_permutations=120, random_state=4, dtype=dtype)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected, single_precision=True)


def test_callable_kernel_keeps_its_element_type():
    seen = []

    def half_precision(Z):
        K = gram(Z).astype(np.float16)
        seen.append(K)
        return K

    X, Y = shifted_samples(1, 4, 5, 3)
    statistic, _ = twosample.permutation_test_twosample(
        X, Y, kernel=half_precision, n_permutations=5, dtype=np.float64
    )
    # Built once, and used as float16: only the float64 labels widen the sums.
    assert len(seen) == 1 and seen[0].dtype == np.float16
    assert type(statistic) is np.float64


SEPARATED = ([(1.0, 0.0), (1.0, 0.0)], [(0.0, 1.0), (0.0, 1.0)])
IDENTICAL = ([(1.0, 0.0), (0.0, 1.0)], [(1.0, 0.0), (0.0, 1.0)])


@pytest.mark.parametrize(
    "X, Y, arguments, statistic, p_value",
    [
        (*SEPARATED, {}, math.sqrt(2), None),
        (*IDENTICAL, {}, 0.0, 1.0),
        ([(1.0, 0.0)], [(-1.0, 0.0)], {}, math.sqrt(2), 1.0),
        ([(1.0, 0.0)], [(0.0, 1.0)], {}, 0.0, 1.0),
        (np.zeros((0, 3)), np.zeros((0, 3)), {}, 0.0, 1.0),
        (np.eye(3) + 1, np.eye(3), {"subsample": 0}, 0.0, 1.0),
        (np.zeros((0, 2)), [(1.0, 0.0), (1.0, 0.0), (0.0, 1.0)], {}, math.sqrt(1 / 3), 1.0),
        ([(1.0, 0.0), (1.0, 0.0), (0.0, 1.0)], np.zeros((0, 2)), {}, math.sqrt(1 / 3), 1.0),
        (*SEPARATED, {"n_permutations": 0}, math.sqrt(2), 1.0),
        ([(2, 0), (3, 0)], [(0, 1), (0, 5)], {}, math.sqrt(2), None),
    ],
    ids=[
        "separated",
        "identical",
        "one-row-opposite",
        "one-row-orthogonal",
        "zero-rows",
        "subsample-zero",
        "first-sample-empty",
        "second-sample-empty",
        "no-permutations",
        "integer-rows",
    ],
)
def test_edge_cases(X, Y, arguments, statistic, p_value):
    X, Y = np.asarray(X), np.asarray(Y)
    arguments = {"n_permutations": 60, "random_state": 0, **arguments}
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected)
    assert float(native[0][0]) == pytest.approx(statistic, abs=1e-6)
    if p_value is not None:
        assert native[0][1] == p_value


def test_separated_samples_count_exact_ties():
    X, Y = (np.asarray(sample) for sample in SEPARATED)
    statistic, p_value = twosample.permutation_test_twosample(X, Y, n_permutations=3000, random_state=1)
    assert statistic == np.float32(math.sqrt(2))
    # A permutation reaches the observed value when its first group is X or Y.
    assert p_value == pytest.approx(1 / 3, abs=0.03)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_clamped_statistic_is_float64_zero(dtype):
    X, Y = (np.asarray(sample) for sample in IDENTICAL)
    statistic, p_value = twosample.permutation_test_twosample(X, Y, n_permutations=20, dtype=dtype)
    assert type(statistic) is np.float64 and statistic == 0.0
    assert p_value == 1.0


@pytest.mark.parametrize("rows", [4, 5, 6])
def test_subsample_draws_only_from_larger_samples(rows):
    X, Y = shifted_samples(0, 5, 6, 3)
    arguments = dict(n_permutations=25, random_state=2, subsample=rows)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    assert_same_test(native, expected, single_precision=True)
    unsampled = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=25, random_state=2)
    assert (native == unsampled) is (rows >= 6)


@pytest.mark.parametrize("kernel", ["rbf", None, 3, "Cosine"])
def test_unknown_kernel_fails_after_reseed_and_subsampling(kernel):
    X, Y = shifted_samples(0, 6, 4, 3)
    result, state = outcome(
        twosample.permutation_test_twosample, X, Y, kernel=kernel, random_state=9, subsample=5
    )
    assert result == (ValueError, "Unknown kernel specified.")
    np.random.seed(9)
    np.random.choice(6, 5, replace=False)
    assert state == generator_state()


def lists(X, Y):
    return X.tolist(), Y.tolist()


@pytest.mark.parametrize(
    "arguments",
    [
        {"n_permutations": 2.5},
        {"n_permutations": -1},
        {"n_permutations": np.int64(7)},
        {"subsample": 2.5},
        {"dtype": "no such type"},
        {"dtype": np.float16},
        {"kernel": lambda Z: gram(Z)[:-1]},
        {"kernel": lambda Z: 1 / 0},
    ],
    ids=["float-permutations", "minus-one", "numpy-int", "float-subsample", "bad-dtype",
         "float16", "wrong-shape", "kernel-error"],
)
@pytest.mark.parametrize("convert", [lambda X, Y: (X, Y), lists], ids=["arrays", "lists"])
def test_arguments_and_failures_match_rendering(arguments, convert):
    X, Y = convert(*shifted_samples(5, 5, 4, 3, shift=1.0))
    arguments = dict(random_state=3, **arguments)
    arguments.setdefault("n_permutations", 10)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    if isinstance(expected[0][0], type):
        assert native == expected
    else:
        assert_same_test(native, expected, single_precision=True)


def test_different_column_counts_fail_in_stacking():
    with pytest.raises(ValueError, match="dimension 1"):
        twosample.permutation_test_twosample(np.ones((3, 2)), np.ones((3, 3)))


def test_positional_arguments():
    X, Y = shifted_samples(0, 6, 7, 3)
    by_position = twosample.permutation_test_twosample(X, Y, "cosine", 30, 4, None, np.float64)
    by_keyword = twosample.permutation_test_twosample(
        X, Y, dtype=np.float64, random_state=4, n_permutations=30
    )
    assert by_position == by_keyword
    with pytest.raises(TypeError):
        twosample.permutation_test_twosample(X, Y, "cosine", 30, 4, None, np.float64, 1)


def test_zero_norm_row_is_refused():
    Z = np.array([[1.0, 2.0], [0.0, 0.0], [3.0, 1.0]])
    with pytest.raises(ValueError, match="row 1 of Z has zero norm"):
        twosample.cosine_kernel(Z)
    with pytest.raises(ValueError, match="zero norm"):
        twosample.permutation_test_twosample(Z[:2], Z[2:], n_permutations=5)


@pytest.mark.parametrize(
    "Z, dtype",
    [
        (np.arange(12, dtype=np.int64).reshape(4, 3) + 1, np.float32),
        (np.random.default_rng(0).normal(size=(5, 4)), np.float64),
        (np.random.default_rng(1).normal(size=(5, 4)).astype(np.float32), np.float16),
        ([[1.0, 2.0], [2.0, 1.0]], np.float32),
        (np.zeros((0, 3)), np.float32),
    ],
)
def test_cosine_kernel_matches_rendering(Z, dtype):
    K = twosample.cosine_kernel(Z, dtype)
    expected = rendering.cosine_kernel(Z, dtype=dtype)
    assert K.dtype == expected.dtype
    np.testing.assert_array_equal(K, expected)


def misaligned(array):
    """A copy of `array` whose items lie one byte off their alignment."""
    buffer = bytearray(1) + array.tobytes()
    return np.frombuffer(buffer, dtype=array.dtype, offset=1).reshape(array.shape)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_misaligned_arrays_read_as_their_aligned_copies(dtype):
    # Loading items where they lie would be undefined behaviour (which
    # make sanitize reports); the result must be the aligned arrays'.
    X, Y = (sample.astype(dtype) for sample in shifted_samples(3, 7, 9, 4, shift=0.5))
    Z = np.vstack([X, Y])
    assert not misaligned(Z).flags.aligned
    np.testing.assert_array_equal(twosample.cosine_kernel(misaligned(Z), dtype), twosample.cosine_kernel(Z, dtype))
    K = twosample.cosine_kernel(Z, dtype)
    lab_x, lab_y = labels(16, 7, dtype)
    assert twosample.twosample_sq_from_labels(misaligned(K), misaligned(lab_x), 7, misaligned(lab_y), 9) == \
        twosample.twosample_sq_from_labels(K, lab_x, 7, lab_y, 9)
    assert twosample.permutation_test_twosample(misaligned(X), misaligned(Y), n_permutations=50, random_state=0) == \
        twosample.permutation_test_twosample(X, Y, n_permutations=50, random_state=0)


def labels(n, n_x, dtype):
    lab_x = np.zeros(n, dtype=dtype)
    lab_x[:n_x] = 1.0
    return lab_x, 1.0 - lab_x


KERNEL = rendering.cosine_kernel(shifted_samples(4, 4, 5, 3, shift=1.5)[0].repeat(2, axis=0)[:9])


@pytest.mark.parametrize(
    "K, lab_dtypes, n_x, n_y",
    [
        (KERNEL, (np.float32, np.float32), 4, 5),
        (KERNEL.astype(np.float64), (np.float32, np.float32), 4, 5),
        (KERNEL, (np.float32, np.float64), 4, 5),
        (KERNEL, (np.float32, np.float64), 9, 0),
        (KERNEL, (np.float32, np.float32), np.int64(4), 5),
        (KERNEL, (np.float32, np.float32), 4.0, 5),
        (KERNEL.astype(np.float16), (np.float16, np.float16), 4, 5),
        (np.eye(2, dtype=np.float32), (np.float32, np.float32), 1, 1),
        (np.eye(2, dtype=np.float32), (np.float32, np.float32), 0, 0),
        (np.eye(4, dtype=np.float32), (np.float32, np.float32), 2, 2),
        (-np.eye(4, dtype=np.float32), (np.float32, np.float32), 2, 2),
    ],
)
def test_squared_statistic_type_and_value(K, lab_dtypes, n_x, n_y):
    n = K.shape[0]
    lab_x = labels(n, int(n_x), lab_dtypes[0])[0]
    lab_y = (1.0 - lab_x).astype(lab_dtypes[1])
    result = twosample.twosample_sq_from_labels(K, lab_x, n_x, lab_y, n_y)
    expected = rendering.twosample_sq_from_labels(K, lab_x, n_x, lab_y, n_y)
    assert type(result) is type(expected)
    assert float(result) == pytest.approx(float(expected), rel=1e-3 if K.dtype == np.float16 else 1e-5)


def test_squared_statistic_with_weighted_labels():
    K = rendering.cosine_kernel(shifted_samples(8, 6, 6, 4)[0], dtype=np.float64)
    lab_x = np.linspace(0.0, 1.0, 6)
    lab_y = 1.0 - lab_x
    result = twosample.twosample_sq_from_labels(K=K, lab_x=lab_x, n_x=3, lab_y=lab_y, n_y=3)
    assert result == pytest.approx(rendering.twosample_sq_from_labels(K, lab_x, 3, lab_y, 3), rel=1e-12)


def test_effect_size_wrapper_returns_the_test_result():
    X, Y = shifted_samples(6, 8, 9, 3, shift=0.5)
    direct = twosample.permutation_test_twosample(X, Y, n_permutations=10, random_state=0)
    wrapped = twosample.twosample_test_with_effect_size(X, Y, n_permutations=10, random_state=0)
    assert wrapped == direct and type(wrapped) is tuple
    assert twosample.twosample_test_with_effect_size(X=X, Y=Y, n_permutations=10, random_state=0) == direct
    with pytest.raises(TypeError, match="unexpected keyword argument 'permutations'"):
        twosample.twosample_test_with_effect_size(X, Y, permutations=10)
    with pytest.raises(TypeError):
        twosample.twosample_test_with_effect_size(X, Y, "cosine")


@pytest.mark.parametrize(
    "result, error",
    [
        ([1.5, 0.25], None),
        ((1.5,), "not enough values to unpack (expected 2, got 1)"),
        ((1.5, 0.25, 0), "too many values to unpack (expected 2)"),
    ],
)
def test_effect_size_wrapper_uses_current_test(monkeypatch, result, error):
    calls = []

    def replacement(X, Y, **kwargs):
        calls.append(kwargs)
        return result

    monkeypatch.setattr(twosample, "permutation_test_twosample", replacement)
    if error is None:
        assert twosample.twosample_test_with_effect_size(1, 2, kernel="x") == (1.5, 0.25)
    else:
        with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
            twosample.twosample_test_with_effect_size(1, 2, kernel="x")
    assert calls == [{"kernel": "x"}]


def test_replaced_functions_are_used(monkeypatch):
    X, Y = shifted_samples(9, 6, 7, 3, shift=0.4)
    expected = outcome(rendering.permutation_test_twosample, X, Y, n_permutations=30, random_state=1)
    calls = {"kernel": 0, "statistic": 0}

    def kernel(Z, dtype):
        calls["kernel"] += 1
        return rendering.cosine_kernel(Z, dtype=dtype)

    def statistic(*args):
        calls["statistic"] += 1
        return rendering.twosample_sq_from_labels(*args)

    monkeypatch.setattr(twosample, "cosine_kernel", kernel)
    monkeypatch.setattr(twosample, "twosample_sq_from_labels", statistic)
    native = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=30, random_state=1)
    assert_same_test(native, expected, single_precision=True)
    assert calls == {"kernel": 1, "statistic": 31}


def test_replaced_numpy_permutation_is_used(monkeypatch):
    X, Y = shifted_samples(9, 6, 7, 3, shift=0.4)
    expected = outcome(rendering.permutation_test_twosample, X, Y, n_permutations=30, random_state=1)
    drawn = []
    original = np.random.permutation

    def permutation(n):
        drawn.append(n)
        return original(n)

    monkeypatch.setattr(np.random, "permutation", permutation)
    native = outcome(twosample.permutation_test_twosample, X, Y, n_permutations=30, random_state=1)
    assert_same_test(native, expected, single_precision=True)
    assert drawn == [13] * 30



# ---------------------------------------------------------------------------
# Ties decided in exact arithmetic


def exact_test(K, n_x, n_permutations, random_state):
    """The p-value with every statistic in rational arithmetic on K's entries
    (Fractions), on the draws the test makes: a permutation ties exactly when
    its statistic equals the observed one as real numbers."""
    n = len(K)
    n_y = n - n_x
    entries = [[Fraction(float(value)) for value in row] for row in K]

    def squared(in_x):
        sums = {"x": 0, "y": 0, "xy": 0, "dx": 0, "dy": 0}
        for i in range(n):
            sums["dx" if in_x[i] else "dy"] += entries[i][i]
            for j in range(n):
                if in_x[i] and in_x[j]:
                    sums["x"] += entries[i][j]
                elif not in_x[i] and not in_x[j]:
                    sums["y"] += entries[i][j]
                elif in_x[i]:
                    sums["xy"] += entries[i][j]
        value = Fraction(0)
        if n_x > 1:
            value += (sums["x"] - sums["dx"]) / (n_x * (n_x - 1))
        if n_y > 1:
            value += (sums["y"] - sums["dy"]) / (n_y * (n_y - 1))
        if n_x > 0 and n_y > 0:
            value -= 2 * sums["xy"] / (n_x * n_y)
        return max(value, Fraction(0))

    np.random.seed(random_state)
    observed = squared([i < n_x for i in range(n)])
    count = 0
    for _ in range(n_permutations):
        members = set(np.random.permutation(n)[:n_x].tolist())
        count += squared([i in members for i in range(n)]) >= observed
    return (count + 1) / (n_permutations + 1)


def exact_cosine_matrix(Z, dtype):
    """K of the cosine kernel with exact dot products of the normalised rows."""
    rows = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(dtype)
    exact = [[Fraction(float(value)) for value in row] for row in rows]
    return [[sum((a * b for a, b in zip(left, right)), Fraction(0)) for right in exact] for left in exact]


def float64_cosine(Z):
    return rendering.cosine_kernel(Z, dtype=np.float64)


def float32_cosine(Z):
    return rendering.cosine_kernel(Z, dtype=np.float32)


# One row each: every permutation gives the observed grouping or its mirror
# image, so p is 1. Two and three rows each: mirror images tie exactly. The
# built-in kernel goes through K for so few rows, through the rows for wider
# groups and fewer features.
@pytest.mark.parametrize("sizes, features", [((1, 1), 5), ((2, 2), 3), ((3, 3), 4), ((2, 3), 2),
                                             ((5, 5), 2), ((4, 6), 3)])
@pytest.mark.parametrize("kernel", ["cosine", float64_cosine, float32_cosine])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("seed", range(12))
def test_exact_ties_count(seed, dtype, kernel, sizes, features):
    X, Y = shifted_samples(100 + seed, *sizes, features, shift=0.0)
    arguments = dict(kernel=kernel, n_permutations=40, random_state=seed, dtype=dtype)
    expected = outcome(rendering.permutation_test_twosample, X, Y, **arguments)
    native = outcome(twosample.permutation_test_twosample, X, Y, **arguments)
    Z = np.vstack([X, Y])
    K = exact_cosine_matrix(Z, dtype) if kernel == "cosine" else kernel(Z)
    (statistic, p_value), state = native
    assert state == expected[1]
    np.testing.assert_allclose(float(statistic), float(expected[0][0]), rtol=1e-5, atol=1e-6)
    assert p_value == exact_test(K, sizes[0], 40, seed)
    if sizes == (1, 1):
        assert p_value == 1.0


def test_two_by_two_rows_count_the_mirror_image():
    # The first group holding Y's rows ties with the observed grouping.
    noise = np.random.default_rng(5).normal(scale=0.2, size=(4, 3))
    X, Y = np.eye(3)[[0, 0]] + noise[:2], np.eye(3)[[1, 1]] + noise[2:]
    _, p_value = twosample.permutation_test_twosample(X, Y, n_permutations=2000, random_state=0,
                                                       dtype=np.float64)
    assert p_value == exact_test(exact_cosine_matrix(np.vstack([X, Y]), np.float64), 2, 2000, 0)
    assert p_value == pytest.approx(1 / 3, abs=0.03)


@pytest.mark.parametrize("sizes, features", [((40, 30), 6), ((30, 40), 64), ((200, 180), 12)])
@pytest.mark.parametrize("seed", range(4))
def test_float32_rows_give_float64_statistic(seed, sizes, features):
    # Rows are normalised in their own precision, then the statistic is taken in float64.
    X, Y = (sample.astype(np.float32) for sample in shifted_samples(seed, *sizes, features, shift=0.2))
    statistic, _ = twosample.permutation_test_twosample(X, Y, n_permutations=20, random_state=seed,
                                                         dtype=np.float64)
    K = twosample.cosine_kernel(np.vstack([X, Y]), np.float64)
    lab_x, lab_y = labels(sum(sizes), sizes[0], np.float64)
    expected = np.sqrt(twosample.twosample_sq_from_labels(K, lab_x, sizes[0], lab_y, sizes[1]))
    assert type(statistic) is np.float64
    assert float(statistic) == pytest.approx(float(expected), rel=1e-13)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16, np.complex128])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("row", [2, 7])
def test_rows_with_nan_or_infinity_are_refused(row, value, dtype):
    X, Y = (sample.astype(dtype) for sample in shifted_samples(1, 5, 4, 3))
    Z = np.vstack([X, Y])
    Z[row, 1] = value
    with pytest.raises(ValueError, match=f"row {row} of Z holds NaN or infinity"):
        twosample.permutation_test_twosample(Z[:5], Z[5:], n_permutations=5)
    with pytest.raises(ValueError, match=f"row {row} of Z holds NaN or infinity"):
        twosample.cosine_kernel(Z, dtype)


# Cosine similarity does not change when a row is multiplied by a power of two;
# these factors underflow or overflow the squares of the entries.
@pytest.mark.parametrize(
    "dtype, factor",
    [(np.float64, 2.0**-565), (np.float64, 2.0**-531), (np.float64, 2.0**520), (np.float64, 2.0**-1000),
     (np.float32, 2.0**-70), (np.float32, 2.0**-100), (np.float32, 2.0**66), (np.int64, 2**40)],
)
@pytest.mark.parametrize("features", [3, 40])
def test_tiny_and_huge_rows_normalise_like_others(dtype, factor, features):
    X, Y = shifted_samples(3, 30, 25, features, shift=0.3)
    if dtype is np.int64:
        X, Y = np.rint(X * 8), np.rint(Y * 8)
    X, Y = X.astype(dtype), Y.astype(dtype)
    scaled_X = (X * dtype(factor)).astype(dtype)
    for test_dtype in (np.float32, np.float64):
        arguments = dict(n_permutations=50, random_state=1, dtype=test_dtype)
        assert (twosample.permutation_test_twosample(scaled_X, Y, **arguments)
                == twosample.permutation_test_twosample(X, Y, **arguments))
    Z, scaled_Z = np.vstack([X, Y]), np.vstack([scaled_X, Y])
    np.testing.assert_array_equal(twosample.cosine_kernel(scaled_Z, np.float64),
                                  twosample.cosine_kernel(Z, np.float64))


class MisreportedLength:
    """A sample whose len() disagrees with the rows NumPy makes of it."""

    def __init__(self, rows, length):
        self.rows, self.length = rows, length

    def __len__(self):
        return self.length

    def __array__(self, dtype=None, copy=None):
        return self.rows if dtype is None else self.rows.astype(dtype)


@pytest.mark.parametrize("rows, length", [(5, 8), (5, 3), (5, 1000)])
@pytest.mark.parametrize("kernel", ["cosine", gram])
def test_sample_length_must_match_its_rows(rows, length, kernel):
    X, Y = shifted_samples(2, rows, 6, 3)
    with pytest.raises(ValueError, match=f"X has len\\(\\) {length} but stacks as {rows} rows"):
        twosample.permutation_test_twosample(MisreportedLength(X, length), Y, kernel=kernel,
                                             n_permutations=5)
    with pytest.raises(ValueError, match=f"Y has len\\(\\) {length} but stacks as {rows} rows"):
        twosample.permutation_test_twosample(Y, MisreportedLength(X, length), kernel=kernel,
                                             n_permutations=5)


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=ROOT)


def test_long_misreported_length_does_not_read_past_the_rows():
    # Once a crash (a read far past Z), so in a process of its own.
    result = run_child(f"""
        import sys
        sys.path.insert(0, {str(ROOT / 'tests')!r})
        import numpy as np
        from test_twosample import MisreportedLength
        from quorvel_sdk.fast.algorithms import twosample
        X = np.random.default_rng(0).normal(size=(5, 3))
        try:
            twosample.permutation_test_twosample(MisreportedLength(X, 100000), X, n_permutations=5)
        except ValueError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert "X has len() 100000 but stacks as 5 rows" in result.stdout


# ---------------------------------------------------------------------------
# Interrupts, the generator's lock and forks

# Calls that run for many seconds unless interrupted, one per scoring path.
LONG_CALLS = {
    "rows-float32": "X, Y = samples(3000, 16); test(X, Y, dtype=np.float32)",
    "rows-float64": "X, Y = samples(3000, 16); test(X, Y, dtype=np.float64)",
    "kernel-float32": "X, Y = samples(600, 700); test(X, Y, dtype=np.float32)",
    "kernel-float64": "X, Y = samples(600, 700); test(X, Y, dtype=np.float64)",
    "callable-float32": "X, Y = samples(1500, 8); test(X, Y, kernel=lambda Z: (Z @ Z.T).astype(np.float32))",
    "callable-float64": "X, Y = samples(1500, 8); test(X, Y, kernel=lambda Z: Z @ Z.T)",
    "through-numpy": "X, Y = samples(300, 8); test(X, Y, kernel=lambda Z: (Z @ Z.T).astype(np.float16))",
    "other-bit-generator": (
        "np.random.set_bit_generator(np.random.PCG64(1)); X, Y = samples(3000, 16); test(X, Y)"
    ),
}

CHILD_PRELUDE = """
    import os, signal, sys, threading, time
    import numpy as np
    from quorvel_sdk.fast.algorithms import twosample

    def samples(rows, features):
        rng = np.random.default_rng(0)
        return rng.normal(size=(rows, features)), rng.normal(size=(rows, features)) + 0.1

    def test(X, Y, **arguments):
        twosample.permutation_test_twosample(X, Y, n_permutations=10**7, random_state=0, **arguments)
"""


@pytest.mark.parametrize("path", sorted(LONG_CALLS))
def test_ctrl_c_reaches_the_caller_as_keyboard_interrupt(path):
    code = textwrap.dedent(CHILD_PRELUDE + f"""
    print("started", flush=True)
    try:
        {LONG_CALLS[path]}
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    except BaseException as error:
        print(type(error).__name__, error)
    """)
    assert interrupted_output(code) == "started\nKeyboardInterrupt"


def test_other_threads_draw_while_a_test_runs():
    result = run_child(CHILD_PRELUDE + """
    # A test of a few seconds.
    worker = threading.Thread(target=lambda: twosample.permutation_test_twosample(
        *samples(3000, 16), n_permutations=60000, random_state=0))
    worker.start()
    time.sleep(0.2)
    draws = 0
    while worker.is_alive():
        np.random.random()
        draws += worker.is_alive()
        time.sleep(0.001)
    print(draws)
    """)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 20


def test_fork_during_a_test_leaves_a_child_that_can_draw():
    result = run_child(CHILD_PRELUDE + """
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    worker = threading.Thread(target=lambda: twosample.permutation_test_twosample(
        *samples(3000, 16), n_permutations=20000, random_state=0))
    worker.start()
    time.sleep(0.3)
    hung = 0
    for _ in range(5):
        pid = os.fork()
        if pid == 0:
            np.random.random()
            os._exit(0)
        for _ in range(200):
            if os.waitpid(pid, os.WNOHANG)[0]:
                break
            time.sleep(0.01)
        else:
            hung += 1
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    worker.join()
    print(hung)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"


def test_forks_while_tests_start_and_end_on_other_threads():
    # A fork waits for the batches of draws in progress; meanwhile the tests
    # that start or end on other threads change which generator locks are in use.
    result = run_child(CHILD_PRELUDE + """
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    X, Y = samples(60, 4)
    stop = threading.Event()

    def short_tests():
        while not stop.is_set():
            twosample.permutation_test_twosample(X, Y, n_permutations=50)

    workers = [threading.Thread(target=short_tests) for _ in range(3)]
    for worker in workers:
        worker.start()
    try:
        for _ in range(200):
            pid = os.fork()
            if pid == 0:
                np.random.random()
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    finally:
        stop.set()
        for worker in workers:
            worker.join()
    print("done")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr


def test_draws_of_another_thread_between_batches_are_not_reused():
    # Another thread takes blocks of raw words, each long enough to move the
    # generator past a refill of its state, whenever the test lets go of the
    # lock. The test's own draws must go on from wherever the other thread left
    # the generator: they are the rendering's, with each block taken out of the
    # stream at the permutation where it was drawn.
    X, Y = shifted_samples(12, 500, 520, 6, shift=0.06)
    source = np.random.get_bit_generator()
    blocks, done = [], threading.Event()

    def draw_blocks():
        while not done.is_set():
            blocks.append(source.random_raw(700))
            time.sleep(0.0002)

    np.random.seed(0)
    other = threading.Thread(target=draw_blocks)
    other.start()
    try:
        result = twosample.permutation_test_twosample(X, Y, n_permutations=6000, random_state=5,
                                                      dtype=np.float64)
    finally:
        done.set()
        other.join()
    native = (result, generator_state())

    # The blocks drawn before the test reseeded the generator, then the others.
    np.random.seed(0)
    remaining = list(blocks)
    while remaining and np.array_equal(source.random_raw(len(remaining[0])), remaining[0]):
        remaining.pop(0)
    ahead = np.random.RandomState()

    def take_other_blocks():
        while remaining:
            ahead.set_state(np.random.get_state())
            if not np.array_equal(ahead._bit_generator.random_raw(len(remaining[0])), remaining[0]):
                return
            source.random_raw(len(remaining.pop(0)))

    expected_result, _ = cosine_test_from_rows(X, Y, n_permutations=6000, random_state=5,
                                               before_each=take_other_blocks)
    take_other_blocks()
    assert remaining == []
    assert_same_test(native, (expected_result, generator_state()))


def test_seeded_call_on_another_thread_keeps_its_draws():
    X, Y = shifted_samples(6, 200, 210, 8, shift=0.05)
    expected = cosine_test_from_rows(X, Y, n_permutations=300, random_state=3)
    results = []
    worker = threading.Thread(target=lambda: results.append(outcome(
        twosample.permutation_test_twosample, X, Y, n_permutations=300, random_state=3, dtype=np.float64)))
    worker.start()
    worker.join()
    assert_same_test(results[0], expected)
