// Plain C++ kernels of the isolation forest: tree building on row-index
// arrays, drawing from NumPy's bit generator as its legacy RandomState does,
// and scoring of flattened trees. Nothing here touches Python, so callers run
// it without the GIL.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "legacy_random.hpp"

namespace outlier {

// Why a draw of the tree builder failed; the binding raises the matching error.
struct DrawError : std::runtime_error {
  enum class Kind { no_columns, range_not_finite, too_deep };
  explicit DrawError(Kind what_failed) : std::runtime_error(text(what_failed)), kind(what_failed) {}
  static const char* text(Kind kind) {
    switch (kind) {
      case Kind::no_columns:
        return "high <= 0";
      case Kind::range_not_finite:
        return "Range exceeds valid bounds";
      case Kind::too_deep:
        break;
    }
    return "maximum recursion depth exceeded while building a tree";
  }
  Kind kind;
};

// One node of a freshly built tree; nodes are stored in depth-first pre-order,
// so children always come after their parent. A leaf has left == right == -1.
struct BuiltNode {
  int64_t feature = -1;
  double split_value = 0.0;
  int64_t size = 0;
  int32_t left = -1;
  int32_t right = -1;
  int32_t height = 0;
};

// A row-major matrix of float or double values.
template <class Value>
struct Matrix {
  const Value* data;
  int64_t rows;
  int64_t columns;
};

// Builds one tree over `rows` (indices into the matrix, reordered in place),
// drawing one column per splittable node and one uniform split value per
// non-constant column, in depth-first pre-order. A node that would split at
// `depth_cap` or deeper throws DrawError(too_deep) instead, which bounds the
// recursion whatever the height limit.
template <class Value>
std::vector<BuiltNode> build_tree(const Matrix<Value>& matrix, int64_t* rows, int64_t count,
                                  int64_t max_height, int64_t depth_cap, bitgen_t& generator);

// Trees flattened for scoring. An inner node sends a row to child[0] when
// its value in `feature` is below `threshold`, else (NaN too) to child[1]. A
// leaf leads to itself (its threshold is NaN), so every row of a tree can take
// the same number of steps, the tree's depth, and then adds its leaf's
// `leaf_value`.
template <class Value>
struct FlatForest {
  struct Node {
    Value threshold;
    int32_t feature;
    int32_t child[2];
  };
  std::vector<Node> nodes;
  std::vector<double> leaf_value;
  std::vector<int32_t> depth;  // per node: inner nodes on its longest path down
  std::vector<int32_t> roots;

  // A node whose children are linked later.
  int32_t add_inner(Value threshold, int32_t feature) {
    return add({threshold, feature, {-1, -1}}, -1);
  }

  int32_t add_leaf() {
    const auto index = static_cast<int32_t>(nodes.size());
    return add({static_cast<Value>(NAN), 0, {index, index}}, 0);
  }

  // Once both children of inner node `parent` are complete.
  void link(int32_t parent, int32_t left, int32_t right) {
    Node& node = nodes[static_cast<size_t>(parent)];
    node.child[0] = left;
    node.child[1] = right;
    depth[static_cast<size_t>(parent)] =
        1 + std::max(depth[static_cast<size_t>(left)], depth[static_cast<size_t>(right)]);
  }

 private:
  int32_t add(const Node& node, int32_t node_depth) {
    const auto index = static_cast<int32_t>(nodes.size());
    nodes.push_back(node);
    leaf_value.push_back(0.0);
    depth.push_back(node_depth);
    return index;
  }
};

// sums[i] += leaf value reached by row i, tree after tree in order, rows split
// among `threads` workers.
template <class Value>
void accumulate_path_lengths(const Matrix<Value>& matrix, const FlatForest<Value>& forest,
                             double* sums, unsigned threads);

}  // namespace outlier
