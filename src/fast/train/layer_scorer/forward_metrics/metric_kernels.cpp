#include "metric_kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::forward_metrics {
namespace {

constexpr int kLanes = 8;

template <class Loader>
QUORVEL_ALWAYS_INLINE double row_cosine(const void* a, int64_t a_offset, const void* b,
                                        int64_t b_offset, int64_t width, double eps) {
  double dot[kLanes] = {};
  double a_squares[kLanes] = {};
  double b_squares[kLanes] = {};
  int64_t index = 0;
  for (; index + kLanes <= width; index += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const double x = Loader::load(a, a_offset + index + lane);
      const double y = Loader::load(b, b_offset + index + lane);
      dot[lane] += x * y;
      a_squares[lane] += x * x;
      b_squares[lane] += y * y;
    }
  }
  for (; index < width; ++index) {
    const double x = Loader::load(a, a_offset + index);
    const double y = Loader::load(b, b_offset + index);
    dot[0] += x * y;
    a_squares[0] += x * x;
    b_squares[0] += y * y;
  }
  double product = 0.0;
  double a_norm = 0.0;
  double b_norm = 0.0;
  for (int lane = 0; lane < kLanes; ++lane) {
    product += dot[lane];
    a_norm += a_squares[lane];
    b_norm += b_squares[lane];
  }
  return product / (std::max(std::sqrt(a_norm), eps) * std::max(std::sqrt(b_norm), eps));
}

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

// ln(x) for positive normal x, within about one unit in the last place, in
// selects only, so that a loop of it vectorises: x = m * 2^e with m in
// [sqrt(1/2), sqrt(2)), then a polynomial in m - 1.
QUORVEL_ALWAYS_INLINE float log_normal(float x) {
  const uint32_t bits = bits_from_float(x);
  float exponent = static_cast<float>(static_cast<int32_t>(bits >> 23) - 126);
  float m = float_from_bits((bits & 0x007FFFFFu) | 0x3F000000u);  // [0.5, 1)
  const bool low = m < 0.70710678f;
  exponent = low ? exponent - 1.0f : exponent;
  m = low ? m + m - 1.0f : m - 1.0f;
  const float z = m * m;
  float y = 7.0376836292e-2f;
  y = y * m - 1.1514610310e-1f;
  y = y * m + 1.1676998740e-1f;
  y = y * m - 1.2420140846e-1f;
  y = y * m + 1.4249322787e-1f;
  y = y * m - 1.6668057665e-1f;
  y = y * m + 2.0000714765e-1f;
  y = y * m - 2.4999993993e-1f;
  y = y * m + 3.3333331174e-1f;
  y = y * m * z;
  y += -2.12194440e-4f * exponent;
  y += -0.5f * z;
  return (m + y) + 0.693359375f * exponent;
}

// -sum(p * ln(p + offset)) over one row; `exact` falls back to the library
// logarithm for rows that hold a value the fast one does not cover
// (negative, zero, subnormal, infinite or NaN after the offset).
template <class Loader>
QUORVEL_ALWAYS_INLINE double row_entropy(const void* data, int64_t offset, int64_t length,
                                         float shift) {
  double sums[kLanes] = {};
  uint32_t outside = 0;
  int64_t index = 0;
  for (; index + kLanes <= length; index += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const float p = Loader::load(data, offset + index + lane);
      const float x = p + shift;
      outside |= static_cast<uint32_t>(bits_from_float(x) - 0x00800000u >= 0x7F000000u);
      sums[lane] += static_cast<double>(p * log_normal(x));
    }
  }
  for (; index < length; ++index) {
    const float p = Loader::load(data, offset + index);
    const float x = p + shift;
    outside |= static_cast<uint32_t>(bits_from_float(x) - 0x00800000u >= 0x7F000000u);
    sums[0] += static_cast<double>(p * log_normal(x));
  }
  if (outside) {
    double total = 0.0;
    for (int64_t i = 0; i < length; ++i) {
      const float p = Loader::load(data, offset + i);
      total += static_cast<double>(p * std::log(p + shift));
    }
    return -total;
  }
  double total = 0.0;
  for (int lane = 0; lane < kLanes; ++lane) total += sums[lane];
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
  double differences[kLanes] = {};
  double magnitudes[kLanes] = {};
  int64_t index = 0;
  for (; index + kLanes <= count; index += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const float value = output[index + lane];
      const float noisy = value + noise[index + lane] * scale;
      differences[lane] += static_cast<double>(std::fabs(noisy - value));
      magnitudes[lane] += static_cast<double>(std::fabs(value));
    }
  }
  for (; index < count; ++index) {
    const float value = output[index];
    const float noisy = value + noise[index] * scale;
    differences[0] += static_cast<double>(std::fabs(noisy - value));
    magnitudes[0] += static_cast<double>(std::fabs(value));
  }
  NoiseMeans sums;
  for (int lane = 0; lane < kLanes; ++lane) {
    sums.difference += differences[lane];
    sums.magnitude += magnitudes[lane];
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

NoiseMeans noise_means(const float* output, const float* noise, int64_t count, float scale) {
  NoiseMeans sums = noise_sums(output, noise, count, scale);
  sums.difference /= static_cast<double>(count);
  sums.magnitude /= static_cast<double>(count);
  return sums;
}

}  // namespace quorvel::forward_metrics
