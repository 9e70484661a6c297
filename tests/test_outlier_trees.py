"""IsolationForest and IsolationTreeNode, checked against the plain NumPy rendering."""

import json
import math
import pathlib
import sys
import textwrap
import types

import numpy as np
import pytest

from quorvel_sdk.fast.algorithms import outlier_trees
from quorvel_sdk.fast.algorithms.outlier_trees import IsolationForest, IsolationTreeNode

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
from reference import outlier_trees as reference  # noqa: E402
from interrupts import interrupted_output  # noqa: E402

NODE_KEYS = ["split_feature", "split_value", "size", "height", "left", "right"]
FOREST_KEYS = ["n_estimators", "max_samples", "contamination", "random_state", "threshold_", "trees"]


def recording_numpy(monkeypatch, module):
    """Replaces the module's numpy by one whose RandomState keeps each generator it makes."""
    made = []

    def random_state(seed=None):
        made.append(np.random.RandomState(seed))
        return made[-1]

    proxy = types.ModuleType("numpy")
    proxy.__dict__.update(vars(np))
    proxy.random = types.SimpleNamespace(RandomState=random_state)
    monkeypatch.setattr(module, "np", proxy)
    return made


def same_state(first, second):
    return all(
        np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b
        for a, b in zip(first.get_state(), second.get_state())
    )


def data(seed, rows, columns, dtype=np.float64):
    X = np.random.RandomState(1000 + seed).standard_normal((rows, columns))
    X[::5, 0] = 0.25  # repeated values, so splits meet equal values
    return X.astype(dtype)


def leaf(size, height):
    return IsolationTreeNode(size=size, height=height)


def stump(feature, value, left_size=1, right_size=1):
    """A root split with two leaves."""
    return IsolationTreeNode(split_feature=feature, split_value=value, size=left_size + right_size,
                             left=leaf(left_size, 1), right=leaf(right_size, 1), height=0)


def fitted(seed=0, rows=200, columns=3, **settings):
    settings.setdefault("n_estimators", 10)
    settings.setdefault("max_samples", 64)
    return IsolationForest(random_state=seed, **settings).fit(data(seed, rows, columns))


# ---------------------------------------------------------------------------
# Same trees, draws and scores as the NumPy rendering


# float16 columns are compared with split values in float16 by NumPy.
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("columns", [1, 4])
@pytest.mark.parametrize("seed", range(10))
def test_seeded_fit_matches_numpy_rendering(monkeypatch, seed, columns, dtype):
    X = data(seed, 300, columns, dtype)
    native_made = recording_numpy(monkeypatch, outlier_trees)
    reference_made = recording_numpy(monkeypatch, reference)
    native = IsolationForest(n_estimators=8, max_samples=64, random_state=seed).fit(X)
    expected = reference.IsolationForest(n_estimators=8, max_samples=64, random_state=seed).fit(X)

    assert native.to_dict() == expected.to_dict()
    assert same_state(native_made[0], reference_made[0])
    assert np.array_equal(native.decision_function(X), expected.decision_function(X))
    assert np.array_equal(native.predict(X), expected.predict(X))
    assert native.threshold_ == expected.threshold_


