#include "quorvel/errors.hpp"

#include <new>
#include <stdexcept>

namespace quorvel {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

py::error_already_set python_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& python) {
    return python;
  } catch (py::builtin_exception& builtin) {
    builtin.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
  return py::error_already_set();
}

std::string error_text(const py::error_already_set& error) {
  // A message may hold lone surrogates, which have no UTF-8 form; they are
  // written as escapes rather than failing the report itself.
  py::str text(error.value());
  py::bytes encoded = py::reinterpret_steal<py::bytes>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  if (!encoded) throw py::error_already_set();
  return std::string(encoded);
}

void print_traceback(const py::error_already_set& error) {
  // A daemon thread may be ended by the interpreter inside the print (see
  // thread_end.hpp): what is held across it is abandoned then, and the call
  // leaves no argument tuple behind.
  py::object traceback, print_exception;
  AbandonedAtThreadEnd held(traceback, print_exception);
  traceback = py::reinterpret_steal<py::object>(PyImport_ImportModule("traceback"));
  if (!traceback) throw py::error_already_set();
  print_exception =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(traceback.ptr(), "print_exception"));
  if (!print_exception) throw py::error_already_set();
  // An error raised in native code has no traceback object yet.
  PyObject* arguments[] = {error.type().ptr(), error.value().ptr(),
                           error.trace() ? error.trace().ptr() : Py_None};
  PyObject* printed = PyObject_Vectorcall(print_exception.ptr(), arguments, 3, nullptr);
  if (printed == nullptr) throw py::error_already_set();
  Py_DECREF(printed);
}

}  // namespace quorvel
