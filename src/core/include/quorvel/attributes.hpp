// Attribute access on hot paths: interned names and thin, checked wrappers of
// the C API that raise the pending Python error.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// A Python text interned for the life of the process; attribute and key names
// used on every call are made once with it.
inline PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

// A new reference returned by the C API, or the pending Python error raised.
inline py::object steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// owner.<name>
inline py::object get_attr(py::handle owner, PyObject* name) {
  return steal(PyObject_GetAttr(owner.ptr(), name));
}

// getattr(owner, name, None)
inline py::object get_attr_or_none(py::handle owner, PyObject* name) {
  PyObject* value = PyObject_GetAttr(owner.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// owner.<name> = value
inline void set_attr(py::handle owner, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(owner.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace quorvel