@pytest.mark.parametrize(
    "X, settings",
    [
        (data(1, 100, 3), {}),  # fewer rows than max_samples: all rows, normaliser c(256)
        (data(2, 101, 3), {"max_samples": 0.5}),
        (data(3, 150, 2).round(1), {"max_samples": 2**7}),  # many ties
        (np.random.RandomState(4).randint(-3, 4, size=(120, 3)), {"max_samples": 32}),
        (np.hstack([np.ones((90, 1)), data(5, 90, 2)]), {"max_samples": 32}),  # a constant column
        (data(6, 200, 3), {"max_samples": 1}),
        # Neighbouring float32 values: a split rounded to float32 may equal one of them.
        (np.array([1.0, 1.0000001, 1.0000002], np.float32)[np.random.RandomState(7).randint(0, 3, (100, 2))],
         {"max_samples": 64}),
        # 64-bit integers that float64 cannot tell apart: columns are not constant.
        (2**60 + np.random.RandomState(8).randint(0, 4, size=(80, 2)).astype(np.int64), {"max_samples": 32}),
        (-(2**60) - np.random.RandomState(8).randint(0, 4, size=(80, 2)).astype(np.int64), {"max_samples": 32}),
        (2**63 + np.random.RandomState(9).randint(0, 4, size=(80, 2)).astype(np.uint64), {"max_samples": 32}),
        # The largest integers float64 still holds exactly.
        (np.random.RandomState(10).randint(2**53 - 4, 2**53 + 1, size=(80, 2)), {"max_samples": 32}),
    ],
)
def test_other_settings_match_numpy_rendering(monkeypatch, X, settings):
    native_made = recording_numpy(monkeypatch, outlier_trees)
    reference_made = recording_numpy(monkeypatch, reference)
    native = IsolationForest(n_estimators=6, random_state=9, **settings).fit(X)
    expected = reference.IsolationForest(n_estimators=6, random_state=9, **settings).fit(X)
    assert native.to_dict() == expected.to_dict()
    assert same_state(native_made[0], reference_made[0])
    if not isinstance(settings.get("max_samples"), float) and settings.get("max_samples") != 1:
        assert np.array_equal(native.decision_function(X), expected.decision_function(X))


def test_overridden_methods_take_the_python_path_with_the_same_trees(monkeypatch):
    calls = []

    class Counting(IsolationForest):
        def _sample_feature_range(self, X, rng):
            calls.append(len(X))
            return super()._sample_feature_range(X, rng)

    X = data(0, 150, 3)
    native_made = recording_numpy(monkeypatch, outlier_trees)
    reference_made = recording_numpy(monkeypatch, reference)
    native = Counting(n_estimators=4, max_samples=32, random_state=3).fit(X)
    expected = reference.IsolationForest(n_estimators=4, max_samples=32, random_state=3).fit(X)
    assert calls and calls[0] == 32
    assert native.to_dict() == expected.to_dict()
    assert same_state(native_made[0], reference_made[0])


def test_random_state_subclass_draws_through_its_overrides():
    class Halving(np.random.RandomState):
        def uniform(self, low=0.0, high=1.0, size=None):
            calls.append((low, high))
            return float(low + (high - low) / 2)

    calls = []
    X = data(0, 60, 3)
    native = IsolationForest()._build_tree(X, 0, 6, Halving(4))
    native_calls, calls = calls, []
    expected = reference.IsolationForest()._build_tree(X, 0, 6, Halving(4))
    assert native_calls and native_calls == calls
    assert native.to_dict() == expected.to_dict()


def test_overridden_normaliser_is_used_for_leaves_and_scores():
    class Flat(IsolationForest):
        @staticmethod
        def _average_path_length(n_samples):
            return 1.0

    forest = Flat(n_estimators=1)
    forest.trees = [stump(0, 0.5)]
    # Each row reaches a leaf at height 1: (1 + 1.0) / 1.0.
    assert forest.decision_function(np.array([[0.0], [1.0]])).tolist() == [-2.0, -2.0]


def test_scoring_many_rows_in_parallel_adds_trees_in_order():
    forest = fitted(seed=5, rows=300, n_estimators=7)
    X = data(7, 20_000, 3)
    sums = np.zeros(len(X))
    for tree in forest.trees:
        sums += forest._compute_path_length(X, tree)
    expected = -(sums / len(forest.trees) / IsolationForest._average_path_length(64))
    assert np.array_equal(forest.decision_function(X), expected)
    assert np.array_equal(forest.decision_function(X.astype(np.float32)),
                          reference.IsolationForest.decision_function(forest, X.astype(np.float32)))


# ---------------------------------------------------------------------------
# Construction


def test_node_defaults_and_attribute_order():
    node = IsolationTreeNode()
    assert list(vars(node).items()) == [
        ("split_feature", None), ("split_value", None), ("size", None),
        ("left", None), ("right", None), ("height", 0),
    ]


