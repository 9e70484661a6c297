// Passes over rows of floats, plain C++: sums of rows in the orders the
// scorers rely on, dot products, normalisation, column totals, and work split
// by rows over the worker pool.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <quorvel/parallel.hpp>

namespace twosample {

// Runs `body(begin, end)` over contiguous ranges covering rows [0, rows), on
// as many threads as the work pays for: waking a pooled thread costs about as
// much as some tens of thousands of these elements. Each row is handled whole
// by one thread, so per-row results do not depend on the split.
template <class Body>
void over_row_ranges(size_t rows, size_t work_per_row, const Body& body) {
  constexpr size_t kMinWorkPerThread = size_t{1} << 15;
  const size_t hardware = quorvel::usable_cores();
  const size_t by_work = rows * work_per_row / kMinWorkPerThread;
  const size_t threads = std::max<size_t>(1, std::min({hardware, rows, by_work}));
  quorvel::run_in_parallel(threads, [&](size_t index) {
    body(rows * index / threads, rows * (index + 1) / threads);
  });
}

// Row adds, defined per row type and built for AVX2 too (picked at load
// time): sum += row, and sum += four or eight rows at once (one pass over
// `sum` instead of four or eight), widened to doubles; and the same three kept
// in single precision for float rows (the bounded first pass of the cosine
// scorer).
#define QUORVEL_ROW_ADDS_FOR(T)                                               \
  void add_row(double* sum, const T* row, size_t d);                          \
  void add_four_rows(double* sum, const T* const* rows, size_t d);            \
  void add_eight_rows(double* sum, const T* const* rows, size_t d);           \
  double self_dot(const T* row, size_t d);                                    \
  double dot_with(const T* row, const double* other, size_t d);               \
  void divide_row(const T* row, T norm, float* out, size_t d);                \
  void divide_row(const T* row, T norm, double* out, size_t d);               \
  void add_to_totals(double* column, double* magnitude, const T* row, size_t d);
QUORVEL_ROW_ADDS_FOR(float)
QUORVEL_ROW_ADDS_FOR(double)
#undef QUORVEL_ROW_ADDS_FOR
void add_row_single(float* sum, const float* row, size_t d);
void add_four_rows_single(float* sum, const float* const* rows, size_t d);
void add_eight_rows_single(float* sum, const float* const* rows, size_t d);

// The other passes over whole rows, defined alike: Σ z² (self_dot), z·other
// (dot_with), row / norm into either output type (divide_row), and a row added
// into column totals and into their magnitudes Σ|z| (add_to_totals).

// The row adds by accumulator type: doubles take any row type, floats take
// float rows (the single-precision pass of the cosine scorer).
template <class Row>
inline void add_rows_into(double* sum, const Row* const* rows, size_t count, size_t d) {
  if (count == 8) {
    add_eight_rows(sum, rows, d);
  } else {
    add_four_rows(sum, rows, d);
  }
}

inline void add_rows_into(float* sum, const float* const* rows, size_t count, size_t d) {
  if (count == 8) {
    add_eight_rows_single(sum, rows, d);
  } else {
    add_four_rows_single(sum, rows, d);
  }
}

template <class Row>
inline void add_one_row(double* sum, const Row* row, size_t d) {
  add_row(sum, row, d);
}

inline void add_one_row(float* sum, const float* row, size_t d) { add_row_single(sum, row, d); }

// Over the normalised rows Zn: the column totals Σ_i Zn[i] and magnitudes
// Σ_i |Zn[i]| per feature, and K's diagonal Zn[i]·Zn[i].
struct RowTotals {
  std::vector<double> column, magnitude, diagonal;
};

// RowTotals gathered per fixed block of rows, on any thread, and combined in
// block order: the same sums whatever the number of threads.
class BlockTotals {
 public:
  static constexpr size_t kBlock = 64;
  static size_t block_count(size_t n) { return (n + kBlock - 1) / kBlock; }

  // Runs `body(block, begin, end)` for every block of rows, in parallel.
  template <class Body>
  static void over_blocks(size_t n, size_t d, const Body& body) {
    over_row_ranges(block_count(n), kBlock * d, [&](size_t first, size_t last) {
      for (size_t block = first; block < last; ++block) {
        body(block, block * kBlock, std::min(n, (block + 1) * kBlock));
      }
    });
  }

  template <class T>
  static RowTotals of(const T* Zn, size_t n, size_t d) {
    BlockTotals totals(n, d);
    over_blocks(n, d, [&](size_t block, size_t begin, size_t end) {
      totals.add_block(block, Zn, begin, end);
    });
    return totals.combine();
  }

  BlockTotals(size_t n, size_t d)
      : d_(d),
        column_(block_count(n) * d, 0.0),
        magnitude_(block_count(n) * d, 0.0),
        diagonal_(n, 0.0) {}

  // Rows [begin, end) of Zn, which make up block `block`.
  template <class T>
  void add_block(size_t block, const T* Zn, size_t begin, size_t end) {
    double* column = column_.data() + block * d_;
    double* magnitude = magnitude_.data() + block * d_;
    for (size_t i = begin; i < end; ++i) {
      const T* z = Zn + i * d_;
      add_to_totals(column, magnitude, z, d_);
      diagonal_[i] = self_dot(z, d_);
    }
  }

  RowTotals combine() {
    RowTotals totals{std::vector<double>(d_, 0.0), std::vector<double>(d_, 0.0),
                     std::move(diagonal_)};
    for (size_t start = 0; start < column_.size(); start += d_) {
      for (size_t k = 0; k < d_; ++k) {
        totals.column[k] += column_[start + k];
        totals.magnitude[k] += magnitude_[start + k];
      }
    }
    return totals;
  }

 private:
  size_t d_;
  std::vector<double> column_, magnitude_, diagonal_;
};

// γ_n = n·u / (1 - n·u): the relative error bound of n roundings with unit
// roundoff u.
// Infinite once n·u reaches 1/2, where no bound of this form is worth having.
inline double rounding_gamma(double n, double unit) {
  if (n * unit >= 0.5) return std::numeric_limits<double>::infinity();
  return n * unit / (1 - n * unit);
}

}  // namespace twosample
