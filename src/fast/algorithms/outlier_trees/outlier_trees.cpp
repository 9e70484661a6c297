// Isolation forest: random axis-parallel trees that score rows by how few
// splits isolate them, with a plain-dictionary form of the model.
//
// The operations draw from NumPy's legacy RandomState exactly as the NumPy
// rendering does, but natively on its bit generator: a seeded fit yields the
// same trees and leaves the generator in the same state. Tree building and
// scoring run without the GIL. Methods reach each other through the instance;
// a subclass that overrides one of them gets the plain Python-call path.
#include <cfloat>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <quorvel/core.hpp>
#include <quorvel/parallel.hpp>

#include "forest_kernels.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {
using namespace quorvel;

constexpr const char* kNodeDoc = R"(One node of an isolation tree.

An inner node splits on column ``split_feature`` at ``split_value``: rows below
it go ``left``, all others (equal values too) go ``right``. A node whose
``left`` or ``right`` is None is a leaf. ``size`` is the number of training
rows that reached the node and ``height`` its depth (0 at the root). The
attributes live in the instance dictionary and may be edited; scoring reads
the trees afresh at every call.)";

constexpr const char* kForestDoc = R"(Isolation forest over the rows of a two-dimensional numeric array.

``fit`` builds ``n_estimators`` trees, each from ``max_samples`` rows drawn
without replacement (all rows when there are fewer) with a new legacy
``numpy.random.RandomState(random_state)``, so a seed reproduces the trees.
``decision_function`` returns minus the mean path length divided by
c(``max_samples``): rows that are easy to isolate score closer to 0.
``predict`` labels scores above ``threshold_`` 1 and the others -1; the first
call fixes ``threshold_`` at the 100 * (1 - ``contamination``) percentile.

A fractional ``max_samples`` (a float) draws int(fraction * rows) rows per
tree. Scoring then normalises with c of that drawn count, read from the size
of the first tree's root, which is the count the last fit drew (and which a
model dictionary keeps).

A fit that fails keeps the previous trees. Scoring refuses a split column
outside the columns of X (negative columns count from the end, as in NumPy)
and a tree that refers back to one of its own nodes.)";

// Interned names; they live as long as the process.
struct Names {
  PyObject* split_feature = intern("split_feature");
  PyObject* split_value = intern("split_value");
  PyObject* size = intern("size");
  PyObject* left = intern("left");
  PyObject* right = intern("right");
  PyObject* height = intern("height");
  PyObject* n_estimators = intern("n_estimators");
  PyObject* max_samples = intern("max_samples");
  PyObject* contamination = intern("contamination");
  PyObject* random_state = intern("random_state");
  PyObject* trees = intern("trees");
  PyObject* threshold = intern("threshold_");
  PyObject* to_dict = intern("to_dict");
  PyObject* from_dict = intern("from_dict");
  PyObject* build_tree = intern("_build_tree");
  PyObject* sample_feature_range = intern("_sample_feature_range");
  PyObject* compute_path_length = intern("_compute_path_length");
  PyObject* average_path_length = intern("_average_path_length");
  PyObject* decision_function = intern("decision_function");
};

const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

// The module's own classes and native methods, for telling overrides apart.
struct Natives {
  PyObject* module = nullptr;
  PyObject* node_class = nullptr;
  PyObject* node_to_dict = nullptr;
  PyObject* node_from_dict = nullptr;
  PyObject* build_tree = nullptr;
  PyObject* sample_feature_range = nullptr;
  PyObject* compute_path_length = nullptr;
  PyObject* average_path_length = nullptr;
  PyObject* random_state_class = nullptr;
};

Natives& natives() {
  static Natives* held = new Natives();
  return *held;
}

py::object numpy() { return py::reinterpret_borrow<py::module_>(natives().module).attr("np"); }

// Raises a signal's error (KeyboardInterrupt) pending since the interpreter
// last looked: for long loops that run no Python code.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object multiply(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object divide(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