@pytest.mark.parametrize(
    "arguments, parameter",
    [
        ({"split_feature": 1.0}, "split_feature"),
        ({"split_feature": np.int64(1)}, "split_feature"),
        ({"split_value": 3}, "split_value"),
        ({"split_value": np.float64(3.0)}, "split_value"),
        ({"size": True}, "size"),
        ({"height": None}, "height"),
    ],
)
def test_node_refuses_wrong_types(arguments, parameter):
    with pytest.raises(TypeError, match=parameter):
        IsolationTreeNode(**arguments)


def test_forest_defaults_and_attribute_order():
    forest = IsolationForest(contamination=0)
    assert list(vars(forest).items()) == [
        ("n_estimators", 100), ("max_samples", 256), ("contamination", 0.0),
        ("random_state", None), ("trees", []), ("threshold_", None),
    ]
    assert type(forest.contamination) is float
    assert IsolationForest().trees is not forest.trees
    assert IsolationForest(max_samples="anything").max_samples == "anything"


@pytest.mark.parametrize(
    "arguments, parameter",
    [
        ({"n_estimators": 10.0}, "n_estimators"),
        ({"n_estimators": True}, "n_estimators"),
        ({"contamination": None}, "contamination"),
        ({"random_state": 1.5}, "random_state"),
    ],
)
def test_forest_refuses_wrong_types(arguments, parameter):
    with pytest.raises(TypeError, match=parameter):
        IsolationForest(**arguments)


# ---------------------------------------------------------------------------
# Trees and scores


def test_fit_returns_the_forest_and_builds_valid_trees():
    forest = IsolationForest(n_estimators=5, max_samples=100, random_state=1)
    assert forest.fit(data(0, 300, 4)) is forest

    def check(node, depth):
        assert node.height == depth <= 7
        if node.left is None:
            assert (node.split_feature, node.split_value, node.right) == (None, None, None)
            assert node.size >= 1
            return node.size
        assert type(node.split_feature) is int and type(node.split_value) is float
        assert node.size == check(node.left, depth + 1) + check(node.right, depth + 1)
        return node.size

    assert [check(tree, 0) for tree in forest.trees] == [100] * 5


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_misaligned_rows_read_as_their_aligned_copies(dtype):
    # Loading items where they lie would be undefined behaviour (which
    # make sanitize reports); the forest must be the aligned rows'.
    X = data(0, 200, 3).astype(dtype)
    shifted = np.frombuffer(bytearray(1) + X.tobytes(), dtype=dtype, offset=1).reshape(X.shape)
    assert not shifted.flags.aligned
    forests = [IsolationForest(n_estimators=4, max_samples=64, random_state=3).fit(rows) for rows in (X, shifted)]
    assert forests[0].to_dict() == forests[1].to_dict()
    np.testing.assert_array_equal(forests[1].decision_function(shifted), forests[0].decision_function(X))


def test_unseeded_fits_differ():
    X = data(0, 200, 3)
    forest = IsolationForest(n_estimators=3)
    first = forest.fit(X).to_dict()
    assert forest.fit(X).to_dict() != first


def test_constant_rows_give_single_leaves_and_equal_scores():
    forest = IsolationForest(n_estimators=4, max_samples=16, random_state=0).fit(np.full((40, 3), 2.5))
    assert [(tree.left, tree.size, tree.height) for tree in forest.trees] == [(None, 16, 0)] * 4
    assert forest.decision_function(np.full((3, 3), 2.5)) == pytest.approx([-1.0] * 3)


def test_one_row_gives_size_one_leaves_and_zero_scores():
    forest = IsolationForest(n_estimators=3, random_state=0).fit(np.array([[1.0, 2.0]]))
    assert [tree.size for tree in forest.trees] == [1, 1, 1]
    assert forest.decision_function(np.array([[1.0, 2.0], [5.0, 5.0]])).tolist() == [0.0, 0.0]


