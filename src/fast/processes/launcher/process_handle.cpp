// QuorvelProcess: the handle of a background run. In process-object mode it
// works through the child's subprocess.Popen; in notebook-shell mode, where the
// shell started the child, through signals sent to the process id.
//
// A process id is only ever signalled while it still names the process the
// handle was made for: its start time (from /proc) must match the one seen at
// construction, and a zombie counts as ended. Ids that are not positive are
// never signalled (0 and -1 would reach whole process groups).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <quorvel/core.hpp>

#include "launcher.hpp"

namespace py = pybind11;

namespace quorvel::launcher {
namespace {

constexpr const char* kClassDoc =
    "A class representing a managed process.\n"
    "Provides methods to monitor, control and get status information about the process.";

constexpr double kNotebookPollSeconds = 0.5;
constexpr int kNotebookTermPauseSeconds = 1;

constexpr ParamList kInit("self", "process", "thread", "return_code_path", "log_file", "pid",
                          "ipython_mode");
constexpr ParamList kSelf("self");
constexpr ParamList kWait("self", "timeout");
constexpr ParamList kTerminate("self", "timeout");

// What /proc tells of one process id.
struct ProcessEntry {
  bool exists = false;
  bool ended = false;  // zombie or dead, waiting for its parent
  unsigned long long start_time = 0;
};

// Reads /proc/<pid>/stat; `readable` is false when /proc cannot tell at all.
ProcessEntry read_process_entry(long long pid, bool& readable) {
  readable = true;
  ProcessEntry entry;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ESRCH) readable = false;
    return entry;
  }
  char text[1024];
  ssize_t size;
  do {
    size = read(fd, text, sizeof(text) - 1);
  } while (size < 0 && errno == EINTR);
  close(fd);
  if (size <= 0) return entry;  // the process went away while we looked
  text[size] = '\0';
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  char* rest = strrchr(text, ')');
  if (rest == nullptr || rest[1] != ' ') {
    readable = false;
    return entry;
  }
  rest += 2;
  char state = *rest;
  // The start time is the 20th field after the state.
  char* field = rest;
  for (int skipped = 0; skipped < 19 && field != nullptr; ++skipped) {
    field = strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  if (field == nullptr) {
    readable = false;
    return entry;
  }
  entry.exists = true;
  entry.ended = state == 'Z' || state == 'X' || state == 'x';
  entry.start_time = strtoull(field, nullptr, 10);
  return entry;
}

bool proc_available() {
  static const bool available = access("/proc/self/stat", R_OK) == 0;
  return available;
}

// The identity the handle keeps for `pid`: (pid, start time), (pid, None) when
// no such process existed, or None when /proc cannot tell.
py::object identity_of(long long pid) {
  if (!proc_available()) return py::none();
  bool readable = true;
  ProcessEntry entry = read_process_entry(pid, readable);
  if (!readable) return py::none();
  py::object start = entry.exists && !entry.ended ? py::object(py::int_(entry.start_time))
                                                  : py::object(py::none());
  return py::make_tuple(py::int_(pid), start);
}

// A process id the handle may signal: an int above 0 (bool is refused with the
// other types). Returns 0 for an id that names no single process.
long long signal_target(py::handle pid) {
  if (!PyLong_CheckExact(pid.ptr())) {
    raise(PyExc_TypeError, std::string("the process id must be an int, not ") +
                               Py_TYPE(pid.ptr())->tp_name);
  }
  long long value = saturated_int(pid);
  return value <= 0 || value > INT_MAX ? 0 : value;
}

[[noreturn]] void raise_no_such_process() {
  errno = ESRCH;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

// Sends `signal_number` to the handle's process through os.kill, after making
// sure the id still names that process. Gone, replaced or zombie: the OSError
// of a vanished process (ProcessLookupError).
void signal_process(const py::module_& module, py::handle self, long long pid,
                    py::handle signal_number) {
  static PyObject* const identity_name = intern("_pid_identity");
  py::object identity = get_attr_or_none(self, identity_name);
  bool matches = PyTuple_CheckExact(identity.ptr()) && py::len(identity) == 2 &&
                 py::int_(pid).equal(identity[py::int_(0)]);
  if (!matches) {
    // The host gave the handle another id since: that process is the one meant.
    identity = identity_of(pid);
    self.attr("_pid_identity") = identity;
  }
  if (!identity.is_none()) {
    py::object recorded = identity[py::int_(1)];
    if (recorded.is_none()) raise_no_such_process();
    bool readable = true;
    ProcessEntry now = read_process_entry(pid, readable);
    if (readable) {
      if (!now.exists || now.ended) raise_no_such_process();
      if (!py::int_(now.start_time).equal(recorded)) raise_no_such_process();
    }
  }
  module.attr("os").attr("kill")(py::int_(pid), signal_number);
}

py::object signal_named(const py::module_& module, const char* name) {
  return module.attr("signal").attr(name);
}

bool is_os_error(const py::error_already_set& error) { return error.matches(PyExc_OSError); }

// Runs `send`; true when it raised OSError (the process is gone or refused).
template <class Send>
bool signal_failed(Send&& send) {
  try {
    send();
    return false;
  } catch (py::error_already_set& error) {
    if (!is_os_error(error)) throw;
    return true;
  }
}

bool timed_out(const py::module_& module, const py::error_already_set& error) {
  return error.matches(module.attr("subprocess").attr("TimeoutExpired"));
}

py::object checked_return_code(py::object code) {
  if (code.is_none() || PyLong_CheckExact(code.ptr())) return code;
  raise(PyExc_TypeError, std::string("the return code must be an int or None, not ") +
                             Py_TYPE(code.ptr())->tp_name);
}

void mark_ended(py::handle self) { self.attr("_is_running") = py::bool_(false); }

bool calls_is_running(py::handle self) { return truth(self.attr("is_running")()); }

void init(const Args& a) {
  py::handle self = a[kInit("self")];
  self.attr("process") = a[kInit("process")];
  self.attr("thread") = a[kInit("thread")];
  self.attr("return_code_path") = a[kInit("return_code_path")];
  self.attr("log_file") = a[kInit("log_file")];
  py::handle pid = a[kInit("pid")];
  self.attr("pid") = pid;
  self.attr("ipython_mode") = a[kInit("ipython_mode")];
  self.attr("_is_running") = py::bool_(true);
  // Which process the id names now, so that a later reuse of the id is seen.
  py::object identity = py::none();
  if (PyLong_CheckExact(pid.ptr())) {
    catch_ordinary([&] {
      long long target = signal_target(pid);
      if (target > 0) identity = identity_of(target);
    }, [](py::error_already_set&) {});
  }
  self.attr("_pid_identity") = identity;
}

py::object is_running(const py::module_& module, py::handle self) {
  if (!truth(self.attr("_is_running"))) return py::bool_(false);
  if (truth(self.attr("ipython_mode"))) {
    py::object pid = self.attr("pid");
    if (pid.is_none()) return py::bool_(false);
    long long target = signal_target(pid);
    if (target == 0) return py::bool_(false);
    if (signal_failed([&] { signal_process(module, self, target, py::int_(0)); })) {
      mark_ended(self);
      return py::bool_(false);
    }
    return py::bool_(true);
  }
  py::object process = self.attr("process");
  if (process.is_none()) return py::bool_(false);
  if (process.attr("poll")().is_none()) return py::bool_(true);
  mark_ended(self);
  return py::bool_(false);
}

// The code in an exit-code file; None when it is missing, empty or not a number.
py::object code_from_file(py::handle path) {
  std::optional<std::string> content = read_file(path);
  if (!content) return py::none();  // gone since it was seen
  const std::string& text = *content;
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded == nullptr) {
    PyErr_Clear();
    return py::none();
  }
  py::object stripped = py::reinterpret_steal<py::object>(decoded).attr("strip")();
  PyObject* number = PyLong_FromUnicodeObject(stripped.ptr(), 10);
  if (number == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(number);
}

py::object get_return_code(const py::module_& module, py::handle self) {
  if (calls_is_running(self)) return py::none();
  if (truth(self.attr("ipython_mode"))) return py::none();
  py::object process = self.attr("process");
  if (!process.is_none()) return checked_return_code(process.attr("returncode"));
  py::object path = self.attr("return_code_path");
  if (truth(path) && truth(module.attr("os").attr("path").attr("exists")(path))) {
    return code_from_file(path);
  }
  return py::none();
}

py::object wait(const py::module_& module, const Args& a) {
  py::handle self = a[kWait("self")];
  py::handle timeout = a[kWait("timeout")];
  expect_optional_float(timeout, "timeout");
  if (truth(self.attr("ipython_mode"))) {
    py::object time = module.attr("time");
    if (!timeout.is_none()) {
      py::object end_time = time.attr("time")() + py::reinterpret_borrow<py::object>(timeout);
      while (time.attr("time")() < end_time) {
        if (!calls_is_running(self)) return self.attr("get_return_code")();
        time.attr("sleep")(kNotebookPollSeconds);
      }
      return py::none();
    }
    while (calls_is_running(self)) time.attr("sleep")(kNotebookPollSeconds);
    return self.attr("get_return_code")();
  }
  py::object process = self.attr("process");
  if (process.is_none()) return self.attr("get_return_code")();
  py::object code;
  try {
    code = process.attr("wait")(py::arg("timeout") = timeout);
  } catch (py::error_already_set& error) {
    if (timed_out(module, error)) return py::none();
    throw;
  }
  mark_ended(self);
  return checked_return_code(code);
}

bool terminate_notebook_child(const py::module_& module, py::handle self, long long pauses) {
  long long target = signal_target(self.attr("pid"));
  if (target == 0) return true;  // no single process to stop
  if (signal_failed([&] { signal_process(module, self, target, signal_named(module, "SIGTERM")); })) {
    mark_ended(self);
    return true;
  }
  py::object time = module.attr("time");
  for (long long pause = 0; pause < pauses; ++pause) {
    time.attr("sleep")(kNotebookTermPauseSeconds);
    if (signal_failed([&] { signal_process(module, self, target, py::int_(0)); })) {
      mark_ended(self);
      return true;
    }
  }
  try {
    signal_process(module, self, target, signal_named(module, "SIGKILL"));
  } catch (py::error_already_set& error) {
    // Gone (or a zombie) since the last probe: the run is over all the same.
    // Only a refused SIGKILL leaves it running.
    if (!error.matches(PyExc_ProcessLookupError)) {
      if (is_os_error(error)) return false;
      throw;
    }
  }
  mark_ended(self);
  return true;
}

py::object terminate(const py::module_& module, const Args& a) {
  py::handle self = a[kTerminate("self")];
  py::handle timeout = a[kTerminate("timeout")];
  expect_int(timeout, "timeout");
  if (!calls_is_running(self)) return py::bool_(true);
  if (truth(self.attr("ipython_mode"))) {
    return py::bool_(terminate_notebook_child(module, self, saturated_int(timeout)));
  }
  py::object process = self.attr("process");
  process.attr("terminate")();
  try {
    process.attr("wait")(py::arg("timeout") = timeout);
  } catch (py::error_already_set& error) {
    if (!timed_out(module, error)) throw;
    process.attr("kill")();
    process.attr("wait")();
  }
  mark_ended(self);
  return py::bool_(true);
}

py::object text_form(py::handle self) {
  std::string status = calls_is_running(self) ? "running" : "completed";
  if (!calls_is_running(self)) {
    py::object code = self.attr("get_return_code")();
    status += " (return code: " + py::str(code).cast<std::string>() + ")";
  }
  return py::str("QuorvelProcess(pid=" + py::str(self.attr("pid")).cast<std::string>() +
                 ", status=" + status + ")");
}

}  // namespace

void define_process_handle(py::module_ module) {
  ClassBuilder(module, "QuorvelProcess", kClassDoc)
      .method("__init__",
              kInit.params({{"process", py::none()},
                            {"thread", py::none()},
                            {"return_code_path", py::none()},
                            {"log_file", py::none()},
                            {"pid", py::none()},
                            {"ipython_mode", py::bool_(false)}}),
              "Keep the child's process object (or, from a notebook shell, its process id and "
              "log file), the reader thread and the exit-code file's path.",
              [](const Args& a) { init(a); })
      .method("is_running", kSelf.params(),
              "Check if the process is still running.\n\nReturns:\n    bool: True if the "
              "process is running, False otherwise",
              [module](const Args& a) { return is_running(module, a[kSelf("self")]); })
      .method("get_return_code", kSelf.params(),
              "Get the return code of the process if it has completed.\n\nReturns:\n    "
              "Optional[int]: Return code if process has completed, None if still running",
              [module](const Args& a) { return get_return_code(module, a[kSelf("self")]); })
      .method("terminate", kTerminate.params({{"timeout", py::int_(5)}}),
              "Terminate the process: SIGTERM, then SIGKILL after `timeout` seconds.\n\n"
              "Returns:\n    bool: True if the process was terminated successfully",
              [module](const Args& a) { return terminate(module, a); })
      .method("wait", kWait.params({{"timeout", py::none()}}),
              "Wait for the process to complete.\n\nArgs:\n    timeout (Optional[float]): "
              "Maximum time to wait in seconds\n\nReturns:\n    Optional[int]: Return code if "
              "process completed, None if timeout occurred",
              [module](const Args& a) { return wait(module, a); })
      .method("__str__", kSelf.params(), nullptr,
              [](const Args& a) { return text_form(a[kSelf("self")]); })
      .method("__repr__", kSelf.params(), nullptr,
              [](const Args& a) { return a[kSelf("self")].attr("__str__")(); })
      .finish();
}

}  // namespace quorvel::launcher
