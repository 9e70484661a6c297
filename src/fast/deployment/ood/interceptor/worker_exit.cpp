// Stopping the live workers at interpreter exit.
//
// The interpreter ends a daemon thread that wakes while it shuts down where it
// stands. A worker ended inside a model's encode can take the process down
// with it (the model library's native code does not survive being unwound), so
// a server that exits under load would not exit with its own status. An exit
// hook, registered when the first worker starts, therefore asks every worker
// to stop after the message in hand, wakes the ones waiting for a message, and
// waits for them a bounded time (the module's WORKER_EXIT_WAIT_SECONDS).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "handler_support.hpp"

namespace interceptor {
namespace {
using quorvel::get_attr;
using quorvel::steal;

struct ExitState {
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  // Wakes workers that wait out a failed poll.
  std::condition_variable stopped;
  // The watched workers still in their body, under `mutex`; `left` tells the
  // exit hook when one leaves it.
  int running = 0;
  std::condition_variable left;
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

// In a child made by fork() only the forking thread lives on, yet the state
// still counts the parent's workers (the child's exit would wait for them in
// vain) and its mutex may have been copied held by one of them. The child
// starts over with the forking thread's own entry, when a worker forked.
void forget_other_threads() {
  ExitState& state = exit_state();
  // Built anew over the copies: their owners do not exist here.
  new (&state.mutex) std::mutex();
  new (&state.stopped) std::condition_variable();
  new (&state.left) std::condition_variable();
  state.running = 0;
  PyObject* workers = state.workers.ptr();
  quorvel::catch_ordinary(
      [&] {
        py::object current = py::module_::import("threading").attr("current_thread")();
        py::list kept;
        for (py::handle worker : py::reinterpret_borrow<py::list>(workers)) {
          if (py::object(worker[py::int_(0)]).is(current)) kept.append(worker);
        }
        if (PyList_SetSlice(workers, 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) {
          throw py::error_already_set();
        }
        state.running = static_cast<int>(py::len(kept));
      },
      [&](const py::error_already_set&) { PyList_SetSlice(workers, 0, PY_SSIZE_T_MAX, nullptr); });
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the exit hook's steps. An interrupt or exit request raised in one
// (Ctrl-C pressed while the process exits) is held until the hook ends rather
// than ending it: workers no longer waited for would be ended by the
// interpreter inside their native code, which can abort the process. Python
// itself goes on exiting after an interrupt in an exit hook; so does the hook
// with its bounded wait, and the interrupt is raised afterwards.
class HookSteps {
 public:
  // Runs `step`; an ordinary error ends the step only, an interrupt or exit
  // request is held.
  template <class Step>
  void run(Step&& step) {
    try {
      quorvel::catch_ordinary(std::forward<Step>(step), [](const py::error_already_set&) {});
    } catch (const std::exception&) {
      if (!interrupt_) interrupt_ = quorvel::python_error(std::current_exception());
    }
  }

  // Raises the first interrupt held, if any.
  void finish() {
    if (interrupt_) throw *interrupt_;
  }

 private:
  std::optional<py::error_already_set> interrupt_;
};

// Holds the Python signal handlers back while the queues are drained: an
// exception of one (Ctrl-C's KeyboardInterrupt, a SIGTERM handler's
// SystemExit) raised inside a queue's own code, between taking an item and
// marking it done, would leave that item unfinished for good and the rest of
// the queue undrained. Signals that arrive meanwhile are noted and handed to
// their handlers once the handlers are back.
class SignalsHeldBack {
 public:
  SignalsHeldBack(py::handle module, HookSteps& steps) : steps_(steps) {
    py::list numbers;
    steps_.run([&] {
      signal_ = py::module_::import("signal");
      std::shared_ptr<std::vector<int>> noted = noted_;
      note_ = quorvel::native_function(
          "note_signal", "note_signal", {"signum", "frame"},
          "Note a signal for its handler, which gets it once the live queues are drained.",
          quorvel::make_body([noted](const quorvel::Args& a) { noted->push_back(a[0].cast<int>()); }),
          module.attr("__name__"));
      numbers = py::list(signal_.attr("valid_signals")());
    });
    if (!note_) return;
    for (py::handle number : numbers) retried([&] { hold(number); });
  }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

  // Puts the handlers back and hands them the signals that came meanwhile.
  ~SignalsHeldBack() {
    for (const auto& [number, handler] : held_) {
      retried([&] { signal_.attr("signal")(number, handler); });
    }
    for (int number : *noted_) PyErr_SetInterruptEx(number);
    steps_.run([] {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
  }

 private:
  static constexpr int kAttempts = 8;

  // A handler may run, and raise, at each swap (the signal module runs those
  // of pending signals first): a swap is tried again a few times.
  template <class Swap>
  void retried(Swap&& swap) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      bool done = false;
      steps_.run([&] {
        swap();
        done = true;
      });
      if (done) return;
    }
  }

  // Swaps the handler of `number` for the note, when it is a Python callable
  // (the default action, SIG_IGN and handlers set outside Python raise
  // nothing). Off the main thread the signal module refuses: nothing is held.
  void hold(py::handle number) {
    py::object handler = signal_.attr("getsignal")(number);
    if (!PyCallable_Check(handler.ptr()) || handler.is(note_)) return;
    // Kept first, so that it is put back whatever the swap did before failing.
    held_.emplace_back(py::reinterpret_borrow<py::object>(number), handler);
    signal_.attr("signal")(number, note_);
  }

  HookSteps& steps_;
  std::shared_ptr<std::vector<int>> noted_ = std::make_shared<std::vector<int>>();
  py::object signal_;
  py::object note_;
  std::vector<std::pair<py::object, py::object>> held_;
};

// The longest timeout a thread join accepts (threading.TIMEOUT_MAX).
double longest_join(HookSteps& steps) {
  double longest = kExitWaitSeconds;
  steps.run([&] {
    longest = py::module_::import("threading").attr("TIMEOUT_MAX").cast<double>();
  });
  return longest;
}

// WORKER_EXIT_WAIT_SECONDS as a wait in seconds: beyond `longest` (infinity
// included) it is `longest`, a negative value is no wait, and NaN or a value
// that is no number takes the default.
double exit_wait_seconds(py::handle module, double longest, HookSteps& steps) {
  double seconds = kExitWaitSeconds;
  steps.run([&] {
    py::object value = module.attr("WORKER_EXIT_WAIT_SECONDS");
    PyObject* number = PyNumber_Float(value.ptr());
    if (number != nullptr) {
      seconds = PyFloat_AS_DOUBLE(number);
      Py_DECREF(number);
      return;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();  // an integer beyond any float: only its sign matters
    int positive = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    seconds = (positive == 1 ? 1 : -1) * std::numeric_limits<double>::infinity();
  });
  if (std::isnan(seconds)) return kExitWaitSeconds;
  return std::clamp(seconds, 0.0, longest);
}

// A worker waiting for a message takes this item at once and sees the stop; a
// full queue has work to take anyway. The worker marks it done with whatever
// else it leaves on the queue.
void wake(py::handle module, py::handle handler) {
  py::object queue = get_attr(handler, names().live_messages_queue);
  put_without_waiting(module, queue, py::none(), WhenExiting::put);
}

// Waits, without the GIL, until every watched worker has left its body or the
// steady clock reaches `deadline` (in seconds). The wait is native rather than
// a thread join: an interrupted join gives up (and on Python 3.11 takes the
// thread for ended), while here a signal is only noted, its handler running
// once the wait is over. True when every worker left in time.
bool wait_for_workers(double deadline) {
  // Waits are cut into slices: a deadline far off (threading.TIMEOUT_MAX) is
  // beyond what the clock's own time points can hold.
  constexpr double kSliceSeconds = 3600.0;
  ExitState& state = exit_state();
  py::gil_scoped_release released;
  std::unique_lock<std::mutex> lock(state.mutex);
  while (state.running > 0) {
    double left = deadline - seconds_now();
    if (!(left > 0)) return false;
    state.left.wait_for(lock, std::chrono::duration<double>(std::min(left, kSliceSeconds)));
  }
  return true;
}

void stop_workers(py::handle module) {
  ExitState& state = exit_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopping = true;
  }
  state.stopped.notify_all();
  HookSteps steps;
  py::list workers = py::reinterpret_steal<py::list>(
      steal(PyList_GetSlice(state.workers.ptr(), 0, PY_SSIZE_T_MAX)).release());
  double longest = longest_join(steps);
  double deadline = seconds_now() + exit_wait_seconds(module, longest, steps);
  for (py::handle worker : workers) steps.run([&] { wake(module, worker[py::int_(1)]); });
  bool all_left = wait_for_workers(deadline);
  // Ctrl-C pressed during the wait: its handler runs here, before the queues'
  // own Python code runs.
  steps.run([] {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  });
  if (all_left) {
    // A worker that saw the stop before its wake-up item came left without
    // taking it; with every worker gone, no one else will.
    SignalsHeldBack held_back(module, steps);
    for (py::handle worker : workers) {
      steps.run([&] { discard_queued(module, worker[py::int_(1)]); });
    }
  }
  // The workers that left their body end their thread too.
  for (py::handle worker : workers) {
    double left = std::min(deadline - seconds_now(), longest);
    if (!(left > 0)) break;
    steps.run([&] { worker[py::int_(0)].attr("join")(py::arg("timeout") = left); });
  }
  steps.finish();
}

void register_hook(py::handle module) {
  ExitState& state = exit_state();
  if (state.hook_registered) return;
  state.hook_registered = true;
  quorvel::catch_ordinary(
      [&] {
        py::module_ owner = py::reinterpret_borrow<py::module_>(module);
        // Before the exit hook: registered twice after a failed try, it does
        // no harm, unlike a second exit hook.
        py::object forget = quorvel::native_function(
            "forget_other_threads", "forget_other_threads", {},
            "In a forked child, forget the live-embedding workers of the parent.",
            quorvel::make_body([](const quorvel::Args&) { forget_other_threads(); }),
            module.attr("__name__"));
        py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = forget);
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
        std::lock_guard<std::mutex> lock(exit_state().mutex);
        ++exit_state().running;
      },
      [](const py::error_already_set&) {});
}

WatchedAtExit::~WatchedAtExit() {
  if (!entry_) return;
  {
    std::lock_guard<std::mutex> lock(exit_state().mutex);
    --exit_state().running;
  }
  exit_state().left.notify_all();
  if (thread_end_.thread_is_ending()) {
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