bool less(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

int64_t as_index(py::handle value) {
  py::object index = steal_or_throw(PyNumber_Index(value.ptr()));
  long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

double as_double(py::handle value) {
  double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// Whether `bound` (an attribute looked up on an instance or class) is the
// module's own `function`, not an override.
bool is_native(py::handle bound, PyObject* function) {
  if (bound.ptr() == function) return true;
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function;
}

bool method_is_native(py::handle owner, PyObject* name, PyObject* function) {
  return is_native(get_attr(owner, name), function);
}

// ---------------------------------------------------------------------------
// Arrays

template <class Value>
outlier::Matrix<Value> matrix_of(const py::array& array) {
  return {static_cast<const Value*>(array.data()), static_cast<int64_t>(array.shape(0)),
          static_cast<int64_t>(array.shape(1))};
}

// X as a C-contiguous float32 or float64 matrix. float32 stays float32, so
// comparisons round split values to float32 as NumPy does; float16 widens to
// float32 exactly (`half` tells the caller, whose thresholds must then be
// float16 values); other real types become float64.
py::array as_matrix(py::handle X, bool* half = nullptr) {
  py::object np = numpy();
  py::object array = np.attr("asarray")(X);
  auto dimensions = array.attr("ndim").cast<int64_t>();
  if (dimensions != 2) {
    raise(PyExc_ValueError,
          "X must be a two-dimensional array, got " + std::to_string(dimensions) + " dimension(s)");
  }
  py::object dtype = array.attr("dtype");
  auto kind = dtype.attr("kind").cast<std::string>();
  auto item_size = dtype.attr("itemsize").cast<int64_t>();
  if (half != nullptr) *half = kind == "f" && item_size == 2;
  const char* target;
  if (kind == "f" && item_size <= 4) {
    target = "float32";
  } else if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
    target = "float64";
  } else {
    raise(PyExc_TypeError,
          "X must hold real numbers, not " + py::str(dtype).cast<std::string>() + " values");
  }
  return np.attr("ascontiguousarray")(array, "dtype"_a = target).cast<py::array>();
}

bool is_single(const py::array& array) { return array.itemsize() == 4; }

// ---------------------------------------------------------------------------
// Random draws

// The legacy RandomState's bit generator, held locked while it draws.
class Generator {
 public:
  explicit Generator(py::handle rng) {
    bit_generator_ = rng.attr("_bit_generator");
    py::object capsule = bit_generator_.attr("capsule");
    void* pointer = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
    if (pointer == nullptr) throw py::error_already_set();
    generator_ = static_cast<outlier::BitGenerator*>(pointer);
    lock_ = bit_generator_.attr("lock");
  }

  // Runs `work(generator, interrupted)` holding the generator's lock, without
  // the GIL, and raises the Python error of a failed draw, or of a signal
  // that `interrupted()` found pending, once the lock is released. Long work
  // calls `interrupted()` between steps and stops when it returns true; it
  // looks for signals at most every few milliseconds.
  template <class Work>
  void draw(Work&& work) {
    constexpr auto kBetweenLooks = std::chrono::milliseconds(5);
    std::optional<outlier::DrawError> failure;
    std::optional<py::error_already_set> signal;
    auto next_look = std::chrono::steady_clock::now() + kBetweenLooks;
    const std::function<bool()> interrupted = [&] {
      if (signal) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now < next_look) return false;
      next_look = now + kBetweenLooks;
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      signal.emplace();
      return true;
    };
    with_context(lock_, [&](py::handle) {
      without_gil([&] {
        try {
          work(*generator_, interrupted);
        } catch (const outlier::DrawError& error) {
          failure = error;
        }
      });
    });
    if (signal) throw std::move(*signal);
    if (!failure) return;
    switch (failure->kind) {
      case outlier::DrawError::Kind::no_columns:
        raise(PyExc_ValueError, failure->what());
      case outlier::DrawError::Kind::range_not_finite:
        raise(PyExc_OverflowError, failure->what());
      case outlier::DrawError::Kind::too_deep:
        raise(PyExc_RecursionError, failure->what());
    }
  }

 private:
  py::object bit_generator_;
  py::object lock_;
  outlier::BitGenerator* generator_ = nullptr;
};

// Exactly RandomState: a subclass may override randint or uniform, and the
// native draws would bypass those overrides.
bool is_legacy_generator(py::handle rng) {
  return reinterpret_cast<PyObject*>(Py_TYPE(rng.ptr())) == natives().random_state_class;
}

// ---------------------------------------------------------------------------
// Nodes

// A node as fit makes it: attributes set in the constructor's order, without
// the argument checks (the values are known to be right).
py::object new_node(py::handle split_feature, py::handle split_value, py::handle size,
                    py::handle left, py::handle right, py::handle height) {
  auto* type = reinterpret_cast<PyTypeObject*>(natives().node_class);
  static PyObject* no_arguments = PyTuple_New(0);
  py::object node = steal_or_throw(type->tp_new(type, no_arguments, nullptr));
  const Names& n = names();
  set_attr(node, n.split_feature, split_feature);
  set_attr(node, n.split_value, split_value);
  set_attr(node, n.size, size);
  set_attr(node, n.left, left);
  set_attr(node, n.right, right);
  set_attr(node, n.height, height);
  return node;
}

py::object leaf_node(py::handle size, py::handle height) {
  return new_node(py::none(), py::none(), size, py::none(), py::none(), height);
}

// Python nodes for a built tree; children come after parents, so building
// from the back finds every child ready.
py::object materialize(const std::vector<outlier::BuiltNode>& built) {
  std::vector<py::object> made(built.size());
  for (size_t k = built.size(); k-- > 0;) {
    const outlier::BuiltNode& node = built[k];
    py::int_ size(node.size);
    py::int_ height(node.height);
    if (node.left < 0) {
      made[k] = leaf_node(size, height);
    } else {
      made[k] = new_node(py::int_(node.feature), py::float_(node.split_value), size,
                         made[static_cast<size_t>(node.left)],
                         made[static_cast<size_t>(node.right)], height);
      made[static_cast<size_t>(node.left)] = py::object();
      made[static_cast<size_t>(node.right)] = py::object();
    }
  }
  return made.empty() ? py::object(py::none()) : made[0];
}

void init_node(const Args& a) {
  expect_optional_int(a[1], "split_feature");
  expect_optional_float(a[2], "split_value");
  expect_optional_int(a[3], "size");
  expect_int(a[6], "height");
  const Names& n = names();
  set_attr(a[0], n.split_feature, a[1]);
  set_attr(a[0], n.split_value, a[2]);
  set_attr(a[0], n.size, a[3]);
  set_attr(a[0], n.left, a[4]);
  set_attr(a[0], n.right, a[5]);
  set_attr(a[0], n.height, a[6]);
}

// Guards of the iterative tree walks: nesting deeper than the interpreter's
// recursion limit is refused as Python recursion would be, and a structure
// that leads back to one of its own ancestors is refused outright.
class PathGuard {
 public:
  PathGuard() : limit_(Py_GetRecursionLimit()) {}

  void enter(py::handle item, const char* what) {
    // Shared subtrees are walked once per path to them: a small graph can
    // make a walk of many nodes, which Ctrl-C must be able to stop.
    check_signals();
    if (static_cast<int>(path_.size()) >= limit_) {
      raise(PyExc_RecursionError,
            std::string("maximum recursion depth exceeded while walking a ") + what);
    }
    if (!path_.insert(item.ptr()).second) {
      raise(PyExc_ValueError, std::string("the ") + what + " refers back to one of its own nodes");
    }
  }
  void leave(py::handle item) { path_.erase(item.ptr()); }

 private:
  int limit_;
  std::unordered_set<PyObject*> path_;
};

py::dict node_fields(py::handle node) {
  const Names& n = names();
  py::dict fields;
  fields[py::handle(n.split_feature)] = get_attr(node, n.split_feature);
  fields[py::handle(n.split_value)] = get_attr(node, n.split_value);
  fields[py::handle(n.size)] = get_attr(node, n.size);
  fields[py::handle(n.height)] = get_attr(node, n.height);
  return fields;
}

// Node.to_dict without recursion in C++: children whose to_dict is this
// function are walked here, others are asked through their own method.
py::object node_to_dict(py::handle root) {
  struct Frame {
    py::object node;
    py::dict fields;
    int side = 0;  // 0: left next, 1: right next, 2: done
    bool awaiting = false;
  };
  const Names& n = names();
  PathGuard guard;
  std::vector<Frame> stack;
  auto open = [&](py::handle node) {
    guard.enter(node, "tree");
    Frame frame;
    frame.node = py::reinterpret_borrow<py::object>(node);
    frame.fields = node_fields(node);
    stack.push_back(std::move(frame));
  };
  open(root);
  py::object finished;
  while (!stack.empty()) {
    size_t top = stack.size() - 1;
    if (stack[top].side == 2) {
      finished = std::move(stack[top].fields);
      guard.leave(stack[top].node);
      stack.pop_back();
      continue;
    }
    PyObject* key = stack[top].side == 0 ? n.left : n.right;
    if (stack[top].awaiting) {
      stack[top].fields[py::handle(key)] = std::move(finished);
      stack[top].awaiting = false;
      ++stack[top].side;
      continue;
    }
    py::object child = get_attr(stack[top].node, key);
    py::object value = py::none();
    if (truth(child)) {
      py::object method = get_attr(child, n.to_dict);
      if (is_native(method, natives().node_to_dict)) {
        stack[top].awaiting = true;
        open(child);
        continue;
      }
      value = method();
    }
    stack[top].fields[py::handle(key)] = value;
    ++stack[top].side;
  }
  return finished;
}

py::object lookup(const py::dict& mapping, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// Node.from_dict without recursion in C++, calling the class for every node.
py::object node_from_dict(py::handle cls, py::handle root) {
  expect_dict(root, "node_dict");
  struct Frame {
    py::dict source;
    py::object node;
    int side = 0;
    bool awaiting = false;
  };
  const Names& n = names();
  const bool walk_here = is_native(get_attr(cls, n.from_dict), natives().node_from_dict);
  PathGuard guard;
  std::vector<Frame> stack;
  auto open = [&](py::handle source) {
    guard.enter(source, "node dictionary");
    Frame frame;
    frame.source = py::reinterpret_borrow<py::dict>(source);
    py::object split_feature = lookup(frame.source, n.split_feature);
    py::object split_value = lookup(frame.source, n.split_value);
    py::object size = lookup(frame.source, n.size);
    py::object height = lookup(frame.source, n.height);
    frame.node = cls("split_feature"_a = split_feature, "split_value"_a = split_value,
                     "size"_a = size, "height"_a = height);
    stack.push_back(std::move(frame));
  };
  open(root);
  py::object finished;
  while (!stack.empty()) {
    size_t top = stack.size() - 1;
    if (stack[top].side == 2) {
      finished = std::move(stack[top].node);
      guard.leave(stack[top].source);
      stack.pop_back();
      continue;
    }
    PyObject* key = stack[top].side == 0 ? n.left : n.right;
    if (stack[top].awaiting) {
      set_attr(stack[top].node, key, finished);
      finished = py::object();
      stack[top].awaiting = false;
      ++stack[top].side;
      continue;
    }
    py::object child = lookup(stack[top].source, key);
    if (truth(child)) {
      if (walk_here) {
        expect_dict(child, "node_dict");
        stack[top].awaiting = true;
        open(child);
        continue;
      }
      set_attr(stack[top].node, key, get_attr(cls, n.from_dict)(child));
    }
    ++stack[top].side;
  }
  return finished;
}

// ---------------------------------------------------------------------------
// Path lengths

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
      forest_.add(threshold, column);
      on_path_.insert(node.ptr());
      stack.push_back({py::reinterpret_borrow<py::object>(node), {left, right}, index, 0});
      return true;
    };

    if (!visit(root)) return record_root(finished);
    root_index = stack.front().index;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.side == 2) {
        on_path_.erase(frame.node.ptr());
        keep(frame.node, frame.index);
        stack.pop_back();
        continue;
      }
      int32_t parent = frame.index;
      int side = frame.side++;
      py::object child = std::move(frame.children[side]);
      // A new inner node's index is known as soon as it is pushed.
      link(parent, side, visit(child) ? stack.back().index : finished);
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
    int32_t index = forest_.add(Value(0), 0);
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

  void link(int32_t parent, int side, int32_t child) {
    auto& node = forest_.nodes[static_cast<size_t>(parent)];
    (side == 0 ? node.left : node.right) = child;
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

// sums (starting at `start`) of the path lengths of every row of X over the trees.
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

// The override of _average_path_length, or a null object when it is the native one.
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

// ---------------------------------------------------------------------------
// Building

py::object whole_axis() { return steal_or_throw(PySlice_New(nullptr, nullptr, nullptr)); }

py::object sample_feature_range(py::handle X, py::handle rng) {
  py::object np = numpy();
  auto rows = py::reinterpret_borrow<py::object>(X);
  py::object columns = rows.attr("shape")[py::int_(1)];
  py::object feature = rng.attr("randint")(0, columns);
  py::object column = rows[py::make_tuple(whole_axis(), feature)];
  return py::make_tuple(feature, np.attr("max")(column), np.attr("min")(column));
}

// One level of _build_tree through the instance's methods, for subclasses that
// override them and for generators other than the legacy RandomState.
py::object build_tree_by_calls(py::handle self, py::handle X, py::handle height,
                               py::handle max_height, py::handle rng) {
  check_signals();
  const Names& n = names();
  py::object rows = py::reinterpret_borrow<py::object>(X);
  py::object count = rows.attr("shape")[py::int_(0)];
  py::handle node_class = natives().node_class;
  if (!less(height, max_height) || !less(py::int_(1), count)) {
    return node_class("size"_a = count, "height"_a = height);
  }
  py::tuple range = get_attr(self, n.sample_feature_range)(rows, rng).cast<py::tuple>();
  py::object feature = range[0];
  py::object high = range[1];
  py::object low = range[2];
  if (truth(steal_or_throw(PyObject_RichCompare(high.ptr(), low.ptr(), Py_EQ)))) {
    return node_class("size"_a = count, "height"_a = height);
  }
  py::object split_value = rng.attr("uniform")(low, high);
  py::object goes_left = steal_or_throw(PyObject_RichCompare(
      rows[py::make_tuple(whole_axis(), feature)].ptr(), split_value.ptr(), Py_LT));
  py::object left_rows = rows[goes_left];
  py::object right_rows = rows[steal_or_throw(PyNumber_Invert(goes_left.ptr()))];
  if (py::len(left_rows) == 0 || py::len(right_rows) == 0) {
    return node_class("size"_a = count, "height"_a = height);
  }
  py::object deeper = add(height, py::int_(1));
  py::object left = get_attr(self, n.build_tree)(left_rows, deeper, max_height, rng);
  py::object right = get_attr(self, n.build_tree)(right_rows, deeper, max_height, rng);
  return node_class("split_feature"_a = feature, "split_value"_a = split_value, "size"_a = count,
                    "left"_a = left, "right"_a = right, "height"_a = height);
}

// Whether the kernels, which compare in float32 or float64, decide every split
// of X as NumPy does. NumPy compares a float16 column in float16, and tests
// 64-bit integer columns for being constant exactly, where float64 would merge
// distinct integers beyond 2^53. Anything not a two-dimensional array of real
// numbers goes to the kernels, whose checks refuse it.
bool kernels_reproduce(py::handle X) {
  py::object np = numpy();
  py::object array = np.attr("asarray")(X);
  if (array.attr("ndim").cast<int64_t>() != 2) return true;
  py::object dtype = array.attr("dtype");
  const auto kind = dtype.attr("kind").cast<std::string>();
  const auto item_size = dtype.attr("itemsize").cast<int64_t>();
  if (kind == "f") return item_size != 2;
  if ((kind != "i" && kind != "u") || item_size < 8) return true;
  if (array.attr("size").cast<int64_t>() == 0) return true;
  // Integers of at most 2^53 in magnitude are all exact in float64.
  py::int_ exact_limit(int64_t{1} << 53);
  py::object largest = steal_or_throw(PyNumber_Long(np.attr("max")(array).ptr()));
  py::object smallest = steal_or_throw(PyNumber_Long(np.attr("min")(array).ptr()));
  return !less(exact_limit, largest) && !less(smallest, py::int_(-(int64_t{1} << 53)));
}

bool builds_natively(py::handle self, py::handle X, py::handle rng) {
  const Names& n = names();
  return method_is_native(self, n.build_tree, natives().build_tree) &&
         method_is_native(self, n.sample_feature_range, natives().sample_feature_range) &&
         is_legacy_generator(rng) && kernels_reproduce(X);
}

// One view of X for the kernels, taken while the GIL is held.
struct Rows {
  py::array array;
  bool single = false;
  outlier::Matrix<float> floats{};
  outlier::Matrix<double> doubles{};

  explicit Rows(py::handle X) : array(as_matrix(X)), single(is_single(array)) {
    if (single) {
      floats = matrix_of<float>(array);
    } else {
      doubles = matrix_of<double>(array);
    }
  }
  int64_t count() const { return single ? floats.rows : doubles.rows; }

  std::vector<outlier::BuiltNode> build(std::vector<int64_t>& rows, int64_t max_height,
                                        int64_t depth_cap, outlier::BitGenerator& bits) const {
    auto count = static_cast<int64_t>(rows.size());
    return single ? outlier::build_tree(floats, rows.data(), count, max_height, depth_cap, bits)
                  : outlier::build_tree(doubles, rows.data(), count, max_height, depth_cap, bits);
  }
};

// Deepest subtree _build_tree makes natively when called directly: Python's
// recursion limit, bounded so that the native recursion stays small.
int64_t direct_depth_cap() { return std::min<int64_t>(Py_GetRecursionLimit(), 10000); }

py::object build_tree(py::handle self, py::handle X, py::handle height, py::handle max_height,
                      py::handle rng) {
  expect_int(height, "height");
  expect_int(max_height, "max_height");
  if (!builds_natively(self, X, rng)) return build_tree_by_calls(self, X, height, max_height, rng);
  Rows matrix(X);
  if (!less(height, max_height) || matrix.count() <= 1) {
    return leaf_node(py::int_(matrix.count()), height);
  }
  const int64_t start = as_index(height);
  // Past the cap the native tree would be deeper than any Python recursion.
  const int64_t depth_cap = direct_depth_cap();
  const int64_t levels = std::min(as_index(subtract(max_height, height)), depth_cap + 1);
  if (start > INT32_MAX - levels) raise(PyExc_OverflowError, "height is too large");
  if (start < INT32_MIN) raise(PyExc_OverflowError, "height is too small");
  std::vector<int64_t> rows(static_cast<size_t>(matrix.count()));
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<int64_t>(k);
  std::vector<outlier::BuiltNode> built;
  Generator(rng).draw([&](outlier::BitGenerator& bits, const std::function<bool()>&) {
    built = matrix.build(rows, levels, depth_cap, bits);
  });
  for (outlier::BuiltNode& node : built) node.height += static_cast<int32_t>(start);
  return materialize(built);
}

// Number of rows drawn for each tree, as fit computes it from max_samples.
py::object drawn_row_count(py::handle max_samples, int64_t rows) {
  if (PyFloat_Check(max_samples.ptr())) {
    py::object product = multiply(max_samples, py::int_(rows));
    return steal_or_throw(PyNumber_Long(product.ptr()));
  }
  py::int_ available(rows);
  return less(available, max_samples) ? py::object(available)
                                      : py::reinterpret_borrow<py::object>(max_samples);
}

py::object fit(py::handle self, py::handle X) {
  const Names& n = names();
  py::object np = numpy();
  py::object rng = np.attr("random").attr("RandomState")(get_attr(self, n.random_state));
  py::object rows_object = py::reinterpret_borrow<py::object>(X);
  const bool native = builds_natively(self, X, rng);
  std::optional<Rows> matrix;
  int64_t rows;
  if (native) {
    matrix.emplace(X);
    rows = matrix->count();
  } else {
    rows = as_index(rows_object.attr("shape")[py::int_(0)]);
  }
  py::object draw = drawn_row_count(get_attr(self, n.max_samples), rows);
  py::object max_height_object =
      steal_or_throw(PyNumber_Long(np.attr("ceil")(np.attr("log2")(draw)).ptr()));
  const int64_t max_height = as_index(max_height_object);
  const int64_t tree_count = as_index(get_attr(self, n.n_estimators));

  // The new trees replace the old ones only once all of them are built.
  py::list trees;
  if (!native) {
    for (int64_t t = 0; t < tree_count; ++t) {
      check_signals();
      py::object chosen = rng.attr("choice")(rows, draw, "replace"_a = false);
      trees.append(get_attr(self, n.build_tree)(rows_object[chosen], py::int_(0), max_height_object, rng));
    }
    set_attr(self, n.trees, trees);
    return py::reinterpret_borrow<py::object>(self);
  }

  const int64_t count = as_index(draw);
  if (tree_count > 0 && count > rows) {
    raise(PyExc_ValueError, "Cannot take a larger sample than population when 'replace=False'");
  }
  std::vector<std::vector<outlier::BuiltNode>> built;
  Generator(rng).draw([&](outlier::BitGenerator& bits, const std::function<bool()>& interrupted) {
    std::vector<int64_t> scratch;
    std::vector<int64_t> chosen(static_cast<size_t>(count));
    for (int64_t t = 0; t < tree_count && !interrupted(); ++t) {
      outlier::permutation_prefix(bits, rows, count, scratch, chosen.data());
      built.push_back(matrix->build(chosen, max_height, max_height, bits));
    }
  });
  for (const auto& tree : built) {
    check_signals();
    trees.append(materialize(tree));
  }
  set_attr(self, n.trees, trees);
  return py::reinterpret_borrow<py::object>(self);
}

// ---------------------------------------------------------------------------
// Scoring

// The count whose c(n) normalises the scores: max_samples, or for a fraction
// the row count the last fit drew (the size of the first root).
py::object normaliser_count(py::handle self, const std::vector<py::object>& trees) {
  py::object max_samples = get_attr(self, names().max_samples);
  if (PyFloat_Check(max_samples.ptr())) return get_attr(trees.front(), names().size);
  // Any integer fit accepted (a NumPy integer too) is the count as an int.
  if (PyIndex_Check(max_samples.ptr()) && !PyBool_Check(max_samples.ptr())) {
    return steal_or_throw(PyNumber_Index(max_samples.ptr()));
  }
  return max_samples;
}

py::object decision_function(py::handle self, py::handle X) {
  const Names& n = names();
  std::vector<py::object> trees;
  for (py::handle tree : get_attr(self, n.trees)) trees.push_back(py::reinterpret_borrow<py::object>(tree));
  if (trees.empty()) raise(PyExc_ValueError, "Call fit() before decision_function()");

  py::object sums;
  if (method_is_native(self, n.compute_path_length, natives().compute_path_length)) {
    bool half = false;
    py::array matrix = as_matrix(X, &half);
    py::object override_ = average_override(self);
    sums = is_single(matrix)
               ? py::object(path_length_sums<float>(matrix, half, trees, override_, 0.0))
               : py::object(path_length_sums<double>(matrix, half, trees, override_, 0.0));
  } else {
    py::object np = numpy();
    sums = np.attr("zeros")(py::reinterpret_borrow<py::object>(X).attr("shape")[py::int_(0)]);
    py::object method = get_attr(self, n.compute_path_length);
    for (const py::object& tree : trees) {
      sums = steal_or_throw(PyNumber_InPlaceAdd(sums.ptr(), method(X, tree).ptr()));
    }
  }
  py::object mean = divide(sums, py::int_(static_cast<Py_ssize_t>(trees.size())));
  py::object c = get_attr(self, n.average_path_length)(normaliser_count(self, trees));
  return steal_or_throw(PyNumber_Negative(divide(mean, c).ptr()));
}

py::object predict(py::handle self, py::handle X) {
  const Names& n = names();
  py::object np = numpy();
  py::object scores = get_attr(self, n.decision_function)(X);
  py::object threshold = get_attr(self, n.threshold);
  if (threshold.is_none()) {
    py::object share = subtract(py::int_(1), get_attr(self, n.contamination));
    threshold = np.attr("percentile")(scores, multiply(py::int_(100), share));
    set_attr(self, n.threshold, threshold);
  }
  py::object at_or_below = steal_or_throw(PyObject_RichCompare(scores.ptr(), threshold.ptr(), Py_LE));
  return np.attr("where")(at_or_below, -1, 1);
}

// ---------------------------------------------------------------------------
// Forest construction and dictionaries

void init_forest(const Args& a) {
  expect_int(a[1], "n_estimators");
  double contamination = as_float(a[3], "contamination");
  expect_optional_int(a[4], "random_state");
  const Names& n = names();
  set_attr(a[0], n.n_estimators, a[1]);
  set_attr(a[0], n.max_samples, a[2]);
  set_attr(a[0], n.contamination, py::float_(contamination));
  set_attr(a[0], n.random_state, a[4]);
  set_attr(a[0], n.trees, py::list());
  set_attr(a[0], n.threshold, py::none());
}

py::object forest_to_dict(py::handle self) {
  const Names& n = names();
  py::dict result;
  result[py::handle(n.n_estimators)] = get_attr(self, n.n_estimators);
  result[py::handle(n.max_samples)] = get_attr(self, n.max_samples);
  result[py::handle(n.contamination)] = get_attr(self, n.contamination);
  result[py::handle(n.random_state)] = get_attr(self, n.random_state);
  result[py::handle(n.threshold)] = get_attr(self, n.threshold);
  py::list trees;
  for (py::handle tree : get_attr(self, n.trees)) trees.append(get_attr(tree, n.to_dict)());
  result[py::handle(n.trees)] = trees;
  return result;
}

py::object forest_from_dict(py::handle cls, py::handle model_dict) {
  expect_dict(model_dict, "model_dict");
  const Names& n = names();
  auto source = py::reinterpret_borrow<py::dict>(model_dict);
  py::object n_estimators = lookup(source, n.n_estimators);
  py::object max_samples = lookup(source, n.max_samples);
  py::object contamination = lookup(source, n.contamination);
  py::object random_state = lookup(source, n.random_state);
  py::object forest = cls("n_estimators"_a = n_estimators, "max_samples"_a = max_samples,
                          "contamination"_a = contamination, "random_state"_a = random_state);
  set_attr(forest, n.threshold, lookup(source, n.threshold));
  py::object stored = lookup(source, n.trees);
  py::object rebuild = get_attr(natives().node_class, n.from_dict);
  py::list trees;
  for (py::handle tree : stored) trees.append(rebuild(tree));
  set_attr(forest, n.trees, trees);
  return forest;
}

PyObject* native_function_of(py::handle cls, const char* name) {
  py::object member = cls.attr("__dict__")[name];
  py::object function = member.attr("__func__");
  return function.release().ptr();
}

}  // namespace

