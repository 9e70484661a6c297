// Plain C++ kernels of the isolation forest: tree building on row-index
// arrays, drawing from NumPy's bit generator as its legacy RandomState does,
// and scoring of flattened trees. Nothing here touches Python, so callers run
// it without the GIL.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "legacy_random.hpp"

namespace outlier {

// Why a draw of the tree builder failed; the binding raises the matching error.
struct DrawError : std::runtime_error {
  enum class Kind { no_columns, range_not_finite, too_deep };
  explicit DrawError(Kind kind) : std::runtime_error(text(kind)), kind(kind) {}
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

// Trees flattened for scoring. An inner node sends a row left when its value
// in `feature` is below `threshold`; a leaf (left < 0) adds its `leaf_value`.
template <class Value>
struct FlatForest {
  struct Node {
    Value threshold;
    int32_t feature;
    int32_t left;
    int32_t right;
  };
  std::vector<Node> nodes;
  std::vector<double> leaf_value;
  std::vector<int32_t> roots;

  int32_t add(Value threshold, int32_t feature) {
    auto index = static_cast<int32_t>(nodes.size());
    nodes.push_back({threshold, feature, -1, -1});
    leaf_value.push_back(0.0);
    return index;
  }
};

// sums[i] += leaf value reached by row i, tree after tree in order, rows split
// among `threads` workers.
template <class Value>
void accumulate_path_lengths(const Matrix<Value>& matrix, const FlatForest<Value>& forest,
                             double* sums, unsigned threads);

}  // namespace outlier
