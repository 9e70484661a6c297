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

#include "flatten.hpp"
#include "forest_dict.hpp"
#include "forest_kernels.hpp"
#include "forest_python.hpp"
#include "legacy_generator.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {
using namespace quorvel;
using namespace outlier;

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

// ---------------------------------------------------------------------------
// Random draws

// The legacy RandomState's bit generator, held locked while it draws.
class Generator {
 public:
  explicit Generator(py::handle rng) : generator_(legacy_random::legacy_generator_of(rng)) {}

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
    with_context(generator_.lock, [&](py::handle) {
      without_gil([&] {
        try {
          work(generator_, interrupted);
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
  legacy_random::LegacyGenerator generator_;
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

// The parameter lists of the classes' methods.
constexpr ParamList kNodeInit("self", "split_feature", "split_value", "size", "left", "right",
                              "height");
constexpr ParamList kForestInit("self", "n_estimators", "max_samples", "contamination",
                                "random_state");
constexpr ParamList kSelf("self");
constexpr ParamList kClassDict("cls", "node_dict");
constexpr ParamList kModelDict("cls", "model_dict");
constexpr ParamList kSelfX("self", "X");
constexpr ParamList kFeatureRange("self", "X", "rng");
constexpr ParamList kBuildTree("self", "X", "height", "max_height", "rng");
constexpr ParamList kPathLength("self", "X", "tree");
constexpr ParamList kAverage("n_samples");

void init_node(const Args& a) {
  py::handle self = a[kNodeInit("self")];
  py::handle split_feature = a[kNodeInit("split_feature")];
  py::handle split_value = a[kNodeInit("split_value")];
  py::handle size = a[kNodeInit("size")];
  py::handle height = a[kNodeInit("height")];
  expect_optional_int(split_feature, "split_feature");
  expect_optional_float(split_value, "split_value");
  expect_optional_int(size, "size");
  expect_int(height, "height");
  const Names& n = names();
  set_attr(self, n.split_feature, split_feature);
  set_attr(self, n.split_value, split_value);
  set_attr(self, n.size, size);
  set_attr(self, n.left, a[kNodeInit("left")]);
  set_attr(self, n.right, a[kNodeInit("right")]);
  set_attr(self, n.height, height);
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
  // Row indices are drawn as 32-bit values; more rows take NumPy's calls.
  if (PyObject_HasAttrString(X.ptr(), "shape") != 0 &&
      !less(py::reinterpret_borrow<py::object>(X).attr("shape")[py::int_(0)],
            py::int_(uint64_t{0xffffffff}))) {
    return false;
  }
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
                                        int64_t depth_cap, bitgen_t& bits) const {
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
  Generator(rng).draw([&](const legacy_random::LegacyGenerator& bits, const std::function<bool()>&) {
    built = matrix.build(rows, levels, depth_cap, *bits.source);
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

  // choice() refuses a bool count, which int() would take as 0 or 1.
  if (tree_count > 0 && PyBool_Check(draw.ptr())) {
    raise(PyExc_TypeError, "expected a sequence of integers or a single integer, got '" +
                               py::repr(draw).cast<std::string>() + "'");
  }
  const int64_t count = as_index(draw);
  if (tree_count > 0 && count > rows) {
    raise(PyExc_ValueError, "Cannot take a larger sample than population when 'replace=False'");
  }
  std::vector<std::vector<outlier::BuiltNode>> built;
  Generator(rng).draw([&](const legacy_random::LegacyGenerator& generator,
                          const std::function<bool()>& interrupted) {
    // choice(rows, count, replace=False) is the first `count` entries of the
    // legacy permutation of all rows.
    const auto population = static_cast<uint32_t>(rows);
    std::vector<uint32_t> order(population), drawn(static_cast<size_t>(count));
    std::vector<int64_t> chosen(static_cast<size_t>(count));
    for (int64_t t = 0; t < tree_count && !interrupted(); ++t) {
      if (generator.twister != nullptr) {
        legacy_random::TwisterDraws draws(generator.twister);
        legacy_random::permutation_prefix(draws, population, static_cast<uint32_t>(count),
                                          order.data(), drawn.data());
      } else {
        legacy_random::PointerDraws draws(generator.source);
        legacy_random::permutation_prefix(draws, population, static_cast<uint32_t>(count),
                                          order.data(), drawn.data());
      }
      std::copy(drawn.begin(), drawn.end(), chosen.begin());
      built.push_back(matrix->build(chosen, max_height, max_height, *generator.source));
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
// Forest construction

void init_forest(const Args& a) {
  py::handle self = a[kForestInit("self")];
  py::handle n_estimators = a[kForestInit("n_estimators")];
  py::handle random_state = a[kForestInit("random_state")];
  expect_int(n_estimators, "n_estimators");
  double contamination = as_float(a[kForestInit("contamination")], "contamination");
  expect_optional_int(random_state, "random_state");
  const Names& n = names();
  set_attr(self, n.n_estimators, n_estimators);
  set_attr(self, n.max_samples, a[kForestInit("max_samples")]);
  set_attr(self, n.contamination, py::float_(contamination));
  set_attr(self, n.random_state, random_state);
  set_attr(self, n.trees, py::list());
  set_attr(self, n.threshold, py::none());
}

// The native function behind a class member: the member itself (a method),
// or what a class or static method wraps.
PyObject* native_function_of(py::handle cls, const char* name) {
  py::object member = cls.attr("__dict__")[name];
  if (py::hasattr(member, "__func__")) member = member.attr("__func__");
  return member.release().ptr();
}

}  // namespace

QUORVEL_MODULE(outlier_trees, m) {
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
                  kNodeInit.params({{"split_feature", none}, {"split_value", none}, {"size", none},
                                    {"left", none}, {"right", none}, {"height", py::int_(0)}}),
                  nullptr, [](const Args& a) { init_node(a); })
          .method("to_dict", kSelf.params(), "Convert node to dictionary for serialization.",
                  [](const Args& a) { return node_to_dict(a[kSelf("self")]); })
          .class_method("from_dict", kClassDict.params(),
                        "Create node from dictionary representation.", [](const Args& a) {
                          return node_from_dict(a[kClassDict("cls")], a[kClassDict("node_dict")]);
                        })
          .finish();
  held.node_class = node_class.ptr();
  held.node_to_dict = native_function_of(node_class, "to_dict");
  held.node_from_dict = native_function_of(node_class, "from_dict");

  py::object forest_class =
      quorvel::ClassBuilder(m, "IsolationForest", kForestDoc)
          .method("__init__",
                  kForestInit.params({{"n_estimators", py::int_(100)},
                                      {"max_samples", py::int_(256)},
                                      {"contamination", py::float_(0.1)},
                                      {"random_state", none}}),
                  nullptr, [](const Args& a) { init_forest(a); })
          .method("fit", kSelfX.params(), "Fit the isolation forest using X as training data.",
                  [](const Args& a) { return fit(a[kSelfX("self")], a[kSelfX("X")]); })
          .method("decision_function", kSelfX.params(),
                  "Calculate anomaly score for each sample in X.", [](const Args& a) {
                    return decision_function(a[kSelfX("self")], a[kSelfX("X")]);
                  })
          .method("predict", kSelfX.params(), "Predict if a particular sample is an outlier or not.",
                  [](const Args& a) { return predict(a[kSelfX("self")], a[kSelfX("X")]); })
          .method("_sample_feature_range", kFeatureRange.params(),
                  "Sample a random feature and its split range.", [](const Args& a) {
                    return sample_feature_range(a[kFeatureRange("X")], a[kFeatureRange("rng")]);
                  })
          .method("_build_tree", kBuildTree.params(), "Recursively build an isolation tree.",
                  [](const Args& a) {
                    return build_tree(a[kBuildTree("self")], a[kBuildTree("X")],
                                      a[kBuildTree("height")], a[kBuildTree("max_height")],
                                      a[kBuildTree("rng")]);
                  })
          .method("_compute_path_length", kPathLength.params(),
                  "Compute the path length for samples in X.", [](const Args& a) {
                    return compute_path_length(a[kPathLength("self")], a[kPathLength("X")],
                                               a[kPathLength("tree")]);
                  })
          .static_method("_average_path_length", kAverage.params(),
                         "Compute average path length in a tree.",
                         [](const Args& a) { return average_path_length(a[kAverage("n_samples")]); })
          .method("to_dict", kSelf.params(), "Convert model to dictionary for serialization.",
                  [](const Args& a) { return forest_to_dict(a[kSelf("self")]); })
          .class_method("from_dict", kModelDict.params(),
                        "Create model from dictionary representation.", [](const Args& a) {
                          return forest_from_dict(a[kModelDict("cls")], a[kModelDict("model_dict")]);
                        })
          .finish();
  held.build_tree = native_function_of(forest_class, "_build_tree");
  held.sample_feature_range = native_function_of(forest_class, "_sample_feature_range");
  held.compute_path_length = native_function_of(forest_class, "_compute_path_length");
  held.average_path_length = native_function_of(forest_class, "_average_path_length");
}
