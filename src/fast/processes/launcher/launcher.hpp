// Declarations shared by the script launcher's source files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace quorvel::launcher {
namespace py = pybind11;

// QuorvelProcess, the handle of a background run.
void define_process_handle(py::module_ module);

// run_with_live_output and its reader.
void define_live_output(py::module_ module);

// What a run through a notebook shell needs, settled by run_script.
struct NotebookRun {
  py::list command;         // the child's argv
  py::str command_line;     // the command quoted for a POSIX shell, for the printed line
  py::dict env_vars;        // added to the shell's environment
  py::object working_dir;   // absolute path text, or None
  py::object script_path;   // for the default log name
  py::object log_file;      // the caller's log path, or None/empty
};

// Runs `run` through the notebook `shell`: the exit code of a foreground run,
// a QuorvelProcess for a background one.
py::object run_in_notebook(const py::module_& module, py::handle shell, const NotebookRun& run,
                           bool background);

// Raises the OSError subclass for `error_number` naming `path`, as os functions do.
[[noreturn]] void raise_os_error(int error_number, py::handle path);

// Closes `fd` once, retrying nothing (a close interrupted on Linux has closed).
void close_descriptor(int& fd);

// Writes all of `data` to `fd`; OSError naming `path` on failure.
void write_all(int fd, std::string_view data, py::handle path);

// The whole content of the file at `path`, or nothing when it does not exist;
// OSError naming `path` for any other failure.
std::optional<std::string> read_file(py::handle path);

// Deletes the file at `path` (None: nothing), ignoring every failure.
void remove_quietly(py::handle path);

}  // namespace quorvel::launcher
