// What native code does on a daemon thread that the interpreter ends at exit.
//
// A daemon thread that wakes while the interpreter shuts down, at its next
// take of the GIL, is ended by pthread_exit, which unwinds its stack without
// the GIL. On that path no Python object may be touched, so a frame's Python
// references are abandoned rather than released (the interpreter's own frames
// do the same); the process is ending, so nothing is lost. The unwinding
// cannot be caught while another exception is being handled (the C++ runtime
// ends the process then), which is why the guards of the core catch C++
// exceptions by type and let it pass as a clean-up.
#pragma once

#include <tuple>
#include <utility>

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// Whether this thread is being ended by the interpreter: its frames are left
// without the GIL, which only that unwinding does in native code.
inline bool thread_is_ending() { return !PyGILState_Check(); }

// Gives up a Python reference without releasing it.
inline void abandon(py::object& reference) { reference.release(); }
inline void abandon(py::error_already_set& error) {
  // Its own release would take the GIL, which ends the thread a second time.
  static_cast<void>(new py::error_already_set(std::move(error)));
}

// Declared after a frame's Python references: when the frame is left without
// the GIL, which only the interpreter ending the thread does, it abandons them
// before they are destroyed. Otherwise it does nothing.
template <class... References>
class AbandonedAtThreadEnd {
 public:
  explicit AbandonedAtThreadEnd(References&... references) : references_(references...) {}
  AbandonedAtThreadEnd(const AbandonedAtThreadEnd&) = delete;
  AbandonedAtThreadEnd& operator=(const AbandonedAtThreadEnd&) = delete;

  ~AbandonedAtThreadEnd() {
    if (!thread_is_ending()) return;
    std::apply([](auto&... reference) { (abandon(reference), ...); }, references_);
  }

 private:
  std::tuple<References&...> references_;
};

// Runs blocking native work with the GIL released on a thread that the
// interpreter may end at exit. The GIL is taken back by a plain call rather
// than a destructor: taking it may end the thread by unwinding its stack,
// which must not meet a noexcept frame. The work must not touch Python and
// must not throw.
template <class Work>
auto daemon_without_gil(Work&& work) {
  PyThreadState* state = PyEval_SaveThread();
  auto result = std::forward<Work>(work)();
  PyEval_RestoreThread(state);
  return result;
}

}  // namespace quorvel
