/*
 * Checks and converts Python arguments for native code; a value of the wrong type becomes a
 * TypeError that names the parameter, what was expected and the type given. The expect functions
 * return nothing and throw through refuse, while the converters further down return a native
 * value. When a conversion fails with some other Python error, that error passes on unchanged.
 */
#include "quorvel/arguments.hpp"

#include <climits>
#include <string>

#include "quorvel/errors.hpp"

namespace quorvel {
namespace {

[[noreturn]] void refuse(py::handle value, const char* parameter, const char* expected) {
  raise(PyExc_TypeError, std::string("argument '") + parameter + "' must be " + expected +
                             ", not " + Py_TYPE(value.ptr())->tp_name);
}

// The type must match exactly, so subclasses are refused as well: True given for an "int"
// parameter fails with "must be int, not bool".
void expect_exact(py::handle value, const char* parameter, PyTypeObject* type, bool none_allowed,
                  const char* expected) {
  if (Py_IS_TYPE(value.ptr(), type)) return;
  if (none_allowed && value.is_none()) return;
  refuse(value, parameter, expected);
}

}  // namespace

void expect_int(py::handle v, const char* p) { expect_exact(v, p, &PyLong_Type, false, "int"); }
void expect_str(py::handle v, const char* p) { expect_exact(v, p, &PyUnicode_Type, false, "str"); }
void expect_list(py::handle v, const char* p) { expect_exact(v, p, &PyList_Type, false, "list"); }
void expect_dict(py::handle v, const char* p) { expect_exact(v, p, &PyDict_Type, false, "dict"); }

void expect_optional_int(py::handle v, const char* p) {
  expect_exact(v, p, &PyLong_Type, true, "int or None");
}
void expect_optional_str(py::handle v, const char* p) {
  expect_exact(v, p, &PyUnicode_Type, true, "str or None");
}
void expect_optional_list(py::handle v, const char* p) {
  expect_exact(v, p, &PyList_Type, true, "list or None");
}
void expect_optional_dict(py::handle v, const char* p) {
  expect_exact(v, p, &PyDict_Type, true, "dict or None");
}
void expect_optional_float(py::handle v, const char* p) {
  expect_exact(v, p, &PyFloat_Type, true, "float or None");
}

// Looks only at the type's slots and never calls len(), so no Python code runs here.
bool has_length(py::handle value) {
  PyTypeObject* type = Py_TYPE(value.ptr());
  return (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr) ||
         (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_length != nullptr);
}

void expect_sized_iterable(py::handle v, const char* p) {
  // iter() also walks a value that has only item access.
  bool iterable = Py_TYPE(v.ptr())->tp_iter != nullptr || PySequence_Check(v.ptr()) != 0;
  // A generator fails on the second test: it can be iterated but has no length.
  if (!iterable || !has_length(v)) refuse(v, p, "a sized iterable collection");
}

void expect_callable(py::handle v, const char* p) {
  if (PyCallable_Check(v.ptr()) == 0) refuse(v, p, "callable");
}

// Accepts what float() accepts, so the text "1.5" gives 1.5. The text "abc" raises ValueError,
// which is passed on, while None raises TypeError and is reworded by refuse.
double as_float(py::handle value, const char* parameter) {
  PyObject* converted = PyNumber_Float(value.ptr());
  if (converted == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    refuse(value, parameter, "a number convertible to float");
  }
  double result = PyFloat_AS_DOUBLE(converted);
  Py_DECREF(converted);
  return result;
}

// Stricter than as_float: text is refused even when it spells a number.
double as_number(py::handle value, const char* parameter) {
  const double result = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a valid result and the error mark, so only a pending Python error tells them
  // apart.
  if (result == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    refuse(value, parameter, "a number");
  }
  return result;
}

// Clamps instead of failing: 2**70 gives LLONG_MAX and -2**70 gives LLONG_MIN. Out of range, the
// call returns -1 with no error set, so the error test lets it through to the overflow tests.
long long saturated_int(py::handle value) {
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  return number;
}

bool truth(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  // A negative result means that the value's own truth test raised.
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace quorvel
