// Kernel two-sample test: the unbiased squared maximum mean discrepancy of two
// samples under a kernel, and its permutation p-value.
//
// Permutations come from NumPy's process-wide legacy generator. The shuffle
// behind `numpy.random.permutation` is replayed here on that generator's own
// state, so a call leaves the generator exactly where the equivalent sequence
// of NumPy calls would. Each permutation is scored by summing K over the
// smaller group only (row and column sums are precomputed), in 64-bit floats,
// in parallel over permutations; under the built-in cosine kernel the sums
// come from the normalised rows and K is never built.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include <pybind11/numpy.h>
#include <quorvel/core.hpp>
#include <quorvel/parallel.hpp>

#include "exact_sums.hpp"

namespace py = pybind11;

namespace {
using namespace quorvel;

// ---------------------------------------------------------------------------
// NumPy's legacy generator, driven natively.

// The layout of NumPy's bitgen_t, the payload of a "BitGenerator" capsule.
struct BitSource {
  void* state;
  uint64_t (*next_uint64)(void* state);
  uint32_t (*next_uint32)(void* state);
  double (*next_double)(void* state);
  uint64_t (*next_raw)(void* state);
};

// Uniform integer in [0, max] by masked rejection, as NumPy's random_interval
// for a bound below 2**32.
template <class Draws>
uint32_t bounded_draw(Draws& draws, uint32_t max) {
  if (max == 0) return 0;
  uint32_t mask = max;
  for (int shift = 1; shift <= 16; shift *= 2) mask |= mask >> shift;
  uint32_t value = 0;
  do {
    value = draws.next32() & mask;
  } while (value > max);
  return value;
}

// numpy.random.permutation(n) on the legacy generator is a Fisher-Yates
// shuffle of 0..n-1 from the last position i = n-1 down to 1, swapping
// position i with a bounded draw in [0, i]. The draws are the only sequential
// part; `swap_targets` writes them in that order (n-1 values), and the swaps
// are replayed on any thread (direct_group). Positions n-steps to n-1 are
// final once the first `steps` swaps are applied.

// Draws through the bit generator's function pointers: any bit generator.
class PointerDraws {
 public:
  explicit PointerDraws(BitSource* source) : source_(source) {}
  uint32_t next32() { return source_->next_uint32(source_->state); }

  void swap_targets(uint32_t n, uint32_t* targets) {
    for (uint32_t i = n - 1, t = 0; i > 0; --i, ++t) targets[t] = bounded_draw(*this, i);
  }

 private:
  BitSource* source_;
};

// NumPy's MT19937 state (mt19937_state): 624 words and the next position.
struct TwisterState {
  uint32_t key[624];
  int pos;
};
constexpr int kTwisterWords = 624;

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

// MT19937 exactly as NumPy runs it, on NumPy's own state: the same words in
// the same order, with the state's position kept current.
class TwisterDraws {
 public:
  // swap_targets may write this many values past the n-1 it keeps.
  static constexpr size_t kSpill = 8;

  explicit TwisterDraws(TwisterState* state) : state_(state) { temper(state_->key, tempered_); }

