"""Kernel two-sample permutation test on the maximum mean discrepancy."""

from collections.abc import Callable
from types import ModuleType
from typing import Any

from numpy import floating
from numpy.typing import ArrayLike, DTypeLike, NDArray

np: ModuleType

def cosine_kernel(Z: ArrayLike, dtype: DTypeLike = ...) -> NDArray[floating[Any]]: ...
def twosample_sq_from_labels(
    K: NDArray[Any], lab_x: NDArray[Any], n_x: int, lab_y: NDArray[Any], n_y: int
) -> floating[Any] | float: ...
def permutation_test_twosample(
    X: ArrayLike,
    Y: ArrayLike,
    kernel: str | Callable[[NDArray[Any]], NDArray[Any]] = "cosine",
    n_permutations: int = 1000,
    random_state: int | ArrayLike | None = None,
    subsample: int | None = None,
    dtype: DTypeLike = ...,
) -> tuple[floating[Any], float]: ...
# The keywords go on to permutation_test_twosample unchanged; it takes no others.
def twosample_test_with_effect_size(
    X: ArrayLike,
    Y: ArrayLike,
    *,
    kernel: str | Callable[[NDArray[Any]], NDArray[Any]] = "cosine",
    n_permutations: int = 1000,
    random_state: int | ArrayLike | None = None,
    subsample: int | None = None,
    dtype: DTypeLike = ...,
) -> tuple[floating[Any], float]: ...
