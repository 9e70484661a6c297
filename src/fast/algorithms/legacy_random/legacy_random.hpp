// NumPy's legacy random draws, replayed natively on NumPy's own bit generator
// state: the bounded integer draw and the shuffle behind the legacy
// RandomState's permutation and choice, so a native caller makes exactly the
// draws, in the same order, that the NumPy calls would, and leaves the
// generator where they would. Plain C++: callers run it without the GIL,
// holding the generator's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>

#include <numpy/random/bitgen.h>

namespace legacy_random {

// A uniform integer in [0, max] as the legacy RandomState draws it
// (random_interval): masked rejection on 32-bit draws, on 64-bit draws when
// max needs more than 32 bits, and no draw at all when max is 0.
uint64_t bounded_draw(bitgen_t& source, uint64_t max);

// The legacy shuffle of n items swaps position i with a bounded draw in
// [0, i], for i from n - 1 down to 1. The draws are its only sequential part:
// `swap_targets(from, stop, out)` writes the targets of positions i = from
// down to stop + 1, in that order, and returns the place after them; it may
// write up to kSpill values beyond. `resume()` is called before drawing on
// after others may have drawn from the generator. Each class draws as NumPy
// does.

// Through the bit generator's function pointers: any bit generator.
class PointerDraws {
 public:
  static constexpr size_t kSpill = 0;
  explicit PointerDraws(bitgen_t* source) : source_(source) {}
  void resume() {}
  uint32_t* swap_targets(uint32_t from, uint32_t stop, uint32_t* out);

 private:
  bitgen_t* source_;
};

// NumPy's MT19937 state (its mt19937_state): 624 words and the next position.
struct TwisterState {
  uint32_t key[624];
  int pos;
};
constexpr int kTwisterWords = 624;

// MT19937 exactly as NumPy runs it, on NumPy's own state: the same words in
// the same order, with the state's position kept current, but a block of
// words at a time and, where the CPU has AVX2, sixteen acceptances at once.
// A TwisterDraws caches the tempered words of the state's current block;
// `resume()` tempers them anew, since other draws may have refilled it.
class TwisterDraws {
 public:
  static constexpr size_t kSpill = 8;
  explicit TwisterDraws(TwisterState* state);
  void resume();
  uint32_t* swap_targets(uint32_t from, uint32_t stop, uint32_t* out);

 private:
  TwisterState* state_;
  uint32_t tempered_[kTwisterWords];
};

// The first `count` entries of the legacy permutation of 0 .. n-1 (what
// choice(n, count, replace=False) returns) into `out`. `order` is working
// memory of n entries. The targets are drawn a block at a time and the
// swaps made with the block's later targets prefetched, so that a large
// `order` costs little more than one that fits in cache.
template <class Draws>
void permutation_prefix(Draws& draws, uint32_t n, uint32_t count, uint32_t* order, uint32_t* out) {
  constexpr uint32_t kBlock = 2048;
  constexpr uint32_t kAhead = 16;
  uint32_t targets[kBlock + Draws::kSpill];
  std::iota(order, order + n, 0U);
  for (uint32_t i = n > 0 ? n - 1 : 0; i > 0;) {
    const uint32_t stop = i > kBlock ? i - kBlock : 0;
    draws.swap_targets(i, stop, targets);
    const uint32_t drawn = i - stop;
    for (uint32_t t = 0; t < drawn; ++t) {
      if (t + kAhead < drawn) __builtin_prefetch(order + targets[t + kAhead], 1);
      std::swap(order[i - t], order[targets[t]]);
    }
    i = stop;
  }
  std::copy(order, order + count, out);
}

}  // namespace legacy_random
