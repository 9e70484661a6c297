// Exact sums of floating-point values and of their products, for deciding
// whether a labelling's statistic equals the observed one when rounding
// leaves the comparison open.
//
// Every finite double is an integer multiple of 2^scale for a scale at or
// below its lowest set bit, so sums and products of such values are integers
// at a common scale, held here in fixed-width two's complement. The width is
// chosen from the data so that no result overflows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace twosample {

using Wide128 = unsigned __int128;

// A signed integer of a fixed number of 64-bit limbs, two's complement.
class WideInteger {
 public:
  WideInteger() = default;
  explicit WideInteger(size_t limbs) : limb_(limbs, 0) {}

  size_t limbs() const { return limb_.size(); }
  bool negative() const { return !limb_.empty() && (limb_.back() >> 63) != 0; }
  void clear() { std::fill(limb_.begin(), limb_.end(), 0); }

  // += (negative ? -1 : 1) · magnitude · 2^shift
  void add_shifted(Wide128 magnitude, size_t shift, bool negative) {
    const size_t first = shift / 64;
    const unsigned offset = static_cast<unsigned>(shift % 64);
    uint64_t parts[3] = {static_cast<uint64_t>(magnitude), static_cast<uint64_t>(magnitude >> 64), 0};
    if (offset != 0) {
      parts[0] = static_cast<uint64_t>(magnitude << offset);
      parts[1] = static_cast<uint64_t>(magnitude >> (64 - offset));
      parts[2] = static_cast<uint64_t>(magnitude >> (128 - offset));
    }
    add_from(first, parts, negative);
  }

  WideInteger& operator+=(const WideInteger& other) {
    uint64_t carry = 0;
    for (size_t i = 0; i < limb_.size(); ++i) {
      const Wide128 sum = Wide128{limb_[i]} + other.limb_[i] + carry;
      limb_[i] = static_cast<uint64_t>(sum);
      carry = static_cast<uint64_t>(sum >> 64);
    }
    return *this;
  }

  WideInteger& operator-=(const WideInteger& other) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < limb_.size(); ++i) {
      const Wide128 difference = Wide128{limb_[i]} - other.limb_[i] - borrow;
      limb_[i] = static_cast<uint64_t>(difference);
      borrow = static_cast<uint64_t>(difference >> 64) != 0 ? 1 : 0;
    }
    return *this;
  }

  // *= factor (multiplication modulo 2^width keeps signed values right).
  WideInteger& operator*=(uint64_t factor) {
    uint64_t carry = 0;
    for (uint64_t& limb : limb_) {
      const Wide128 product = Wide128{limb} * factor + carry;
      limb = static_cast<uint64_t>(product);
      carry = static_cast<uint64_t>(product >> 64);
    }
    return *this;
  }

  // += a · b
  void add_product(const WideInteger& a, const WideInteger& b) {
    const bool negative_product = a.negative() != b.negative();
    const WideInteger x = a.magnitude();
    const WideInteger y = b.magnitude();
    const size_t x_used = x.used_limbs();
    const size_t y_used = y.used_limbs();
    WideInteger product(limb_.size());
    for (size_t i = 0; i < x_used; ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < y_used && i + j < limb_.size(); ++j) {
        const Wide128 term = Wide128{x.limb_[i]} * y.limb_[j] + product.limb_[i + j] + carry;
        product.limb_[i + j] = static_cast<uint64_t>(term);
        carry = static_cast<uint64_t>(term >> 64);
      }
      if (i + y_used < limb_.size()) product.limb_[i + y_used] += carry;
    }
    if (negative_product) {
      *this -= product;
    } else {
      *this += product;
    }
  }

  // The sign of a - b: -1, 0 or 1.
  static int compare(const WideInteger& a, const WideInteger& b) {
    WideInteger difference = a;
    difference -= b;
    if (difference.negative()) return -1;
    for (uint64_t limb : difference.limb_) {
      if (limb != 0) return 1;
    }
    return 0;
  }

 private:
  WideInteger magnitude() const {
    WideInteger result = *this;
    if (negative()) {
      for (uint64_t& limb : result.limb_) limb = ~limb;
      uint64_t one[3] = {1, 0, 0};
      result.add_from(0, one);
    }
    return result;
  }

  size_t used_limbs() const {
    size_t used = limb_.size();
    while (used > 0 && limb_[used - 1] == 0) --used;
    return used;
  }

  // += or -= the three limbs `parts` placed at limb `first`.
  void add_from(size_t first, const uint64_t* parts, bool subtract = false) {
    uint64_t carry = 0;  // the borrow when subtracting
    for (size_t i = first; i < limb_.size(); ++i) {
      const size_t k = i - first;
      const uint64_t part = k < 3 ? parts[k] : 0;
      if (k >= 3 && carry == 0) break;
      if (subtract) {
        const Wide128 difference = Wide128{limb_[i]} - part - carry;
        limb_[i] = static_cast<uint64_t>(difference);
        carry = static_cast<uint64_t>(difference >> 64) != 0 ? 1 : 0;
      } else {
        const Wide128 sum = Wide128{limb_[i]} + part + carry;
        limb_[i] = static_cast<uint64_t>(sum);
        carry = static_cast<uint64_t>(sum >> 64);
      }
    }
  }

  std::vector<uint64_t> limb_;
};

// A finite double as sign · mantissa · 2^exponent with a 53-bit integer
// mantissa (zero for 0).
struct Decomposed {
  uint64_t mantissa = 0;
  int exponent = 0;
  bool negative = false;
};

inline Decomposed decompose(double value) {
  Decomposed result;
  if (value == 0) return result;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  result.mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  result.exponent = exponent - 53;
  result.negative = value < 0;
  return result;
}

// The range of binary exponents of a set of finite values: every value is a
// multiple of 2^lowest and below 2^highest in magnitude.
struct ExponentRange {
  int lowest = 0;
  int highest = 0;
  bool any = false;

  void include(double value) {
    if (value == 0) return;
    int exponent = 0;
    std::frexp(value, &exponent);
    const int low = exponent - 53;
    if (!any) {
      lowest = low;
      highest = exponent;
      any = true;
    } else {
      lowest = std::min(lowest, low);
      highest = std::max(highest, exponent);
    }
  }
};

// Limbs for integers at the range's scale that hold sums of up to 2^count_bits
// values, raised to `degree` (1: the sums, 2: products of two), summed over
// up to 2^extra_bits such terms, times a factor below 2^64, with room for a
// few such results and the sign.
inline size_t limbs_for(const ExponentRange& range, int count_bits, int degree, int extra_bits) {
  const int value_bits = range.any ? range.highest - range.lowest : 1;
  const int bits = degree * (value_bits + count_bits) + extra_bits + 64 + 8;
  return static_cast<size_t>(bits / 64 + 2);
}

// value · 2^-scale added into `sum` (value must be a multiple of 2^scale).
inline void add_value(WideInteger& sum, double value, int scale) {
  const Decomposed parts = decompose(value);
  if (parts.mantissa == 0) return;
  sum.add_shifted(parts.mantissa, static_cast<size_t>(parts.exponent - scale), parts.negative);
}

// a · b · 2^-(2 · scale) added into `sum`.
inline void add_value_product(WideInteger& sum, double a, double b, int scale) {
  const Decomposed x = decompose(a);
  const Decomposed y = decompose(b);
  if (x.mantissa == 0 || y.mantissa == 0) return;
  sum.add_shifted(Wide128{x.mantissa} * y.mantissa,
                  static_cast<size_t>(x.exponent + y.exponent - 2 * scale),
                  x.negative != y.negative);
}

}  // namespace twosample
