// Scoring through flattened trees: the host's trees copied into flat arrays
// afresh at every call (so edits to nodes take effect), then walked natively;
// and the normaliser c(n).
#pragma once

#include <vector>

#include <pybind11/numpy.h>

namespace outlier {
namespace py = pybind11;

// _average_path_length: c(n) for an integer n.
py::object average_path_length(py::handle n_samples);

// The override of _average_path_length, or a null object when it is the
// native one.
py::object average_override(py::handle self);

// Sums (each starting at `start`) of the path lengths of every row of
// `matrix` (from as_matrix, float32 when Value is float) over the trees.
template <class Value>
py::array_t<double> path_length_sums(const py::array& matrix, bool half,
                                     const std::vector<py::object>& trees,
                                     const py::object& average_override, double start);

py::object compute_path_length(py::handle self, py::handle X, py::handle tree);

}  // namespace outlier
