#include "quorvel/parallel.hpp"

#include <exception>
#include <mutex>
#include <system_error>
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

}  // namespace

void run_in_parallel(size_t worker_count, const std::function<void(size_t)>& work,
                     const std::function<void()>& first) {
  FirstError error;
  auto guarded = [&](auto&& body) {
    try {
      body();
    } catch (...) {
      error.record(std::current_exception());
    }
  };
  std::vector<std::thread> threads;
  std::vector<size_t> not_started;
  guarded([&] { threads.reserve(worker_count > 0 ? worker_count - 1 : 0); });
  for (size_t index = 1; index < worker_count; ++index) {
    try {
      threads.emplace_back([&, index] { guarded([&] { work(index); }); });
    } catch (const std::system_error&) {
      not_started.push_back(index);
    } catch (const std::bad_alloc&) {
      not_started.push_back(index);
    }
  }
  if (first) guarded(first);
  if (worker_count > 0) guarded([&] { work(0); });
  for (size_t index : not_started) guarded([&] { work(index); });
  for (std::thread& thread : threads) thread.join();
  error.rethrow();
}

}  // namespace quorvel
