#include "flatten.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <quorvel/parallel.hpp>

#include "forest_python.hpp"

namespace outlier {
using namespace pybind11::literals;
using quorvel::expect_int;
using quorvel::without_gil;

py::object average_path_length(py::handle n_samples) {
  expect_int(n_samples, "n_samples");
  if (!less(py::int_(1), n_samples)) return py::float_(0.0);
  py::object np = numpy();
  py::object fewer = subtract(n_samples, py::int_(1));
  py::object logarithm = np.attr("log")(fewer);
  py::object first = multiply(py::float_(2.0), add(logarithm, np.attr("euler_gamma")));
  py::object second = divide(multiply(py::float_(2.0), fewer), n_samples);
  return subtract(first, second);
}

namespace {

// c(n) for many leaf sizes with one call of NumPy's log, so that the values
// are bit for bit those of average_path_length.
std::unordered_map<int64_t, double> normalisers(const std::vector<int64_t>& sizes) {
  std::unordered_map<int64_t, double> result;
  std::vector<int64_t> distinct;
  for (int64_t size : sizes) {
    if (size > 1 && result.emplace(size, 0.0).second) distinct.push_back(size);
  }
  if (distinct.empty()) return result;
  py::array_t<double> fewer(static_cast<py::ssize_t>(distinct.size()));
  for (size_t k = 0; k < distinct.size(); ++k) {
    fewer.mutable_at(static_cast<py::ssize_t>(k)) = static_cast<double>(distinct[k] - 1);
  }
  py::object np = numpy();
  auto logarithms = np.attr("asarray")(np.attr("log")(fewer), "dtype"_a = "float64")
                        .cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
  const double gamma = as_double(np.attr("euler_gamma"));
  for (size_t k = 0; k < distinct.size(); ++k) {
    const double n = static_cast<double>(distinct[k]);
    const double n_less = static_cast<double>(distinct[k] - 1);
    result[distinct[k]] =
        2.0 * (logarithms.at(static_cast<py::ssize_t>(k)) + gamma) - 2.0 * n_less / n;
  }
  return result;
}

// The float32 threshold equivalent to NumPy's comparison of a float32 value
// with `value`: a Python float or int is rounded to float32 first; any other
// number compares in float64, which equals comparing with the smallest
// float32 at or above it.
float single_threshold(py::handle value) {
  const double wide = as_double(value);
  if (std::isnan(wide)) return NAN;
  const bool weak = PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr());
  const double largest = FLT_MAX;
  if (weak) {
    // Round to nearest; past FLT_MAX by half a step or more is infinity.
    const double half_step = std::ldexp(1.0, 103);
    if (std::fabs(wide) >= largest + half_step) return wide > 0 ? INFINITY : -INFINITY;
    if (std::fabs(wide) > largest) return wide > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(wide);
  }
  if (wide > largest) return INFINITY;
  if (wide < -largest) return -FLT_MAX;
  auto single = static_cast<float>(wide);
  if (static_cast<double>(single) < wide) single = std::nextafter(single, INFINITY);
  return single;
}

// Where float16 steps lie around `magnitude`: the exponent of one step.
int half_step_exponent(double magnitude) {
  int exponent;
  std::frexp(magnitude, &exponent);
  // 10 fraction bits among normal values; steps of 2^-24 among subnormal ones.
  return std::max(exponent - 11, -24);
}

// The same for a float16 value: a Python float or int is rounded to float16
// (ties to even) first; any other number compares in float64, which equals
// comparing with the smallest float16 at or above it. Returned widened to
// float32, which holds every float16 exactly.
float half_threshold(py::handle value) {
  constexpr double kLargest = 65504.0;
  const double wide = as_double(value);
  if (std::isnan(wide)) return NAN;
  const bool weak = PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr());
  const double magnitude = std::fabs(wide);
  if (weak) {
    // Past the largest value by half a step or more is infinity.
    if (magnitude >= kLargest + 16.0) return wide > 0 ? INFINITY : -INFINITY;
    const int step = half_step_exponent(magnitude);
    const double rounded = std::ldexp(std::nearbyint(std::ldexp(magnitude, -step)), step);
    return static_cast<float>(std::copysign(rounded, wide));
  }
  if (wide > kLargest) return INFINITY;
  if (wide < -kLargest) return static_cast<float>(-kLargest);
  const int step = half_step_exponent(magnitude);
  return static_cast<float>(std::ldexp(std::ceil(std::ldexp(wide, -step)), step));
}

