// Runs through a notebook shell (IPython, Colab). Such a shell expands
// `{expression}` and `$name` in every line it is given, so no caller text
// ever goes into that line: the command, its environment additions, its
// directory and its log file are written to a private starter script (mode
// 0600, made by mkstemp), and the shell only runs the host's interpreter on
// that script. The starter deletes itself once read, applies the settings and
// starts the command with its arguments exactly as given.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <quorvel/core.hpp>

#include "launcher.hpp"

namespace py = pybind11;

namespace quorvel::launcher {
namespace {

// A foreground run waits for the command and reports its exit code (or why it
// could not start) as JSON; a background run becomes the command itself, so
// the process id that the shell prints is the command's.
constexpr const char* kStarter = R"PY(
import json
import os
import signal
import subprocess
import sys


def start(run):
    try:
        os.unlink(__file__)
    except OSError:
        pass
    env = dict(os.environ)
    env.update(run["env"])
    if run["log"] is not None:
        log = os.open(run["log"], os.O_WRONLY | os.O_APPEND)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
    if run["report"] is None:
        if run["cwd"] is not None:
            os.chdir(run["cwd"])
        os.execvpe(run["argv"][0], run["argv"], env)
    try:
        child = subprocess.Popen(run["argv"], cwd=run["cwd"], env=env)
    except OSError as error:
        outcome = {"errno": error.errno, "strerror": error.strerror, "filename": error.filename}
        status = 127
    else:
        # The command shares this process group, and so every interrupt: its
        # own end is what is reported.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        status = child.wait()
        outcome = {"returncode": status}
    with open(run["report"], "w") as report:
        json.dump(outcome, report)
    sys.exit(status if status >= 0 else 128 - status)


start(RUN)
)PY";

constexpr int kMaxLogNameTries = 10000;

// Characters that a notebook shell expands before the system shell sees the line.
bool expandable(const std::string& text) { return text.find_first_of("${}") != std::string::npos; }

// A word of the shell line: text of our own, quoted, and refused if the
// notebook shell would expand it.
std::string shell_word(const py::module_& module, py::handle text, const char* what) {
  std::string quoted = py::str(module.attr("shlex").attr("quote")(text)).cast<std::string>();
  if (expandable(quoted)) {
    raise(PyExc_RuntimeError, std::string("the ") + what +
                                  " cannot be handed to the notebook shell unexpanded: " + quoted);
  }
  return quoted;
}

// A new private file (mkstemp: exclusive, mode 0600) holding `content`.
py::object private_file(const py::module_& module, const char* prefix, const char* suffix,
                        const std::string& content) {
  py::tuple made = module.attr("tempfile").attr("mkstemp")(py::arg("prefix") = prefix,
                                                           py::arg("suffix") = suffix);
  int fd = made[0].cast<int>();
  py::object path = made[1];
  try {
    write_all(fd, content, path);
  } catch (...) {
    close_descriptor(fd);
    remove_quietly(path);
    throw;
  }
  close_descriptor(fd);
  return path;
}

std::string starter_source(const NotebookRun& run, py::handle log_path,
                           py::handle report_path) {
  py::dict settings;
  settings["argv"] = run.command;
  settings["env"] = run.env_vars;
  settings["cwd"] = run.working_dir;
  settings["log"] = log_path;
  settings["report"] = report_path;
  // ascii() gives a pure-ASCII literal that reads back as exactly these texts.
  py::object literal = py::module_::import("builtins").attr("ascii")(settings);
  return "RUN = " + literal.cast<std::string>() + "\n" + kStarter;
}

std::string interpreter_word(const py::module_& module) {
  py::object executable = module.attr("sys").attr("executable");
  if (!PyUnicode_Check(executable.ptr()) || !truth(executable)) {
    raise(PyExc_RuntimeError, "the host's interpreter path is unknown (sys.executable is empty)");
  }
  return shell_word(module, executable, "interpreter path");
}

void print_line(py::object text) { py::print(text); }

// The outcome the starter reported: the exit code, or the start error raised again.
py::object reported_exit_code(const py::module_& module, const std::string& report) {
  if (report.empty()) {
    raise(PyExc_RuntimeError,
          "the command run through the notebook shell ended without reporting its exit code");
  }
  py::dict outcome = module.attr("json").attr("loads")(py::str(report));
  if (outcome.contains("returncode")) return outcome["returncode"];
  py::object error = py::module_::import("builtins")
                         .attr("OSError")(outcome["errno"], outcome["strerror"], outcome["filename"]);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

py::object run_foreground(const py::module_& module, py::handle shell, const NotebookRun& run) {
  print_line(py::str("Detected IPython/Colab environment. Running command: ") + run.command_line);
  std::string interpreter = interpreter_word(module);
  py::object report = private_file(module, "quorvel-exit-", ".json", "");
  py::object starter = py::none();
  std::string outcome;
  try {
    starter = private_file(module, "quorvel-run-", ".py",
                           starter_source(run, py::none(), report));
    shell.attr("system")(py::str(interpreter + " " + shell_word(module, starter, "starter path")));
    outcome = read_file(report).value_or("");
  } catch (...) {
    remove_quietly(starter);
    remove_quietly(report);
    throw;
  }
  remove_quietly(starter);
  remove_quietly(report);
  return reported_exit_code(module, outcome);
}

// Creates the default log file, "/tmp/<script>_<seconds>.log", exclusively and
// without following a link; a name that is taken gets "_1", "_2", ... added.
py::object create_default_log(const py::module_& module, const NotebookRun& run) {
  py::object os = module.attr("os");
  py::object base = py::str("/tmp/") + os.attr("path").attr("basename")(run.script_path) +
                    py::str("_") +
                    py::str(py::int_(module.attr("time").attr("time")()));
  for (int attempt = 0; attempt < kMaxLogNameTries; ++attempt) {
    py::object name = base + py::str(attempt == 0 ? ".log" : "_" + std::to_string(attempt) + ".log");
    int fd = open(file_system_path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close_descriptor(fd);
      return name;
    }
    if (errno != EEXIST && errno != EINTR) raise_os_error(errno, name);
  }
  raise_os_error(EEXIST, base);
}

// The caller's log file, created or emptied as a shell redirection would;
// a relative path belongs to the run's working directory.
py::object open_given_log(const py::module_& module, const NotebookRun& run) {
  py::object path = run.log_file;
  if (!run.working_dir.is_none()) path = module.attr("os").attr("path").attr("join")(run.working_dir, path);
  int fd = open(file_system_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise_os_error(errno, path);
  close_descriptor(fd);
  return path;
}

bool unreadable_pid(const py::error_already_set& error) {
  return error.matches(PyExc_IndexError) || error.matches(PyExc_ValueError);
}

py::object run_background(const py::module_& module, py::handle shell, const NotebookRun& run) {
  print_line(py::str("Detected IPython/Colab environment with daemon=True. Using background execution."));
  std::string interpreter = interpreter_word(module);
  py::object log = truth(run.log_file) ? open_given_log(module, run) : create_default_log(module, run);
  py::object starter = private_file(module, "quorvel-run-", ".py",
                                    starter_source(run, log, py::none()));
  py::object output;
  try {
    std::string line = "nohup " + interpreter + " " + shell_word(module, starter, "starter path") +
                       " > /dev/null 2>&1 & echo $!";
    output = shell.attr("getoutput")(py::str(line));
  } catch (...) {
    remove_quietly(starter);
    throw;
  }
  py::object handle_class = module.attr("QuorvelProcess");
  try {
    py::object last = output[py::int_(-1)];
    py::object pid = py::module_::import("builtins").attr("int")(last.attr("strip")());
    if (!(pid > py::int_(0))) raise(PyExc_ValueError, "a process id must be positive");
    print_line(py::str("Started daemon process with PID: ") + py::str(pid) + py::str(" (log: ") +
               py::str(log) + py::str(")"));
    return handle_class(py::arg("process") = py::none(), py::arg("log_file") = log,
                        py::arg("pid") = pid, py::arg("ipython_mode") = true);
  } catch (py::error_already_set& error) {
    if (!unreadable_pid(error)) throw;
  }
  print_line(py::str("Warning: Could not determine PID of daemon process (log: ") + py::str(log) +
             py::str(")"));
  return handle_class(py::arg("process") = py::none(), py::arg("log_file") = log,
                      py::arg("ipython_mode") = true);
}

}  // namespace

py::object run_in_notebook(const py::module_& module, py::handle shell, const NotebookRun& run,
                           bool background) {
  return background ? run_background(module, shell, run) : run_foreground(module, shell, run);
}

}  // namespace quorvel::launcher
