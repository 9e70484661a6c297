/*
 * Grows isolation trees by random splits and adds up the leaf values that rows reach in flattened
 * trees, for float and double matrices alike. Building recurses over slices of one row-index array
 * and appends nodes to a single vector, so the order of recursion fixes both the node indices and
 * the sequence of random draws. Scoring only reads the matrix and the forest. Each worker writes
 * its own range of the sums, so no locking is needed there.
 */
#include "forest_kernels.hpp"

#include "quorvel/parallel.hpp"

#include <algorithm>
#include <cmath>

namespace outlier {

namespace {

template <class Value>
class TreeBuilder {
 public:
  TreeBuilder(const Matrix<Value>& matrix, int64_t max_height, int64_t depth_cap,
              bitgen_t& generator)
      : matrix_(matrix), max_height_(max_height), depth_cap_(depth_cap), generator_(generator) {}

  // Stores the node as a leaf first and fills in its split only after both subtrees exist, so
  // every early return leaves a valid leaf. Returns the node's index.
  int32_t build(int64_t* rows, int64_t count, int64_t height) {
    auto index = static_cast<int32_t>(nodes_.size());
    BuiltNode leaf;
    leaf.size = count;
    leaf.height = static_cast<int32_t>(height);
    nodes_.push_back(leaf);
    // The height limit is tested before the cap, so when both are equal a node there becomes a
    // leaf and the throw is not reached.
    if (height >= max_height_ || count <= 1) return index;
    if (height >= depth_cap_) throw DrawError(DrawError::Kind::too_deep);

    // Without this check, zero columns would turn into a huge unsigned bound in the draw below.
    if (matrix_.columns == 0) throw DrawError(DrawError::Kind::no_columns);
    auto feature = static_cast<int64_t>(
        legacy_random::bounded_draw(generator_, static_cast<uint64_t>(matrix_.columns - 1)));
    const Value* column = matrix_.data + feature;
    const int64_t stride = matrix_.columns;
    Value low = column[rows[0] * stride];
    Value high = low;
    bool not_a_number = false;
    for (int64_t i = 0; i < count; ++i) {
      Value value = column[rows[i] * stride];
      if (value != value) not_a_number = true;
      low = value < low ? value : low;
      high = value > high ? value : high;
    }
    // NumPy's max and min propagate NaN, and a NaN range is refused by uniform.
    if (!not_a_number && high == low) return index;
    // Widening first keeps float extremes such as 3e38 and -3e38 from overflowing; doubles that
    // far apart relative to their own limit still give infinity and throw.
    double range = static_cast<double>(high) - static_cast<double>(low);
    if (not_a_number || !std::isfinite(range)) throw DrawError(DrawError::Kind::range_not_finite);
    // With low 2, high 6 and a draw of 0.25 the split is 3. Constant columns returned earlier, so
    // they use up the feature draw but not this one.
    double split_value = static_cast<double>(low) + range * generator_.next_double(generator_.state);

    // NumPy compares a float32 column with a Python float in float32.
    const auto threshold = static_cast<Value>(split_value);
    // The order within each side may change, which is harmless: subtrees depend only on which rows
    // they hold.
    int64_t* middle = std::partition(rows, rows + count, [&](int64_t row) {
      return column[row * stride] < threshold;
    });
    int64_t left_count = middle - rows;
    // A draw of 0 puts the split at low, with no row below it; the node stays a leaf though both
    // draws are spent.
    if (left_count == 0 || left_count == count) return index;

    int32_t left = build(rows, left_count, height + 1);
    int32_t right = build(middle, count - left_count, height + 1);
    // Taken only after the recursion, because growing the vector there can move its elements and
    // invalidate earlier references.
    BuiltNode& node = nodes_[static_cast<size_t>(index)];
    node.feature = feature;
    node.split_value = split_value;
    node.left = left;
    node.right = right;
    return index;
  }

  std::vector<BuiltNode> take() { return std::move(nodes_); }

