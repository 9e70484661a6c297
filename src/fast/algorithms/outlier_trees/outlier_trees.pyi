"""Isolation forest with a plain-dictionary model form."""

from typing import Any, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray

class IsolationTreeNode:
    split_feature: int | None
    split_value: float | None
    size: int | None
    left: IsolationTreeNode | None
    right: IsolationTreeNode | None
    height: int
    def __init__(
        self,
        split_feature: int | None = None,
        split_value: float | None = None,
        size: int | None = None,
        left: IsolationTreeNode | None = None,
        right: IsolationTreeNode | None = None,
        height: int = 0,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...
    @classmethod
    def from_dict(cls, node_dict: dict[str, Any]) -> Self: ...

class IsolationForest:
    n_estimators: int
    max_samples: int | float
    contamination: float
    random_state: int | None
    trees: list[IsolationTreeNode]
    threshold_: float | None
    def __init__(
        self,
        n_estimators: int = 100,
        max_samples: int | float = 256,
        contamination: float = 0.1,
        random_state: int | None = None,
    ) -> None: ...
    def fit(self, X: ArrayLike) -> Self: ...
    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]: ...
    def predict(self, X: ArrayLike) -> NDArray[np.int64]: ...
    def _sample_feature_range(
        self, X: NDArray[Any], rng: np.random.RandomState
    ) -> tuple[int, Any, Any]: ...
    def _build_tree(
        self, X: NDArray[Any], height: int, max_height: int, rng: np.random.RandomState
    ) -> IsolationTreeNode: ...
    def _compute_path_length(self, X: ArrayLike, tree: IsolationTreeNode) -> NDArray[np.float64]: ...
    @staticmethod
    def _average_path_length(n_samples: int) -> float: ...
    def to_dict(self) -> dict[str, Any]: ...
    @classmethod
    def from_dict(cls, model_dict: dict[str, Any]) -> Self: ...