  void swap_targets(uint32_t n, uint32_t* targets) {
    uint32_t i = n - 1;
    uint32_t* out = targets;
    while (i > 0) {
      // While i keeps its highest bit the rejection mask stays the same; then
      // each word only needs `value <= i`, and i falls by one per acceptance.
      const uint32_t mask = 0xffffffffU >> __builtin_clz(i);
      const uint32_t lowest = (mask >> 1) + 1;
      // Wide masks reject few words and leave few groups undecided.
      const bool grouped = kHasAvx2 && mask >= 255 && mask < (1U << 30);
      while (i >= lowest) {
        if (state_->pos == kTwisterWords) {
          twist(state_->key);
          temper(state_->key, tempered_);
          state_->pos = 0;
        }
        const uint32_t* words = tempered_ + state_->pos;
        // Each word lowers i by at most one, so this many words cannot leave
        // the mask's range before the last of them.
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
  }

 private:
  TwisterState* state_;
  uint32_t tempered_[kTwisterWords];
};

// The generator behind numpy.random.permutation while that is still a plain
// RandomState's own method. A host that replaced it gets its replacement
// called once per permutation instead.
struct LegacyGenerator {
  py::object bit_generator;  // keeps `source` alive
  py::object lock;
  BitSource* source;
  // Set when the bit generator is NumPy's MT19937 and its state is laid out as
  // expected (checked against the state it reports); null otherwise.
  TwisterState* twister;
};

TwisterState* twister_state(py::handle random, py::handle bit_generator, BitSource* source) {
  py::object twister_type = random.attr("MT19937");
  if (!py::type::of(bit_generator).is(twister_type)) return nullptr;
  py::object reported = bit_generator.attr("state")["state"];
  auto key = py::array_t<uint32_t>::ensure(reported["key"]);
  if (!key || key.ndim() != 1 || key.shape(0) != 624) return nullptr;
  auto* state = static_cast<TwisterState*>(source->state);
  const bool same_key = std::equal(key.data(), key.data() + 624, state->key);
  if (!same_key || py::int_(state->pos).not_equal(reported["pos"])) return nullptr;
  return state;
}

std::optional<LegacyGenerator> legacy_generator(py::handle np) {
  py::object random = np.attr("random");
  py::object permutation = random.attr("permutation");
  if (!py::hasattr(permutation, "__self__")) return std::nullopt;
  py::object owner = permutation.attr("__self__");
  py::object random_state_type = random.attr("RandomState");
  if (!py::type::of(owner).is(random_state_type)) return std::nullopt;
  py::object own_permutation = owner.attr("permutation");
  if (!own_permutation.equal(permutation)) return std::nullopt;
  py::object bit_generator = owner.attr("_bit_generator");
  py::object capsule = bit_generator.attr("capsule");
  auto* source = static_cast<BitSource*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
  if (source == nullptr) throw py::error_already_set();
  return LegacyGenerator{bit_generator, bit_generator.attr("lock"), source,
                         twister_state(random, bit_generator, source)};
}

// The generator locks that running tests hold batch by batch. A fork waits
// for the batch in progress and takes them all until it is done, so a child
// never starts with a generator locked (its next draw would hang); the
// drawing threads keep off them meanwhile. Guarded by the GIL.
class ForkSafeLocks {
 public:
  static void add(const py::object& lock) {
    install();
    state().active.push_back(lock);
  }

  static void remove(const py::object& lock) {
    auto& active = state().active;
    for (auto it = active.begin(); it != active.end(); ++it) {
      if (it->is(lock)) {
        active.erase(it);
        return;
      }
    }
  }

  static bool forking() { return state().forking.load(std::memory_order_acquire); }

 private:
  struct State {
    std::vector<py::object> active, taken;
    std::atomic<bool> forking{false};
    bool installed = false;
  };

  static State& state() {
    static State* held = new State();  // never destroyed: hooks may run at exit
    return *held;
  }

  static void install() {
    State& s = state();
    if (s.installed) return;
    py::cpp_function before([] {
      State& st = state();
      st.forking.store(true, std::memory_order_release);
      for (const py::object& lock : st.active) {
        bool seen = false;
        for (const py::object& taken : st.taken) seen = seen || taken.is(lock);
        if (seen) continue;
        lock.attr("acquire")();
        st.taken.push_back(lock);
      }
    });
    auto after = [](bool child) {
      State& st = state();
      for (const py::object& lock : st.taken) lock.attr("release")();
      st.taken.clear();
      // The child has none of the threads that were drawing.
      if (child) st.active.clear();
      st.forking.store(false, std::memory_order_release);
    };
    py::cpp_function in_parent([after] { after(false); });
    py::cpp_function in_child([after] { after(true); });
    py::module_::import("os").attr("register_at_fork")(
        py::arg("before") = before, py::arg("after_in_parent") = in_parent,
        py::arg("after_in_child") = in_child);
    s.installed = true;
  }
};

// The generator's lock taken around each batch of a test's draws, as NumPy
// takes it around each of its own calls, with a look for pending signals
// before each batch. What stopped the draws is kept for the caller to raise.
class BatchLock {
 public:
  explicit BatchLock(py::object lock) : lock_(std::move(lock)) { ForkSafeLocks::add(lock_); }
  ~BatchLock() { ForkSafeLocks::remove(lock_); }
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

  // Called without the GIL.
  bool open() {
    constexpr auto kForkPause = std::chrono::microseconds(100);
    for (;;) {
      {
        py::gil_scoped_acquire gil;
        if (!ForkSafeLocks::forking()) {
          if (PyErr_CheckSignals() != 0) return stop();
          PyObject* acquired = PyObject_CallMethod(lock_.ptr(), "acquire", nullptr);
          if (acquired == nullptr) return stop();
          Py_DECREF(acquired);
          return true;
        }
      }
      std::this_thread::sleep_for(kForkPause);
    }
  }

  // Called without the GIL.
  void close() {
    py::gil_scoped_acquire gil;
    PyObject* released = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (released == nullptr) {
      if (!error_) error_.emplace();
      return;
    }
    Py_DECREF(released);
  }

  // Raises what stopped the draws, if anything did.
  void raise_if_stopped() {
    if (error_) throw std::move(*error_);
  }

 private:
  bool stop() {
    error_.emplace();  // takes the pending error, so the lock calls see none
    return false;
  }

  py::object lock_;
  std::optional<py::error_already_set> error_;
};

// ---------------------------------------------------------------------------
// Work split by rows.

// Runs `body(begin, end)` over contiguous ranges covering rows [0, rows), on
// as many threads as the work pays for: waking a pooled thread costs about as
// much as some tens of thousands of these elements. Each row is handled whole
// by one thread, so per-row results do not depend on the split.
template <class Body>
void over_row_ranges(size_t rows, size_t work_per_row, const Body& body) {
  constexpr size_t kMinWorkPerThread = size_t{1} << 15;
  const size_t hardware = quorvel::usable_cores();
  const size_t by_work = rows * work_per_row / kMinWorkPerThread;
  const size_t threads = std::max<size_t>(1, std::min({hardware, rows, by_work}));
  quorvel::run_in_parallel(threads, [&](size_t index) {
    body(rows * index / threads, rows * (index + 1) / threads);
  });
}

// ---------------------------------------------------------------------------
// Sums over a kernel matrix.

// The five sums the estimate is built from: K summed over rows and columns of
// the first group (x), of the second (y), rows of the first by columns of the
// second (xy), and the diagonal over each group.
struct GroupSums {
  double x = 0, y = 0, xy = 0, diag_x = 0, diag_y = 0;
};

// The unbiased squared statistic before it becomes a Python value. `applies`
// is false when no term applied or the estimate was clamped: the result is
// then the plain float 0.0 rather than a NumPy scalar.
struct Estimate {
  double value = 0;
  bool applies = false;
};

Estimate estimate(const GroupSums& sums, long long n_x, long long n_y) {
  const long long denom_x = n_x * (n_x - 1);
  const long long denom_y = n_y * (n_y - 1);
  Estimate result;
  if (denom_x > 0) {
    result.value += (sums.x - sums.diag_x) / static_cast<double>(denom_x);
    result.applies = true;
  }
  if (denom_y > 0) {
    result.value += (sums.y - sums.diag_y) / static_cast<double>(denom_y);
    result.applies = true;
  }
  if (n_x > 0 && n_y > 0) {
    result.value -= (2 * sums.xy) / (static_cast<double>(n_x) * static_cast<double>(n_y));
    result.applies = true;
  }
  if (result.value < 0) result = Estimate{};
  return result;
}

// The square root as NumPy computes it in the result precision; single
// precision values are exact in a double, so comparisons between statistics
// are the ones NumPy would make.
double statistic(const Estimate& squared, bool single) {
  if (!squared.applies) return 0.0;
  if (single) return static_cast<double>(std::sqrt(static_cast<float>(squared.value)));
  return std::sqrt(squared.value);
}

// Per-thread working memory of the scorers.
struct Scratch {
  std::vector<double> sums;
  std::vector<float> single_sums;
  std::vector<size_t> cursor;
  std::vector<size_t> undecided;
  // Sums shared by the groups of a tile (CosineScorer::sum_groups_shared).
  std::vector<size_t> single_path;  // per group: additions any of its terms met
  std::vector<uint8_t> pattern;     // per row: which groups of a chunk hold it
  std::vector<uint32_t> bucket_start, bucket_next, bucket_rows, selected;
  std::vector<float> bucket_sums;
};

// sum += row, and sum += four or eight rows at once (one pass over `sum`
// instead of four or eight), widened to doubles; built for AVX2 too and picked
// at load time.
template <class T>
inline void add_row_body(double* sum, const T* row, size_t d) {
  for (size_t k = 0; k < d; ++k) sum[k] += row[k];
}

template <class T>
inline void add_four_rows_body(double* sum, const T* const* rows, size_t d) {
  const T *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  for (size_t k = 0; k < d; ++k) {
    sum[k] += (static_cast<double>(r0[k]) + r1[k]) + (static_cast<double>(r2[k]) + r3[k]);
  }
}

template <class T>
inline void add_eight_rows_body(double* sum, const T* const* rows, size_t d) {
  const T *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  const T *r4 = rows[4], *r5 = rows[5], *r6 = rows[6], *r7 = rows[7];
  for (size_t k = 0; k < d; ++k) {
    sum[k] += ((static_cast<double>(r0[k]) + r1[k]) + (static_cast<double>(r2[k]) + r3[k])) +
              ((static_cast<double>(r4[k]) + r5[k]) + (static_cast<double>(r6[k]) + r7[k]));
  }
}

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
  for (size_t k = 0; k < d; ++k) sum[k] += (r0[k] + r1[k]) + (r2[k] + r3[k]);
}

__attribute__((target_clones("avx2", "default"))) void add_eight_rows_single(
    float* sum, const float* const* rows, size_t d) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  const float *r4 = rows[4], *r5 = rows[5], *r6 = rows[6], *r7 = rows[7];
  for (size_t k = 0; k < d; ++k) {
    sum[k] += ((r0[k] + r1[k]) + (r2[k] + r3[k])) + ((r4[k] + r5[k]) + (r6[k] + r7[k]));
  }
}

// The row adds by accumulator type: doubles take any row type, floats take
// float rows (the single-precision pass of the cosine scorer).
template <class Row>
void add_rows_into(double* sum, const Row* const* rows, size_t count, size_t d) {
  if (count == 8) {
    add_eight_rows(sum, rows, d);
  } else {
    add_four_rows(sum, rows, d);
  }
}

inline void add_rows_into(float* sum, const float* const* rows, size_t count, size_t d) {
  if (count == 8) {
    add_eight_rows_single(sum, rows, d);
  } else {
    add_four_rows_single(sum, rows, d);
  }
}

template <class Row>
void add_one_row(double* sum, const Row* row, size_t d) {
  add_row(sum, row, d);
}

inline void add_one_row(float* sum, const float* row, size_t d) { add_row_single(sum, row, d); }

// ---------------------------------------------------------------------------
// Passes over whole rows: norms, dot products and column totals.

// A sum in doubles over sixteen interleaved partial sums, so that additions
// pipeline and vectorise; the order is fixed, so the result does not depend
// on which thread computes it.
template <class Term>
inline double interleaved_sum(size_t d, const Term& term) {
  constexpr size_t kLanes = 16;
  double lanes[kLanes] = {};
  size_t k = 0;
  for (; k + kLanes <= d; k += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) lanes[j] += term(k + j);
  }
  for (size_t j = 0; k < d; ++k, ++j) lanes[j] += term(k);
  for (size_t width = kLanes / 2; width > 0; width /= 2) {
    for (size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  }
  return lanes[0];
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
QUORVEL_ROW_PASSES_FOR(float)
QUORVEL_ROW_PASSES_FOR(double)
#undef QUORVEL_ROW_PASSES_FOR

// Over the normalised rows Zn: the column totals Σ_i Zn[i] and magnitudes
// Σ_i |Zn[i]| per feature, and K's diagonal Zn[i]·Zn[i].
struct RowTotals {
  std::vector<double> column, magnitude, diagonal;
};

// RowTotals gathered per fixed block of rows, on any thread, and combined in
// block order: the same sums whatever the number of threads.
class BlockTotals {
 public:
  static constexpr size_t kBlock = 64;
  static size_t block_count(size_t n) { return (n + kBlock - 1) / kBlock; }

  // Runs `body(block, begin, end)` for every block of rows, in parallel.
  template <class Body>
  static void over_blocks(size_t n, size_t d, const Body& body) {
    over_row_ranges(block_count(n), kBlock * d, [&](size_t first, size_t last) {
      for (size_t block = first; block < last; ++block) {
        body(block, block * kBlock, std::min(n, (block + 1) * kBlock));
      }
    });
  }

  template <class T>
  static RowTotals of(const T* Zn, size_t n, size_t d) {
    BlockTotals totals(n, d);
    over_blocks(n, d, [&](size_t block, size_t begin, size_t end) {
      totals.add_block(block, Zn, begin, end);
    });
    return totals.combine();
  }

  BlockTotals(size_t n, size_t d)
      : d_(d),
        column_(block_count(n) * d, 0.0),
        magnitude_(block_count(n) * d, 0.0),
        diagonal_(n, 0.0) {}

  // Rows [begin, end) of Zn, which make up block `block`.
  template <class T>
  void add_block(size_t block, const T* Zn, size_t begin, size_t end) {
    double* column = column_.data() + block * d_;
    double* magnitude = magnitude_.data() + block * d_;
    for (size_t i = begin; i < end; ++i) {
      const T* z = Zn + i * d_;
      add_to_totals(column, magnitude, z, d_);
      diagonal_[i] = self_dot(z, d_);
    }
  }

  RowTotals combine() {
    RowTotals totals{std::vector<double>(d_, 0.0), std::vector<double>(d_, 0.0),
                     std::move(diagonal_)};
    for (size_t start = 0; start < column_.size(); start += d_) {
      for (size_t k = 0; k < d_; ++k) {
        totals.column[k] += column_[start + k];
        totals.magnitude[k] += magnitude_[start + k];
      }
    }
    return totals;
  }

 private:
  size_t d_;
  std::vector<double> column_, magnitude_, diagonal_;
};

// γ_n = n·u / (1 - n·u): the relative error bound of n roundings with unit
// roundoff u.
// Infinite once n·u reaches 1/2, where no bound of this form is worth having.
double rounding_gamma(double n, double unit) {
  if (n * unit >= 0.5) return std::numeric_limits<double>::infinity();
  return n * unit / (1 - n * unit);
}

// Exact sums over a group and over all rows, at one common scale, in the
// roles of Grouping::from_direct.
struct ExactParts {
  twosample::WideInteger inner, rows, columns, diagonal, total, diagonal_total;
};

// How one test splits its N pooled rows. Each labelling is scored through the
// group that is summed directly: the first group when it is not the larger
// one, else the second; the other sums follow from precomputed totals.
struct Grouping {
  size_t n = 0;
  long long n_x = 0, n_y = 0;
  bool single = false;  // statistics in float32, as NumPy gives them

  bool direct_is_x() const { return n_x <= n_y; }
  size_t direct_size() const { return static_cast<size_t>(direct_is_x() ? n_x : n_y); }
  size_t direct_first() const { return direct_is_x() ? 0 : static_cast<size_t>(n_x); }

  // `inner`: K over the direct group's rows and columns; `rows` and `columns`:
  // K's row and column sums over the direct group; `diagonal`: its diagonal.
  Estimate from_direct(double inner, double rows, double columns, double diagonal,
                       double total, double diagonal_total) const {
    const double rest = total - rows - columns + inner;
    GroupSums sums;
    if (direct_is_x()) {
      sums = {inner, rest, rows - inner, diagonal, diagonal_total - diagonal};
    } else {
      sums = {rest, inner, columns - inner, diagonal_total - diagonal, diagonal};
    }
    return estimate(sums, n_x, n_y);
  }

  // Σ of 1 / (the count each applying term divides by): how far the estimate
  // can move per unit its sums move.
  double weight() const {
    double total_weight = 0;
    if (n_x > 1) total_weight += 1.0 / (static_cast<double>(n_x) * static_cast<double>(n_x - 1));
    if (n_y > 1) total_weight += 1.0 / (static_cast<double>(n_y) * static_cast<double>(n_y - 1));
    if (n_x > 0 && n_y > 0) total_weight += 2.0 / (static_cast<double>(n_x) * static_cast<double>(n_y));
    return total_weight;
  }

  // The estimate, clamped at 0, times n_x' n_y' p q (n' = max(n, 1), p = n_x - 1
  // and q = n_y - 1 where that group has a within term, else 1), in exact
  // arithmetic from exact sums in the roles of from_direct.
  twosample::WideInteger exact_scaled(const ExactParts& parts) const {
    using twosample::WideInteger;
    const size_t limbs = parts.inner.limbs();
    WideInteger rest = parts.total;
    rest -= parts.rows;
    rest -= parts.columns;
    rest += parts.inner;
    WideInteger cross = direct_is_x() ? parts.rows : parts.columns;
    cross -= parts.inner;
    WideInteger other_diagonal = parts.diagonal_total;
    other_diagonal -= parts.diagonal;
    const WideInteger& within_x = direct_is_x() ? parts.inner : rest;
    const WideInteger& within_y = direct_is_x() ? rest : parts.inner;
    const WideInteger& diagonal_x = direct_is_x() ? parts.diagonal : other_diagonal;
    const WideInteger& diagonal_y = direct_is_x() ? other_diagonal : parts.diagonal;
    const auto p = static_cast<uint64_t>(n_x > 1 ? n_x - 1 : 1);
    const auto q = static_cast<uint64_t>(n_y > 1 ? n_y - 1 : 1);
    const auto x_count = static_cast<uint64_t>(std::max<long long>(n_x, 1));
    const auto y_count = static_cast<uint64_t>(std::max<long long>(n_y, 1));
    WideInteger result(limbs);
    if (n_x > 1) {
      WideInteger term = within_x;
      term -= diagonal_x;
      term *= y_count * q;
      result += term;
    }
    if (n_y > 1) {
      WideInteger term = within_y;
      term -= diagonal_y;
      term *= x_count * p;
      result += term;
    }
    if (n_x > 0 && n_y > 0) {
      cross *= p * q;
      cross *= 2;
      result -= cross;
    }
    if (result.negative()) result.clear();
    return result;
  }
};

// The observed statistic, and the squared estimate it came from.
struct Observed {
  double statistic = 0;
  double squared = 0;
};

// Decides in exact arithmetic whether a group's statistic is at least the
// observed one: for the labellings that rounding leaves too close to call.
// The sums over all rows and the observed group's are made once, on first
// use, by whichever thread needs them first.
class ExactScores {
 public:
  explicit ExactScores(Grouping grouping) : grouping_(grouping) {}
  virtual ~ExactScores() = default;
  ExactScores(const ExactScores&) = delete;
  ExactScores& operator=(const ExactScores&) = delete;

  bool at_least_observed(const uint32_t* group) const {
    std::call_once(prepared_, [&] {
      prepare();
      std::vector<uint32_t> observed(grouping_.direct_size());
      std::iota(observed.begin(), observed.end(), static_cast<uint32_t>(grouping_.direct_first()));
      observed_ = scaled(observed.data());
    });
    return twosample::WideInteger::compare(scaled(group), observed_) >= 0;
  }

 protected:
  // Fills the sums over all rows into `totals_`.
  virtual void prepare() const = 0;
  // The group's own sums (inner, rows, columns, diagonal) into `parts`.
  virtual void group_sums(const uint32_t* group, ExactParts& parts) const = 0;

  // Picks the scale (the lowest bit of any of the `count` values) and a
  // width for sums of them (twosample::limbs_for).
  template <class T>
  void choose_scale(const T* values, size_t count, int count_bits, int degree,
                    int extra_bits) const {
    twosample::ExponentRange range;
    for (size_t e = 0; e < count; ++e) range.include(values[e]);
    scale_ = range.lowest;
    limbs_ = twosample::limbs_for(range, count_bits, degree, extra_bits);
  }

  const Grouping grouping_;
  mutable ExactParts totals_;
  mutable int scale_ = 0;
  mutable size_t limbs_ = 0;

 private:
  twosample::WideInteger scaled(const uint32_t* group) const {
    ExactParts parts = totals_;
    group_sums(group, parts);
    return grouping_.exact_scaled(parts);
  }

  mutable std::once_flag prepared_;
  mutable twosample::WideInteger observed_;
};

// Exact sums under the cosine kernel, from the normalised rows Zn: K[i][j] is
// the exact dot product of rows i and j.
template <class T>
class RowExact final : public ExactScores {
 public:
  RowExact(Grouping grouping, const T* rows, size_t d)
      : ExactScores(grouping), Zn_(rows), d_(d) {}

 private:
  void prepare() const override {
    const size_t n = grouping_.n;
    choose_scale(Zn_, n * d_, 33, 2, 33);
    std::vector<twosample::WideInteger> columns(d_, twosample::WideInteger(limbs_));
    totals_.diagonal_total = twosample::WideInteger(limbs_);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < d_; ++k) {
        const double value = Zn_[i * d_ + k];
        twosample::add_value(columns[k], value, scale_);
        twosample::add_value_product(totals_.diagonal_total, value, value, scale_);
      }
    }
    totals_.total = twosample::WideInteger(limbs_);
    for (const auto& column : columns) totals_.total.add_product(column, column);
    column_totals_ = std::move(columns);
  }

