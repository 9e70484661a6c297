// The script launcher: runs a Python script (or any command) as a child
// process with live output, in the foreground or the background, also from a
// notebook shell.
//
// The host's working directory never changes: the child is started in the
// requested directory, so no other thread of the host sees a different one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <quorvel/core.hpp>

#include "launcher.hpp"

namespace py = pybind11;

namespace quorvel::launcher {

// The number is a parameter because cleanup between the failure and this call may overwrite errno.
// It is put back here since the Python function reads errno, and Python picks the matching
// subclass from it, such as FileNotFoundError for ENOENT.
void raise_os_error(int error_number, py::handle path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// Resetting the variable makes a second call do nothing. Closing the old number again could hit an
// unrelated file that another thread has opened under it since.
void close_descriptor(int& fd) {
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

// One write may take just part of the data: if 4 of 10 bytes are accepted, the next call offers
// the remaining 6. `path` serves the error report alone, and the descriptor stays open for the
// caller to close, also after an error.
void write_all(int fd, std::string_view data, py::handle path) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t count = write(fd, data.data() + written, data.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) raise_os_error(errno, path);
    written += static_cast<size_t>(count);
  }
}

// A missing file gives nullopt, which callers can tell from the empty string of an empty file. Any
// other failure to open or read raises OSError.
std::optional<std::string> read_file(py::handle path) {
  std::string bytes_path = file_system_path(path);
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts while
    // the file is being read.
    fd = open(bytes_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    raise_os_error(errno, path);
  }
  std::string text;
  char block[4096];
  for (;;) {
    ssize_t count = read(fd, block, sizeof(block));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Saved first, because closing the descriptor may change errno.
      int error_number = errno;
      close_descriptor(fd);
      raise_os_error(error_number, path);
    }
    if (count == 0) break;
    text.append(block, static_cast<size_t>(count));
  }
  close_descriptor(fd);
  return text;
}

// The result of unlink is ignored, so a file that is already gone is no error, and a path that
// cannot be converted is passed over as well.
void remove_quietly(py::handle path) {
  if (path.is_none()) return;
  catch_ordinary([&] { unlink(file_system_path(path).c_str()); }, [](py::error_already_set&) {});
}

namespace {

constexpr ParamList kRunScript("script_path", "args", "script_args", "python_executable",
                               "env_vars", "daemon", "working_dir", "log_file");

constexpr const char* kRunScriptDoc = R"(Run a Python script with live output.

Args:
    script_path: Path to the script (tested against the current directory).
    args: The script's parameters, passed as one JSON text after "--args".
    script_args: Further command-line arguments.
    python_executable: The interpreter to run the script with.
    env_vars: Variables added to the child's environment.
    daemon: Whether to run in the background.
    working_dir: The directory in which the child starts.
    log_file: Output file of a background run from a notebook shell (by
        default a new "/tmp/<script>_<seconds>.log", mode 0600).

Returns:
    Union[int, QuorvelProcess]: The exit code of a foreground run, or a
    handle of a background run.

The arguments reach the child exactly as given, in a terminal and in a
notebook shell alike; nothing in them is expanded by a shell.)";

// The test is for exactly str, so instances of subclasses are refused too. A list holding 3 is
// reported as holding int, before any process is started.
void expect_text_items(py::handle list, const char* parameter) {
  if (list.is_none()) return;
  for (py::handle item : list) {
    if (!PyUnicode_CheckExact(item.ptr())) {
      raise(PyExc_TypeError, std::string("argument '") + parameter + "' must hold only str, not " +
                                 Py_TYPE(item.ptr())->tp_name);
    }
  }
}

// Names and values an environment can hold, tested as os.putenv tests them.
void expect_environment(py::handle mapping) {
  if (mapping.is_none()) return;
  for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
    if (!PyUnicode_CheckExact(item.first.ptr()) || !PyUnicode_CheckExact(item.second.ptr())) {
      raise(PyExc_TypeError, "argument 'env_vars' must map str to str");
    }
    // Both conversions can raise for text the system cannot take. The value's result is dropped
    // because only that error matters.
    std::string name = file_system_path(item.first);
    file_system_path(item.second);
    // An environment entry is stored as one "name=value" text. A name "A=B" with the value "c"
    // would be read back as the variable A with the value "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      raise(PyExc_ValueError, "illegal environment variable name");
    }
  }
}

// The error os.chdir would raise for `directory`, without changing directory.
void expect_enterable_directory(py::handle directory) {
  std::string path = file_system_path(directory);
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is accepted. A file that is no directory
  // sets no errno, which is why the next line supplies ENOTDIR itself; X_OK on a directory asks
  // for the right to enter it.
  if (stat(path.c_str(), &info) != 0) raise_os_error(errno, directory);
  if (!S_ISDIR(info.st_mode)) raise_os_error(ENOTDIR, directory);
  if (access(path.c_str(), X_OK) != 0) raise_os_error(errno, directory);
}

[[noreturn]] void raise_script_not_found(py::handle script_path) {
  py::object message = py::str("Script not found: ") + py::reinterpret_borrow<py::object>(script_path);
  PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
  throw py::error_already_set();
}

// The command quoted for a POSIX shell. The first word is always quoted, so
// that a program named like an assignment ("NAME=value") stays the program.
py::str quoted_command(const py::module_& module, const py::list& command) {
  py::object quote = module.attr("shlex").attr("quote");
  py::list words;
  bool first = true;
  for (py::handle item : command) {
    py::object word = quote(item);
    // shlex.quote returns a word unchanged when it sees nothing to quote, so equality means that
    // quotes are still missing. The list ["python", "a b.py"] becomes 'python' 'a b.py'; a first
    // word that quote has already changed is not wrapped again.
    if (first && word.equal(item)) word = py::str("'") + word + py::str("'");
    first = false;
    words.append(word);
  }
  return py::str(" ").attr("join")(words);
}