def test_a_constant_drawn_column_ends_the_node():
    # With one constant column and one that varies, some roots draw the constant one.
    X = np.hstack([np.zeros((64, 1)), data(0, 64, 1)])
    forest = IsolationForest(n_estimators=20, max_samples=64, random_state=2).fit(X)
    leaves = [tree for tree in forest.trees if tree.left is None]
    assert leaves and all(tree.size == 64 for tree in leaves)
    assert all(tree.split_feature == 1 for tree in forest.trees if tree.left is not None)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_equal_values_go_right(dtype):
    forest = IsolationForest(n_estimators=1)
    forest.trees = [stump(0, 0.5, left_size=1, right_size=8)]
    X = np.array([[0.25], [0.5], [0.75]], dtype=dtype)
    # c(1) = 0 on the left, c(8) on the right.
    assert forest._compute_path_length(X, forest.trees[0]).tolist() == [
        1.0, 1 + IsolationForest._average_path_length(8), 1 + IsolationForest._average_path_length(8)]


@pytest.mark.parametrize(
    "split_value",
    [1.00000005, np.float64(1.00000005), np.float32(1.0000001), 1, np.float64(1e300), -1e300, float("nan")],
)
def test_float32_rows_compare_with_split_values_as_numpy_does(split_value):
    # A Python number is rounded to float32 before comparing; a NumPy float64 is not.
    forest = IsolationForest(n_estimators=1, max_samples=2)
    forest.trees = [stump(0, 0.0, left_size=1, right_size=5)]
    forest.trees[0].split_value = split_value
    X = np.array([[1.0], [1.0000001], [np.inf], [-np.inf]], np.float32)
    assert np.array_equal(forest.decision_function(X), reference.IsolationForest.decision_function(forest, X))


@pytest.mark.parametrize(
    "split_value",
    [
        1.0003, np.float64(1.0003),  # rounds down to 1.0 in float16
        1.00048828125, 1.0004882812500001,  # a tie rounds to even; above it rounds up
        65519.0, 65520.0, np.float64(65519.0), -70000.0, np.float64(-70000.0),  # around the largest value
        2.0**-25, 3 * 2.0**-26, np.float64(3 * 2.0**-26),  # around the smallest subnormal
        np.float32(1.0003), np.float16(1.0), 1, float("nan"),
    ],
)
def test_float16_rows_compare_with_split_values_as_numpy_does(split_value):
    # A Python number is rounded to float16 before comparing; NumPy floats compare at their width.
    forest = IsolationForest(n_estimators=1, max_samples=2)
    forest.trees = [stump(0, 0.0, left_size=1, right_size=5)]
    forest.trees[0].split_value = split_value
    X = np.array([[1.0], [1.0009765625], [65504.0], [-65504.0], [2.0**-24], [0.0], [np.inf], [-np.inf]], np.float16)
    assert np.array_equal(forest.decision_function(X), reference.IsolationForest.decision_function(forest, X))


@pytest.mark.parametrize(
    "n_samples, expected",
    [(-3, 0.0), (0, 0.0), (1, 0.0), (2, 0.15443132980306573), (3, 1.207392357589623),
     (256, 10.244770920119917)],
)
def test_average_path_length(n_samples, expected):
    assert IsolationForest._average_path_length(n_samples) == expected


@pytest.mark.parametrize("n_samples", [2.0, None, True])
def test_average_path_length_takes_an_integer(n_samples):
    with pytest.raises(TypeError, match="n_samples"):
        IsolationForest._average_path_length(n_samples)


@pytest.mark.parametrize("n_estimators", [None, 0, -2])
def test_scoring_needs_trees(n_estimators):
    forest = IsolationForest()
    if n_estimators is not None:
        forest.n_estimators = n_estimators
        forest.fit(data(0, 50, 2))
    for method in (forest.decision_function, forest.predict):
        with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
            method(data(0, 5, 2))
    assert forest.threshold_ is None


