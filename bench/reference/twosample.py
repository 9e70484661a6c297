"""The kernel two-sample permutation test written with plain NumPy.

Every permutation draws `np.random.permutation(N)` from the process-wide
legacy generator and scores the shuffled labels with two matrix-vector
products, so the generator state after a call is the one the native module
must leave too.
"""

import numpy as np


def cosine_kernel(Z, dtype=np.float32):
    norms = np.linalg.norm(Z, axis=1, keepdims=True)
    Z_normalized = (Z / norms).astype(dtype)
    return Z_normalized @ Z_normalized.T


def twosample_sq_from_labels(K, lab_x, n_x, lab_y, n_y):
    K_labx = K @ lab_x
    sum_x = lab_x @ K_labx
    diag_x = np.sum(np.diag(K) * lab_x)
    K_laby = K @ lab_y
    sum_y = lab_y @ K_laby
    diag_y = np.sum(np.diag(K) * lab_y)
    sum_xy = lab_x @ K_laby
    sum_x_ij = sum_x - diag_x
    sum_y_ij = sum_y - diag_y
    denom_x = n_x * (n_x - 1)
    denom_y = n_y * (n_y - 1)
    mmd2 = 0.0
    if denom_x > 0:
        mmd2 += sum_x_ij / denom_x
    if denom_y > 0:
        mmd2 += sum_y_ij / denom_y
    if n_x > 0 and n_y > 0:
        mmd2 -= (2 * sum_xy) / (n_x * n_y)
    if mmd2 < 0:
        mmd2 = 0.0
    return mmd2


def permutation_test_twosample(
    X, Y, kernel="cosine", n_permutations=1000, random_state=None, subsample=None, dtype=np.float32
):
    if random_state is not None:
        np.random.seed(random_state)
    if subsample is not None:
        if len(X) > subsample:
            X = X[np.random.choice(len(X), subsample, replace=False)]
        if len(Y) > subsample:
            Y = Y[np.random.choice(len(Y), subsample, replace=False)]
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    N = n_x + n_y
    if callable(kernel):
        K = kernel(Z)
    elif kernel == "cosine":
        K = cosine_kernel(Z, dtype=dtype)
    else:
        raise ValueError("Unknown kernel specified.")

    master_lab = np.zeros(N, dtype=dtype)
    master_lab[:n_x] = 1.0
    master_lab_y = 1.0 - master_lab
    stat_obs = np.sqrt(twosample_sq_from_labels(K, master_lab, n_x, master_lab_y, n_y))

    count = 0
    for _ in range(n_permutations):
        perm = np.random.permutation(N)
        lab_x = np.zeros(N, dtype=dtype)
        lab_x[perm[:n_x]] = 1.0
        lab_y = 1.0 - lab_x
        stat_perm = np.sqrt(twosample_sq_from_labels(K, lab_x, n_x, lab_y, n_y))
        if stat_perm >= stat_obs:
            count += 1
    p_value = (count + 1) / (n_permutations + 1)
    return stat_obs, p_value


def twosample_test_with_effect_size(X, Y, **kwargs):
    stat, p_value = permutation_test_twosample(X, Y, **kwargs)
    return stat, p_value