 private:
  const Matrix<Value>& matrix_;
  int64_t max_height_;
  int64_t depth_cap_;
  bitgen_t& generator_;
  std::vector<BuiltNode> nodes_;
};

template <class Value>
void score_rows(const Matrix<Value>& matrix, const FlatForest<Value>& forest, double* sums,
                int64_t begin, int64_t end) {
  // Blocks of rows keep each tree in cache while every row of the block walks
  // it; each row still adds the trees in their order. Rows walk a tree eight
  // at a time in lockstep, each for the tree's depth (a leaf leads to
  // itself), so that their independent loads overlap.
  constexpr int64_t kBlock = 128;
  constexpr int64_t kLanes = 8;
  using Node = typename FlatForest<Value>::Node;
  const Node* nodes = forest.nodes.data();
  const double* leaf_value = forest.leaf_value.data();
  const int64_t columns = matrix.columns;
  for (int64_t block = begin; block < end; block += kBlock) {
    const int64_t block_end = std::min(end, block + kBlock);
    for (int32_t root : forest.roots) {
      const int32_t steps = forest.depth[static_cast<size_t>(root)];
      int64_t row = block;
      for (; row + kLanes <= block_end; row += kLanes) {
        const Value* values = matrix.data + row * columns;
        int32_t at[kLanes];
        for (int64_t r = 0; r < kLanes; ++r) at[r] = root;
        for (int32_t step = 0; step < steps; ++step) {
          for (int64_t r = 0; r < kLanes; ++r) {
            const Node& node = nodes[at[r]];
            // The negated test yields 0 for left and 1 for right: with threshold 3, a value of 2
            // gives 0 and 3 gives 1. Writing it as >= would send NaN left.
            at[r] = node.child[!(values[r * columns + node.feature] < node.threshold)];
          }
        }
        for (int64_t r = 0; r < kLanes; ++r) sums[row + r] += leaf_value[at[r]];
      }
      // Handles what does not fill eight lanes: 300 rows end in a block of 44, five groups and
      // four single rows.
      for (; row < block_end; ++row) {
        const Value* values = matrix.data + row * columns;
        int32_t at = root;
        for (int32_t step = 0; step < steps; ++step) {
          const Node& node = nodes[at];
          at = node.child[!(values[node.feature] < node.threshold)];
        }
        sums[row] += leaf_value[at];
      }
    }
  }
}

}  // namespace

template <class Value>
std::vector<BuiltNode> build_tree(const Matrix<Value>& matrix, int64_t* rows, int64_t count,
                                  int64_t max_height, int64_t depth_cap,
                                  bitgen_t& generator) {
  TreeBuilder<Value> builder(matrix, max_height, depth_cap, generator);
  builder.build(rows, count, 0);
  return builder.take();
}

template <class Value>
void accumulate_path_lengths(const Matrix<Value>& matrix, const FlatForest<Value>& forest,
                             double* sums, unsigned threads) {
  constexpr int64_t kRowsPerWorker = 4096;
  // Rounds up: 10000 rows want 3 workers, whose share below is 3334 rows, the last taking 3332.
  // Zero rows or zero threads still give one worker.
  int64_t wanted = (matrix.rows + kRowsPerWorker - 1) / kRowsPerWorker;
  int64_t workers = std::max<int64_t>(1, std::min<int64_t>(threads, wanted));
  if (workers == 1) {
    score_rows(matrix, forest, sums, 0, matrix.rows);
    return;
  }
  int64_t share = (matrix.rows + workers - 1) / workers;
  quorvel::run_in_parallel(static_cast<size_t>(workers), [&](size_t worker) {
    int64_t begin = static_cast<int64_t>(worker) * share;
    int64_t end = std::min(matrix.rows, begin + share);
    if (begin < end) score_rows(matrix, forest, sums, begin, end);
  });
}

// The template bodies are visible only here, so another value type needs its own instantiations to
// link.
template std::vector<BuiltNode> build_tree<float>(const Matrix<float>&, int64_t*, int64_t, int64_t,
                                                  int64_t, bitgen_t&);
template std::vector<BuiltNode> build_tree<double>(const Matrix<double>&, int64_t*, int64_t,
                                                   int64_t, int64_t, bitgen_t&);
template void accumulate_path_lengths<float>(const Matrix<float>&, const FlatForest<float>&,
                                             double*, unsigned);
template void accumulate_path_lengths<double>(const Matrix<double>&, const FlatForest<double>&,
                                              double*, unsigned);

}  // namespace outlier
