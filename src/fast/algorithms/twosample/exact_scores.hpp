// Exact decisions of near ties: the labellings whose computed statistic
// comes too close to the observed one for rounding to decide are rescored in
// exact arithmetic. Plain C++.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

#include "estimate.hpp"
#include "exact_sums.hpp"
#include "row_sums.hpp"

namespace twosample {

// Decides in exact arithmetic whether a group's statistic is at least the
// observed one: for the labellings that rounding leaves too close to call.
// The sums over all rows and the observed group's are made once, on first
// use, by whichever thread needs them first.
class ExactScores {
 public:
  explicit ExactScores(Grouping grouping) : grouping_(grouping) {}
  virtual ~ExactScores() = default;
  ExactScores(const ExactScores&) = delete;
  ExactScores& operator=(const ExactScores&) = delete;

  bool at_least_observed(const uint32_t* group) const {
    std::call_once(prepared_, [&] {
      prepare();
      std::vector<uint32_t> observed(grouping_.direct_size());
      std::iota(observed.begin(), observed.end(), static_cast<uint32_t>(grouping_.direct_first()));
      observed_ = scaled(observed.data());
    });
    return twosample::WideInteger::compare(scaled(group), observed_) >= 0;
  }

 protected:
  // Fills the sums over all rows into `totals_`.
  virtual void prepare() const = 0;
  // The group's own sums (inner, rows, columns, diagonal) into `parts`.
  virtual void group_sums(const uint32_t* group, ExactParts& parts) const = 0;

  // Picks the scale (the lowest bit of any of the `count` values) and a
  // width for sums of them (twosample::limbs_for).
  template <class T>
  void choose_scale(const T* values, size_t count, int count_bits, int degree,
                    int extra_bits) const {
    twosample::ExponentRange range;
    for (size_t e = 0; e < count; ++e) range.include(values[e]);
    scale_ = range.lowest;
    limbs_ = twosample::limbs_for(range, count_bits, degree, extra_bits);
  }

  const Grouping grouping_;
  mutable ExactParts totals_;
  mutable int scale_ = 0;
  mutable size_t limbs_ = 0;

 private:
  twosample::WideInteger scaled(const uint32_t* group) const {
    ExactParts parts = totals_;
    group_sums(group, parts);
    return grouping_.exact_scaled(parts);
  }

  mutable std::once_flag prepared_;
  mutable twosample::WideInteger observed_;
};

// Exact sums under the cosine kernel, from the normalised rows Zn: K[i][j] is
// the exact dot product of rows i and j.
template <class T>
class RowExact final : public ExactScores {
 public:
  RowExact(Grouping grouping, const T* rows, size_t d)
      : ExactScores(grouping), Zn_(rows), d_(d) {}

 private:
  void prepare() const override {
    const size_t n = grouping_.n;
    choose_scale(Zn_, n * d_, 33, 2, 33);
    std::vector<twosample::WideInteger> columns(d_, twosample::WideInteger(limbs_));
    totals_.diagonal_total = twosample::WideInteger(limbs_);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < d_; ++k) {
        const double value = Zn_[i * d_ + k];
        twosample::add_value(columns[k], value, scale_);
        twosample::add_value_product(totals_.diagonal_total, value, value, scale_);
      }
    }
    totals_.total = twosample::WideInteger(limbs_);
    for (const auto& column : columns) totals_.total.add_product(column, column);
    column_totals_ = std::move(columns);
  }

  void group_sums(const uint32_t* group, ExactParts& parts) const override {
    const size_t m = grouping_.direct_size();
    std::vector<twosample::WideInteger> sums(d_, twosample::WideInteger(limbs_));
    parts.diagonal = twosample::WideInteger(limbs_);
    for (size_t a = 0; a < m; ++a) {
      const T* z = Zn_ + static_cast<size_t>(group[a]) * d_;
      for (size_t k = 0; k < d_; ++k) {
        twosample::add_value(sums[k], z[k], scale_);
        twosample::add_value_product(parts.diagonal, z[k], z[k], scale_);
      }
    }
    parts.inner = twosample::WideInteger(limbs_);
    parts.rows = twosample::WideInteger(limbs_);
    for (size_t k = 0; k < d_; ++k) {
      parts.inner.add_product(sums[k], sums[k]);
      parts.rows.add_product(sums[k], column_totals_[k]);
    }
    parts.columns = parts.rows;
  }

  const T* Zn_;
  size_t d_;
  mutable std::vector<twosample::WideInteger> column_totals_;
};

