// The plain-dictionary form of trees and forests: node and forest to_dict
// and from_dict.
#pragma once

#include <pybind11/pybind11.h>

namespace outlier {
namespace py = pybind11;

py::object node_to_dict(py::handle root);
py::object node_from_dict(py::handle cls, py::handle root);
py::object forest_to_dict(py::handle self);
py::object forest_from_dict(py::handle cls, py::handle model_dict);

}  // namespace outlier
