// run_with_live_output: a child whose standard output and error go to a new
// pseudo-terminal, and a reader thread that copies what arrives there to the
// host's standard output.
//
// The reader waits in read() without the GIL and takes it only to echo a chunk,
// so the host's own threads keep running while the child is quiet or busy. It
// never stops draining: an echo that fails is dropped (and reported once), so a
// child can never block on a full terminal and the exit-code file always gets
// its code. It closes the terminal's parent end when it is done.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <quorvel/core.hpp>

#include "launcher.hpp"

namespace py = pybind11;

namespace quorvel::launcher {
namespace {

constexpr size_t kChunkBytes = size_t{1} << 20;
// After an interrupt of a foreground run the child, which shares the host's
// process group and so got the same Ctrl-C, has this long to end by itself.
constexpr double kInterruptGraceSeconds = 0.25;

constexpr ParamList kRun("command", "daemon", "env", "*", "cwd");

constexpr const char* kRunDoc = R"(Run a command with live output through a pseudo-terminal.

Args:
    command: List of command arguments, or a string split by shell rules
        (no shell runs it).
    daemon: Whether to run in the background.
    env: The child's whole environment; None inherits the host's.
    cwd: The directory in which the child starts; None keeps the host's. The
        host's own working directory never changes.

Returns:
    The exit code (negative signal number for a child ended by a signal), or
    for a background run a QuorvelProcess. A background run's exit code is
    also written, once its output has ended, to the file named by the
    handle's return_code_path.)";

struct Names {
  PyObject* sys = intern("sys");
  PyObject* stdout_ = intern("stdout");
  PyObject* buffer = intern("buffer");
  PyObject* write = intern("write");
  PyObject* flush = intern("flush");
  PyObject* wait = intern("wait");
};

const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

// State of one run, fixed before its reader starts.
struct LiveRun {
  py::module_ module;
  int master_fd = -1;  // owned by the reader once it has started
  py::object process;
  py::object daemon;
  py::object return_code_path;
  // The start of a character split between two chunks, kept back while the
  // output goes to a stream that takes only text.
  std::string pending;
  bool echo_failure_reported = false;
  // Set (with the GIL) when the start failed after the reader began: nobody
  // will ask for the exit code, so the reader does not write it.
  bool abandoned = false;
};

void call_method(py::handle owner, PyObject* name, py::handle argument) {
  steal(PyObject_CallMethodOneArg(owner.ptr(), name, argument.ptr()));
}

// The stream's binary buffer, or None; a lookup that fails counts as absent.
py::object binary_buffer(py::handle stream) {
  PyObject* buffer = PyObject_GetAttr(stream.ptr(), names().buffer);
  if (buffer != nullptr) return py::reinterpret_steal<py::object>(buffer);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// The Python objects of one echo. When the interpreter ends this (daemon)
// thread at exit while a write has the GIL released, they are abandoned.
struct EchoObjects {
  py::object stream;
  py::object buffer;
  py::object data;
};

// Writes the chunk to a stream that refuses bytes, as UTF-8 text; a character
// cut at the end of the chunk waits for the next one unless `final`.
void write_as_text(LiveRun& run, EchoObjects& held, std::string_view data, bool final) {
  Py_ssize_t consumed = 0;
  held.data = steal(PyUnicode_DecodeUTF8Stateful(data.data(), static_cast<Py_ssize_t>(data.size()),
                                                 "replace", final ? nullptr : &consumed));
  run.pending.assign(final ? std::string_view() : data.substr(static_cast<size_t>(consumed)));
  if (PyUnicode_GET_LENGTH(held.data.ptr()) > 0) call_method(held.stream, names().write, held.data);
}

void write_chunk(LiveRun& run, EchoObjects& held, std::string_view data, bool final) {
  held.stream = get_attr(get_attr(run.module, names().sys), names().stdout_);
  if (held.stream.is_none()) return;  // no standard output at all: nothing to echo to
  held.buffer = binary_buffer(held.stream);
  if (final) {
    write_as_text(run, held, data, final);
  } else {
    held.data = py::bytes(data.data(), data.size());
    if (!held.buffer.is_none()) {
      call_method(held.buffer, names().write, held.data);
    } else {
      bool takes_text_only = false;
      try {
        call_method(held.stream, names().write, held.data);
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        takes_text_only = true;
      }
      // Written once the refusal is let go of: were the interpreter to end
      // this thread inside the write, an error still being handled would be
      // released without the GIL.
      if (takes_text_only) write_as_text(run, held, data, final);
    }
  }
  steal(PyObject_CallMethodNoArgs(held.stream.ptr(), names().flush));
}

void write_chunk(LiveRun& run, std::string_view data, bool final) {
  EchoObjects held;
  AbandonedAtThreadEnd abandoned(held.stream, held.buffer, held.data);
  write_chunk(run, held, data, final);
}

// Echoes one chunk. A failure loses that chunk only: an OSError (a closed or
// full stream) silently, any other error with its traceback, once per run.
void echo(LiveRun& run, std::string_view chunk, bool final = false) {
  std::string joined;
  if (!run.pending.empty()) {
    joined = std::move(run.pending);
    run.pending.clear();
    joined.append(chunk);
    chunk = joined;
  }
  catch_ordinary([&] { write_chunk(run, chunk, final); },
                 [&](py::error_already_set& error) {
                   run.pending.clear();
                   if (error.matches(PyExc_OSError) || run.echo_failure_reported) return;
                   run.echo_failure_reported = true;
                   print_traceback(error);
                 });
}

ssize_t read_retrying(int fd, char* buffer, size_t size) {
  ssize_t count;
  do {
    count = read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

// Blocks until the child has ended, without collecting it: the process object
// collects it right after, so its own lock is never held over a long wait.
int wait_for_end(pid_t pid) {
  siginfo_t info{};
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  return result;
}

void write_exit_code(py::handle path_object, const std::string& text) {
  std::string path = file_system_path(path_object);
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_os_error(errno, path_object);
  try {
    write_all(fd, text, path_object);
  } catch (...) {
    close_descriptor(fd);
    throw;
  }
  if (close(fd) != 0 && errno != EINTR) raise_os_error(errno, path_object);
}

struct DescriptorCloser {
  int& fd;
  ~DescriptorCloser() { close_descriptor(fd); }
};

// The reader thread's target: drain the terminal until every holder of its
// child end has closed it, then, in a background run, record the exit code.
void output_reader(LiveRun& run) {
  if (run.master_fd < 0) return;  // this run's reader has already run
  {
    DescriptorCloser closer{run.master_fd};
    const int fd = run.master_fd;
    std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
    for (;;) {
      // On Linux the end shows as EIO once no process holds the child end.
      ssize_t count =
          daemon_without_gil([&] { return read_retrying(fd, buffer.get(), kChunkBytes); });
      if (count <= 0) break;
      echo(run, std::string_view(buffer.get(), static_cast<size_t>(count)));
    }
    if (!run.pending.empty()) echo(run, std::string_view(), true);
  }
  py::handle path = run.return_code_path;
  if (!truth(run.daemon) || !PyUnicode_Check(path.ptr()) || PyUnicode_GET_LENGTH(path.ptr()) == 0) {
    return;
  }
  pid_t pid = run.process.attr("pid").cast<pid_t>();
  daemon_without_gil([&] { return wait_for_end(pid); });
  // The child has ended: this collects it at once.
  steal(PyObject_CallMethodNoArgs(run.process.ptr(), names().wait));
  if (run.abandoned) return;
  write_exit_code(path, py::str(run.process.attr("returncode")).cast<std::string>());
}

// Stops the child of a foreground run that was interrupted: it gets a moment
// to end on the interrupt it shared, then it is killed; it is always reaped.
void stop_interrupted_child(py::handle process) {
  try {
    process.attr("wait")(py::arg("timeout") = kInterruptGraceSeconds);
    return;
  } catch (...) {
  }
  try {
    process.attr("kill")();
    process.attr("wait")();
  } catch (...) {
  }
}

// Whether `thread` (None: never made) has begun running; it sets its ident
// before it runs its target.
bool reader_started(py::handle thread) {
  if (!thread) return false;
  return catch_ordinary([&] { return !thread.attr("ident").is_none(); },
                        [](py::error_already_set&) { return false; });
}

py::object run_with_live_output(const py::module_& module, const Args& a) {
  py::object command = py::reinterpret_borrow<py::object>(a[kRun("command")]);
  py::object daemon = py::reinterpret_borrow<py::object>(a[kRun("daemon")]);
  py::handle env = a[kRun("env")];
  py::handle cwd = a[kRun("cwd")];

  int master_fd = -1;
  int slave_fd = -1;
  py::object return_code_path = py::none();
  py::object process;
  try {
    py::object ends = module.attr("pty").attr("openpty")();
    master_fd = ends[py::int_(0)].cast<int>();
    slave_fd = ends[py::int_(1)].cast<int>();
    if (truth(daemon)) {
      py::object file = module.attr("tempfile").attr("NamedTemporaryFile")(py::arg("delete") = false);
      return_code_path = file.attr("name");
      file.attr("close")();
    }
    if (PyUnicode_Check(command.ptr())) command = module.attr("shlex").attr("split")(command);
    py::dict options;
    options["stdout"] = slave_fd;
    options["stderr"] = slave_fd;
    options["text"] = true;
    options["env"] = env;
    if (!cwd.is_none()) options["cwd"] = cwd;
    process = module.attr("subprocess").attr("Popen")(command, **options);
    close_descriptor(slave_fd);
  } catch (...) {
    close_descriptor(slave_fd);
    close_descriptor(master_fd);
    remove_quietly(return_code_path);
    throw;
  }

  auto run = std::make_shared<LiveRun>();
  run->module = module;
  run->master_fd = master_fd;
  run->process = process;
  run->daemon = daemon;
  run->return_code_path = return_code_path;
  py::object reader = native_function(
      "output_reader", "run_with_live_output.<locals>.output_reader", {},
      "Copy the child's output to standard output as it arrives.",
      make_body([run](const Args&) { output_reader(*run); }), module.attr("__name__"));
  py::object thread;
  try {
    thread = module.attr("threading").attr("Thread")(py::arg("target") = reader);
    thread.attr("daemon") = daemon;
    thread.attr("start")();
  } catch (...) {
    // Nobody would drain the terminal: the child must not be left to block on it.
    try {
      process.attr("kill")();
      process.attr("wait")();
    } catch (...) {
    }
    // An interrupt can land in start() after the thread began: its reader then
    // owns the terminal's parent end and closes it once the killed child lets go.
    if (reader_started(thread)) {
      run->abandoned = true;
    } else {
      close_descriptor(run->master_fd);
    }
    remove_quietly(return_code_path);
    throw;
  }

  if (!truth(daemon)) {
    try {
      thread.attr("join")();
      process.attr("wait")();
    } catch (...) {
      stop_interrupted_child(process);
      throw;
    }
    return process.attr("returncode");
  }
  return module.attr("QuorvelProcess")(py::arg("process") = process, py::arg("thread") = thread,
                                       py::arg("return_code_path") = return_code_path,
                                       py::arg("pid") = process.attr("pid"));
}

}  // namespace

void define_live_output(py::module_ module) {
  define_function(module, "run_with_live_output",
                  kRun.params({{"daemon", py::bool_(false)}, {"env", py::none()}, {"cwd", py::none()}}),
                  kRunDoc, [module](const Args& a) { return run_with_live_output(module, a); });
}

}  // namespace quorvel::launcher
