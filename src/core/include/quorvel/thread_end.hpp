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

// The thread state of the thread that holds the GIL, read without a check:
// on Python 3.11 the process's current one, from 3.12 this thread's own, null
// while it holds no GIL.
inline PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// Made where this thread holds the GIL; tells later whether the thread is being
// ended by the interpreter: its frames are then left without the GIL, which
// only that unwinding does in native code. The thread's own state is compared
// with the current one rather than asked of PyGILState_Check, which answers
// yes without looking once finalisation has deleted its key, and the thread
// may be ended after that (a library's exit-time destructor can keep the
// process alive that long).
class ThreadEndCheck {
 public:
  ThreadEndCheck() : own_state_(current_thread_state()) {}
  bool thread_is_ending() const { return current_thread_state() != own_state_; }

 private:
  PyThreadState* own_state_;
};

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
    if (!check_.thread_is_ending()) return;
    std::apply([](auto&... reference) { (abandon(reference), ...); }, references_);
  }

 private:
  std::tuple<References&...> references_;
  ThreadEndCheck check_;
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
