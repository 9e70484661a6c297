#include "legacy_random.hpp"

#include <immintrin.h>

namespace legacy_random {

uint64_t bounded_draw(bitgen_t& source, uint64_t max) {
  if (max == 0) return 0;
  uint64_t mask = max;
  for (int shift = 1; shift <= 32; shift *= 2) mask |= mask >> shift;
  uint64_t value = 0;
  if (max <= 0xffffffffULL) {
    do {
      value = source.next_uint32(source.state) & mask;
    } while (value > max);
  } else {
    do {
      value = source.next_uint64(source.state) & mask;
    } while (value > max);
  }
  return value;
}

uint32_t* PointerDraws::swap_targets(uint32_t from, uint32_t stop, uint32_t* out) {
  for (uint32_t i = from; i > stop; --i) *out++ = static_cast<uint32_t>(bounded_draw(*source_, i));
  return out;
}

namespace {

// The next block of 624 words, and below their tempering: both loops
// vectorise, and the AVX2 build is picked at load time where the CPU has it.
__attribute__((target_clones("avx2", "default"))) void twist(uint32_t* key) {
  constexpr int kShift = 397;
  auto next_word = [](uint32_t upper, uint32_t lower, uint32_t far) {
    const uint32_t y = (upper & 0x80000000U) | (lower & 0x7fffffffU);
    return far ^ (y >> 1) ^ ((0U - (y & 1U)) & 0x9908b0dfU);
  };
  int i = 0;
  for (; i < kTwisterWords - kShift; ++i) key[i] = next_word(key[i], key[i + 1], key[i + kShift]);
  for (; i < kTwisterWords - 1; ++i) {
    key[i] = next_word(key[i], key[i + 1], key[i + kShift - kTwisterWords]);
  }
  key[kTwisterWords - 1] = next_word(key[kTwisterWords - 1], key[0], key[kShift - 1]);
}

__attribute__((target_clones("avx2", "default"))) void temper(const uint32_t* key,
                                                              uint32_t* tempered) {
  for (int i = 0; i < kTwisterWords; ++i) {
    uint32_t y = key[i];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    tempered[i] = y;
  }
}

// For each 8-bit set of accepted lanes, the lanes in order: the shuffle that
// packs accepted words to the front of a vector.
struct PackingTable {
  uint8_t lanes[256][8];
  constexpr PackingTable() : lanes{} {
    for (int set = 0; set < 256; ++set) {
      int filled = 0;
      for (int lane = 0; lane < 8; ++lane) {
        if ((set >> lane) & 1) lanes[set][filled++] = static_cast<uint8_t>(lane);
      }
    }
  }
};
constexpr PackingTable kPacking;

// Stores the lanes of `values` set in `accepted` at `out`, in order, and
// returns the place after them; all eight lanes are written.
__attribute__((target("avx2,popcnt"))) inline uint32_t* pack_accepted(__m256i values,
                                                                      unsigned accepted,
                                                                      uint32_t* out) {
  const __m256i order = _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPacking.lanes[accepted])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(values, order));
  return out + _mm_popcnt_u32(accepted);
}

// The acceptance loop of the bounded draws below, sixteen words at a time.
// Word j of a group meets a bound i_j between i - j and i (i falls by one per
// acceptance), so it is accepted for sure when word + j <= i and rejected for
// sure when word > i; when every word of the group is one or the other, the
// accepted ones are known at once and are packed into `out`. A group with a
// word in between goes one word at a time. Needs mask < 2**30 and at most
// i - lowest + 1 words in `count`; writes up to 8 values past the last one
// kept. Returns the number of words used (a multiple of 16).
__attribute__((target("avx2,popcnt"))) uint32_t accept_words_avx2(const uint32_t* words,
                                                                  uint32_t count, uint32_t mask,
                                                                  uint32_t& bound, uint32_t*& kept) {
  const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
  const __m256i first_lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i second_lanes = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
  // Locals, so that the loop keeps them in registers.
  uint32_t i = bound;
  uint32_t* out = kept;
  uint32_t used = 0;
  for (; used + 16 <= count; used += 16) {
    const __m256i first = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + used)), masks);
    const __m256i second = _mm256_and_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + used + 8)), masks);
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(i));
    const __m256i first_rejected = _mm256_cmpgt_epi32(first, limit);
    const __m256i second_rejected = _mm256_cmpgt_epi32(second, limit);
    const __m256i first_open = _mm256_andnot_si256(
        first_rejected, _mm256_cmpgt_epi32(_mm256_add_epi32(first, first_lanes), limit));
    const __m256i second_open = _mm256_andnot_si256(
        second_rejected, _mm256_cmpgt_epi32(_mm256_add_epi32(second, second_lanes), limit));
    if (__builtin_expect(!_mm256_testz_si256(_mm256_or_si256(first_open, second_open),
                                             _mm256_set1_epi32(-1)),
                         0)) {
      for (uint32_t j = used; j < used + 16; ++j) {
        const uint32_t value = words[j] & mask;
        *out = value;
        const uint32_t accepted = value <= i ? 1U : 0U;
        out += accepted;
        i -= accepted;
      }
      continue;
    }
    const auto first_accepted =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(first_rejected))) & 0xffU;
    const auto second_accepted =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(second_rejected))) & 0xffU;
    i -= static_cast<uint32_t>(_mm_popcnt_u32(first_accepted | (second_accepted << 8)));
    out = pack_accepted(first, first_accepted, out);
    out = pack_accepted(second, second_accepted, out);
  }
  bound = i;
  kept = out;
  return used;
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}();

}  // namespace

TwisterDraws::TwisterDraws(TwisterState* state) : state_(state) { resume(); }

void TwisterDraws::resume() { temper(state_->key, tempered_); }

uint32_t* TwisterDraws::swap_targets(uint32_t from, uint32_t stop, uint32_t* out) {
  uint32_t i = from;
  while (i > stop) {
    // While i keeps its highest bit the rejection mask stays the same; then
    // each word only needs `value <= i`, and i falls by one per acceptance.
    const uint32_t mask = 0xffffffffU >> __builtin_clz(i);
    const uint32_t lowest = std::max((mask >> 1) + 1, stop + 1);
    // Wide masks reject few words and leave few groups undecided.
    const bool grouped = kHasAvx2 && mask >= 255 && mask < (1U << 30);
    while (i >= lowest) {
      if (state_->pos == kTwisterWords) {
        twist(state_->key);
        temper(state_->key, tempered_);
        state_->pos = 0;
      }
      const uint32_t* words = tempered_ + state_->pos;
      // Each word lowers i by at most one, so this many words cannot take it
      // below `lowest` before the last of them.
      const uint32_t safe =
          std::min(static_cast<uint32_t>(kTwisterWords - state_->pos), i - lowest + 1);
      uint32_t used = grouped ? accept_words_avx2(words, safe, mask, i, out) : 0;
      for (; used < safe; ++used) {
        const uint32_t value = words[used] & mask;
        *out = value;
        const uint32_t accepted = value <= i ? 1U : 0U;
        out += accepted;
        i -= accepted;
      }
      state_->pos += static_cast<int>(safe);
    }
  }
  return out;
}

}  // namespace legacy_random
