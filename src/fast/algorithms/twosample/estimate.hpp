// The unbiased squared statistic of a labelling from its sums, how one
// test's rows are grouped, and the scorers' working memory. Plain C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exact_sums.hpp"

namespace twosample {

// The five sums the estimate is built from: K summed over rows and columns of
// the first group (x), of the second (y), rows of the first by columns of the
// second (xy), and the diagonal over each group.
struct GroupSums {
  double x = 0, y = 0, xy = 0, diag_x = 0, diag_y = 0;
};

// The unbiased squared statistic before it becomes a Python value. `applies`
// is false when no term applied or the estimate was clamped: the result is
// then the plain float 0.0 rather than a NumPy scalar.
struct Estimate {
  double value = 0;
  bool applies = false;
};

inline Estimate estimate(const GroupSums& sums, long long n_x, long long n_y) {
  const long long denom_x = n_x * (n_x - 1);
  const long long denom_y = n_y * (n_y - 1);
  Estimate result;
  if (denom_x > 0) {
    result.value += (sums.x - sums.diag_x) / static_cast<double>(denom_x);
    result.applies = true;
  }
  if (denom_y > 0) {
    result.value += (sums.y - sums.diag_y) / static_cast<double>(denom_y);
    result.applies = true;
  }
  if (n_x > 0 && n_y > 0) {
    result.value -= (2 * sums.xy) / (static_cast<double>(n_x) * static_cast<double>(n_y));
    result.applies = true;
  }
  if (result.value < 0) result = Estimate{};
  return result;
}

// The square root as NumPy computes it in the result precision; single
// precision values are exact in a double, so comparisons between statistics
// are the ones NumPy would make.
inline double statistic(const Estimate& squared, bool single) {
  if (!squared.applies) return 0.0;
  if (single) return static_cast<double>(std::sqrt(static_cast<float>(squared.value)));
  return std::sqrt(squared.value);
}

// Per-thread working memory of the scorers.
struct Scratch {
  std::vector<double> sums;
  std::vector<float> single_sums;
  std::vector<size_t> cursor;
  std::vector<size_t> undecided;
  // Sums shared by the groups of a tile (CosineScorer::sum_groups_shared).
  std::vector<size_t> single_path;  // per group: additions any of its terms met
  std::vector<uint8_t> pattern;     // per row: which groups of a chunk hold it
  std::vector<uint32_t> bucket_start, bucket_next, bucket_rows, selected;
  std::vector<float> bucket_sums;
};

// Exact sums over a group and over all rows, at one common scale, in the
// roles of Grouping::from_direct.
struct ExactParts {
  twosample::WideInteger inner, rows, columns, diagonal, total, diagonal_total;
};

// How one test splits its N pooled rows. Each labelling is scored through the
// group that is summed directly: the first group when it is not the larger
// one, else the second; the other sums follow from precomputed totals.
struct Grouping {
  size_t n = 0;
  long long n_x = 0, n_y = 0;
  bool single = false;  // statistics in float32, as NumPy gives them

  bool direct_is_x() const { return n_x <= n_y; }
  size_t direct_size() const { return static_cast<size_t>(direct_is_x() ? n_x : n_y); }
  size_t direct_first() const { return direct_is_x() ? 0 : static_cast<size_t>(n_x); }

  // `inner`: K over the direct group's rows and columns; `rows` and `columns`:
  // K's row and column sums over the direct group; `diagonal`: its diagonal.
  Estimate from_direct(double inner, double rows, double columns, double diagonal,
                       double total, double diagonal_total) const {
    const double rest = total - rows - columns + inner;
    GroupSums sums;
    if (direct_is_x()) {
      sums = {inner, rest, rows - inner, diagonal, diagonal_total - diagonal};
    } else {
      sums = {rest, inner, columns - inner, diagonal_total - diagonal, diagonal};
    }
    return estimate(sums, n_x, n_y);
  }

  // Σ of 1 / (the count each applying term divides by): how far the estimate
  // can move per unit its sums move.
  double weight() const {
    double total_weight = 0;
    if (n_x > 1) total_weight += 1.0 / (static_cast<double>(n_x) * static_cast<double>(n_x - 1));
    if (n_y > 1) total_weight += 1.0 / (static_cast<double>(n_y) * static_cast<double>(n_y - 1));
    if (n_x > 0 && n_y > 0) total_weight += 2.0 / (static_cast<double>(n_x) * static_cast<double>(n_y));
    return total_weight;
  }

  // The estimate, clamped at 0, times n_x' n_y' p q (n' = max(n, 1), p = n_x - 1
  // and q = n_y - 1 where that group has a within term, else 1), in exact
  // arithmetic from exact sums in the roles of from_direct.
  twosample::WideInteger exact_scaled(const ExactParts& parts) const {
    using twosample::WideInteger;
    const size_t limbs = parts.inner.limbs();
    WideInteger rest = parts.total;
    rest -= parts.rows;
    rest -= parts.columns;
    rest += parts.inner;
    WideInteger cross = direct_is_x() ? parts.rows : parts.columns;
    cross -= parts.inner;
    WideInteger other_diagonal = parts.diagonal_total;
    other_diagonal -= parts.diagonal;
    const WideInteger& within_x = direct_is_x() ? parts.inner : rest;
    const WideInteger& within_y = direct_is_x() ? rest : parts.inner;
    const WideInteger& diagonal_x = direct_is_x() ? parts.diagonal : other_diagonal;
    const WideInteger& diagonal_y = direct_is_x() ? other_diagonal : parts.diagonal;
    const auto p = static_cast<uint64_t>(n_x > 1 ? n_x - 1 : 1);
    const auto q = static_cast<uint64_t>(n_y > 1 ? n_y - 1 : 1);
    const auto x_count = static_cast<uint64_t>(std::max<long long>(n_x, 1));
    const auto y_count = static_cast<uint64_t>(std::max<long long>(n_y, 1));
    WideInteger result(limbs);
    if (n_x > 1) {
      WideInteger term = within_x;
      term -= diagonal_x;
      term *= y_count * q;
      result += term;
    }
    if (n_y > 1) {
      WideInteger term = within_y;
      term -= diagonal_y;
      term *= x_count * p;
      result += term;
    }
    if (n_x > 0 && n_y > 0) {
      cross *= p * q;
      cross *= 2;
      result -= cross;
    }
    if (result.negative()) result.clear();
    return result;
  }
};

// The observed statistic, and the squared estimate it came from.
struct Observed {
  double statistic = 0;
  double squared = 0;
};

// K summed against weighted labels, as twosample_sq_from_labels defines
// its sums: any label values, not only 0 and 1.
template <class T> GroupSums weighted_sums(const T* K, size_t n, const std::vector<double>& lab_x,
                        const std::vector<double>& lab_y) {
  GroupSums sums;
  for (size_t i = 0; i < n; ++i) {
    const T* row = K + i * n;
    double k_labx = 0, k_laby = 0;
    for (size_t j = 0; j < n; ++j) {
      k_labx += row[j] * lab_x[j];
      k_laby += row[j] * lab_y[j];
    }
    sums.x += lab_x[i] * k_labx;
    sums.y += lab_y[i] * k_laby;
    sums.xy += lab_x[i] * k_laby;
    sums.diag_x += row[i] * lab_x[i];
    sums.diag_y += row[i] * lab_y[i];
  }
  return sums;
}

}  // namespace twosample
