// Runtime services: context managers, logging, the rich console, GPU memory,
// and running native work without the GIL.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "quorvel/arguments.hpp"
#include "quorvel/errors.hpp"

namespace quorvel {
namespace py = pybind11;

// `with manager as entered: body(entered)`, with Python's semantics: __exit__
// is called on every path, with the error when one passes, and a true result
// of __exit__ swallows an error. Returns false when an error was swallowed.
// A thread that the interpreter ends inside `body` calls no __exit__ and
// abandons the manager's references (see thread_end.hpp).
template <class Body>
bool with_context(py::handle manager, Body&& body) {
  py::object type = py::type::of(manager);
  py::object exit = type.attr("__exit__");
  py::object entered = type.attr("__enter__")(manager);
  AbandonedAtThreadEnd held(type, exit, entered);
  try {
    std::forward<Body>(body)(entered);
  } catch (const std::exception&) {
    py::error_already_set error = python_error(std::current_exception());
    // An error raised by native code carries no traceback yet; __exit__ gets None then.
    py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    AbandonedAtThreadEnd held_error(error, trace);
    if (truth(exit(manager, error.type(), error.value(), trace))) return false;
    throw error;
  }
  exit(manager, py::none(), py::none(), py::none());
  return true;
}

// logging.getLogger(name).
py::object get_logger(const std::string& name);

// logging.basicConfig(level=logging.INFO): effective only while the root
// logger has no handler.
void configure_root_logging();

// A new rich console.
py::object new_console();

// Garbage collection, then, when CUDA is available, the CUDA cache emptied and
// the device synchronised. Takes the modules so callers can use the names
// their own module bound.
void free_gpu_memory(py::handle gc_module, py::handle torch_module);

// Runs native work with the GIL released. The work must not touch Python.
template <class Work>
decltype(auto) without_gil(Work&& work) {
  py::gil_scoped_release released;
  return std::forward<Work>(work)();
}

}  // namespace quorvel
