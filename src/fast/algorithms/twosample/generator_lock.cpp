#include "generator_lock.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace twosample {
namespace {

// The generator locks that running tests hold batch by batch. A fork waits
// for the batch in progress and takes them all until it is done; the drawing
// threads keep off them meanwhile. Guarded by the GIL.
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
      // Waiting for a lock lets other threads run, and tests that start or
      // end there change `active`: the locks are taken from a copy.
      std::vector<py::object> locks;
      for (const py::object& lock : st.active) {
        bool seen = false;
        for (const py::object& listed : locks) seen = seen || listed.is(lock);
        if (!seen) locks.push_back(lock);
      }
      for (const py::object& lock : locks) {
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

}  // namespace

std::optional<legacy_random::LegacyGenerator> legacy_generator(py::handle np) {
  py::object random = np.attr("random");
  py::object permutation = random.attr("permutation");
  if (!py::hasattr(permutation, "__self__")) return std::nullopt;
  py::object owner = permutation.attr("__self__");
  py::object random_state_type = random.attr("RandomState");
  if (!py::type::of(owner).is(random_state_type)) return std::nullopt;
  py::object own_permutation = owner.attr("permutation");
  if (!own_permutation.equal(permutation)) return std::nullopt;
  return legacy_random::legacy_generator_of(owner);
}

BatchLock::BatchLock(py::object lock) : lock_(std::move(lock)) { ForkSafeLocks::add(lock_); }

BatchLock::~BatchLock() { ForkSafeLocks::remove(lock_); }

bool BatchLock::open() {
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

void BatchLock::close() {
  py::gil_scoped_acquire gil;
  PyObject* released = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  if (released == nullptr) {
    if (!error_) error_.emplace();
    return;
  }
  Py_DECREF(released);
}

void BatchLock::raise_if_stopped() {
  if (error_) throw std::move(*error_);
}

bool BatchLock::stop() {
  error_.emplace();  // takes the pending error, so the lock calls see none
  return false;
}

}  // namespace twosample
