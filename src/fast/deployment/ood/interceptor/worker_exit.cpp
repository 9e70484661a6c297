// Stopping the live workers at interpreter exit.
//
// The interpreter ends a daemon thread that wakes while it shuts down where it
// stands. A worker ended inside a model's encode can take the process down
// with it (the model library's native code does not survive being unwound), so
// a server that exits under load would not exit with its own status. An exit
// hook, registered when the first worker starts, therefore asks every worker
// to stop after the message in hand, wakes the ones waiting for a message, and
// waits for them a bounded time (the module's WORKER_EXIT_WAIT_SECONDS).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "handler_support.hpp"

namespace interceptor {
namespace {
using quorvel::get_attr;
using quorvel::steal;

struct ExitState {
  std::atomic<bool> stopping{false};
  // Wakes workers that wait out a failed poll.
  std::mutex mutex;
  std::condition_variable stopped;
  // Touched only with the GIL held. The running workers, each a (thread,
  // handler) tuple; a list, whose single operations need no Python code and so
  // cannot be interleaved with another thread's.
  bool hook_registered = false;
  py::object workers = steal(PyList_New(0));
};

// Made once and never destroyed: workers may run past static destruction.
ExitState& exit_state() {
  static ExitState* state = new ExitState();
  return *state;
}

double exit_wait_seconds(py::handle module) {
  return quorvel::catch_ordinary(
      [&] { return py::float_(module.attr("WORKER_EXIT_WAIT_SECONDS")).cast<double>(); },
      [](const py::error_already_set&) { return kExitWaitSeconds; });  // the default
}

// A worker waiting for a message takes this item at once and sees the stop; a
// full queue has work to take anyway.
void wake(py::handle module, py::handle handler) {
  quorvel::catch_ordinary(
      [&] {
        py::object queue = get_attr(handler, names().live_messages_queue);
        put_without_waiting(module, queue, py::none());
      },
      [](const py::error_already_set&) {});
}

void stop_workers(py::handle module) {
  ExitState& state = exit_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopping = true;
  }
  state.stopped.notify_all();
  py::list workers = py::reinterpret_steal<py::list>(
      steal(PyList_GetSlice(state.workers.ptr(), 0, PY_SSIZE_T_MAX)).release());
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  double deadline = now() + exit_wait_seconds(module);
  for (py::handle worker : workers) wake(module, worker[py::int_(1)]);
  for (py::handle worker : workers) {
    double left = deadline - now();
    if (!(left > 0)) break;
    quorvel::catch_ordinary(
        [&] { worker[py::int_(0)].attr("join")(py::arg("timeout") = left); },
        [](const py::error_already_set&) {});
  }
}

void register_hook(py::handle module) {
  ExitState& state = exit_state();
  if (state.hook_registered) return;
  state.hook_registered = true;
  quorvel::catch_ordinary(
      [&] {
        py::module_ owner = py::reinterpret_borrow<py::module_>(module);
        py::object hook = quorvel::native_function(
            "stop_live_embedding_workers", "stop_live_embedding_workers", {},
            "Ask every live-embedding worker to stop after its message in hand and wait for it.",
            quorvel::make_body([owner](const quorvel::Args&) { stop_workers(owner); }),
            module.attr("__name__"));
        py::module_::import("atexit").attr("register")(hook);
      },
      // The next worker tries again.
      [&](const py::error_already_set&) { state.hook_registered = false; });
}

}  // namespace

bool stop_requested() { return exit_state().stopping; }

void wait_unless_stopped(std::chrono::milliseconds timeout) {
  ExitState& state = exit_state();
  quorvel::daemon_without_gil([&] {
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.stopped.wait_for(lock, timeout, [&] { return state.stopping.load(); });
  });
}

WatchedAtExit::WatchedAtExit(py::handle module, py::handle self) {
  register_hook(module);
  // Should this fail, the worker runs all the same, only unwatched.
  quorvel::catch_ordinary(
      [&] {
        py::object thread = py::module_::import("threading").attr("current_thread")();
        py::object entry = py::make_tuple(thread, self);
        if (PyList_Append(exit_state().workers.ptr(), entry.ptr()) != 0) {
          throw py::error_already_set();
        }
        entry_ = std::move(entry);
      },
      [](const py::error_already_set&) {});
}

WatchedAtExit::~WatchedAtExit() {
  if (!entry_) return;
  if (quorvel::thread_is_ending()) {
    quorvel::abandon(entry_);
    return;
  }
  PyObject* workers = exit_state().workers.ptr();
  for (Py_ssize_t i = PyList_GET_SIZE(workers) - 1; i >= 0; --i) {
    if (PyList_GET_ITEM(workers, i) == entry_.ptr()) {
      PyList_SetSlice(workers, i, i + 1, nullptr);
      break;
    }
  }
}

}  // namespace interceptor