  void group_sums(const uint32_t* group, ExactParts& parts) const override {
    const size_t m = grouping_.direct_size();
    std::vector<twosample::WideInteger> sums(d_, twosample::WideInteger(limbs_));
    parts.diagonal = twosample::WideInteger(limbs_);
    for (size_t a = 0; a < m; ++a) {
      const T* z = Zn_ + static_cast<size_t>(group[a]) * d_;
      for (size_t k = 0; k < d_; ++k) {
        twosample::add_value(sums[k], z[k], scale_);
        twosample::add_value_product(parts.diagonal, z[k], z[k], scale_);
      }
    }
    parts.inner = twosample::WideInteger(limbs_);
    parts.rows = twosample::WideInteger(limbs_);
    for (size_t k = 0; k < d_; ++k) {
      parts.inner.add_product(sums[k], sums[k]);
      parts.rows.add_product(sums[k], column_totals_[k]);
    }
    parts.columns = parts.rows;
  }

  const T* Zn_;
  size_t d_;
  mutable std::vector<twosample::WideInteger> column_totals_;
};

// Exact sums of the entries of a kernel matrix K (finite entries only).
template <class T>
class KernelExact final : public ExactScores {
 public:
  KernelExact(Grouping grouping, const T* K) : ExactScores(grouping), K_(K) {}