PYBIND11_MODULE(outlier_trees, m) {
  using quorvel::Args;
  m.doc() = "Isolation forest with a plain-dictionary model form.";
  m.attr("np") = py::module_::import("numpy");
  Natives& held = natives();
  held.module = m.ptr();
  held.random_state_class =
      py::object(py::module_::import("numpy.random").attr("RandomState")).release().ptr();

  py::object none = py::none();
  py::object node_class =
      quorvel::ClassBuilder(m, "IsolationTreeNode", kNodeDoc)
          .method("__init__",
                  {"self", {"split_feature", none}, {"split_value", none}, {"size", none},
                   {"left", none}, {"right", none}, {"height", py::int_(0)}},
                  nullptr, [](const Args& a) { init_node(a); })
          .method("to_dict", {"self"}, "Convert node to dictionary for serialization.",
                  [](const Args& a) { return node_to_dict(a[0]); })
          .class_method("from_dict", {"cls", "node_dict"},
                        "Create node from dictionary representation.",
                        [](const Args& a) { return node_from_dict(a[0], a[1]); })
          .finish();
  held.node_class = node_class.ptr();
  held.node_to_dict = native_function_of(node_class, "to_dict");
  held.node_from_dict = native_function_of(node_class, "from_dict");

  py::object forest_class =
      quorvel::ClassBuilder(m, "IsolationForest", kForestDoc)
          .method("__init__",
                  {"self", {"n_estimators", py::int_(100)}, {"max_samples", py::int_(256)},
                   {"contamination", py::float_(0.1)}, {"random_state", none}},
                  nullptr, [](const Args& a) { init_forest(a); })
          .method("fit", {"self", "X"}, "Fit the isolation forest using X as training data.",
                  [](const Args& a) { return fit(a[0], a[1]); })
          .method("decision_function", {"self", "X"},
                  "Calculate anomaly score for each sample in X.",
                  [](const Args& a) { return decision_function(a[0], a[1]); })
          .method("predict", {"self", "X"}, "Predict if a particular sample is an outlier or not.",
                  [](const Args& a) { return predict(a[0], a[1]); })
          .method("_sample_feature_range", {"self", "X", "rng"},
                  "Sample a random feature and its split range.",
                  [](const Args& a) { return sample_feature_range(a[1], a[2]); })
          .method("_build_tree", {"self", "X", "height", "max_height", "rng"},
                  "Recursively build an isolation tree.",
                  [](const Args& a) { return build_tree(a[0], a[1], a[2], a[3], a[4]); })
          .method("_compute_path_length", {"self", "X", "tree"},
                  "Compute the path length for samples in X.",
                  [](const Args& a) { return compute_path_length(a[0], a[1], a[2]); })
          .static_method("_average_path_length", {"n_samples"},
                         "Compute average path length in a tree.",
                         [](const Args& a) { return average_path_length(a[0]); })
          .method("to_dict", {"self"}, "Convert model to dictionary for serialization.",
                  [](const Args& a) { return forest_to_dict(a[0]); })
          .class_method("from_dict", {"cls", "model_dict"},
                        "Create model from dictionary representation.",
                        [](const Args& a) { return forest_from_dict(a[0], a[1]); })
          .finish();
  held.build_tree = native_function_of(forest_class, "_build_tree");
  held.sample_feature_range = native_function_of(forest_class, "_sample_feature_range");
  held.compute_path_length = native_function_of(forest_class, "_compute_path_length");
  held.average_path_length = native_function_of(forest_class, "_average_path_length");
}
