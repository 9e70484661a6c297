/*
 * Computes the figures behind the three layer metrics straight from tensor memory: row cosine,
 * attention entropy and the change under noise. mean_row_cosine and mean_row_entropy pick a loader
 * by element format and pass it to templates that work row by row and average the rows;
 * noise_means handles float32 alone. The inner loops run in fixed blocks with a scalar loop for
 * the rest, and add up in double. Nothing here touches Python or shared state, so the callers run
 * it without the interpreter lock.
 */
#include "metric_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::forward_metrics {
namespace {

// Offsets count elements and not bytes. For rows (3, 4) and (4, 3) the product is 24 and both
// norms are 5, so the result is 24 / 25 = 0.96.
template <class Loader>
QUORVEL_ALWAYS_INLINE double row_cosine(const void* a, int64_t a_offset, const void* b,
                                        int64_t b_offset, int64_t width, double eps) {
  Double4 dot = {};
  Double4 a_squares = {};
  Double4 b_squares = {};
  int64_t index = 0;
  for (; index + 4 <= width; index += 4) {
    const int64_t i = a_offset + index;
    const int64_t j = b_offset + index;
    const Double4 x = {Loader::load(a, i), Loader::load(a, i + 1), Loader::load(a, i + 2),
                       Loader::load(a, i + 3)};
    const Double4 y = {Loader::load(b, j), Loader::load(b, j + 1), Loader::load(b, j + 2),
                       Loader::load(b, j + 3)};
    dot += x * y;
    a_squares += x * x;
    b_squares += y * y;
  }
  double product = lane_sum(dot);
  double a_norm = lane_sum(a_squares);
  double b_norm = lane_sum(b_squares);
  for (; index < width; ++index) {
    const double x = Loader::load(a, a_offset + index);
    const double y = Loader::load(b, b_offset + index);
    product += x * y;
    a_norm += x * x;
    b_norm += y * y;
  }
  // Each norm is floored by itself, so a row of zeros gives 0 and not 0 / 0.
  return product / (std::max(std::sqrt(a_norm), eps) * std::max(std::sqrt(b_norm), eps));
}

// Rows start stride elements apart although width of them are compared: with strides 12 and 8, row
// 1 begins at element 12 in a and at 8 in b.
template <class Loader>
QUORVEL_ALWAYS_INLINE double cosine_rows(const RowBlock& a, const RowBlock& b, int64_t rows,
                                         int64_t width, double eps) {
  double total = 0.0;
  for (int64_t row = 0; row < rows; ++row) {
    total += row_cosine<Loader>(a.data, row * a.stride, b.data, row * b.stride, width, eps);
  }
  return total / static_cast<double>(rows);
}

QUORVEL_SIMD_CLONES double cosine_float32(const RowBlock& a, const RowBlock& b, int64_t rows,
                                          int64_t width, double eps) {
  return cosine_rows<Float32Loader>(a, b, rows, width, eps);
}
QUORVEL_SIMD_CLONES double cosine_float16(const RowBlock& a, const RowBlock& b, int64_t rows,
                                          int64_t width, double eps) {
  return cosine_rows<Float16Loader>(a, b, rows, width, eps);
}
QUORVEL_SIMD_CLONES double cosine_bfloat16(const RowBlock& a, const RowBlock& b, int64_t rows,
                                           int64_t width, double eps) {
  return cosine_rows<BFloat16Loader>(a, b, rows, width, eps);
}

// Eight lanes of single-precision values and of their bits.
using Float8 = float __attribute__((vector_size(32)));
using Word8 = uint32_t __attribute__((vector_size(32)));
using Int8 = int32_t __attribute__((vector_size(32)));

// ln(x) in each lane, for positive normal x, within about one unit in the
// last place: x = m * 2^e with m in [sqrt(1/2), sqrt(2)), then a polynomial
// in m - 1. Arguments by reference keep the calling convention the same in
// every clone.
QUORVEL_ALWAYS_INLINE void log_normal(const Float8& x, Float8& result) {
  const Word8 bits = reinterpret_cast<Word8>(x);
  // The exponent field is biased by 127; taking off 126 fits a mantissa in [0.5, 1). The signed
  // cast matters for x below 0.5, whose exponent is negative: 0.25 gives 125 - 126 = -1.
  Float8 exponent = __builtin_convertvector(reinterpret_cast<Int8>(bits >> 23) - 126, Float8);
  Float8 m = reinterpret_cast<Float8>((bits & 0x007FFFFFu) | 0x3F000000u);  // [0.5, 1)
  // Values below sqrt(1/2) are doubled and take one off the exponent, which keeps m - 1 close to
  // 0. For 8 the first split is 0.5 * 2^4; it becomes 1 * 2^3, so m - 1 is 0 and the result 3 * ln
  // 2.
  const auto low = m < 0.70710678f;
  exponent = low ? exponent - 1.0f : exponent;
  m = low ? m + m - 1.0f : m - 1.0f;
  const Float8 z = m * m;
  Float8 y = 7.0376836292e-2f * m - 1.1514610310e-1f;
  y = y * m + 1.1676998740e-1f;
  y = y * m - 1.2420140846e-1f;
  y = y * m + 1.4249322787e-1f;
  y = y * m - 1.6668057665e-1f;
  y = y * m + 2.0000714765e-1f;
  y = y * m - 2.4999993993e-1f;
  y = y * m + 3.3333331174e-1f;
  y = y * m * z;
  // ln 2 is split into 0.693359375 and -2.12194440e-4. The small part joins the small terms first
  // and the large one comes last, which keeps low bits that a single product would round away.
  y += -2.12194440e-4f * exponent;
  y += -0.5f * z;
  result = (m + y) + 0.693359375f * exponent;
}

// -sum(p * ln(p + shift)) over one row; rows that hold a value the fast
// logarithm does not cover (negative, zero, subnormal, infinite or NaN after
// the shift) are summed again with the library logarithm.
template <class Loader>
QUORVEL_ALWAYS_INLINE double row_entropy(const void* data, int64_t offset, int64_t length,
                                         float shift) {
  Double4 sums[2] = {};
  Word8 outside = {};
  int64_t index = 0;
  for (; index + 8 <= length; index += 8) {
    const int64_t at = offset + index;
    const Float8 p = {Loader::load(data, at),     Loader::load(data, at + 1),
                      Loader::load(data, at + 2), Loader::load(data, at + 3),
                      Loader::load(data, at + 4), Loader::load(data, at + 5),
                      Loader::load(data, at + 6), Loader::load(data, at + 7)};
    // With a shift of 1e-9 a weight of 0 becomes a normal number, so zero weights stay on the fast
    // path.
    const Float8 x = p + shift;
    // One unsigned comparison covers the range: the smallest normal maps to 0 and the largest
    // finite value to 0x7EFFFFFF. Zero and subnormals wrap around to large numbers, while
    // infinity, NaN and negative values land at 0x7F000000 or above.
    outside |= reinterpret_cast<Word8>(reinterpret_cast<Word8>(x) - 0x00800000u >= 0x7F000000u);
    Float8 logarithm;
    log_normal(x, logarithm);
    const Float8 terms = p * logarithm;
    sums[0] += __builtin_convertvector(__builtin_shufflevector(terms, terms, 0, 1, 2, 3), Double4);
    sums[1] += __builtin_convertvector(__builtin_shufflevector(terms, terms, 4, 5, 6, 7), Double4);
  }
  uint32_t flagged = 0;
  for (int lane = 0; lane < 8; ++lane) flagged |= outside[lane];
  double total = lane_sum(sums[0] + sums[1]);
  for (; index < length && !flagged; ++index) {
    const float p = Loader::load(data, offset + index);
    const float x = p + shift;
    // Written as a negation so that NaN, which fails both comparisons, is caught as well.
    if (!(x >= 1.17549435e-38f && x <= 3.40282347e38f)) {
      flagged = 1;
      break;
    }
    total += static_cast<double>(p * std::log(x));
  }
  if (flagged) {
    // Starts over from zero, since lanes outside the range may have put meaningless terms into the
    // sum. A NaN or negative argument then yields NaN from std::log.
    total = 0.0;
    for (int64_t i = 0; i < length; ++i) {
      const float p = Loader::load(data, offset + i);
      total += static_cast<double>(p * std::log(p + shift));
    }
  }
  return -total;
}

template <class Loader>
QUORVEL_ALWAYS_INLINE double entropy_rows(const void* data, int64_t rows, int64_t length,
                                          float shift) {
  double total = 0.0;
  for (int64_t row = 0; row < rows; ++row) {
    total += row_entropy<Loader>(data, row * length, length, shift);
  }
  return total / static_cast<double>(rows);
}

QUORVEL_SIMD_CLONES double entropy_float32(const void* data, int64_t rows, int64_t length,
                                           float shift) {
  return entropy_rows<Float32Loader>(data, rows, length, shift);
}
QUORVEL_SIMD_CLONES double entropy_float16(const void* data, int64_t rows, int64_t length,
                                           float shift) {
  return entropy_rows<Float16Loader>(data, rows, length, shift);
}
QUORVEL_SIMD_CLONES double entropy_bfloat16(const void* data, int64_t rows, int64_t length,
                                            float shift) {
  return entropy_rows<BFloat16Loader>(data, rows, length, shift);
}

QUORVEL_SIMD_CLONES NoiseMeans noise_sums(const float* output, const float* noise, int64_t count,
                                          float scale) {
  Double4 differences = {};
  Double4 magnitudes = {};
  int64_t index = 0;
  for (; index + 4 <= count; index += 4) {
    float moved[4];
    for (int lane = 0; lane < 4; ++lane) {
      const float value = output[index + lane];
      // The difference is formed in float, so rounding takes part: at 1e9 the float spacing is 64,
      // and noise of 0.01 leaves no difference.
      moved[lane] = (value + noise[index + lane] * scale) - value;
    }
    const Double4 difference = {moved[0], moved[1], moved[2], moved[3]};
    const Double4 value = {output[index], output[index + 1], output[index + 2], output[index + 3]};
    differences += reinterpret_cast<Double4>(reinterpret_cast<Bits4>(difference) & kMagnitudeBits);
    magnitudes += reinterpret_cast<Double4>(reinterpret_cast<Bits4>(value) & kMagnitudeBits);
  }
  NoiseMeans sums{lane_sum(differences), lane_sum(magnitudes)};
  for (; index < count; ++index) {
    const float value = output[index];
    const float noisy = value + noise[index] * scale;
    sums.difference += static_cast<double>(std::fabs(noisy - value));
    sums.magnitude += static_cast<double>(std::fabs(value));
  }
  return sums;
}

}  // namespace

