// The rows of Z normalised to unit length for the cosine kernel, in Z's
// own precision, then cast to `dtype`, and the kernel built from them.
#pragma once

#include <optional>

#include <pybind11/numpy.h>

#include "row_sums.hpp"

namespace twosample {
namespace py = pybind11;

// The rows normalised here, and their totals when they were asked for.
struct NormalizedRows {
  py::array rows;
  std::optional<RowTotals> totals;
};

// Natively for a float32 or float64 Z and dtype (with the totals the cosine
// scorer needs when `with_totals`); nothing for other types, which NumPy
// handles with its own errors and their order.
std::optional<NormalizedRows> normalized_rows_natively(py::handle np, py::handle Z,
                                                       py::handle dtype, bool with_totals);

// Z's rows divided by their Euclidean norms in Z's own floating-point
// precision, then cast to `dtype`. Rows of real numbers whose squares would
// leave the normal range are scaled by a power of two first; rows of zeros,
// NaN or infinity are refused, since they have no cosine similarity.
py::object normalized_rows(py::handle np, py::handle Z, py::handle dtype);

// rows · rowsᵀ, and the cosine kernel of Z.
py::object gram(py::handle rows);
py::object cosine_kernel(py::handle np, py::handle Z, py::handle dtype);

}  // namespace twosample
