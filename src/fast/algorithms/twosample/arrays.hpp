// NumPy arrays as the native sums take them, for the bindings.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

namespace twosample {
namespace py = pybind11;

inline bool exact_ndarray(py::handle value, py::handle np) {
  py::object ndarray = np.attr("ndarray");
  return py::type::of(value).is(ndarray);
}

inline bool is_float32(const py::array& array) { return array.dtype().equal(py::dtype::of<float>()); }
inline bool is_float64(const py::array& array) { return array.dtype().equal(py::dtype::of<double>()); }

// The array itself when its items lie in C order at addresses aligned to
// their size, else an aligned C-ordered copy: the native sums load whole items.
inline py::array c_ordered(py::handle array, py::handle np) {
  py::array result = py::reinterpret_borrow<py::array>(array);
  constexpr int kLaidOut = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  if ((result.flags() & kLaidOut) != kLaidOut) {
    result = np.attr("require")(array, py::arg("requirements") = "CA").cast<py::array>();
  }
  return result;
}

// K as a square float32 or float64 ndarray of side n, or nothing when the
// native sums do not apply to it.
inline std::optional<py::array> native_kernel(py::handle K, size_t n, py::handle np) {
  if (!exact_ndarray(K, np)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(K);
  if (array.ndim() != 2 || static_cast<size_t>(array.shape(0)) != n ||
      static_cast<size_t>(array.shape(1)) != n) {
    return std::nullopt;
  }
  if (!is_float32(array) && !is_float64(array)) return std::nullopt;
  return c_ordered(K, np);
}

// A two-dimensional float32 or float64 ndarray, C-ordered, or nothing.
inline std::optional<py::array> float_matrix(py::handle value, py::handle np) {
  if (!exact_ndarray(value, np)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(value);
  if (array.ndim() != 2 || (!is_float32(array) && !is_float64(array))) return std::nullopt;
  return c_ordered(value, np);
}

// A one-dimensional float32 or float64 ndarray of length n, widened to
// doubles, or nothing.
inline std::optional<std::vector<double>> native_labels(py::handle labels, size_t n, py::handle np) {
  if (!exact_ndarray(labels, np)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(labels);
  if (array.ndim() != 1 || static_cast<size_t>(array.shape(0)) != n) return std::nullopt;
  array = c_ordered(array, np);
  std::vector<double> values(n);
  if (is_float32(array)) {
    auto view = py::array_t<float>(array).unchecked<1>();
    for (size_t i = 0; i < n; ++i) values[i] = view(static_cast<py::ssize_t>(i));
  } else if (is_float64(array)) {
    auto view = py::array_t<double>(array).unchecked<1>();
    for (size_t i = 0; i < n; ++i) values[i] = view(static_cast<py::ssize_t>(i));
  } else {
    return std::nullopt;
  }
  return values;
}

inline std::optional<long long> small_count(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr long long kLimit = 1LL << 31;
  if (overflow != 0 || result <= -kLimit || result >= kLimit) return std::nullopt;
  return result;
}

// The numeric element type of `array` as a pointer type, for dispatch.
template <class Visit>
decltype(auto) with_elements(const py::array& array, Visit&& visit) {
  if (is_float32(array)) return visit(static_cast<const float*>(array.data()));
  return visit(static_cast<const double*>(array.data()));
}

inline py::object matmul(py::handle left, py::handle right) {
  PyObject* product = PyNumber_MatrixMultiply(left.ptr(), right.ptr());
  if (product == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(product);
}

}  // namespace twosample