@pytest.mark.parametrize("contamination, labels", [(0.0, [-1, -1, -1, -1]), (1.0, [1, 1, 1, -1])])
def test_contamination_bounds(contamination, labels):
    forest = IsolationForest(n_estimators=1, max_samples=8, contamination=contamination)
    # Rows at depth 1 + c(size): a lone row scores highest, the row in the big leaf lowest.
    forest.trees = [IsolationTreeNode(
        split_feature=0, split_value=2.0, size=9, height=0, left=leaf(1, 1),
        right=IsolationTreeNode(split_feature=0, split_value=3.0, size=8, height=1, left=leaf(1, 2),
                                right=IsolationTreeNode(split_feature=0, split_value=4.0, size=7, height=2,
                                                        left=leaf(1, 3), right=leaf(6, 3))))]
    assert forest.predict(np.array([[1.0], [2.5], [3.5], [5.0]])).tolist() == labels


@pytest.mark.parametrize("contamination", [-0.1, 1.5])
def test_contamination_outside_zero_to_one_is_refused_by_percentile(contamination):
    forest = fitted(contamination=contamination)
    with pytest.raises(ValueError):
        forest.predict(data(0, 20, 3))
    assert forest.threshold_ is None


def test_threshold_is_kept_across_predict_and_fit():
    forest = fitted(seed=1)
    first = forest.predict(data(1, 200, 3))
    threshold = forest.threshold_
    assert type(threshold) is np.float64
    assert (first == 1).mean() == pytest.approx(0.1, abs=0.02)
    shifted = data(2, 50, 3) + 3.0
    assert forest.predict(shifted).tolist() == np.where(
        forest.decision_function(shifted) <= threshold, -1, 1).tolist()
    forest.fit(data(3, 300, 3))
    forest.predict(data(4, 50, 3))
    assert forest.threshold_ is threshold
    forest.threshold_ = None
    forest.predict(data(4, 50, 3))
    assert forest.threshold_ != threshold


def test_edits_to_nodes_change_the_scores():
    forest = fitted(seed=2)
    X = data(5, 30, 3)
    before = forest.decision_function(X)
    root = forest.trees[0]
    root.split_value = float(X[:, root.split_feature].max()) + 1.0  # every row goes left now
    after = forest.decision_function(X)
    assert not np.array_equal(before, after)
    assert np.array_equal(after, reference.IsolationForest.decision_function(forest, X))
    forest.trees[1] = leaf(1, 0)
    assert not np.array_equal(after, forest.decision_function(X))


# ---------------------------------------------------------------------------
# Faults handled soundly


@pytest.mark.filterwarnings("ignore:.*encountered in log2:RuntimeWarning")
@pytest.mark.parametrize(
    "X, max_samples, error",
    [
        (data(0, 40, 2), 1.5, ValueError),  # more rows than there are
        (data(0, 40, 2), 0, OverflowError),  # log2(0)
        (data(0, 40, 2), -4, ValueError),  # log2 of a negative count
        (np.array([[0.0, 1.0], [np.nan, 2.0], [1.0, np.nan]] * 10), 30, OverflowError),  # NaN range
        (np.array([[0.0], [np.inf], [1.0]] * 10), 30, OverflowError),  # infinite range
        (np.empty((5, 0)), 5, ValueError),  # no column to draw
        (data(0, 40, 2), True, TypeError),  # choice() takes no bool for its count
    ],
)
def test_a_failed_refit_keeps_the_previous_trees(X, max_samples, error):
    forest = fitted(seed=3)
    trees = forest.trees
    forest.max_samples = max_samples
    with pytest.raises(error):
        forest.fit(X)
    assert forest.trees is trees and len(trees) == 10


def test_draw_errors_carry_numpy_texts():
    forest = IsolationForest(n_estimators=2, max_samples=4, random_state=0)
    with pytest.raises(ValueError, match="^high <= 0$"):
        forest.fit(np.empty((5, 0)))
    with pytest.raises(OverflowError, match="^Range exceeds valid bounds$"):
        forest.fit(np.array([[-np.inf], [0.0]] * 3))
    forest.max_samples = 2.0
    with pytest.raises(ValueError, match="Cannot take a larger sample than population"):
        forest.fit(data(0, 5, 1))