template <class Value>
Value threshold_of(py::handle value);
template <>
float threshold_of<float>(py::handle value) {
  return single_threshold(value);
}
template <>
double threshold_of<double>(py::handle value) {
  return as_double(value);
}

int32_t column_of(py::handle split_feature, int64_t columns) {
  if (PyBool_Check(split_feature.ptr())) {
    raise(PyExc_TypeError, "split_feature must be an integer, not bool");
  }
  int64_t column = as_index(split_feature);
  int64_t resolved = column < 0 ? column + columns : column;
  if (resolved < 0 || resolved >= columns) {
    raise(PyExc_IndexError, "index " + std::to_string(column) +
                                " is out of bounds for axis 1 with size " +
                                std::to_string(columns));
  }
  return static_cast<int32_t>(resolved);
}

// Copies the host's trees into flat arrays. Every call reads the nodes
// afresh, so edits between calls take effect. A node reached twice is
// flattened once; a node that leads back to an ancestor is refused.
template <class Value>
class Flattener {
 public:
  // `half`: X was float16, so thresholds are float16 values.
  Flattener(int64_t columns, py::object average_override, bool half)
      : columns_(columns), average_override_(std::move(average_override)), half_(half) {}

  int32_t add_tree(py::handle root) {
    struct Frame {
      py::object node;
      py::object children[2];
      int32_t index;
      int side = 0;
      int32_t linked[2] = {-1, -1};  // the children's flat indices
    };
    const Names& n = names();
    std::vector<Frame> stack;
    int32_t root_index = -1;
    int32_t finished = -1;

    auto visit = [&](py::handle node) -> bool {  // true when a frame was pushed
      auto known = flattened_.find(node.ptr());
      if (known != flattened_.end()) {
        finished = known->second;
        return false;
      }
      if (on_path_.count(node.ptr()) != 0) {
        raise(PyExc_ValueError, "the tree refers back to one of its own nodes");
      }
      py::object left = get_attr(node, n.left);
      py::object right = get_attr(node, n.right);
      auto index = static_cast<int32_t>(forest_.nodes.size());
      if (left.is_none() || right.is_none()) {
        add_leaf(node);
        keep(node, index);
        finished = index;
        return false;
      }
      int32_t column = column_of(get_attr(node, n.split_feature), columns_);
      py::object split_value = get_attr(node, n.split_value);
      Value threshold = half_ ? static_cast<Value>(half_threshold(split_value))
                              : threshold_of<Value>(split_value);
      forest_.add_inner(threshold, column);
      on_path_.insert(node.ptr());
      Frame frame;
      frame.node = py::reinterpret_borrow<py::object>(node);
      frame.children[0] = std::move(left);
      frame.children[1] = std::move(right);
      frame.index = index;
      stack.push_back(std::move(frame));
      return true;
    };

    if (!visit(root)) return record_root(finished);
    root_index = stack.front().index;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.side == 2) {
        forest_.link(frame.index, frame.linked[0], frame.linked[1]);
        on_path_.erase(frame.node.ptr());
        keep(frame.node, frame.index);
        stack.pop_back();
        continue;
      }
      const size_t parent = stack.size() - 1;
      const int side = frame.side++;
      py::object child = std::move(frame.children[side]);
      // A new inner node's index is known as soon as it is pushed; it is
      // linked, with its depth, once its own children are.
      const int32_t index = visit(child) ? stack.back().index : finished;
      stack[parent].linked[side] = index;
    }
    return record_root(root_index);
  }

  // Fills in the leaf values; the forest is then ready to score.
  outlier::FlatForest<Value> finish() {
    if (!average_override_) {
      auto c = normalisers(leaf_sizes_);
      for (size_t k = 0; k < leaf_nodes_.size(); ++k) {
        int64_t size = leaf_sizes_[k];
        forest_.leaf_value[static_cast<size_t>(leaf_nodes_[k])] =
            leaf_heights_[k] + (size > 1 ? c[size] : 0.0);
      }
    }
    return std::move(forest_);
  }

 private:
  void add_leaf(py::handle node) {
    const Names& n = names();
    int32_t index = forest_.add_leaf();
    double height = as_double(get_attr(node, n.height));
    py::object size = get_attr(node, n.size);
    if (average_override_) {
      forest_.leaf_value[static_cast<size_t>(index)] = height + as_double(average_override_(size));
      return;
    }
    expect_int(size, "n_samples");
    long long count = PyLong_AsLongLong(size.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    leaf_nodes_.push_back(index);
    leaf_heights_.push_back(height);
    leaf_sizes_.push_back(count);
  }

  void keep(py::handle node, int32_t index) {
    held_.push_back(py::reinterpret_borrow<py::object>(node));
    flattened_[node.ptr()] = index;
  }

  int32_t record_root(int32_t index) {
    forest_.roots.push_back(index);
    return index;
  }

  int64_t columns_;
  py::object average_override_;
  bool half_;
  outlier::FlatForest<Value> forest_;
  std::unordered_map<PyObject*, int32_t> flattened_;
  std::unordered_set<PyObject*> on_path_;
  std::vector<py::object> held_;
  std::vector<int32_t> leaf_nodes_;
  std::vector<double> leaf_heights_;
  std::vector<int64_t> leaf_sizes_;
};

