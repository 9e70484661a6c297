// The scorers of labellings: from a kernel matrix K (any kernel), and from
// the normalised rows under the cosine kernel (K never built). Each counts the
// groups of a tile whose statistic is at least the observed one. Plain C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "estimate.hpp"
#include "exact_scores.hpp"
#include "row_sums.hpp"

namespace twosample {

// Scores labellings from a kernel matrix K (any kernel).
template <class T>
struct KernelScorer {
  Grouping grouping;
  const T* K = nullptr;
  bool is_symmetric = false;
  std::vector<double> row, column, diagonal;
  double total = 0, diagonal_total = 0;
  // Σ |K[i][j]|: bounds every sum over K.
  double magnitudes = 0;
  // Set by the caller when near ties are to be decided exactly: the exact
  // sums, and how far a computed estimate may be from its exact value
  // (exact_window).
  const ExactScores* exact = nullptr;
  double window = 0;

  KernelScorer(Grouping g, const T* kernel) : grouping(g), K(kernel) {
    const size_t n = g.n;
    row.assign(n, 0.0);
    column.assign(n, 0.0);
    diagonal.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const T* r = K + i * n;
      double row_sum = 0;
      for (size_t j = 0; j < n; ++j) {
        row_sum += r[j];
        column[j] += r[j];
        magnitudes += std::fabs(static_cast<double>(r[j]));
      }
      row[i] = row_sum;
      diagonal[i] = r[i];
      total += row_sum;
      diagonal_total += r[i];
    }
    // The sum of n² magnitudes is itself rounded.
    magnitudes *= 1 + rounding_gamma(static_cast<double>(n) * static_cast<double>(n), 0x1p-53);
    is_symmetric = symmetric(K, n);
  }

  // Row sums and the total take up to 2n roundings per term, a group's sums
  // a few more.
  size_t roundings() const { return 2 * grouping.n + 64; }

  // Whether K equals its transpose exactly, compared in square blocks so that
  // the transposed reads stay in cache.
  static bool symmetric(const T* K, size_t n) {
    constexpr size_t kBlock = 64;
    for (size_t bi = 0; bi < n; bi += kBlock) {
      for (size_t bj = bi; bj < n; bj += kBlock) {
        for (size_t i = bi; i < std::min(n, bi + kBlock); ++i) {
          for (size_t j = std::max(bj, i + 1); j < std::min(n, bj + kBlock); ++j) {
            if (!(K[i * n + j] == K[j * n + i])) return false;
          }
        }
      }
    }
    return true;
  }

  double work_per_permutation() const {
    const auto m = static_cast<double>(grouping.direct_size());
    return m * m * (is_symmetric ? 0.5 : 1.0) + static_cast<double>(grouping.n);
  }

  size_t count_at_least(const uint32_t* groups, size_t count, const Observed& observed,
                        Scratch& scratch) const {
    return count_scored_at_least(*this, groups, count, observed, scratch);
  }

  // Groups are scored a tile at a time, walking K's rows in order so that each
  // row is read from memory once per tile rather than once per group. Every
  // group still adds its rows in ascending order (the group is sorted), so a
  // given set always adds up the same way and a labelling equal to the
  // observed one ties exactly.
  void squared_batch(const uint32_t* groups, size_t count, Estimate* results,
                     Scratch& scratch) const {
    const size_t m = grouping.direct_size();
    const size_t n = grouping.n;
    scratch.sums.assign(count, 0.0);
    scratch.cursor.assign(count, 0);
    for (size_t i = 0; i < n; ++i) {
      const T* r = K + i * n;
      for (size_t c = 0; c < count; ++c) {
        const uint32_t* group = groups + c * m;
        size_t& a = scratch.cursor[c];
        if (a == m || group[a] != i) continue;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        // A symmetric block is twice its upper triangle plus its diagonal.
        size_t b = is_symmetric ? a + 1 : 0;
        for (; b + 4 <= m; b += 4) {
          s0 += r[group[b]];
          s1 += r[group[b + 1]];
          s2 += r[group[b + 2]];
          s3 += r[group[b + 3]];
        }
        for (; b < m; ++b) s0 += r[group[b]];
        const double partial = (s0 + s1) + (s2 + s3);
        scratch.sums[c] += is_symmetric ? 2 * partial + r[i] : partial;
        ++a;
      }
    }
    for (size_t c = 0; c < count; ++c) {
      const uint32_t* group = groups + c * m;
      double rows = 0, columns = 0, diag = 0;
      for (size_t a = 0; a < m; ++a) {
        rows += row[group[a]];
        columns += column[group[a]];
        diag += diagonal[group[a]];
      }
      results[c] = grouping.from_direct(scratch.sums[c], rows, columns, diag, total,
                                        diagonal_total);
    }
  }
};

