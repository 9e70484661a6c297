#include "handler_support.hpp"

namespace interceptor {
using quorvel::steal;

const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

py::str shown(py::handle module, py::handle value) {
  py::object text = steal(PyObject_Format(value.ptr(), names().empty_text));
  return py::str(module.attr("escape")(text));
}

py::str concat(std::initializer_list<py::handle> pieces) {
  py::list parts;
  for (py::handle piece : pieces) parts.append(piece);
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(names().empty_text, parts.ptr())).release());
}

void say(py::handle module, py::handle line) { module.attr("print")(line); }

namespace {

// str(error), or the error type's name when str() itself fails.
py::object error_text(const py::error_already_set& error) {
  PyObject* text = PyObject_Str(error.value().ptr());
  if (text != nullptr) return steal(text);
  PyErr_Clear();
  return steal(PyObject_GetAttrString(error.type().ptr(), "__name__"));
}

}  // namespace

void report(py::handle module, py::handle prefix, const py::error_already_set& error) {
  quorvel::catch_ordinary(
      [&] {
        py::object escaped = module.attr("escape")(error_text(error));
        say(module, concat({prefix, escaped}));
      },
      [&](const py::error_already_set&) {
        // The console refused the line; a plain one still says what happened.
        PySys_WriteStderr("shift detection: an error could not be reported on the console\n");
      });
  quorvel::catch_ordinary(
      [&] {
        py::object trace = error.trace() ? error.trace() : py::none();
        module.attr("traceback").attr("print_exception")(error.type(), error.value(), trace);
      },
      [](const py::error_already_set&) {});
}

void report(py::handle module, const char* prefix, const py::error_already_set& error) {
  report(module, py::str(prefix), error);
}

bool take_pending_error(py::handle module, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  PyObject* kind = PyObject_GetAttr(module.ptr(), name);
  bool matches = kind != nullptr && PyErr_GivenExceptionMatches(error, kind);
  Py_XDECREF(kind);
  if (matches) {
    Py_DECREF(error);
  } else {
    PyErr_SetRaisedException(error);
  }
#else
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* kind = PyObject_GetAttr(module.ptr(), name);
  bool matches = kind != nullptr && PyErr_GivenExceptionMatches(type, kind);
  Py_XDECREF(kind);
  if (matches) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  } else {
    PyErr_Restore(type, value, trace);
  }
#endif
  return matches;
}

py::object lookup(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback.ptr());
  }
  PyObject* arguments[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
  return steal(PyObject_VectorcallMethod(names().get, arguments,
                                         3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool contains(py::handle mapping, py::handle key) {
  int found = PySequence_Contains(mapping.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::object call_method(py::handle owner, PyObject* method,
                       std::initializer_list<py::handle> arguments) {
  PyObject* stack[4] = {owner.ptr()};
  size_t count = 1;
  for (py::handle argument : arguments) stack[count++] = argument.ptr();
  return steal(PyObject_VectorcallMethod(method, stack, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

}  // namespace interceptor
