// Direct reads of CPU tensor memory for native statistics kernels.
//
// A tensor qualifies when it is exactly torch.Tensor, strided, on the CPU,
// non-empty, not a negated or conjugated view (whose memory holds the values
// before negation) and holds float32, float16 or bfloat16 elements; it is made
// contiguous first (and copied when its memory is not aligned to its items),
// and its storage must then hold every element: zero tensors (whose storage
// has no memory) and shrunk storages are left to torch. Kernels then read it
// element by element through a loader that widens 16-bit formats to float,
// with the GIL released.
#pragma once

#include <cstdint>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// Compiles a kernel twice, for AVX2 and for the baseline, and picks the one
// the processor supports when the module loads.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QUORVEL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#define QUORVEL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVEL_SIMD_CLONES
#define QUORVEL_ALWAYS_INLINE inline
#endif

// Four lanes of doubles (one AVX2 register) for kernels that sum in double:
// written with these, the sums become vector instructions even where the
// compiler would not vectorise a loop over scalars. Kernels build them from
// loaded elements inline; a function that takes or returns one would change
// its calling convention between the clones.
using Double4 = double __attribute__((vector_size(32)));
using Bits4 = int64_t __attribute__((vector_size(32)));
// ANDed with a Double4's bits, gives the magnitudes of its lanes.
constexpr Bits4 kMagnitudeBits = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};

// The sum of a Double4's lanes.
inline double lane_sum(const Double4& lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

enum class FloatFormat { float32, float16, bfloat16 };

struct HostFloatTensor {
  py::object tensor;  // the contiguous (or copied) tensor, kept alive while `data` is read
  const void* data = nullptr;
  int64_t numel = 0;
  FloatFormat format = FloatFormat::float32;
};

// The memory of `tensor` when it qualifies (see above), else nothing. `torch`
// is the torch module the caller bound.
std::optional<HostFloatTensor> host_float_tensor(py::handle torch, py::handle tensor);

// The elements of `tensor` as doubles when it is exactly torch.Tensor, strided,
// on the CPU, its storage holds every element (as above), not a negated or
// conjugated view, of a standard float dtype and holds `expected` elements;
// nothing otherwise.
std::optional<std::vector<double>> host_doubles(py::handle torch, py::handle tensor,
                                                int64_t expected);

// A new one-dimensional CPU tensor of `dtype` holding `values`: written in
// place for float32 and float64, converted by torch for other dtypes.
py::object tensor_from_doubles(py::handle torch, const std::vector<double>& values,
                               py::handle dtype);

// The dtype in which statistics of `accum_dtype` are summed by torch: the
// accumulation dtype when it is a floating type of at least 32 bits, else
// float32, so that a 16-bit accumulation dtype neither overflows a sum of
// squares to infinity nor lets the squares of small values vanish.
py::object summation_dtype(py::handle torch, py::handle accum_dtype);

// Whether `dtype` is one of torch's float16, bfloat16, float32 or float64.
bool is_standard_float_dtype(py::handle torch, py::handle dtype);

inline float float_from_bits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline uint32_t bits_from_float(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// IEEE half to float, exact for every value including subnormals, infinities
// and NaN, without branches the compiler cannot turn into selects.
inline float half_to_float(uint16_t half) {
  const uint32_t word = static_cast<uint32_t>(half) << 16;
  const uint32_t sign = word & 0x80000000u;
  const uint32_t doubled = word + word;
  // Normal numbers: move the exponent and mantissa into place, then rescale
  // the exponent bias by 2^-112 (which also carries infinities and NaN over).
  const float normal = float_from_bits((doubled >> 4) + (0xE0u << 23)) * 0x1.0p-112f;
  // Subnormals: the mantissa placed under an exponent of 2^-1, minus 0.5.
  const float subnormal = float_from_bits((doubled >> 17) | (126u << 23)) - 0.5f;
  const uint32_t magnitude =
      doubled < (1u << 27) ? bits_from_float(subnormal) : bits_from_float(normal);
  return float_from_bits(sign | magnitude);
}

inline float bfloat16_to_float(uint16_t value) {
  return float_from_bits(static_cast<uint32_t>(value) << 16);
}

struct Float32Loader {
  static float load(const void* data, int64_t index) {
    return static_cast<const float*>(data)[index];
  }
};

struct Float16Loader {
  static float load(const void* data, int64_t index) {
    return half_to_float(static_cast<const uint16_t*>(data)[index]);
  }
};

struct BFloat16Loader {
  static float load(const void* data, int64_t index) {
    return bfloat16_to_float(static_cast<const uint16_t*>(data)[index]);
  }
};

// Sums over every element of a tensor, formed in double: the squares and the
// absolute values. Infinities and NaN carry into both sums.
struct SquareAbsSums {
  double squares = 0.0;
  double magnitudes = 0.0;
};

// The sums of `view`'s elements; touches no Python object, so it may run
// without the GIL.
SquareAbsSums square_and_abs_sums(const HostFloatTensor& view);

// Calls `kernel(Loader{})` with the loader of `format`.
template <class Kernel>
decltype(auto) with_loader(FloatFormat format, Kernel&& kernel) {
  switch (format) {
    case FloatFormat::float16:
      return std::forward<Kernel>(kernel)(Float16Loader{});
    case FloatFormat::bfloat16:
      return std::forward<Kernel>(kernel)(BFloat16Loader{});
    case FloatFormat::float32:
    default:
      return std::forward<Kernel>(kernel)(Float32Loader{});
  }
}

}  // namespace quorvel