 private:
  void prepare() const override {
    const size_t n = grouping_.n;
    choose_scale(K_, n * n, 66, 1, 0);
    row_.assign(n, twosample::WideInteger(limbs_));
    column_.assign(n, twosample::WideInteger(limbs_));
    totals_.total = twosample::WideInteger(limbs_);
    totals_.diagonal_total = twosample::WideInteger(limbs_);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        twosample::add_value(row_[i], K_[i * n + j], scale_);
        twosample::add_value(column_[j], K_[i * n + j], scale_);
      }
      totals_.total += row_[i];
      twosample::add_value(totals_.diagonal_total, K_[i * n + i], scale_);
    }
  }

  void group_sums(const uint32_t* group, ExactParts& parts) const override {
    const size_t n = grouping_.n;
    const size_t m = grouping_.direct_size();
    parts.inner = twosample::WideInteger(limbs_);
    parts.rows = twosample::WideInteger(limbs_);
    parts.columns = twosample::WideInteger(limbs_);
    parts.diagonal = twosample::WideInteger(limbs_);
    for (size_t a = 0; a < m; ++a) {
      const size_t i = group[a];
      for (size_t b = 0; b < m; ++b) twosample::add_value(parts.inner, K_[i * n + group[b]], scale_);
      parts.rows += row_[i];
      parts.columns += column_[i];
      twosample::add_value(parts.diagonal, K_[i * n + i], scale_);
    }
  }

  const T* K_;
  mutable std::vector<twosample::WideInteger> row_, column_;
};

// The widest any computed estimate can be from the exact one, times two (the
// observed estimate is computed the same way): every sum the estimate is
// built from adds terms whose magnitudes total at most `magnitudes`, and no
// term meets more than `roundings` roundings on its way; the terms of the
// estimate divide those sums by counts (`weight`). Sixteen covers the few sums
// that enter each term of the estimate and the arithmetic of this bound.
// `entry_roundings` in units of `entry_unit`: how far the entries summed may
// be from the exact values (a kernel matrix rounded from the rows).
double exact_window(const Grouping& grouping, double magnitudes, size_t roundings,
                    size_t entry_roundings = 0, double entry_unit = 0x1p-53) {
  const double gamma = rounding_gamma(static_cast<double>(roundings), 0x1p-53) +
                       rounding_gamma(static_cast<double>(entry_roundings), entry_unit);
  const double window = 32 * gamma * magnitudes * grouping.weight();
  return std::isfinite(window) ? window : std::numeric_limits<double>::infinity();
}

// Whether the group counts: its statistic as computed is at least the
// observed one, or it is too close to call and is so in exact arithmetic.
template <class Scorer>
bool counts(const Scorer& scorer, const Estimate& squared, const uint32_t* group,
            const Observed& observed) {
  if (statistic(squared, scorer.grouping.single) >= observed.statistic) return true;
  return scorer.exact != nullptr && squared.value + scorer.window >= observed.squared &&
         scorer.exact->at_least_observed(group);
}

// How many of `count` groups count against `observed`, each scored in full
// by `squared_batch`.
template <class Scorer>
size_t count_scored_at_least(const Scorer& scorer, const uint32_t* groups, size_t count,
                             const Observed& observed, Scratch& scratch) {
  constexpr size_t kMostGroups = 16;
  const size_t m = scorer.grouping.direct_size();
  Estimate estimates[kMostGroups];
  size_t at_least = 0;
  for (size_t first = 0; first < count; first += kMostGroups) {
    const size_t how_many = std::min(kMostGroups, count - first);
    scorer.squared_batch(groups + first * m, how_many, estimates, scratch);
    for (size_t b = 0; b < how_many; ++b) {
      if (counts(scorer, estimates[b], groups + (first + b) * m, observed)) ++at_least;
    }
  }
  return at_least;
}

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

// The directly summed group of the labelling that NumPy's permutation with
// swap `targets` makes, as sorted row indices. The second group's places
// (n_x onwards) are the first the shuffle fixes, so only their swaps are
// replayed, each marking the value it fixes in `second` (a bit per row); the
// first group is the complement. `order` is working memory of n values.
void direct_group(const uint32_t* targets, const Grouping& grouping, std::vector<uint32_t>& order,
                  std::vector<uint64_t>& second, uint32_t* group) {
  const size_t n = grouping.n;
  const size_t m = grouping.direct_size();
  if (m == 0) return;
  const size_t steps = std::min(n - static_cast<size_t>(grouping.n_x), n - 1);
  std::iota(order.begin(), order.end(), 0u);
  std::fill(second.begin(), second.end(), 0);
  for (size_t t = 0; t < steps; ++t) {
    // Place n-1-t is final after this swap and never read again, so only the
    // value moving out of it is written back.
    const uint32_t fixed = order[targets[t]];
    order[targets[t]] = order[n - 1 - t];
    second[fixed >> 6] |= uint64_t{1} << (fixed & 63);
  }
  const uint64_t flip = grouping.direct_is_x() ? ~uint64_t{0} : 0;
  size_t filled = 0;
  for (size_t word = 0; filled < m; ++word) {
    // Past row n-1 a flipped word shows members that do not exist; `filled`
    // stops at m first, since the group has exactly m rows below n.
    uint64_t members = second[word] ^ flip;
    for (; members != 0 && filled < m; members &= members - 1) {
      group[filled++] = static_cast<uint32_t>(word * 64 + static_cast<size_t>(__builtin_ctzll(members)));
    }
  }
}

// What the drawing thread asks of its caller around each batch of draws:
// `open` before one (false: stop, the caller was interrupted; it then
// keeps the reason), `close` after it. The caller holds the generator's lock
// in between, so other users of the generator wait for a batch at most.
struct DrawGate {
  std::function<bool()> open;
  std::function<void()> close;
};

