// The process-wide legacy generator as a test draws from it: found behind
// numpy.random.permutation, and locked a batch of draws at a time, with the
// batches kept clear of forks.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "legacy_generator.hpp"

namespace twosample {
namespace py = pybind11;

// The generator behind numpy.random.permutation while that is still a plain
// RandomState's own method. A host that replaced it gets its replacement
// called once per permutation instead.
std::optional<legacy_random::LegacyGenerator> legacy_generator(py::handle np);

// The generator's lock taken around each batch of a test's draws, as NumPy
// takes it around each of its own calls, with a look for pending signals
// before each batch. What stopped the draws is kept for the caller to raise.
// A fork waits for the batch in progress, so that a child never starts with
// the generator locked (its next draw would hang).
class BatchLock {
 public:
  explicit BatchLock(py::object lock);
  ~BatchLock();
  BatchLock(const BatchLock&) = delete;
  BatchLock& operator=(const BatchLock&) = delete;

  // Both called without the GIL. `open` is false when the draws must stop.
  bool open();
  void close();

  // Raises what stopped the draws, if anything did.
  void raise_if_stopped();

 private:
  bool stop();

  py::object lock_;
  std::optional<py::error_already_set> error_;
};

}  // namespace twosample
