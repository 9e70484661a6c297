"""The isolation forest written in plain Python and NumPy."""

import numpy as np


class IsolationTreeNode:
    def __init__(self, split_feature=None, split_value=None, size=None, left=None, right=None, height=0):
        self.split_feature = split_feature
        self.split_value = split_value
        self.size = size
        self.left = left
        self.right = right
        self.height = height

    def to_dict(self):
        return {
            "split_feature": self.split_feature,
            "split_value": self.split_value,
            "size": self.size,
            "height": self.height,
            "left": self.left.to_dict() if self.left else None,
            "right": self.right.to_dict() if self.right else None,
        }


class IsolationForest:
    def __init__(self, n_estimators=100, max_samples=256, contamination=0.1, random_state=None):
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.contamination = float(contamination)
        self.random_state = random_state
        self.trees = []
        self.threshold_ = None

    def fit(self, X):
        rng = np.random.RandomState(self.random_state)
        n_samples = X.shape[0]
        if isinstance(self.max_samples, float):
            draw = int(self.max_samples * n_samples)
        else:
            draw = n_samples if n_samples < self.max_samples else self.max_samples
        max_height = int(np.ceil(np.log2(draw)))
        self.trees = []
        for _ in range(self.n_estimators):
            indices = rng.choice(n_samples, draw, replace=False)
            self.trees.append(self._build_tree(X[indices], 0, max_height, rng))
        return self

    def _sample_feature_range(self, X, rng):
        feature = rng.randint(0, X.shape[1])
        return feature, X[:, feature].max(), X[:, feature].min()

    def _build_tree(self, X, height, max_height, rng):
        n_samples = X.shape[0]
        if height >= max_height or n_samples <= 1:
            return IsolationTreeNode(size=n_samples, height=height)
        feature, x_max, x_min = self._sample_feature_range(X, rng)
        if x_max == x_min:
            return IsolationTreeNode(size=n_samples, height=height)
        split_value = rng.uniform(x_min, x_max)
        goes_left = X[:, feature] < split_value
        left, right = X[goes_left], X[~goes_left]
        if len(left) == 0 or len(right) == 0:
            return IsolationTreeNode(size=n_samples, height=height)
        return IsolationTreeNode(
            split_feature=feature,
            split_value=split_value,
            size=n_samples,
            left=self._build_tree(left, height + 1, max_height, rng),
            right=self._build_tree(right, height + 1, max_height, rng),
            height=height,
        )

    def _compute_path_length(self, X, tree):
        path_lengths = np.zeros(X.shape[0])
        for i in range(X.shape[0]):
            node = tree
            path = node.height
            while node.left is not None and node.right is not None:
                node = node.left if X[i, node.split_feature] < node.split_value else node.right
                path = node.height
            path_lengths[i] = path + self._average_path_length(node.size)
        return path_lengths

    @staticmethod
    def _average_path_length(n_samples):
        if n_samples <= 1:
            return 0.0
        return 2.0 * (np.log(n_samples - 1) + np.euler_gamma) - 2.0 * (n_samples - 1) / n_samples

    def decision_function(self, X):
        if not self.trees:
            raise ValueError("Call fit() before decision_function()")
        sums = np.zeros(X.shape[0])
        for tree in self.trees:
            sums += self._compute_path_length(X, tree)
        mean = sums / len(self.trees)
        return -(mean / self._average_path_length(self.max_samples))

    def predict(self, X):
        scores = self.decision_function(X)
        if self.threshold_ is None:
            self.threshold_ = np.percentile(scores, 100 * (1 - self.contamination))
        return np.where(scores <= self.threshold_, -1, 1)

    def to_dict(self):
        return {
            "n_estimators": self.n_estimators,
            "max_samples": self.max_samples,
            "contamination": self.contamination,
            "random_state": self.random_state,
            "threshold_": self.threshold_,
            "trees": [tree.to_dict() for tree in self.trees],
        }
