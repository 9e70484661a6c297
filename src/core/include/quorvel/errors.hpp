// Raising, catching and reporting Python errors from C++.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "quorvel/thread_end.hpp"

namespace quorvel {
namespace py = pybind11;

// Raises a new Python exception of `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The Python exception behind any C++ exception in flight: a Python error keeps
// its very object; pybind11's and the standard library's errors are turned
// into the matching Python exception.
py::error_already_set python_error(std::exception_ptr error);

// Runs `body`. An ordinary error (the Exception family) is handed to
// `on_error` as the Python error; whatever `on_error` returns is the result.
// Anything else (KeyboardInterrupt, SystemExit, GeneratorExit, the unwinding of
// a thread that the interpreter ends at shutdown, see thread_end.hpp) passes
// through.
// To re-raise the same exception object, `on_error` throws the error it got.
template <class Body, class OnError>
decltype(auto) catch_ordinary(Body&& body, OnError&& on_error) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception&) {
    py::error_already_set error = python_error(std::current_exception());
    if (!error.matches(PyExc_Exception)) throw error;
    AbandonedAtThreadEnd held(error);
    return std::forward<OnError>(on_error)(error);
  }
}

// The plain string form of an exception object, as str(error) gives it.
std::string error_text(const py::error_already_set& error);

// Prints the traceback of `error` on standard error, as the interpreter would.
void print_traceback(const py::error_already_set& error);

}  // namespace quorvel