@pytest.mark.parametrize("feature", [-1, -2, 1])
def test_negative_split_columns_count_from_the_end(feature):
    forest = IsolationForest(n_estimators=1, max_samples=2)
    forest.trees = [stump(feature, 0.5)]
    X = np.array([[0.0, 1.0], [1.0, 0.0]])
    assert np.array_equal(forest.decision_function(X), reference.IsolationForest.decision_function(forest, X))


@pytest.mark.parametrize("feature", [2, -3, 10**6])
def test_split_columns_outside_x_are_refused(feature):
    forest = IsolationForest(n_estimators=1, max_samples=2)
    forest.trees = [stump(feature, 0.5)]
    with pytest.raises(IndexError, match="out of bounds for axis 1 with size 2"):
        forest.decision_function(np.zeros((3, 2)))


def test_a_tree_that_refers_back_to_itself_is_refused():
    forest = IsolationForest(n_estimators=1, max_samples=2)
    root = stump(0, 0.5)
    root.right = root
    forest.trees = [root]
    with pytest.raises(ValueError, match="refers back"):
        forest.decision_function(np.zeros((2, 1)))
    with pytest.raises(ValueError, match="refers back"):
        root.to_dict()


def test_shared_subtrees_are_scored_like_copies():
    forest = IsolationForest(n_estimators=2, max_samples=2)
    shared = stump(0, 0.5)
    forest.trees = [IsolationTreeNode(split_feature=0, split_value=0.0, size=2, left=shared, right=shared),
                    shared]
    X = np.array([[-1.0], [0.25], [0.75]])
    assert np.array_equal(forest.decision_function(X), reference.IsolationForest.decision_function(forest, X))


def nested(depth):
    node = {"split_feature": None, "split_value": None, "size": 1, "height": depth, "left": None, "right": None}
    for height in range(depth - 1, -1, -1):
        node = {"split_feature": 0, "split_value": 0.5, "size": 2, "height": height, "left": node,
                "right": {"split_feature": None, "split_value": None, "size": 1, "height": height + 1,
                          "left": None, "right": None}}
    return node


def test_deeply_nested_dictionaries_raise_recursion_error():
    with pytest.raises(RecursionError):
        IsolationTreeNode.from_dict(nested(sys.getrecursionlimit() + 10))
    assert IsolationTreeNode.from_dict(nested(200)).to_dict() == nested(200)


@pytest.mark.parametrize("side", ["left", "right"])
def test_self_referring_dictionaries_are_refused(side):
    node = nested(3)
    node[side][side] = node
    with pytest.raises(ValueError, match="refers back"):
        IsolationTreeNode.from_dict(node)


def test_direct_build_beyond_the_recursion_limit_is_refused():
    X = 2.0 ** np.arange(500.0)[:, None]  # nearly every split peels off the largest row only
    forest = IsolationForest()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(60)
    try:
        with pytest.raises(RecursionError):
            forest._build_tree(X, 0, 10**6, np.random.RandomState(0))
    finally:
        sys.setrecursionlimit(limit)


def test_fractional_max_samples_scores_with_the_drawn_count():
    X = data(0, 101, 3)
    forest = IsolationForest(n_estimators=5, max_samples=0.5, random_state=0).fit(X)
    assert {tree.size for tree in forest.trees} == {50}
    expected = reference.IsolationForest(n_estimators=5, max_samples=50, random_state=0).fit(X)
    assert np.array_equal(forest.decision_function(X), expected.decision_function(X))
    restored = IsolationForest.from_dict(json.loads(json.dumps(forest.to_dict())))
    assert np.array_equal(restored.decision_function(X), expected.decision_function(X))


def test_x_must_be_a_matrix_of_real_numbers():
    forest = fitted()
    with pytest.raises(ValueError, match="two-dimensional"):
        forest.decision_function(np.zeros(3))
    with pytest.raises(TypeError, match="real numbers"):
        forest.decision_function(np.zeros((3, 3), dtype=complex))


# ---------------------------------------------------------------------------
# Model dictionary


