/*
 * Adds rows into a running sum one, four or eight at a time, and takes the dot products,
 * normalising divisions and column totals of single rows. Small templates hold the loops, and
 * macros turn them into the plain overloads that the header declares for float and double. The row
 * adds accumulate into `sum`, so the caller clears it before the first one. Nothing is shared
 * between calls. The grouping of additions is part of the contract: scorers.hpp rests its exact
 * ties and its rounding bounds on it.
 */
#include "row_sums.hpp"

namespace twosample {
namespace {

template <class T>
inline void add_row_body(double* sum, const T* row, size_t d) {
  // Each column has its own accumulator, so vectorising this loop reorders no additions. A float
  // widens to double exactly, leaving one rounding per add.
  for (size_t k = 0; k < d; ++k) sum[k] += row[k];
}

template <class T>
inline void add_four_rows_body(double* sum, const T* const* rows, size_t d) {
  const T *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  for (size_t k = 0; k < d; ++k) {
    // The cast on the first operand of each pair makes the pair add in double. With float rows
    // holding 16777216 and 1 it gives 16777217, where a float addition would round back to
    // 16777216.
    sum[k] += (static_cast<double>(r0[k]) + r1[k]) + (static_cast<double>(r2[k]) + r3[k]);
  }
}

template <class T>
inline void add_eight_rows_body(double* sum, const T* const* rows, size_t d) {
  const T *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  const T *r4 = rows[4], *r5 = rows[5], *r6 = rows[6], *r7 = rows[7];
  for (size_t k = 0; k < d; ++k) {
    // Pairs, then fours, then the eight: a term meets three additions here and a fourth into
    // `sum`, against eight if the rows were added one after another.
    sum[k] += ((static_cast<double>(r0[k]) + r1[k]) + (static_cast<double>(r2[k]) + r3[k])) +
              ((static_cast<double>(r4[k]) + r5[k]) + (static_cast<double>(r6[k]) + r7[k]));
  }
}

// A sum in doubles over sixteen interleaved partial sums, so that additions
// pipeline and vectorise; the order is fixed, so the result does not depend
// on which thread computes it.
template <class Term>
inline double interleaved_sum(size_t d, const Term& term) {
  // Floating-point additions may not be regrouped by default, so a single running sum would make
  // each addition wait for the one before; separate lanes are independent.
  constexpr size_t kLanes = 16;
  double lanes[kLanes] = {};
  size_t k = 0;
  for (; k + kLanes <= d; k += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) lanes[j] += term(k + j);
  }
  // Fewer than sixteen terms are left, so `j` stays within the lanes. For d = 35 the loop above
  // takes terms 0 to 31, and terms 32, 33 and 34 go to lanes 0, 1 and 2.
  for (size_t j = 0; k < d; ++k, ++j) lanes[j] += term(k);
  // Folds the upper half onto the lower, with widths 8, 4, 2 and 1, until lane 0 holds everything.
  // With d = 0 the result is 0.
  for (size_t width = kLanes / 2; width > 0; width /= 2) {
    for (size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  }
  return lanes[0];
}

}  // namespace

// The attribute sits on these wrappers, so a body template gets AVX2 code by being inlined into
// the AVX2 clone.
#define QUORVEL_ADD_ROWS_FOR(T)                                                            \
  __attribute__((target_clones("avx2", "default"))) void add_row(double* sum, const T* row, \
                                                                 size_t d) {               \
    add_row_body(sum, row, d);                                                             \
  }                                                                                        \
  __attribute__((target_clones("avx2", "default"))) void add_four_rows(                    \
      double* sum, const T* const* rows, size_t d) {                                       \
    add_four_rows_body(sum, rows, d);                                                      \
  }                                                                                        \
  __attribute__((target_clones("avx2", "default"))) void add_eight_rows(                   \
      double* sum, const T* const* rows, size_t d) {                                       \
    add_eight_rows_body(sum, rows, d);                                                     \
  }
// Another row type needs a matching line in the header, and one for the row passes below.
QUORVEL_ADD_ROWS_FOR(float)
QUORVEL_ADD_ROWS_FOR(double)
#undef QUORVEL_ADD_ROWS_FOR

// The same three shapes kept in single precision: eight lanes per AVX2 step
// and no widening, for the bounded first pass over float32 rows.
__attribute__((target_clones("avx2", "default"))) void add_row_single(float* sum,
                                                                      const float* row, size_t d) {
  for (size_t k = 0; k < d; ++k) sum[k] += row[k];
}

__attribute__((target_clones("avx2", "default"))) void add_four_rows_single(
    float* sum, const float* const* rows, size_t d) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  // Every addition rounds to float, so the caller has to allow for the error.
  for (size_t k = 0; k < d; ++k) sum[k] += (r0[k] + r1[k]) + (r2[k] + r3[k]);
}

__attribute__((target_clones("avx2", "default"))) void add_eight_rows_single(
    float* sum, const float* const* rows, size_t d) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  const float *r4 = rows[4], *r5 = rows[5], *r6 = rows[6], *r7 = rows[7];
  for (size_t k = 0; k < d; ++k) {
    // `summed_additions` in scorers.hpp counts on this shape. For 20 rows, added as two eights and
    // a four, it gives 3 + 2 + 1 = 6: three additions inside the first eight, then one into `sum`
    // for each of the three calls. A deeper grouping here would break the error bound.
    sum[k] += ((r0[k] + r1[k]) + (r2[k] + r3[k])) + ((r4[k] + r5[k]) + (r6[k] + r7[k]));
  }
}

// Per element type, built for AVX2 too and picked at load time: Σ z²,
// z·other, row / norm into any output type, and a row added into column
// totals and into their magnitudes Σ|z|.
#define QUORVEL_ROW_PASSES_FOR(T)                                                            \
  __attribute__((target_clones("avx2", "default"))) double self_dot(const T* row, size_t d) { \
    return interleaved_sum(d, [&](size_t k) { return static_cast<double>(row[k]) * row[k]; }); \
  }                                                                                          \
  __attribute__((target_clones("avx2", "default"))) double dot_with(                         \
      const T* row, const double* other, size_t d) {                                         \
    return interleaved_sum(d, [&](size_t k) { return row[k] * other[k]; });                  \
  }                                                                                          \
  __attribute__((target_clones("avx2", "default"))) void divide_row(const T* row, T norm,    \
                                                                    float* out, size_t d) {  \
    for (size_t k = 0; k < d; ++k) out[k] = static_cast<float>(row[k] / norm);               \
  }                                                                                          \
  __attribute__((target_clones("avx2", "default"))) void divide_row(const T* row, T norm,    \
                                                                    double* out, size_t d) { \
    for (size_t k = 0; k < d; ++k) out[k] = static_cast<double>(row[k] / norm);              \
  }                                                                                          \
  __attribute__((target_clones("avx2", "default"))) void add_to_totals(                      \
      double* column, double* magnitude, const T* row, size_t d) {                           \
    for (size_t k = 0; k < d; ++k) {                                                         \
      column[k] += row[k];                                                                   \
      magnitude[k] += std::fabs(static_cast<double>(row[k]));                                \
    }                                                                                        \
  }
// In `self_dot` a float's square is exact in double, so only the additions round. `divide_row`
// divides in the row's own type and converts afterwards, and expects a nonzero norm.
// `add_to_totals` accumulates, so its totals must start at zero.
QUORVEL_ROW_PASSES_FOR(float)
QUORVEL_ROW_PASSES_FOR(double)
#undef QUORVEL_ROW_PASSES_FOR

}  // namespace twosample
