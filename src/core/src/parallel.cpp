#include "quorvel/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Keeps the first exception of any thread; later ones are dropped.
class FirstError {
 public:
  void record(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(error);
  }

  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

template <class Body>
void record_failure(FirstError& error, Body&& body) {
  try {
    body();
  } catch (...) {
    error.record(std::current_exception());
  }
}

// One parallel region as the pool's workers see it: worker k runs index k
// for k in [1, count).
struct Region {
  const std::function<void(size_t)>* work = nullptr;
  FirstError* error = nullptr;
  size_t count = 0;
};

// Threads kept for the life of the process, so that a parallel region costs
// a wake-up rather than thread starts (which cost hundreds of microseconds
// on a virtual machine). One region at a time: a caller that finds the pool
// busy, or that is one of its workers, starts threads of its own instead.
// Workers are added when a region is claimed, up to the usable processors,
// so a thread start that failed once is tried again later. The pool is never
// destroyed: its workers block on a condition variable and end with the
// process. (The core is compiled into each module, so each module that runs
// parallel regions has a pool of its own.)
class WorkerPool {
 public:
  explicit WorkerPool(pid_t owner) : owner_(owner) {}

  pid_t owner() const { return owner_; }
  bool try_claim() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }

  // Starts workers until there are `wanted`, or until a start fails. Only the
  // claiming caller calls this, between regions.
  void grow_to(size_t wanted) {
    while (workers_ < wanted) {
      const size_t slot = workers_ + 1;
      // Region `seen` is over: the new worker waits for the next one.
      const uint64_t seen = generation_.load(std::memory_order_relaxed);
      try {
        std::thread([this, slot, seen] { serve(slot, seen); }).detach();
      } catch (...) {
        return;
      }
      ++workers_;
    }
  }

  size_t workers() const { return workers_; }

  // Runs indices [1, min(count, workers() + 1)) on the workers while the
  // caller runs `caller_part`; returns once they have all finished.
  void run(const Region& region, const std::function<void()>& caller_part) {
    const size_t participants = std::min(region.count > 0 ? region.count - 1 : 0, workers_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      region_ = region;
      pending_.store(participants, std::memory_order_relaxed);
      generation_.store(generation_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
    }
    wake_.notify_all();
    caller_part();
    wait_until([&] { return pending_.load(std::memory_order_acquire) == 0; }, done_);
  }

 private:
  // Spins briefly before blocking: regions often follow one another within
  // microseconds, and a blocked thread takes far longer to wake.
  template <class Ready>
  void wait_until(const Ready& ready, std::condition_variable& signal) {
    constexpr auto kSpin = std::chrono::microseconds(50);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned round = 0; !ready(); ++round) {
      if (round % 64 == 63 && std::chrono::steady_clock::now() > until) {
        std::unique_lock<std::mutex> lock(mutex_);
        signal.wait(lock, ready);
        return;
      }
      std::this_thread::yield();
    }
  }

  void serve(size_t slot, uint64_t seen) {
    for (;;) {
      wait_until([&] { return generation_.load(std::memory_order_acquire) != seen; }, wake_);
      Region region;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = generation_.load(std::memory_order_relaxed);
        region = region_;
      }
      if (slot >= region.count) continue;
      record_failure(*region.error, [&] { (*region.work)(slot); });
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> pending_{0};
  Region region_;
  std::atomic<bool> busy_{false};
  size_t workers_ = 0;  // read and changed by the claiming caller only
};

// Held while the pool is made; fork() waits for it, so a child never starts
// with it locked. In the child only the forking thread exists, so the pool
// made before the fork is dropped there (left allocated: its state may be
// mid-region) and a new one is made when needed. The handlers are installed
// when the module is loaded; where that failed, no pool is used.
std::mutex pool_creation;
std::atomic<WorkerPool*> shared_pool{nullptr};
const bool fork_guard_installed =
    pthread_atfork([] { pool_creation.lock(); }, [] { pool_creation.unlock(); },
                   [] {
                     shared_pool.store(nullptr, std::memory_order_relaxed);
                     pool_creation.unlock();
                   }) == 0;

// The process's pool, claimed for one region and grown towards `wanted`
// workers, or null when it is busy or cannot be made. A pool whose owner is
// not this process (a child made without the fork handlers) is replaced.
WorkerPool* claim_pool(size_t wanted) {
  if (!fork_guard_installed) return nullptr;
  const pid_t process = getpid();
  WorkerPool* pool = shared_pool.load(std::memory_order_acquire);
  if (pool == nullptr || pool->owner() != process) {
    std::lock_guard<std::mutex> lock(pool_creation);
    pool = shared_pool.load(std::memory_order_acquire);
    if (pool == nullptr || pool->owner() != process) {
      pool = new (std::nothrow) WorkerPool(process);
      if (pool == nullptr) return nullptr;
      shared_pool.store(pool, std::memory_order_release);
    }
  }
  if (!pool->try_claim()) return nullptr;
  pool->grow_to(wanted);
  return pool;
}

// Indices from 1 on threads started for this region alone. From the first
// start that fails, the remaining indices run on the calling thread (after
// its own part), which needs no further memory.
void run_on_new_threads(size_t worker_count, const std::function<void(size_t)>& work,
                        FirstError& error, const std::function<void()>& caller_part) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(worker_count - 1);
  } catch (...) {
    // Only an optimisation: emplace_back below grows the vector or fails.
  }
  size_t started_up_to = 1;
  for (; started_up_to < worker_count; ++started_up_to) {
    const size_t index = started_up_to;
    try {
      threads.emplace_back([&, index] { record_failure(error, [&] { work(index); }); });
    } catch (...) {
      break;
    }
  }
  caller_part();
  for (size_t index = started_up_to; index < worker_count; ++index) {
    record_failure(error, [&] { work(index); });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_in_parallel(size_t worker_count, const std::function<void(size_t)>& work,
                     const std::function<void()>& first) {
  FirstError error;
  auto caller_part = [&] {
    if (first) record_failure(error, first);
    if (worker_count > 0) record_failure(error, [&] { work(0); });
  };
  WorkerPool* pool =
      worker_count > 1 ? claim_pool(std::min(worker_count, usable_cores()) - 1) : nullptr;
  if (pool == nullptr) {
    if (worker_count > 1) {
      run_on_new_threads(worker_count, work, error, caller_part);
    } else {
      caller_part();
    }
    error.rethrow();
    return;
  }
  struct Release {
    WorkerPool* pool;
    ~Release() { pool->release(); }
  } release{pool};
  pool->run(Region{&work, &error, worker_count}, [&] {
    caller_part();
    // Indices beyond the pool's workers run here, after the caller's own.
    for (size_t index = pool->workers() + 1; index < worker_count; ++index) {
      record_failure(error, [&] { work(index); });
    }
  });
  error.rethrow();
}

}  // namespace quorvel