def test_dictionary_key_order_and_leaves():
    forest = fitted(seed=4, n_estimators=2)
    model = forest.to_dict()
    assert list(model) == FOREST_KEYS
    assert model["threshold_"] is None and len(model["trees"]) == 2

    def walk(node):
        assert list(node) == NODE_KEYS
        if node["left"] is None:
            assert (node["split_feature"], node["split_value"], node["right"]) == (None, None, None)
        else:
            walk(node["left"])
            walk(node["right"])

    for tree in model["trees"]:
        walk(tree)
    assert IsolationForest().to_dict() == {
        "n_estimators": 100, "max_samples": 256, "contamination": 0.1, "random_state": None,
        "threshold_": None, "trees": []}


def test_json_round_trip_keeps_scores_labels_and_threshold():
    forest = fitted(seed=6, columns=4)
    X = data(8, 120, 4)
    labels = forest.predict(X)
    restored = IsolationForest.from_dict(json.loads(json.dumps(forest.to_dict())))
    assert restored.threshold_ == forest.threshold_
    assert np.array_equal(restored.decision_function(X), forest.decision_function(X))
    assert np.array_equal(restored.predict(X + 1.0), forest.predict(X + 1.0))
    assert np.array_equal(restored.predict(X), labels)
    assert restored.to_dict() == forest.to_dict()


def test_unfitted_round_trip_still_needs_a_fit():
    restored = IsolationForest.from_dict(IsolationForest(random_state=3).to_dict())
    assert (restored.random_state, restored.trees, restored.threshold_) == (3, [], None)
    with pytest.raises(ValueError, match="Call fit"):
        restored.decision_function(np.zeros((1, 1)))


def test_from_dict_builds_the_calling_classes():
    class Node(IsolationTreeNode):
        pass

    class Forest(IsolationForest):
        pass

    model = fitted(n_estimators=1).to_dict()
    forest = Forest.from_dict(model)
    assert type(forest) is Forest and type(forest.trees[0]) is IsolationTreeNode
    node = Node.from_dict(model["trees"][0])
    assert type(node) is Node and type(node.left) is Node


@pytest.mark.parametrize("missing", FOREST_KEYS)
def test_forest_from_dict_names_the_first_missing_key(missing):
    model = fitted(n_estimators=1).to_dict()
    del model[missing]
    later = FOREST_KEYS[FOREST_KEYS.index(missing) + 1:]
    for key in later:
        model.pop(key)
    with pytest.raises(KeyError) as caught:
        IsolationForest.from_dict(model)
    assert caught.value.args == (missing,)


@pytest.mark.parametrize("missing", NODE_KEYS)
def test_node_from_dict_names_the_missing_key(missing):
    node = stump(0, 0.5).to_dict()
    del node[missing]
    with pytest.raises(KeyError) as caught:
        IsolationTreeNode.from_dict(node)
    assert caught.value.args == (missing,)


@pytest.mark.parametrize(
    "change, error",
    [
        ({"split_value": 3}, TypeError),
        ({"split_feature": 0.0}, TypeError),
        ({"height": None}, TypeError),
        ({"left": [1]}, TypeError),
        ({"right": "leaf"}, TypeError),
    ],
)
def test_node_from_dict_refuses_wrong_values(change, error):
    node = stump(0, 0.5).to_dict()
    node.update(change)
    with pytest.raises(error):
        IsolationTreeNode.from_dict(node)


@pytest.mark.parametrize("model", [[], None, type("D", (dict,), {})()])
def test_from_dict_takes_exactly_a_dict(model):
    with pytest.raises(TypeError, match="model_dict"):
        IsolationForest.from_dict(model)
    with pytest.raises(TypeError, match="node_dict"):
        IsolationTreeNode.from_dict(model)


@pytest.mark.parametrize("trees, error", [(5, TypeError), ([[]], TypeError)])
def test_forest_from_dict_refuses_unusable_trees(trees, error):
    model = IsolationForest().to_dict()
    model["trees"] = trees
    with pytest.raises(error):
        IsolationForest.from_dict(model)