// Draws `permutations` shuffles from the legacy generator and counts those
// that count against `observed`. This thread makes the draws, in the order
// NumPy would, a batch at a time through `gate`, while the others replay the
// shuffles and score them a tile at a time as soon as a tile is drawn. Runs
// without the GIL; returns nothing when the gate stopped it.
template <class Scorer, class Draws>
std::optional<size_t> count_permutations(const Scorer& scorer, Draws& draws, size_t permutations,
                                         const Observed& observed, const DrawGate& gate) {
  constexpr size_t kChunkBytes = size_t{16} << 20;
  constexpr size_t kTile = 16;
  constexpr size_t kMinTile = 4;
  constexpr double kMinWorkPerThread = 2e5;
  // How long the generator stays locked for one batch of draws.
  constexpr auto kBatchTime = std::chrono::milliseconds(1);
  constexpr auto kSpinBeforeBlocking = std::chrono::milliseconds(2);
  const Grouping& grouping = scorer.grouping;
  const size_t n = grouping.n;
  const size_t m = grouping.direct_size();
  const size_t stride = n > 0 ? n - 1 : 0;  // swap targets per permutation
  const size_t chunk = std::max<size_t>(
      1, std::min(permutations, kChunkBytes / (std::max<size_t>(stride, 1) * sizeof(uint32_t))));
  const auto by_work = static_cast<size_t>(
      static_cast<double>(chunk) * scorer.work_per_permutation() / kMinWorkPerThread);
  const size_t hardware = quorvel::usable_cores();
  const size_t threads = std::max<size_t>(1, std::min({hardware, chunk, by_work}));

  // Left uninitialised: every value is drawn before it is read, and zeroing
  // megabytes would hold up the drawing thread.
  std::unique_ptr<uint32_t[]> targets(new uint32_t[chunk * stride + TwisterDraws::kSpill]);
  std::vector<size_t> counts(threads, 0);
  size_t at_least = 0;
  bool stopped = false;
  for (size_t done = 0; done < permutations && !stopped;) {
    const size_t batch = std::min(chunk, permutations - done);
    std::atomic<size_t> drawn{0}, next{0};
    std::atomic<bool> halted{false};
    std::mutex mutex;
    std::condition_variable tile_drawn;
    // Takes the next tile; tiles shrink near the end of the batch so that the
    // threads run out of work together.
    auto claim = [&](size_t& count) {
      size_t p = next.load(std::memory_order_relaxed);
      do {
        if (p >= batch || halted.load(std::memory_order_acquire)) return batch;
        const size_t left = batch - p;
        count = std::min(left, std::clamp(left / (2 * threads), kMinTile, kTile));
      } while (!next.compare_exchange_weak(p, p + count, std::memory_order_relaxed));
      return p;
    };
    auto score_drawn = [&](size_t slot) {
      Scratch scratch;
      std::vector<uint32_t> order(n);
      std::vector<uint64_t> second((n + 63) / 64);
      std::vector<uint32_t> groups(kTile * m);
      size_t counted = 0;
      size_t count = 0;
      for (size_t p = claim(count); p < batch; p = claim(count)) {
        auto tile_ready = [&] {
          return drawn.load(std::memory_order_acquire) >= p + count ||
                 halted.load(std::memory_order_acquire);
        };
        // A tile is usually drawn within microseconds; a blocked thread takes
        // far longer to wake (on a virtual machine, its processor may have
        // been handed to another guest), so waiting spins a while first.
        const auto spin_until = std::chrono::steady_clock::now() + kSpinBeforeBlocking;
        while (!tile_ready() && std::chrono::steady_clock::now() < spin_until) {
          std::this_thread::yield();
        }
        if (!tile_ready()) {
          std::unique_lock<std::mutex> lock(mutex);
          tile_drawn.wait(lock, tile_ready);
        }
        if (halted.load(std::memory_order_acquire)) break;
        for (size_t b = 0; b < count; ++b) {
          direct_group(targets.get() + (p + b) * stride, grouping, order, second,
                       groups.data() + b * m);
        }
        counted += scorer.count_at_least(groups.data(), count, observed, scratch);
      }
      counts[slot] = counted;
    };
    // A helper thread that cannot be started only means fewer helpers: the
    // tiles are shared out as taken, so every one is still scored.
    quorvel::run_in_parallel(threads, score_drawn, [&] {
      for (size_t p = 0; p < batch;) {
        if (!gate.open()) {
          std::lock_guard<std::mutex> lock(mutex);
          halted.store(true, std::memory_order_release);
          tile_drawn.notify_all();
          return;
        }
        const auto until = std::chrono::steady_clock::now() + kBatchTime;
        do {
          if (n > 1) draws.swap_targets(static_cast<uint32_t>(n), targets.get() + p * stride);
          ++p;
          drawn.store(p, std::memory_order_release);
          if (p % kTile == 0 || p == batch) {
            std::lock_guard<std::mutex> lock(mutex);
            tile_drawn.notify_all();
            if (std::chrono::steady_clock::now() >= until) break;
          }
        } while (p < batch);
        gate.close();
      }
    });
    stopped = halted.load();
    at_least = std::accumulate(counts.begin(), counts.end(), at_least);
    std::fill(counts.begin(), counts.end(), 0);
    done += batch;
  }
  if (stopped) return std::nullopt;
  return at_least;
}

// ---------------------------------------------------------------------------
// Arrays.

bool exact_ndarray(py::handle value, py::handle np) {
  py::object ndarray = np.attr("ndarray");
  return py::type::of(value).is(ndarray);
}

bool is_float32(const py::array& array) { return array.dtype().equal(py::dtype::of<float>()); }
bool is_float64(const py::array& array) { return array.dtype().equal(py::dtype::of<double>()); }

// A C-ordered view of a float32 or float64 array; copies only when the
// memory is laid out otherwise.
py::array c_ordered(py::handle array, py::handle np) {
  py::array result = py::reinterpret_borrow<py::array>(array);
  if (!(result.flags() & py::array::c_style)) {
    result = py::reinterpret_borrow<py::array>(np.attr("ascontiguousarray")(array));
  }
  return result;
}

