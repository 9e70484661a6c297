// Normalising rows to unit length in their own precision, plain C++: a scan
// for rows without a cosine similarity and rows whose squares leave the
// normal range, and the division of each row by its norm.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "row_sums.hpp"

namespace twosample {

// Why a row of Z has no cosine similarity.
enum class RowFault { none, zero, not_finite };

struct FaultyRow {
  size_t row = 0;
  RowFault fault = RowFault::none;
};

// The binary exponents e (largest magnitude in [2^(e-1), 2^e)) for which a
// row's squares keep full precision and their sum over d features stays
// finite in T: NumPy's norm is exact to rounding there. Rows outside are
// scaled by 2^-e first, which cosine similarity does not notice.
template <class T>
inline std::pair<int, int> unscaled_exponents(size_t d) {
  using limits = std::numeric_limits<T>;
  const int feature_bits = static_cast<int>(std::ceil(std::log2(static_cast<double>(d) + 1)));
  return {(limits::min_exponent + limits::digits) / 2 + 1,
          (limits::max_exponent - 2 - feature_bits) / 2};
}

// What a look over Z's rows found: the first row without a cosine
// similarity, and the rows to scale by 2^-exponent before their norms are
// taken, in order.
struct RowScan {
  FaultyRow fault;
  std::vector<size_t> scaled_rows;
  std::vector<int> exponents;
};

template <class In>
RowScan scan_rows(const In* Z, size_t n, size_t d) {
  const auto [lowest, highest] = unscaled_exponents<In>(d);
  std::vector<RowScan> blocks(BlockTotals::block_count(n));
  BlockTotals::over_blocks(n, d, [&](size_t block, size_t begin, size_t end) {
    RowScan& found = blocks[block];
    for (size_t i = begin; i < end; ++i) {
      const In* z = Z + i * d;
      In largest = 0;
      bool finite = true;
      for (size_t k = 0; k < d; ++k) {
        const In magnitude = std::fabs(z[k]);
        finite = finite && std::isfinite(magnitude);
        largest = std::max(largest, magnitude);
      }
      const RowFault fault = !finite ? RowFault::not_finite : largest == 0 ? RowFault::zero
                                                                           : RowFault::none;
      if (fault != RowFault::none) {
        if (found.fault.fault == RowFault::none) found.fault = {i, fault};
        continue;
      }
      int exponent = 0;
      std::frexp(largest, &exponent);
      if (exponent < lowest || exponent > highest) {
        found.scaled_rows.push_back(i);
        found.exponents.push_back(exponent);
      }
    }
  });
  RowScan scan;
  for (RowScan& block : blocks) {
    if (scan.fault.fault == RowFault::none) scan.fault = block.fault;
    scan.scaled_rows.insert(scan.scaled_rows.end(), block.scaled_rows.begin(), block.scaled_rows.end());
    scan.exponents.insert(scan.exponents.end(), block.exponents.begin(), block.exponents.end());
  }
  return scan;
}

// Row r of Z scaled by 2^-exponents[r] into `out`, for each listed row.
template <class In>
void scale_rows(const In* Z, size_t d, const RowScan& scan, In* out) {
  for (size_t r = 0; r < scan.scaled_rows.size(); ++r) {
    const In* z = Z + scan.scaled_rows[r] * d;
    for (size_t k = 0; k < d; ++k) out[r * d + k] = std::ldexp(z[k], -scan.exponents[r]);
  }
}

// Z's rows divided by their norms into `out`, in Z's precision, in one pass
// without the GIL: `norms` for most rows, and for the rows the scan listed,
// the row scaled as scale_rows does divided by its entry of `scaled_norms`.
// The totals the cosine scorer needs are taken from each block of rows while
// it is in cache.
template <class In, class Out>
void normalize_rows(const In* Z, const In* norms, const RowScan& scan, const In* scaled_norms,
                    size_t n, size_t d, Out* out, BlockTotals* totals) {
  std::vector<int32_t> slot(n, -1);
  for (size_t r = 0; r < scan.scaled_rows.size(); ++r) {
    slot[scan.scaled_rows[r]] = static_cast<int32_t>(r);
  }
  BlockTotals::over_blocks(n, d, [&](size_t block, size_t begin, size_t end) {
    std::vector<In> scaled;
    for (size_t i = begin; i < end; ++i) {
      if (slot[i] < 0) {
        divide_row(Z + i * d, norms[i], out + i * d, d);
        continue;
      }
      scaled.resize(d);
      const int exponent = scan.exponents[static_cast<size_t>(slot[i])];
      for (size_t k = 0; k < d; ++k) scaled[k] = std::ldexp(Z[i * d + k], -exponent);
      divide_row(scaled.data(), scaled_norms[slot[i]], out + i * d, d);
    }
    if (totals != nullptr) totals->add_block(block, out, begin, end);
  });
}

}  // namespace twosample