double mean_row_cosine(FloatFormat format, const RowBlock& a, const RowBlock& b, int64_t rows,
                       int64_t width, double eps) {
  switch (format) {
    case FloatFormat::float16:
      return cosine_float16(a, b, rows, width, eps);
    case FloatFormat::bfloat16:
      return cosine_bfloat16(a, b, rows, width, eps);
    case FloatFormat::float32:
    default:
      return cosine_float32(a, b, rows, width, eps);
  }
}

// Takes the weights as rows of length elements: 4096 weights of length 16 make 256 rows. length
// must not be 0.
double mean_row_entropy(const HostFloatTensor& weights, int64_t length, float offset) {
  const int64_t rows = weights.numel / length;
  switch (weights.format) {
    case FloatFormat::float16:
      return entropy_float16(weights.data, rows, length, offset);
    case FloatFormat::bfloat16:
      return entropy_bfloat16(weights.data, rows, length, offset);
    case FloatFormat::float32:
    default:
      return entropy_float32(weights.data, rows, length, offset);
  }
}

// Turns the sums into means in place. Sums 0.03 and 6 over 3 elements give 0.01 and 2; a count of
// 0 gives NaN.
NoiseMeans noise_means(const float* output, const float* noise, int64_t count, float scale) {
  NoiseMeans sums = noise_sums(output, noise, count, scale);
  sums.difference /= static_cast<double>(count);
  sums.magnitude /= static_cast<double>(count);
  return sums;
}

}  // namespace quorvel::forward_metrics