// Exact sums of the entries of a kernel matrix K (finite entries only).
template <class T>
class KernelExact final : public ExactScores {
 public:
  KernelExact(Grouping grouping, const T* K) : ExactScores(grouping), K_(K) {}

 private:
  void prepare() const override {
    const size_t n = grouping_.n;
    choose_scale(K_, n * n, 66, 1, 0);
    row_.assign(n, twosample::WideInteger(limbs_));
    column_.assign(n, twosample::WideInteger(limbs_));
    totals_.total = twosample::WideInteger(limbs_);
    totals_.diagonal_total = twosample::WideInteger(limbs_);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        twosample::add_value(row_[i], K_[i * n + j], scale_);
        twosample::add_value(column_[j], K_[i * n + j], scale_);
      }
      totals_.total += row_[i];
      twosample::add_value(totals_.diagonal_total, K_[i * n + i], scale_);
    }
  }

  void group_sums(const uint32_t* group, ExactParts& parts) const override {
    const size_t n = grouping_.n;
    const size_t m = grouping_.direct_size();
    parts.inner = twosample::WideInteger(limbs_);
    parts.rows = twosample::WideInteger(limbs_);
    parts.columns = twosample::WideInteger(limbs_);
    parts.diagonal = twosample::WideInteger(limbs_);
    for (size_t a = 0; a < m; ++a) {
      const size_t i = group[a];
      for (size_t b = 0; b < m; ++b) twosample::add_value(parts.inner, K_[i * n + group[b]], scale_);
      parts.rows += row_[i];
      parts.columns += column_[i];
      twosample::add_value(parts.diagonal, K_[i * n + i], scale_);
    }
  }

  const T* K_;
  mutable std::vector<twosample::WideInteger> row_, column_;
};

// The widest any computed estimate can be from the exact one, times two (the
// observed estimate is computed the same way): every sum the estimate is
// built from adds terms whose magnitudes total at most `magnitudes`, and no
// term meets more than `roundings` roundings on its way; the terms of the
// estimate divide those sums by counts (`weight`). Sixteen covers the few sums
// that enter each term of the estimate and the arithmetic of this bound.
inline double exact_window(const Grouping& grouping, double magnitudes, size_t roundings) {
  const double gamma = rounding_gamma(static_cast<double>(roundings), 0x1p-53);
  const double window = 32 * gamma * magnitudes * grouping.weight();
  return std::isfinite(window) ? window : std::numeric_limits<double>::infinity();
}

// Whether the group counts: its statistic as computed is at least the
// observed one, or it is too close to call and is so in exact arithmetic.
template <class Scorer>
bool counts(const Scorer& scorer, const Estimate& squared, const uint32_t* group,
            const Observed& observed) {
  if (statistic(squared, scorer.grouping.single) >= observed.statistic) return true;
  return scorer.exact != nullptr && squared.value + scorer.window >= observed.squared &&
         scorer.exact->at_least_observed(group);
}

// How many of `count` groups count against `observed`, each scored in full
// by `squared_batch`.
template <class Scorer>
size_t count_scored_at_least(const Scorer& scorer, const uint32_t* groups, size_t count,
                             const Observed& observed, Scratch& scratch) {
  constexpr size_t kMostGroups = 16;
  const size_t m = scorer.grouping.direct_size();
  Estimate estimates[kMostGroups];
  size_t at_least = 0;
  for (size_t first = 0; first < count; first += kMostGroups) {
    const size_t how_many = std::min(kMostGroups, count - first);
    scorer.squared_batch(groups + first * m, how_many, estimates, scratch);
    for (size_t b = 0; b < how_many; ++b) {
      if (counts(scorer, estimates[b], groups + (first + b) * m, observed)) ++at_least;
    }
  }
  return at_least;
}

}  // namespace twosample