def test_from_dict_accepts_float_splits_falsy_children_extra_keys_and_tuples():
    node = stump(0, 3.0).to_dict()
    node["left"] = {}
    node["extra"] = "ignored"
    rebuilt = IsolationTreeNode.from_dict(node)
    assert rebuilt.split_value == 3.0 and rebuilt.left is None and rebuilt.right.size == 1
    model = IsolationForest().to_dict()
    model["trees"] = (stump(0, 1.0).to_dict(),)
    model["n_estimators"] = 7
    forest = IsolationForest.from_dict(model)
    assert forest.n_estimators == 7 and len(forest.trees) == 1
    assert math.isclose(forest.decision_function(np.zeros((1, 1)))[0],
                        -1.0 / IsolationForest._average_path_length(256))


@pytest.mark.parametrize("integer", [np.int64, np.int32, np.uint16])
def test_numpy_integer_max_samples_scores_as_fit_accepted_it(integer):
    X = data(0, 150, 3)
    forest = IsolationForest(n_estimators=5, max_samples=integer(32), random_state=0).fit(X)
    expected = IsolationForest(n_estimators=5, max_samples=32, random_state=0).fit(X)
    assert forest.to_dict()["trees"] == expected.to_dict()["trees"]
    assert np.array_equal(forest.decision_function(X), expected.decision_function(X))
    assert np.array_equal(forest.predict(X), expected.predict(X))


@pytest.mark.parametrize("height, error", [(-(2**31) - 5, OverflowError), (2**31, OverflowError),
                                           (-(2**31), None)])
def test_build_tree_heights_outside_int32_are_refused(height, error):
    forest = IsolationForest()
    X = data(0, 20, 2)
    if error is None:
        tree = forest._build_tree(X, height, height + 3, np.random.RandomState(0))
        assert tree.height == height and tree.left.height == height + 1
    else:
        with pytest.raises(error):
            forest._build_tree(X, height, height + 3, np.random.RandomState(0))


def shared_graph(depth):
    """A tree of `depth` levels in which each node's two children are one node:
    2**depth paths through depth + 1 objects."""
    node = leaf(1, depth)
    for height in range(depth - 1, -1, -1):
        node = IsolationTreeNode(split_feature=0, split_value=0.5, size=2, left=node, right=node, height=height)
    return node


LONG_FOREST_CALLS = {
    "fit": "IsolationForest(n_estimators=10**7, max_samples=64, random_state=0).fit(X)",
    "fit-through-methods": (
        "class Slow(IsolationForest):\n"
        "    def _sample_feature_range(self, X, rng):\n"
        "        return super()._sample_feature_range(X, rng)\n"
        "Slow(n_estimators=10**7, max_samples=64, random_state=0).fit(X)"
    ),
    "node-to_dict": "shared_graph(60).to_dict()",
    "node-from_dict": "IsolationTreeNode.from_dict(shared_dict(60))",
    "forest-to_dict": "forest = IsolationForest(); forest.trees = [shared_graph(60)]; forest.to_dict()",
}


@pytest.mark.parametrize("path", sorted(LONG_FOREST_CALLS))
def test_ctrl_c_stops_long_forest_work(path):
    code = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
import numpy as np
from quorvel_sdk.fast.algorithms.outlier_trees import IsolationForest, IsolationTreeNode
from test_outlier_trees import shared_graph

def shared_dict(depth):
    node = {{"split_feature": None, "split_value": None, "size": 1, "height": depth, "left": None, "right": None}}
    for height in range(depth - 1, -1, -1):
        node = {{"split_feature": 0, "split_value": 0.5, "size": 2, "height": height, "left": node, "right": node}}
    return node

X = np.random.default_rng(0).normal(size=(1000, 4))
print("started", flush=True)
try:
""" + textwrap.indent(LONG_FOREST_CALLS[path], "    ") + """
except KeyboardInterrupt:
    print("KeyboardInterrupt")
except BaseException as error:
    print(type(error).__name__, error)
"""
    assert interrupted_output(code) == "started\nKeyboardInterrupt"

