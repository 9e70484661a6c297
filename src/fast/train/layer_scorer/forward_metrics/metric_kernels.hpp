// Native kernels of the forward metrics: plain C++ over tensor memory, run
// without the GIL. Sums are formed in double.
#pragma once

#include <cstdint>

#include <quorvel/tensor_memory.hpp>

namespace quorvel::forward_metrics {

// Rows of a row-major block: `stride` elements apart.
struct RowBlock {
  const void* data = nullptr;
  int64_t stride = 0;
};

// The mean over `rows` rows of the cosine similarity of the first `width`
// elements of the rows of `a` and `b` (both of `format`), each row norm
// floored at `eps`: sum(a * b) / (max(|a|, eps) * max(|b|, eps)).
double mean_row_cosine(FloatFormat format, const RowBlock& a, const RowBlock& b, int64_t rows,
                       int64_t width, double eps);

// The mean Shannon entropy (natural logarithm) of rows of `length`
// probabilities: per row -sum(p * ln(p + offset)), with p + offset and the
// logarithm formed in single precision, as a float32 tensor computes them.
double mean_row_entropy(const HostFloatTensor& weights, int64_t length, float offset);

// The float32 noise metric's two means over `count` elements: that of
// |(output + noise * scale) - output|, each step rounded to single precision,
// and that of |output|.
struct NoiseMeans {
  double difference = 0.0;
  double magnitude = 0.0;
};
NoiseMeans noise_means(const float* output, const float* noise, int64_t count, float scale);

}  // namespace quorvel::forward_metrics
