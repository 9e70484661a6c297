// What the forest's bindings share: interned attribute names, the module's
// own classes and methods (to tell overrides apart), Python number helpers,
// X as a matrix for the kernels, and the guard of iterative tree walks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include <pybind11/numpy.h>
#include <quorvel/core.hpp>

#include "forest_kernels.hpp"

namespace outlier {
namespace py = pybind11;
using quorvel::get_attr;
using quorvel::intern;
using quorvel::raise;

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

inline const Names& names() {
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

inline Natives& natives() {
  static Natives* held = new Natives();
  return *held;
}

inline py::object numpy() { return py::reinterpret_borrow<py::module_>(natives().module).attr("np"); }

// Raises a signal's error (KeyboardInterrupt) pending since the interpreter
// last looked: for long loops that run no Python code.
inline void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

inline py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

inline py::object add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object subtract(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline py::object multiply(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr()));
}
inline py::object divide(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

inline bool less(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

inline int64_t as_index(py::handle value) {
  py::object index = steal_or_throw(PyNumber_Index(value.ptr()));
  long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

inline double as_double(py::handle value) {
  double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// Whether `bound` (an attribute looked up on an instance or class) is the
// module's own `function`, not an override.
inline bool is_native(py::handle bound, PyObject* function) {
  if (bound.ptr() == function) return true;
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function;
}

inline bool method_is_native(py::handle owner, PyObject* name, PyObject* function) {
  return is_native(get_attr(owner, name), function);
}

template <class Value>
Matrix<Value> matrix_of(const py::array& array) {
  return {static_cast<const Value*>(array.data()), static_cast<int64_t>(array.shape(0)),
          static_cast<int64_t>(array.shape(1))};
}

// X as a C-contiguous float32 or float64 matrix. float32 stays float32, so
// comparisons round split values to float32 as NumPy does; float16 widens to
// float32 exactly (`half` tells the caller, whose thresholds must then be
// float16 values); other real types become float64.
inline py::array as_matrix(py::handle X, bool* half = nullptr) {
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
  // C-ordered at aligned addresses: the kernels load whole items.
  return np.attr("require")(array, py::arg("dtype") = target, py::arg("requirements") = "CA")
      .cast<py::array>();
}

inline bool is_single(const py::array& array) { return array.itemsize() == 4; }

inline py::object lookup(const py::dict& mapping, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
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

}  // namespace outlier