// Scores labellings under the cosine kernel from the normalised rows Zn
// themselves: K = Zn·Znᵀ, so K summed over a group is the squared norm of the
// group's row sum. A permutation costs m·d instead of m², and K is never built.
template <class T>
struct CosineScorer {
  Grouping grouping;
  const T* Zn = nullptr;
  size_t d = 0;
  std::vector<double> row, diagonal;  // K's row sums and diagonal
  // Σ_i |Zn[i][k]| over all rows: bounds the rounding of any group's sum.
  std::vector<double> magnitude_total;
  double total = 0, diagonal_total = 0;
  // How many groups of a tile share one pass over the rows in the single
  // precision sums (1: each group is summed on its own); see sum_groups_shared.
  size_t shared_chunk = 1;
  // 1 + the relative rounding of `magnitude_total` itself: a block's rows,
  // then the blocks, are summed one after another.
  double magnitude_rounding = 1;
  // As in KernelScorer.
  const ExactScores* exact = nullptr;
  double window = 0;

  CosineScorer(Grouping g, const T* normalized, size_t features, RowTotals totals)
      : grouping(g),
        Zn(normalized),
        d(features),
        diagonal(std::move(totals.diagonal)),
        magnitude_total(std::move(totals.magnitude)) {
    const size_t n = g.n;
    const std::vector<double>& column_total = totals.column;
    row.assign(n, 0.0);
    over_row_ranges(n, d, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) row[i] = dot_with(Zn + i * d, column_total.data(), d);
    });
    for (double self : diagonal) diagonal_total += self;
    for (double c : column_total) total += c * c;
    shared_chunk = best_shared_chunk();
    magnitude_rounding = 1 + rounding_gamma(static_cast<double>(BlockTotals::kBlock +
                                                                BlockTotals::block_count(n) + 1),
                                            0x1p-53);
  }

  // Σ_i Σ_j |Zn[i]|·|Zn[j]| (element-wise magnitudes): bounds every sum of K
  // entries, and their rounding.
  double magnitudes() const {
    double bound = 0;
    for (double column : magnitude_total) bound += column * column;
    return bound * magnitude_rounding * magnitude_rounding *
           (1 + rounding_gamma(static_cast<double>(d + 2), 0x1p-53));
  }

  // A term meets at most the additions of the column totals (a block, then
  // the blocks), of a group's sum, the d products of a dot product, and a few
  // more in the estimate.
  size_t roundings() const {
    return grouping.n + d + BlockTotals::kBlock + BlockTotals::block_count(grouping.n) + 64;
  }

  // The chunk size with the fewest row additions per group: c groups of m
  // random members out of n hold about n(1 - (1 - m/n)^c) rows between them,
  // each added once, and each group then adds 2^(c-1) bucket sums; a group on
  // its own adds m rows. Sharing must save a fifth to pay for sorting rows.
  size_t best_shared_chunk() const {
    const auto n = static_cast<double>(grouping.n);
    const auto m = static_cast<double>(grouping.direct_size());
    if (!std::is_same_v<T, float> || n == 0) return 1;
    size_t best = 1;
    double best_cost = 0.8 * m;
    for (size_t chunk = 2; chunk <= kMostShared; ++chunk) {
      const auto c = static_cast<double>(chunk);
      const double cost = n * (1 - std::pow(1 - m / n, c)) / c + std::ldexp(1.0, static_cast<int>(chunk) - 1);
      if (cost < best_cost) {
        best = chunk;
        best_cost = cost;
      }
    }
    return best;
  }

  // K's row sums and diagonal summed over a group, in four interleaved
  // partial sums: faster than one chain, and in a fixed order, so that both
  // passes over a group get the same totals.
  std::pair<double, double> member_totals(const uint32_t* group) const {
    const size_t m = grouping.direct_size();
    double rows[4] = {}, diag[4] = {};
    size_t a = 0;
    for (; a + 4 <= m; a += 4) {
      for (size_t j = 0; j < 4; ++j) {
        rows[j] += row[group[a + j]];
        diag[j] += diagonal[group[a + j]];
      }
    }
    for (; a < m; ++a) {
      rows[0] += row[group[a]];
      diag[0] += diagonal[group[a]];
    }
    return {(rows[0] + rows[1]) + (rows[2] + rows[3]), (diag[0] + diag[1]) + (diag[2] + diag[3])};
  }

  double work_per_permutation() const {
    return static_cast<double>(grouping.direct_size()) * static_cast<double>(d) +
           static_cast<double>(grouping.n);
  }
  // Sums each group of the tile into its `d` accumulators of `sums`, a block
  // of rows at a time: a block is added into every group that holds its rows
  // before the next is read, so rows come from cache. Each group adds its
  // sorted members eight at a time (an eight may reach back into the previous
  // block, still in cache), then what is left as a four and singles, so a set
  // of rows always adds up the same way and a labelling equal to the observed
  // one ties exactly.
  template <class Accumulator>
  void sum_groups(const uint32_t* groups, size_t count, std::vector<Accumulator>& sums,
                  Scratch& scratch) const {
    constexpr size_t kRowBlock = 32;
    const size_t m = grouping.direct_size();
    sums.assign(count * d, Accumulator(0));
    scratch.cursor.assign(count, 0);
    const T* rows[8];
    auto gather = [&](const uint32_t* members, size_t how_many) {
      for (size_t r = 0; r < how_many; ++r) rows[r] = Zn + static_cast<size_t>(members[r]) * d;
    };
    for (size_t start = 0; start < grouping.n; start += kRowBlock) {
      const size_t end = start + kRowBlock;
      for (size_t b = 0; b < count; ++b) {
        const uint32_t* group = groups + b * m;
        size_t& next = scratch.cursor[b];
        for (; next + 8 <= m && group[next + 7] < end; next += 8) {
          gather(group + next, 8);
          add_rows_into(sums.data() + b * d, rows, 8, d);
        }
      }
    }
    for (size_t b = 0; b < count; ++b) {
      const uint32_t* group = groups + b * m;
      Accumulator* sum = sums.data() + b * d;
      size_t next = scratch.cursor[b];
      if (next + 4 <= m) {
        gather(group + next, 4);
        add_rows_into(sum, rows, 4, d);
        next += 4;
      }
      for (; next < m; ++next) add_one_row(sum, Zn + static_cast<size_t>(group[next]) * d, d);
    }
  }

  static constexpr size_t kMostShared = 6;

  // The additions a term meets when `count` terms are summed as sum_listed
  // does: at most three inside its eight (two in a four), then one per
  // accumulation into the sum after that.
  static size_t summed_additions(size_t count) {
    return 3 + count / 8 + (count % 8 >= 4 ? 1 : 0) + count % 4;
  }

  // sum = Σ_a base[index[a]·d ...], as sum_groups adds a group: eights in
  // order, then a four, then singles.
  static void sum_listed(float* sum, const float* base, const uint32_t* index, size_t count,
                         size_t d) {
    std::fill(sum, sum + d, 0.0f);
    const float* rows[8];
    size_t a = 0;
    for (; a + 8 <= count; a += 8) {
      for (size_t r = 0; r < 8; ++r) rows[r] = base + static_cast<size_t>(index[a + r]) * d;
      add_rows_into(sum, rows, 8, d);
    }
    if (a + 4 <= count) {
      for (size_t r = 0; r < 4; ++r) rows[r] = base + static_cast<size_t>(index[a + r]) * d;
      add_rows_into(sum, rows, 4, d);
      a += 4;
    }
    for (; a < count; ++a) add_one_row(sum, base + static_cast<size_t>(index[a]) * d, d);
  }

  // The single precision sums of a tile's groups, `shared_chunk` groups at a
  // time: rows are sorted (stably) into buckets by which of the chunk's
  // groups hold them, each bucket is summed once, and each group sums the
  // buckets that hold its rows. A term then meets at most the additions of
  // its bucket's sum plus those of its group's sum of buckets, which
  // `single_path` records per group for the error bound.
  void sum_groups_shared(const uint32_t* groups, size_t count, Scratch& scratch) const {
    const size_t n = grouping.n;
    const size_t m = grouping.direct_size();
    scratch.single_sums.resize(count * d);
    scratch.single_path.resize(count);
    scratch.pattern.resize(n);
    scratch.bucket_rows.resize(n);
    for (size_t first = 0; first < count; first += shared_chunk) {
      const size_t chunk = std::min(shared_chunk, count - first);
      const size_t buckets = size_t{1} << chunk;
      std::fill(scratch.pattern.begin(), scratch.pattern.end(), 0);
      for (size_t b = 0; b < chunk; ++b) {
        const uint32_t* group = groups + (first + b) * m;
        for (size_t a = 0; a < m; ++a) scratch.pattern[group[a]] |= static_cast<uint8_t>(1U << b);
      }
      scratch.bucket_start.assign(buckets + 1, 0);
      for (size_t i = 0; i < n; ++i) ++scratch.bucket_start[scratch.pattern[i] + 1];
      for (size_t s = 1; s <= buckets; ++s) scratch.bucket_start[s] += scratch.bucket_start[s - 1];
      scratch.bucket_next.assign(scratch.bucket_start.begin(), scratch.bucket_start.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        scratch.bucket_rows[scratch.bucket_next[scratch.pattern[i]]++] = static_cast<uint32_t>(i);
      }
      scratch.bucket_sums.resize(buckets * d);
      size_t deepest[kMostShared] = {};
      for (size_t s = 1; s < buckets; ++s) {
        const size_t rows = scratch.bucket_start[s + 1] - scratch.bucket_start[s];
        sum_listed(scratch.bucket_sums.data() + s * d, Zn,
                   scratch.bucket_rows.data() + scratch.bucket_start[s], rows, d);
        for (size_t b = 0; b < chunk; ++b) {
          if ((s >> b) & 1U) deepest[b] = std::max(deepest[b], summed_additions(rows));
        }
      }
      scratch.selected.resize(buckets);
      for (size_t b = 0; b < chunk; ++b) {
        size_t holding = 0;
        for (size_t s = 1; s < buckets; ++s) {
          if ((s >> b) & 1U) scratch.selected[holding++] = static_cast<uint32_t>(s);
        }
        sum_listed(scratch.single_sums.data() + (first + b) * d, scratch.bucket_sums.data(),
                   scratch.selected.data(), holding, d);
        scratch.single_path[first + b] = deepest[b] + summed_additions(holding);
      }
    }
  }

  // Single precision rows are first summed in single precision, which costs
  // about half as much (and less again when the groups of a tile share bucket
  // sums), and the rounding of that and of the double sums is bounded
  // rigorously: a sum computed along a tree in which no term meets more than
  // h additions is within γ_h·Σ|terms| of the exact sum (h ≤ m-1 for any
  // order), per coordinate, and Σ|terms| ≤ Σ over all rows. The estimate is
  // a composition of correctly rounded additions, subtractions and divisions
  // by positive counts in which `inner` only ever raises the value
  // (from_direct), and the clamp, square root and float rounding keep that
  // order, so a comparison that comes out the same at both ends of the
  // interval is the one the double sums make. Only a group whose interval
  // straddles `observed` (or whose bound is not finite) is summed again in
  // doubles.
  size_t count_at_least(const uint32_t* groups, size_t count, const Observed& observed,
                        Scratch& scratch) const {
    if constexpr (!std::is_same_v<T, float>) {
      return count_scored_at_least(*this, groups, count, observed, scratch);
    } else {
      const size_t m = grouping.direct_size();
      if (shared_chunk > 1 && count > 1) {
        sum_groups_shared(groups, count, scratch);
      } else {
        sum_groups(groups, count, scratch.single_sums, scratch);
        scratch.single_path.assign(count, summed_additions(m));
      }
      // The double path's sums take no more than m-1 additions of their own.
      const double double_path = m > 0 ? static_cast<double>(m - 1) : 0.0;
      // The double sums of d squares (here and in the double path), and the
      // arithmetic of the bound itself.
      const double squares_error = rounding_gamma(static_cast<double>(2 * d + 8), 0x1p-53) + 1e-12;
      // `spread` is a sum of d terms of a few roundings each.
      const double spread_rounding =
          (1 + rounding_gamma(static_cast<double>(d + 4), 0x1p-53)) * (1 + 1e-12);
      size_t at_least = 0;
      scratch.undecided.clear();
      for (size_t b = 0; b < count; ++b) {
        const uint32_t* group = groups + b * m;
        const float* sum = scratch.single_sums.data() + b * d;
        const double sum_error =
            (rounding_gamma(static_cast<double>(scratch.single_path[b]), 0x1p-24) +
             rounding_gamma(double_path, 0x1p-53)) * magnitude_rounding * (1 + 1e-12);
        const auto [member_rows, diag] = member_totals(group);
        double squares = 0, spread = 0;
        for (size_t k = 0; k < d; ++k) {
          const double s = sum[k];
          const double e = sum_error * magnitude_total[k];
          squares += s * s;
          spread += e * (2 * std::fabs(s) + e);
        }
        const double margin =
            spread * spread_rounding + squares_error * (squares + spread) + 1e-300;
        auto squared_at = [&](double inner) {
          return grouping.from_direct(inner, member_rows, member_rows, diag, total,
                                      diagonal_total);
        };
        // The estimate only grows with `inner`. Counted for sure when its low
        // end counts; left out for sure when its high end neither counts nor
        // comes within the exact window of the observed estimate.
        const Estimate low = squared_at(squares - margin);
        const Estimate high = squared_at(squares + margin);
        const bool decided = std::isfinite(margin);
        if (decided && statistic(low, grouping.single) >= observed.statistic) {
          ++at_least;
        } else if (decided && statistic(high, grouping.single) < observed.statistic &&
                   (exact == nullptr || high.value + window < observed.squared)) {
          continue;
        } else {
          scratch.undecided.push_back(b);
        }
      }
      for (size_t b : scratch.undecided) {
        at_least += count_scored_at_least(*this, groups + b * m, 1, observed, scratch);
      }
      return at_least;
    }
  }

  // The squared statistics of a tile of groups, from sums in doubles.
  void squared_batch(const uint32_t* groups, size_t count, Estimate* results,
                     Scratch& scratch) const {
    const size_t m = grouping.direct_size();
    sum_groups(groups, count, scratch.sums, scratch);
    for (size_t b = 0; b < count; ++b) {
      const uint32_t* group = groups + b * m;
      const double* sum = scratch.sums.data() + b * d;
      const auto [rows, diag] = member_totals(group);
      double inner = 0;
      for (size_t k = 0; k < d; ++k) inner += sum[k] * sum[k];
      results[b] = grouping.from_direct(inner, rows, rows, diag, total, diagonal_total);
    }
  }
};

}  // namespace twosample
