// Counting permutations: NumPy's legacy shuffles drawn on one thread, a
// batch at a time, while the others replay them and score the groups they
// make. Plain C++: the caller hands in what to do around each batch of draws
// (lock the generator, look for an interruption).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <quorvel/parallel.hpp>

#include "estimate.hpp"
#include "legacy_random.hpp"

namespace twosample {

// The directly summed group of the labelling that NumPy's permutation with
// swap `targets` makes, as sorted row indices. The second group's places
// (n_x onwards) are the first the shuffle fixes, so only their swaps are
// replayed, each marking the value it fixes in `second` (a bit per row); the
// first group is the complement. `order` is working memory of n values.
inline void direct_group(const uint32_t* targets, const Grouping& grouping, std::vector<uint32_t>& order,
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
  std::unique_ptr<uint32_t[]> targets(new uint32_t[chunk * stride + legacy_random::TwisterDraws::kSpill]);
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
        // Others may have drawn while the generator was unlocked.
        draws.resume();
        const auto until = std::chrono::steady_clock::now() + kBatchTime;
        do {
          if (n > 1) draws.swap_targets(static_cast<uint32_t>(n - 1), 0, targets.get() + p * stride);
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

}  // namespace twosample
