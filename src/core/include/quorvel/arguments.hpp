// Argument type rules shared by every module.
//
// A parameter declared as int, str, list or dict accepts exactly that built-in
// type (bool is not an int, a dict subclass is not a dict); the optional forms
// also accept None. One declared as a sized collection or a callable accepts
// any value of that kind. An optional float accepts exactly float or None. A plain
// float accepts anything float() accepts. Switches use the truth value.
// Violations raise TypeError naming the parameter, before the caller acts.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

void expect_int(py::handle value, const char* parameter);
void expect_str(py::handle value, const char* parameter);
void expect_list(py::handle value, const char* parameter);
void expect_dict(py::handle value, const char* parameter);

void expect_optional_int(py::handle value, const char* parameter);
void expect_optional_str(py::handle value, const char* parameter);
void expect_optional_list(py::handle value, const char* parameter);
void expect_optional_dict(py::handle value, const char* parameter);
void expect_optional_float(py::handle value, const char* parameter);

// A collection of rows that len() and iteration both apply to, and a callable.
void expect_sized_iterable(py::handle value, const char* parameter);
void expect_callable(py::handle value, const char* parameter);

// Whether len() applies to the value's type.
bool has_length(py::handle value);

// The value of a plain float parameter.
double as_float(py::handle value, const char* parameter);

// The value of a float parameter that takes numbers only: an int, a float or
// an object with __float__ or __index__. Text is refused like None, with
// TypeError, rather than parsed.
double as_number(py::handle value, const char* parameter);

// The value of a Python int as a C++ number, e.g. a loop bound or a cap on a
// count; values beyond 64 bits saturate, which changes no such comparison.
long long saturated_int(py::handle value);

// The truth value of a switch; errors of __bool__ propagate.
bool truth(py::handle value);

}  // namespace quorvel