// K as a square float32 or float64 ndarray of side n, or nothing when the
// native sums do not apply to it.
std::optional<py::array> native_kernel(py::handle K, size_t n, py::handle np) {
  if (!exact_ndarray(K, np)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(K);
  if (array.ndim() != 2 || static_cast<size_t>(array.shape(0)) != n ||
      static_cast<size_t>(array.shape(1)) != n) {
    return std::nullopt;
  }
  if (!is_float32(array) && !is_float64(array)) return std::nullopt;
  return c_ordered(K, np);
}

// A two-dimensional float32 or float64 ndarray, C-ordered, or nothing.
std::optional<py::array> float_matrix(py::handle value, py::handle np) {
  if (!exact_ndarray(value, np)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(value);
  if (array.ndim() != 2 || (!is_float32(array) && !is_float64(array))) return std::nullopt;
  return c_ordered(value, np);
}

// A one-dimensional float32 or float64 ndarray of length n, widened to
// doubles, or nothing.
std::optional<std::vector<double>> native_labels(py::handle labels, size_t n, py::handle np) {
  if (!exact_ndarray(labels, np)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(labels);
  if (array.ndim() != 1 || static_cast<size_t>(array.shape(0)) != n) return std::nullopt;
  std::vector<double> values(n);
  if (is_float32(array)) {
    auto view = py::array_t<float>(array).unchecked<1>();
    for (size_t i = 0; i < n; ++i) values[i] = view(static_cast<py::ssize_t>(i));
  } else if (is_float64(array)) {
    auto view = py::array_t<double>(array).unchecked<1>();
    for (size_t i = 0; i < n; ++i) values[i] = view(static_cast<py::ssize_t>(i));
  } else {
    return std::nullopt;
  }
  return values;
}

std::optional<long long> small_count(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr long long kLimit = 1LL << 31;
  if (overflow != 0 || result <= -kLimit || result >= kLimit) return std::nullopt;
  return result;
}

// The numeric element type of `array` as a pointer type, for dispatch.
template <class Visit>
decltype(auto) with_elements(const py::array& array, Visit&& visit) {
  if (is_float32(array)) return visit(static_cast<const float*>(array.data()));
  return visit(static_cast<const double*>(array.data()));
}

// ---------------------------------------------------------------------------
// twosample_sq_from_labels

template <class T>
GroupSums weighted_sums(const T* K, size_t n, const std::vector<double>& lab_x,
                        const std::vector<double>& lab_y) {
  GroupSums sums;
  for (size_t i = 0; i < n; ++i) {
    const T* row = K + i * n;
    double k_labx = 0, k_laby = 0;
    for (size_t j = 0; j < n; ++j) {
      k_labx += row[j] * lab_x[j];
      k_laby += row[j] * lab_y[j];
    }
    sums.x += lab_x[i] * k_labx;
    sums.y += lab_y[i] * k_laby;
    sums.xy += lab_x[i] * k_laby;
    sums.diag_x += row[i] * lab_x[i];
    sums.diag_y += row[i] * lab_y[i];
  }
  return sums;
}

py::object matmul(py::handle left, py::handle right) {
  PyObject* product = PyNumber_MatrixMultiply(left.ptr(), right.ptr());
  if (product == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(product);
}

// The estimate as NumPy arithmetic on the caller's objects: any array-likes,
// element types and group-size types, with NumPy's promotions and errors.
py::object squared_statistic_by_numpy(py::handle np, py::handle K, py::handle lab_x,
                                      py::handle n_x, py::handle lab_y, py::handle n_y) {
  py::object diagonal = np.attr("diag")(K);
  py::object sum = np.attr("sum");
  py::object k_labx = matmul(K, lab_x);
  py::object sum_x = matmul(lab_x, k_labx);
  py::object diag_x = sum(diagonal * py::reinterpret_borrow<py::object>(lab_x));
  py::object k_laby = matmul(K, lab_y);
  py::object sum_y = matmul(lab_y, k_laby);
  py::object diag_y = sum(diagonal * py::reinterpret_borrow<py::object>(lab_y));
  py::object sum_xy = matmul(lab_x, k_laby);
  py::object sum_x_ij = sum_x - diag_x;
  py::object sum_y_ij = sum_y - diag_y;
  py::object nx = py::reinterpret_borrow<py::object>(n_x);
  py::object ny = py::reinterpret_borrow<py::object>(n_y);
  py::object one = py::int_(1);
  py::object zero = py::int_(0);
  py::object denom_x = nx * (nx - one);
  py::object denom_y = ny * (ny - one);
  py::object mmd2 = py::float_(0.0);
  if (denom_x > zero) mmd2 = mmd2 + sum_x_ij / denom_x;
  if (denom_y > zero) mmd2 = mmd2 + sum_y_ij / denom_y;
  if (nx > zero && ny > zero) mmd2 = mmd2 - (py::int_(2) * sum_xy) / (nx * ny);
  if (mmd2 < zero) return py::float_(0.0);
  return mmd2;
}

py::object squared_statistic(py::handle np, py::handle K, py::handle lab_x, py::handle n_x,
                             py::handle lab_y, py::handle n_y) {
  std::optional<long long> count_x = small_count(n_x);
  std::optional<long long> count_y = small_count(n_y);
  std::optional<py::array> kernel;
  std::optional<std::vector<double>> labels_x, labels_y;
  if (count_x && count_y && exact_ndarray(K, np) && py::reinterpret_borrow<py::array>(K).ndim() == 2) {
    const auto n = static_cast<size_t>(py::reinterpret_borrow<py::array>(K).shape(0));
    kernel = native_kernel(K, n, np);
    if (kernel) labels_x = native_labels(lab_x, n, np);
    if (labels_x) labels_y = native_labels(lab_y, n, np);
  }
  if (!labels_y) return squared_statistic_by_numpy(np, K, lab_x, n_x, lab_y, n_y);

  const size_t n = static_cast<size_t>(kernel->shape(0));
  GroupSums sums = with_elements(*kernel, [&](auto data) {
    return without_gil([&] { return weighted_sums(data, n, *labels_x, *labels_y); });
  });
  Estimate squared = estimate(sums, *count_x, *count_y);
  if (!squared.applies) return py::float_(0.0);

  // NumPy's promotion: each term's type joins K's with the labels it uses.
  const bool wide_kernel = is_float64(*kernel);
  const bool wide_x = wide_kernel || is_float64(py::reinterpret_borrow<py::array>(lab_x));
  const bool wide_y = wide_kernel || is_float64(py::reinterpret_borrow<py::array>(lab_y));
  bool wide = false;
  if (*count_x * (*count_x - 1) > 0) wide = wide || wide_x;
  if (*count_y * (*count_y - 1) > 0) wide = wide || wide_y;
  if (*count_x > 0 && *count_y > 0) wide = wide || wide_x || wide_y;
  return np.attr(wide ? "float64" : "float32")(squared.value);
}

// ---------------------------------------------------------------------------
// cosine_kernel

// Why a row of Z has no cosine similarity.
enum class RowFault { none, zero, not_finite };

struct FaultyRow {
  size_t row = 0;
  RowFault fault = RowFault::none;
};

[[noreturn]] void refuse_row(const FaultyRow& faulty) {
  const std::string row = "cosine_kernel: row " + std::to_string(faulty.row) + " of Z ";
  if (faulty.fault == RowFault::not_finite) {
    raise(PyExc_ValueError, row + "holds NaN or infinity, so its cosine similarity is undefined");
  }
  raise(PyExc_ValueError, row + "has zero norm, so its cosine similarity is undefined");
}

// The binary exponents e (largest magnitude in [2^(e-1), 2^e)) for which a
// row's squares keep full precision and their sum over d features stays
// finite in T: NumPy's norm is exact to rounding there. Rows outside are
// scaled by 2^-e first, which cosine similarity does not notice.
template <class T>
std::pair<int, int> unscaled_exponents(size_t d) {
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

// The rows normalised here, and their totals when they were asked for.
struct NormalizedRows {
  py::array rows;
  std::optional<RowTotals> totals;
};

// NumPy's Euclidean norms of Z's rows. Rows whose squares under- or overflow
// are scaled and normalised anew, so NumPy's warnings about them are silenced.
py::object row_norms(py::handle np, py::handle Z) {
  py::dict axis_kept;
  axis_kept["axis"] = 1;
  axis_kept["keepdims"] = true;
  py::dict quiet;
  quiet["over"] = "ignore";
  quiet["under"] = "ignore";
  py::object norms;
  with_context(np.attr("errstate")(**quiet),
               [&](py::handle) { norms = np.attr("linalg").attr("norm")(Z, **axis_kept); });
  return norms;
}

// normalized_rows natively for a float32 or float64 Z and dtype; nothing for
// other types, which NumPy handles with its own errors and their order.
std::optional<NormalizedRows> normalized_rows_natively(py::handle np, py::handle Z,
                                                       py::handle dtype, bool with_totals) {
  std::optional<py::array> matrix = float_matrix(Z, np);
  if (!matrix) return std::nullopt;
  PyObject* resolved = PyObject_CallOneArg(np.attr("dtype").ptr(), dtype.ptr());
  if (resolved == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  py::object target = py::reinterpret_steal<py::object>(resolved);
  const bool single = target.equal(py::dtype::of<float>());
  if (!single && !target.equal(py::dtype::of<double>())) return std::nullopt;
  const auto n = static_cast<size_t>(matrix->shape(0));
  const auto d = static_cast<size_t>(matrix->shape(1));
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)};
  NormalizedRows result{single ? py::array(py::array_t<float>(shape))
                               : py::array(py::array_t<double>(shape)),
                        std::nullopt};
  std::optional<BlockTotals> totals;
  if (with_totals) totals.emplace(n, d);
  BlockTotals* sink = totals ? &*totals : nullptr;
  with_elements(*matrix, [&](auto data) {
    using In = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    const RowScan scan = without_gil([&] { return scan_rows(data, n, d); });
    if (scan.fault.fault != RowFault::none) refuse_row(scan.fault);
    // NumPy's norms, also of the scaled rows, so that a row and any
    // power-of-two multiple of it normalise alike.
    const py::array norms = c_ordered(row_norms(np, *matrix), np);
    py::array_t<In> scaled({static_cast<py::ssize_t>(scan.scaled_rows.size()),
                            static_cast<py::ssize_t>(d)});
    scale_rows(data, d, scan, scaled.mutable_data());
    const py::array scaled_norms = c_ordered(row_norms(np, scaled), np);
    const auto* row_norm = static_cast<const In*>(norms.data());
    const auto* scaled_norm = static_cast<const In*>(scaled_norms.data());
    without_gil([&] {
      if (single) {
        normalize_rows(data, row_norm, scan, scaled_norm, n, d,
                       static_cast<float*>(result.rows.mutable_data()), sink);
      } else {
        normalize_rows(data, row_norm, scan, scaled_norm, n, d,
                       static_cast<double*>(result.rows.mutable_data()), sink);
      }
    });
  });
  if (totals) result.totals = totals->combine();
  return result;
}

// Z's rows divided by their Euclidean norms in Z's own floating-point
// precision, then cast to `dtype`. Rows of real numbers whose squares would
// leave the normal range are scaled by a power of two first; rows of zeros,
// NaN or infinity are refused, since they have no cosine similarity.
py::object normalized_rows(py::handle np, py::handle Z, py::handle dtype) {
  if (std::optional<NormalizedRows> native = normalized_rows_natively(np, Z, dtype, false)) {
    return native->rows;
  }
  py::object norms = row_norms(np, Z);
  py::object array = np.attr("asarray")(Z);
  const auto kind = array.attr("dtype").attr("kind").cast<std::string>();
  if (kind.size() != 1 || std::string("fiub").find(kind) == std::string::npos) {
    py::object zero_rows = np.attr("flatnonzero")(norms.attr("__eq__")(0));
    if (py::len(zero_rows) > 0) refuse_row({zero_rows[py::int_(0)].cast<size_t>(), RowFault::zero});
    PyObject* divided = PyNumber_TrueDivide(Z.ptr(), norms.ptr());
    if (divided == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(divided).attr("astype")(dtype);
  }
  py::dict along_rows;
  along_rows["axis"] = 1;
  py::object finite = np.attr("isfinite")(array).attr("all")(**along_rows);
  along_rows["initial"] = 0;
  py::object largest = np.attr("abs")(array).attr("max")(**along_rows);
  py::object bad = np.attr("flatnonzero")(np.attr("logical_or")(
      np.attr("logical_not")(finite), largest.attr("__eq__")(0)));
  if (py::len(bad) > 0) {
    const auto row = bad[py::int_(0)].cast<size_t>();
    refuse_row({row, finite[py::int_(row)].cast<bool>() ? RowFault::zero : RowFault::not_finite});
  }
  PyObject* divided = PyNumber_TrueDivide(array.ptr(), norms.ptr());
  if (divided == nullptr) throw py::error_already_set();
  py::object normalized = py::reinterpret_steal<py::object>(divided);
  py::object info = np.attr("finfo")(normalized.attr("dtype"));
  const auto digits = info.attr("nmant").cast<int>() + 1;
  const auto min_exponent = info.attr("minexp").cast<int>() + 1;
  const auto max_exponent = info.attr("maxexp").cast<int>();
  const auto d = array.attr("shape")[py::int_(1)].cast<double>();
  const int feature_bits = static_cast<int>(std::ceil(std::log2(d + 1)));
  py::object exponents = np.attr("frexp")(largest)[py::int_(1)];
  py::object outside = np.attr("logical_or")(
      exponents.attr("__lt__")((min_exponent + digits) / 2 + 1),
      exponents.attr("__gt__")((max_exponent - 2 - feature_bits) / 2));
  py::object rescaled = np.attr("flatnonzero")(outside);
  if (py::len(rescaled) > 0) {
    py::object column = exponents[rescaled].attr("reshape")(-1, 1);
    py::object scaled = np.attr("ldexp")(array[rescaled].attr("astype")(normalized.attr("dtype")),
                                         np.attr("negative")(column));
    PyObject* quotient = PyNumber_TrueDivide(scaled.ptr(), row_norms(np, scaled).ptr());
    if (quotient == nullptr) throw py::error_already_set();
    normalized[rescaled] = py::reinterpret_steal<py::object>(quotient);
  }
  return normalized.attr("astype")(dtype);
}

py::object gram(py::handle rows) { return matmul(rows, rows.attr("T")); }

py::object cosine_kernel(py::handle np, py::handle Z, py::handle dtype) {
  return gram(normalized_rows(np, Z, dtype));
}

// ---------------------------------------------------------------------------
// permutation_test_twosample

py::object cut_to(py::handle np, py::object sample, py::handle subsample) {
  py::int_ rows(py::len(sample));
  if (!(rows > py::reinterpret_borrow<py::object>(subsample))) return sample;
  py::dict without_replacement;
  without_replacement["replace"] = false;
  py::object picked = np.attr("random").attr("choice")(rows, subsample, **without_replacement);
  return sample[picked];
}

// Labels with 1.0 in the first `n_x` places of `order` (at 0..n_x-1 when no
// order is given) and their complement, in the caller's `dtype`.
std::pair<py::object, py::object> label_pair(py::handle np, size_t n, size_t n_x, py::handle dtype,
                                             py::handle order) {
  py::dict typed;
  typed["dtype"] = dtype;
  py::object lab_x = np.attr("zeros")(n, **typed);
  py::slice first(0, static_cast<py::ssize_t>(n_x), 1);
  if (order.is_none()) {
    lab_x[first] = 1.0;
  } else {
    lab_x[py::reinterpret_borrow<py::object>(order)[first]] = 1.0;
  }
  return {lab_x, py::float_(1.0) - lab_x};
}

size_t permutation_count(py::handle n_permutations) {
  // range()'s own conversion, so a float fails with the same TypeError.
  PyObject* index = PyNumber_Index(n_permutations.ptr());
  if (index == nullptr) throw py::error_already_set();
  py::object count = py::reinterpret_steal<py::object>(index);
  Py_ssize_t value = PyLong_AsSsize_t(count.ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value < 0 ? 0 : static_cast<size_t>(value);
}

py::object test_result(py::handle observed, size_t at_least, py::handle n_permutations) {
  py::object one = py::int_(1);
  py::object p_value = (py::int_(at_least) + one) /
                       (py::reinterpret_borrow<py::object>(n_permutations) + one);
  return py::make_tuple(observed, p_value);
}

// The arguments of one call and what the steps before the kernel made of them.
struct TestCall {
  py::object np;
  py::object Z;
  size_t n = 0, n_x = 0, n_y = 0;
  py::handle kernel, n_permutations, dtype;
};

TestCall stack_samples(const py::module_& module, const Args& a) {
  TestCall call;
  call.np = module.attr("np");
  call.kernel = a[2];
  call.n_permutations = a[3];
  call.dtype = a[6];
  py::handle random_state = a[4], subsample = a[5];
  py::object X = py::reinterpret_borrow<py::object>(a[0]);
  py::object Y = py::reinterpret_borrow<py::object>(a[1]);
  if (!random_state.is_none()) call.np.attr("random").attr("seed")(random_state);
  if (!subsample.is_none()) {
    X = cut_to(call.np, X, subsample);
    Y = cut_to(call.np, Y, subsample);
  }
  call.n_x = py::len(X);
  call.n_y = py::len(Y);
  call.n = call.n_x + call.n_y;
  // Each sample is made an array once, so the group sizes can be checked
  // against the rows it gives: an object whose len() disagrees with them
  // would put rows in the wrong group, or past the end of Z.
  py::object X_rows = call.np.attr("atleast_2d")(X);
  py::object Y_rows = call.np.attr("atleast_2d")(Y);
  call.Z = call.np.attr("vstack")(py::make_tuple(X_rows, Y_rows));
  const std::pair<const char*, size_t> samples[2] = {{"X", call.n_x}, {"Y", call.n_y}};
  const py::object arrays[2] = {X_rows, Y_rows};
  for (int k = 0; k < 2; ++k) {
    const auto rows = arrays[k].attr("shape")[py::int_(0)].cast<size_t>();
    if (rows != samples[k].second) {
      raise(PyExc_ValueError, std::string(samples[k].first) + " has len() " +
                                  std::to_string(samples[k].second) + " but stacks as " +
                                  std::to_string(rows) + " rows");
    }
  }
  return call;
}

// The test as NumPy calls through the module's current functions, one
// permutation at a time: for kernels and label types the native sums do not
// cover, and for a host that replaced the statistic or NumPy's permutation.
py::object permutation_test_by_numpy(const py::module_& module, const TestCall& call,
                                     py::handle K) {
  py::object np = call.np;
  auto [master_lab, master_lab_y] = label_pair(np, call.n, call.n_x, call.dtype, py::none());
  py::object squared = module.attr("twosample_sq_from_labels");
  py::object sqrt = np.attr("sqrt");
  py::int_ n_x(call.n_x), n_y(call.n_y);
  py::object observed = sqrt(squared(K, master_lab, n_x, master_lab_y, n_y));
  const size_t permutations = permutation_count(call.n_permutations);
  size_t at_least = 0;
  for (size_t p = 0; p < permutations; ++p) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object order = np.attr("random").attr("permutation")(call.n);
    auto [lab_x, lab_y] = label_pair(np, call.n, call.n_x, call.dtype, order);
    py::object permuted = sqrt(squared(K, lab_x, n_x, lab_y, n_y));
    if (permuted >= observed) ++at_least;
  }
  return test_result(observed, at_least, call.n_permutations);
}

template <class Scorer>
py::object permutation_test_native(const TestCall& call, const Scorer& scorer,
                                   const LegacyGenerator& generator) {
  const Grouping& grouping = scorer.grouping;
  std::vector<uint32_t> observed_group(grouping.direct_size());
  std::iota(observed_group.begin(), observed_group.end(),
            static_cast<uint32_t>(grouping.direct_first()));
  Scratch scratch;
  Estimate observed_squared;
  without_gil([&] { scorer.squared_batch(observed_group.data(), 1, &observed_squared, scratch); });
  const Observed observed{statistic(observed_squared, grouping.single), observed_squared.value};
  // np.sqrt of the plain float 0.0 (clamped, or no term) is a float64 whatever
  // the kernel's type.
  py::object observed_value = call.np.attr(
      grouping.single && observed_squared.applies ? "float32" : "float64")(observed.statistic);

  const size_t permutations = permutation_count(call.n_permutations);
  BatchLock lock(generator.lock);
  const DrawGate gate{[&] { return lock.open(); }, [&] { lock.close(); }};
  const std::optional<size_t> at_least = without_gil([&] {
    if (generator.twister != nullptr) {
      TwisterDraws draws(generator.twister);
      return count_permutations(scorer, draws, permutations, observed, gate);
    }
    PointerDraws draws(generator.source);
    return count_permutations(scorer, draws, permutations, observed, gate);
  });
  lock.raise_if_stopped();
  return test_result(observed_value, *at_least, call.n_permutations);
}

// The label dtype `dtype` resolves to, when the native sums cover it.
std::optional<bool> native_label_precision(const TestCall& call) {
  py::object labels = call.np.attr("dtype")(call.dtype);
  if (labels.equal(py::dtype::of<float>())) return true;
  if (labels.equal(py::dtype::of<double>())) return false;
  return std::nullopt;
}

py::object permutation_test(const py::module_& module, const py::object& original_cosine,
                            const py::object& original_squared, const Args& a) {
  TestCall call = stack_samples(module, a);
  py::object kernel = py::reinterpret_borrow<py::object>(call.kernel);
  const bool is_callable = PyCallable_Check(kernel.ptr()) != 0;
  if (!is_callable && !kernel.equal(py::str("cosine"))) {
    raise(PyExc_ValueError, "Unknown kernel specified.");
  }

  py::object current_squared = module.attr("twosample_sq_from_labels");
  py::object current_cosine = module.attr("cosine_kernel");
  std::optional<LegacyGenerator> generator;
  if (current_squared.is(original_squared) && call.n < std::numeric_limits<uint32_t>::max()) {
    generator = legacy_generator(call.np);
  }
  Grouping grouping{call.n, static_cast<long long>(call.n_x), static_cast<long long>(call.n_y),
                    false};

  // The label dtype is resolved only after the kernel, where NumPy's zeros()
  // would first meet it.
  py::object K;
  std::optional<bool> labels_single;
  // The normalised rows behind K under the cosine kernel: exact sums come
  // from them rather than from K's rounded entries.
  std::optional<py::array> cosine_rows;
  if (is_callable) {
    K = kernel(call.Z);
  } else if (!generator || !current_cosine.is(original_cosine)) {
    py::dict typed;
    typed["dtype"] = call.dtype;
    K = current_cosine(call.Z, **typed);
  } else {
    // Through the rows while a group has more members than a row has
    // features; through K otherwise.
    auto through_rows = [&](size_t features) { return features < grouping.direct_size(); };
    const bool rows_expected =
        exact_ndarray(call.Z, call.np) &&
        py::reinterpret_borrow<py::array>(call.Z).ndim() == 2 &&
        through_rows(static_cast<size_t>(py::reinterpret_borrow<py::array>(call.Z).shape(1)));
    std::optional<NormalizedRows> normalized =
        normalized_rows_natively(call.np, call.Z, call.dtype, rows_expected);
    py::object rows = normalized ? py::object(normalized->rows)
                                 : normalized_rows(call.np, call.Z, call.dtype);
    std::optional<py::array> features = float_matrix(rows, call.np);
    labels_single = native_label_precision(call);
    if (features && labels_single && through_rows(static_cast<size_t>(features->shape(1)))) {
      grouping.single = is_float32(*features) && *labels_single;
      const auto d = static_cast<size_t>(features->shape(1));
      return with_elements(*features, [&](auto data) {
        auto scorer = without_gil([&] {
          const size_t n = grouping.n;
          RowTotals totals = normalized && normalized->totals
                                 ? std::move(*normalized->totals)
                                 : BlockTotals::of(data, n, d);
          return CosineScorer(grouping, data, d, std::move(totals));
        });
        RowExact exact(grouping, data, d);
        scorer.exact = &exact;
        scorer.window = exact_window(grouping, scorer.magnitudes(), scorer.roundings());
        return permutation_test_native(call, scorer, *generator);
      });
    }
    K = gram(rows);
    if (features) cosine_rows = features;
  }

  if (generator && !labels_single) labels_single = native_label_precision(call);
  const bool native = generator && labels_single;
  std::optional<py::array> matrix;
  if (native) matrix = native_kernel(K, call.n, call.np);
  if (!matrix) return permutation_test_by_numpy(module, call, K);
  grouping.single = is_float32(*matrix) && *labels_single;
  return with_elements(*matrix, [&](auto data) {
    auto scorer = without_gil([&] { return KernelScorer(grouping, data); });
    std::unique_ptr<ExactScores> exact;
    size_t extra = 0;
    if (cosine_rows) {
      extra = static_cast<size_t>(cosine_rows->shape(1));
      exact = with_elements(*cosine_rows, [&](auto rows) -> std::unique_ptr<ExactScores> {
        return std::make_unique<RowExact<std::remove_const_t<std::remove_pointer_t<decltype(rows)>>>>(
            grouping, rows, extra);
      });
    } else if (std::isfinite(scorer.magnitudes)) {
      exact = std::make_unique<KernelExact<std::remove_const_t<std::remove_pointer_t<decltype(data)>>>>(
          grouping, data);
    }
    if (exact) {
      scorer.exact = exact.get();
      scorer.window = exact_window(grouping, scorer.magnitudes, scorer.roundings(), extra,
                                   is_float32(*matrix) ? 0x1p-24 : 0x1p-53);
    }
    return permutation_test_native(call, scorer, *generator);
  });
}

// ---------------------------------------------------------------------------
// twosample_test_with_effect_size

std::pair<py::object, py::object> unpack_pair(py::handle result) {
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (iterator == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " +
                               std::string(Py_TYPE(result.ptr())->tp_name) + " object");
  }
  py::object items = py::reinterpret_steal<py::object>(iterator);
  py::object values[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(items.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(PyExc_ValueError,
            "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    values[i] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(items.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {values[0], values[1]};
}

py::object test_with_effect_size(const py::module_& module, const Args& a) {
  py::object test = module.attr("permutation_test_twosample");
  PyObject* result = PyObject_Call(test.ptr(), py::make_tuple(a[0], a[1]).ptr(), a[2].ptr());
  if (result == nullptr) throw py::error_already_set();
  auto [effect_size, p_value] = unpack_pair(py::reinterpret_steal<py::object>(result));
  return py::make_tuple(effect_size, p_value);
}

constexpr const char* kCosineDoc = R"(Cosine similarity kernel.

Args:
    Z: (N, d) array of vectors, one per row.
    dtype: element type of the result (default float32).

Returns:
    (N, N) array K with K[i, j] the cosine similarity of rows i and j, in dtype.

Raises:
    ValueError: a row of Z has zero norm (its similarity is undefined).)";

constexpr const char* kSquaredDoc = R"(Unbiased squared MMD from a kernel matrix and group labels.

Args:
    K: (N, N) kernel matrix.
    lab_x: length-N vector, 1.0 for rows of the first group, else 0.0.
    n_x: size of the first group.
    lab_y: length-N vector, 1.0 - lab_x.
    n_y: size of the second group.

Returns:
    The estimate clamped at 0: a NumPy scalar of the promoted type of K and the
    labels, or the float 0.0 when clamped or when no term applies.)";

constexpr const char* kTestDoc = R"(Kernel two-sample permutation test (maximum mean discrepancy).

Steps:
    1. Optionally subsample each sample to at most `subsample` rows.
    2. Stack X on Y.
    3. Build the kernel matrix once.
    4. Compute the observed statistic from the original labels.
    5. Score `n_permutations` label permutations with the same matrix (the
       matrix-vector products of K with the label vectors).

Args:
    X: (n_x, d) array, the first sample.
    Y: (n_y, d) array, the second sample.
    kernel: "cosine", or a callable taking the stacked (N, d) matrix and
        returning an (N, N) kernel matrix.
    n_permutations: number of label permutations.
    random_state: seed for numpy.random (None keeps the current state).
    subsample: largest number of rows kept from each sample, or None.
    dtype: element type of the cosine kernel and the labels; float32 is the
        smaller and faster kernel precision.

Returns:
    (statistic, p_value): the MMD (square root of the squared estimate) and
    (count + 1) / (n_permutations + 1), where count is the number of
    permutations whose statistic is at least the observed one.)";

constexpr const char* kEffectDoc = R"(Permutation test returning the MMD as effect size.

Args:
    X: (n_x, d) array, the first sample.
    Y: (n_y, d) array, the second sample.
    **kwargs: passed to permutation_test_twosample unchanged.

Returns:
    (effect_size, p_value), the effect size being the observed statistic.)";

}  // namespace

PYBIND11_MODULE(twosample, m) {
  using quorvel::Args;
  using quorvel::define_function;
  using quorvel::Param;
  m.doc() = "Kernel two-sample permutation test on the maximum mean discrepancy.";
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  py::object float32 = numpy.attr("float32");

  py::module_ module = m;
  py::object cosine = define_function(m, "cosine_kernel", {"Z", {"dtype", float32}}, kCosineDoc,
                  [module](const Args& a) { return cosine_kernel(module.attr("np"), a[0], a[1]); });
  py::object squared = define_function(
      m, "twosample_sq_from_labels", {"K", "lab_x", "n_x", "lab_y", "n_y"}, kSquaredDoc,
      [module](const Args& a) {
        return squared_statistic(module.attr("np"), a[0], a[1], a[2], a[3], a[4]);
      });
  define_function(m, "permutation_test_twosample",
                  {"X",
                   "Y",
                   {"kernel", py::str("cosine")},
                   {"n_permutations", py::int_(1000)},
                   {"random_state", py::none()},
                   {"subsample", py::none()},
                   {"dtype", float32}},
                  kTestDoc,
                  [module, cosine, squared](const Args& a) {
                    return permutation_test(module, cosine, squared, a);
                  });
  define_function(m, "twosample_test_with_effect_size", {"X", "Y", Param::var_kwargs("kwargs")},
                  kEffectDoc, [module](const Args& a) { return test_with_effect_size(module, a); });
}