// The notebook shell the host runs in, or None.
py::object notebook_shell() {
  py::object lookup;
  try {
    lookup = py::module_::import("IPython").attr("get_ipython");
  } catch (py::error_already_set& error) {
    // Not installed, or without get_ipython: no notebook shell.
    if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    return py::none();
  }
  // Called outside the try block, so an error raised by the call itself reaches the caller.
  // IPython returns None here when it is installed but no shell is active.
  return lookup();
}

// Everything is checked before a process starts. The command, environment and start directory are
// then built once, and the shell found decides whether run_with_live_output or run_in_notebook
// gets them.
py::object run_script(const py::module_& module, const Args& a) {
  py::handle script_path = a[kRunScript("script_path")];
  py::handle args = a[kRunScript("args")];
  py::handle script_args = a[kRunScript("script_args")];
  py::handle python_executable = a[kRunScript("python_executable")];
  py::handle env_vars = a[kRunScript("env_vars")];
  py::handle daemon = a[kRunScript("daemon")];
  py::handle working_dir = a[kRunScript("working_dir")];
  py::handle log_file = a[kRunScript("log_file")];
  expect_str(script_path, "script_path");
  expect_optional_dict(args, "args");
  expect_optional_list(script_args, "script_args");
  expect_str(python_executable, "python_executable");
  expect_optional_dict(env_vars, "env_vars");
  expect_optional_str(working_dir, "working_dir");
  expect_optional_str(log_file, "log_file");
  expect_text_items(script_args, "script_args");
  expect_environment(env_vars);

  py::object os = module.attr("os");
  if (!truth(os.attr("path").attr("exists")(script_path))) raise_script_not_found(script_path);

  py::list command;
  command.append(python_executable);
  command.append(script_path);
  // An empty dict still counts as given and passes "--args" followed by "{}", while an empty
  // script_args adds nothing. The JSON text is a single argument, so its spaces and quotes need no
  // treatment here.
  if (!args.is_none()) {
    command.append(py::str("--args"));
    command.append(module.attr("json").attr("dumps")(args));
  }
  if (truth(script_args)) {
    for (py::handle item : script_args) command.append(item);
  }
  // Working on a copy keeps the added variables out of the host's own environment. A name present
  // in both takes the value from env_vars.
  py::object environment = os.attr("environ").attr("copy")();
  if (truth(env_vars)) environment.attr("update")(env_vars);

  py::object start_dir = py::none();
  // None and an empty text both leave start_dir as None, so no start directory is requested.
  if (truth(working_dir)) {
    expect_enterable_directory(working_dir);
    // A relative directory is fixed against the current one now: "jobs" under "/home/a" becomes
    // "/home/a/jobs". An absolute path such as "/data" comes out of the join unchanged.
    start_dir = os.attr("path").attr("join")(os.attr("getcwd")(), working_dir);
  }

  py::object shell = notebook_shell();
  if (shell.is_none()) {
    py::object runner = module.attr("run_with_live_output");
    // `cwd` is passed only when a directory was requested, which leaves the runner's own default
    // in force otherwise. log_file plays no part in a run outside a notebook shell.
    if (start_dir.is_none()) return runner(command, py::arg("daemon") = daemon, py::arg("env") = environment);
    return runner(command, py::arg("daemon") = daemon, py::arg("env") = environment,
                  py::arg("cwd") = start_dir);
  }
  // The notebook run gets the command both as a list and as a quoted line. Unlike the runner
  // above, it receives just the added variables and not the merged environment, with None turned
  // into an empty dict.
  NotebookRun run;
  run.command = command;
  run.command_line = quoted_command(module, command);
  run.env_vars = env_vars.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(env_vars);
  run.working_dir = start_dir;
  run.script_path = py::reinterpret_borrow<py::object>(script_path);
  run.log_file = py::reinterpret_borrow<py::object>(log_file);
  return run_in_notebook(module, shell, run, truth(daemon));
}

}  // namespace
}  // namespace quorvel::launcher

QUORVEL_MODULE(launcher, m) {
  using quorvel::Args;
  namespace launcher = quorvel::launcher;
  m.doc() = "Runs scripts as child processes with live output, in the foreground or the "
            "background, also from notebook shells.";
  // run_script and quoted_command reach os, json and shlex through these attributes, so removing a
  // name from the list breaks them when they are called, not at import.
  for (const char* name :
       {"os", "pty", "subprocess", "sys", "json", "shlex", "threading", "time", "tempfile", "signal"}) {
    m.attr(name) = py::module_::import(name);
  }
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Dict", "List", "Union", "Optional", "Any"}) m.attr(name) = typing.attr(name);

  // The function defined below captures this handle, which holds its own reference and so keeps
  // the module's attributes available for as long as the function exists.
  py::module_ module = m;
  launcher::define_process_handle(m);
  launcher::define_live_output(m);
  // script_path has no default and must be given. With the other defaults the script runs in the
  // foreground, with no arguments and the host's environment.
  quorvel::define_function(
      m, "run_script",
      launcher::kRunScript.params({{"args", py::none()},
                                   {"script_args", py::none()},
                                   {"python_executable", py::str("python")},
                                   {"env_vars", py::none()},
                                   {"daemon", py::bool_(false)},
                                   {"working_dir", py::none()},
                                   {"log_file", py::none()}}),
      launcher::kRunScriptDoc, [module](const Args& a) { return launcher::run_script(module, a); });
}