unsigned worker_count() { return static_cast<unsigned>(quorvel::usable_cores()); }

}  // namespace

template <class Value>
py::array_t<double> path_length_sums(const py::array& matrix, bool half,
                                     const std::vector<py::object>& trees,
                                     const py::object& average_override, double start) {
  outlier::Matrix<Value> view = matrix_of<Value>(matrix);
  Flattener<Value> flattener(view.columns, average_override, half);
  for (const py::object& tree : trees) {
    check_signals();
    flattener.add_tree(tree);
  }
  outlier::FlatForest<Value> forest = flattener.finish();
  py::array_t<double> sums(static_cast<py::ssize_t>(view.rows));
  double* out = sums.mutable_data();
  without_gil([&] {
    for (int64_t row = 0; row < view.rows; ++row) out[row] = start;
    outlier::accumulate_path_lengths(view, forest, out, worker_count());
  });
  return sums;
}

template py::array_t<double> path_length_sums<float>(const py::array&, bool,
                                                     const std::vector<py::object>&,
                                                     const py::object&, double);
template py::array_t<double> path_length_sums<double>(const py::array&, bool,
                                                      const std::vector<py::object>&,
                                                      const py::object&, double);

py::object average_override(py::handle self) {
  py::object method = get_attr(self, names().average_path_length);
  return is_native(method, natives().average_path_length) ? py::object() : method;
}

py::object compute_path_length(py::handle self, py::handle X, py::handle tree) {
  bool half = false;
  py::array matrix = as_matrix(X, &half);
  std::vector<py::object> trees{py::reinterpret_borrow<py::object>(tree)};
  // Starting from -0.0 leaves each value exactly as computed.
  if (is_single(matrix)) {
    return path_length_sums<float>(matrix, half, trees, average_override(self), -0.0);
  }
  return path_length_sums<double>(matrix, half, trees, average_override(self), -0.0);
}

}  // namespace outlier
