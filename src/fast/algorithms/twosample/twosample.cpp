// Kernel two-sample test: the unbiased squared maximum mean discrepancy of two
// samples under a kernel, and its permutation p-value.
//
// Permutations come from NumPy's process-wide legacy generator. The shuffle
// behind `numpy.random.permutation` is replayed here on that generator's own
// state, so a call leaves the generator exactly where the equivalent sequence
// of NumPy calls would. Each permutation is scored by summing K over the
// smaller group only (row and column sums are precomputed), in 64-bit floats,
// in parallel over permutations; under the built-in cosine kernel the sums
// come from the normalised rows and K is never built. A permutation too close
// to the observed statistic for rounding to decide is rescored exactly.
//
// This file holds the module's functions and what they do through Python;
// the kernels they call are plain C++ (row_sums, estimate, exact_scores,
// scorers, permutations, normalize), the generator's lock is in
// generator_lock, the rows of the cosine kernel in cosine_rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <quorvel/core.hpp>

#include "arrays.hpp"
#include "cosine_rows.hpp"
#include "estimate.hpp"
#include "exact_scores.hpp"
#include "generator_lock.hpp"
#include "permutations.hpp"
#include "scorers.hpp"

namespace py = pybind11;

namespace {
using namespace quorvel;
using namespace twosample;
using legacy_random::LegacyGenerator;
using legacy_random::PointerDraws;
using legacy_random::TwisterDraws;

// The parameter lists of the module's functions.
constexpr quorvel::ParamList kCosineParams("Z", "dtype");
constexpr quorvel::ParamList kSquaredParams("K", "lab_x", "n_x", "lab_y", "n_y");
constexpr quorvel::ParamList kTestParams("X", "Y", "kernel", "n_permutations", "random_state",
                                         "subsample", "dtype");
constexpr quorvel::ParamList kEffectParams("X", "Y", "**kwargs");

// ---------------------------------------------------------------------------
// twosample_sq_from_labels

// The estimate as NumPy arithmetic on the caller's objects: any array-likes,
// element types and group-size types, with NumPy's promotions and errors.
py::object squared_statistic_by_numpy(py::handle np, py::handle K, py::handle lab_x,
                                      py::handle n_x, py::handle lab_y, py::handle n_y) {
  py::object diagonal = np.attr("diag")(K);
  py::object sum = np.attr("sum");
  py::object k_labx = matmul(K, lab_x);
  py::object sum_x = matmul(lab_x, k_labx);
  py::object diag_x = sum(diagonal * py::reinterpret_borrow<py::object>(lab_x));
  py::object k_laby = matmul(K, lab_y);
  py::object sum_y = matmul(lab_y, k_laby);
  py::object diag_y = sum(diagonal * py::reinterpret_borrow<py::object>(lab_y));
  py::object sum_xy = matmul(lab_x, k_laby);
  py::object sum_x_ij = sum_x - diag_x;
  py::object sum_y_ij = sum_y - diag_y;
  py::object nx = py::reinterpret_borrow<py::object>(n_x);
  py::object ny = py::reinterpret_borrow<py::object>(n_y);
  py::object one = py::int_(1);
  py::object zero = py::int_(0);
  py::object denom_x = nx * (nx - one);
  py::object denom_y = ny * (ny - one);
  py::object mmd2 = py::float_(0.0);
  if (denom_x > zero) mmd2 = mmd2 + sum_x_ij / denom_x;
  if (denom_y > zero) mmd2 = mmd2 + sum_y_ij / denom_y;
  if (nx > zero && ny > zero) mmd2 = mmd2 - (py::int_(2) * sum_xy) / (nx * ny);
  if (mmd2 < zero) return py::float_(0.0);
  return mmd2;
}

py::object squared_statistic(py::handle np, py::handle K, py::handle lab_x, py::handle n_x,
                             py::handle lab_y, py::handle n_y) {
  std::optional<long long> count_x = small_count(n_x);
  std::optional<long long> count_y = small_count(n_y);
  std::optional<py::array> kernel;
  std::optional<std::vector<double>> labels_x, labels_y;
  if (count_x && count_y && exact_ndarray(K, np) && py::reinterpret_borrow<py::array>(K).ndim() == 2) {
    const auto n = static_cast<size_t>(py::reinterpret_borrow<py::array>(K).shape(0));
    kernel = native_kernel(K, n, np);
    if (kernel) labels_x = native_labels(lab_x, n, np);
    if (labels_x) labels_y = native_labels(lab_y, n, np);
  }
  if (!labels_y) return squared_statistic_by_numpy(np, K, lab_x, n_x, lab_y, n_y);

  const size_t n = static_cast<size_t>(kernel->shape(0));
  GroupSums sums = with_elements(*kernel, [&](auto data) {
    return without_gil([&] { return weighted_sums(data, n, *labels_x, *labels_y); });
  });
  Estimate squared = estimate(sums, *count_x, *count_y);
  if (!squared.applies) return py::float_(0.0);

  // NumPy's promotion: each term's type joins K's with the labels it uses.
  const bool wide_kernel = is_float64(*kernel);
  const bool wide_x = wide_kernel || is_float64(py::reinterpret_borrow<py::array>(lab_x));
  const bool wide_y = wide_kernel || is_float64(py::reinterpret_borrow<py::array>(lab_y));
  bool wide = false;
  if (*count_x * (*count_x - 1) > 0) wide = wide || wide_x;
  if (*count_y * (*count_y - 1) > 0) wide = wide || wide_y;
  if (*count_x > 0 && *count_y > 0) wide = wide || wide_x || wide_y;
  return np.attr(wide ? "float64" : "float32")(squared.value);
}

// ---------------------------------------------------------------------------
// permutation_test_twosample

py::object cut_to(py::handle np, py::object sample, py::handle subsample) {
  py::int_ rows(py::len(sample));
  if (!(rows > py::reinterpret_borrow<py::object>(subsample))) return sample;
  py::dict without_replacement;
  without_replacement["replace"] = false;
  py::object picked = np.attr("random").attr("choice")(rows, subsample, **without_replacement);
  return sample[picked];
}

// Labels with 1.0 in the first `n_x` places of `order` (at 0..n_x-1 when no
// order is given) and their complement, in the caller's `dtype`.
std::pair<py::object, py::object> label_pair(py::handle np, size_t n, size_t n_x, py::handle dtype,
                                             py::handle order) {
  py::dict typed;
  typed["dtype"] = dtype;
  py::object lab_x = np.attr("zeros")(n, **typed);
  py::slice first(0, static_cast<py::ssize_t>(n_x), 1);
  if (order.is_none()) {
    lab_x[first] = 1.0;
  } else {
    lab_x[py::reinterpret_borrow<py::object>(order)[first]] = 1.0;
  }
  return {lab_x, py::float_(1.0) - lab_x};
}

size_t permutation_count(py::handle n_permutations) {
  // range()'s own conversion, so a float fails with the same TypeError.
  PyObject* index = PyNumber_Index(n_permutations.ptr());
  if (index == nullptr) throw py::error_already_set();
  py::object count = py::reinterpret_steal<py::object>(index);
  Py_ssize_t value = PyLong_AsSsize_t(count.ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value < 0 ? 0 : static_cast<size_t>(value);
}

py::object test_result(py::handle observed, size_t at_least, py::handle n_permutations) {
  py::object one = py::int_(1);
  py::object p_value = (py::int_(at_least) + one) /
                       (py::reinterpret_borrow<py::object>(n_permutations) + one);
  return py::make_tuple(observed, p_value);
}

// The arguments of one call and what the steps before the kernel made of them.
struct TestCall {
  py::object np;
  py::object Z;
  size_t n = 0, n_x = 0, n_y = 0;
  py::handle kernel, n_permutations, dtype;
};

TestCall stack_samples(const py::module_& module, const Args& a) {
  TestCall call;
  call.np = module.attr("np");
  call.kernel = a[kTestParams("kernel")];
  call.n_permutations = a[kTestParams("n_permutations")];
  call.dtype = a[kTestParams("dtype")];
  py::handle random_state = a[kTestParams("random_state")];
  py::handle subsample = a[kTestParams("subsample")];
  py::object X = py::reinterpret_borrow<py::object>(a[kTestParams("X")]);
  py::object Y = py::reinterpret_borrow<py::object>(a[kTestParams("Y")]);
  if (!random_state.is_none()) call.np.attr("random").attr("seed")(random_state);
  if (!subsample.is_none()) {
    X = cut_to(call.np, X, subsample);
    Y = cut_to(call.np, Y, subsample);
  }
  call.n_x = py::len(X);
  call.n_y = py::len(Y);
  call.n = call.n_x + call.n_y;
  // Each sample is made an array once, so the group sizes can be checked
  // against the rows it gives: an object whose len() disagrees with them
  // would put rows in the wrong group, or past the end of Z.
  py::object X_rows = call.np.attr("atleast_2d")(X);
  py::object Y_rows = call.np.attr("atleast_2d")(Y);
  call.Z = call.np.attr("vstack")(py::make_tuple(X_rows, Y_rows));
  const std::pair<const char*, size_t> samples[2] = {{"X", call.n_x}, {"Y", call.n_y}};
  const py::object arrays[2] = {X_rows, Y_rows};
  for (int k = 0; k < 2; ++k) {
    const auto rows = arrays[k].attr("shape")[py::int_(0)].cast<size_t>();
    if (rows != samples[k].second) {
      raise(PyExc_ValueError, std::string(samples[k].first) + " has len() " +
                                  std::to_string(samples[k].second) + " but stacks as " +
                                  std::to_string(rows) + " rows");
    }
  }
  return call;
}

// The test as NumPy calls through the module's current functions, one
// permutation at a time: for kernels and label types the native sums do not
// cover, and for a host that replaced the statistic or NumPy's permutation.
py::object permutation_test_by_numpy(const py::module_& module, const TestCall& call,
                                     py::handle K) {
  py::object np = call.np;
  auto [master_lab, master_lab_y] = label_pair(np, call.n, call.n_x, call.dtype, py::none());
  py::object squared = module.attr("twosample_sq_from_labels");
  py::object sqrt = np.attr("sqrt");
  py::int_ n_x(call.n_x), n_y(call.n_y);
  py::object observed = sqrt(squared(K, master_lab, n_x, master_lab_y, n_y));
  const size_t permutations = permutation_count(call.n_permutations);
  size_t at_least = 0;
  for (size_t p = 0; p < permutations; ++p) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object order = np.attr("random").attr("permutation")(call.n);
    auto [lab_x, lab_y] = label_pair(np, call.n, call.n_x, call.dtype, order);
    py::object permuted = sqrt(squared(K, lab_x, n_x, lab_y, n_y));
    if (permuted >= observed) ++at_least;
  }
  return test_result(observed, at_least, call.n_permutations);
}

template <class Scorer>
py::object permutation_test_native(const TestCall& call, const Scorer& scorer,
                                   const LegacyGenerator& generator) {
  const Grouping& grouping = scorer.grouping;
  std::vector<uint32_t> observed_group(grouping.direct_size());
  std::iota(observed_group.begin(), observed_group.end(),
            static_cast<uint32_t>(grouping.direct_first()));
  Scratch scratch;
  Estimate observed_squared;
  without_gil([&] { scorer.squared_batch(observed_group.data(), 1, &observed_squared, scratch); });
  const Observed observed{statistic(observed_squared, grouping.single), observed_squared.value};
  // np.sqrt of the plain float 0.0 (clamped, or no term) is a float64 whatever
  // the kernel's type.
  py::object observed_value = call.np.attr(
      grouping.single && observed_squared.applies ? "float32" : "float64")(observed.statistic);

  const size_t permutations = permutation_count(call.n_permutations);
  BatchLock lock(generator.lock);
  const DrawGate gate{[&] { return lock.open(); }, [&] { lock.close(); }};
  const std::optional<size_t> at_least = without_gil([&] {
    if (generator.twister != nullptr) {
      TwisterDraws draws(generator.twister);
      return count_permutations(scorer, draws, permutations, observed, gate);
    }
    PointerDraws draws(generator.source);
    return count_permutations(scorer, draws, permutations, observed, gate);
  });
  lock.raise_if_stopped();
  return test_result(observed_value, *at_least, call.n_permutations);
}

// The label dtype `dtype` resolves to, when the native sums cover it.
std::optional<bool> native_label_precision(const TestCall& call) {
  py::object labels = call.np.attr("dtype")(call.dtype);
  if (labels.equal(py::dtype::of<float>())) return true;
  if (labels.equal(py::dtype::of<double>())) return false;
  return std::nullopt;
}

py::object permutation_test(const py::module_& module, const py::object& original_cosine,
                            const py::object& original_squared, const Args& a) {
  TestCall call = stack_samples(module, a);
  py::object kernel = py::reinterpret_borrow<py::object>(call.kernel);
  const bool is_callable = PyCallable_Check(kernel.ptr()) != 0;
  if (!is_callable && !kernel.equal(py::str("cosine"))) {
    raise(PyExc_ValueError, "Unknown kernel specified.");
  }

  py::object current_squared = module.attr("twosample_sq_from_labels");
  py::object current_cosine = module.attr("cosine_kernel");
  std::optional<LegacyGenerator> generator;
  if (current_squared.is(original_squared) && call.n < std::numeric_limits<uint32_t>::max()) {
    generator = legacy_generator(call.np);
  }
  Grouping grouping{call.n, static_cast<long long>(call.n_x), static_cast<long long>(call.n_y),
                    false};

  // The label dtype is resolved only after the kernel, where NumPy's zeros()
  // would first meet it.
  py::object K;
  std::optional<bool> labels_single;
  if (is_callable) {
    K = kernel(call.Z);
  } else if (!generator || !current_cosine.is(original_cosine)) {
    py::dict typed;
    typed["dtype"] = call.dtype;
    K = current_cosine(call.Z, **typed);
  } else {
    // Through the rows while a group has more members than a row has
    // features; through K otherwise.
    auto through_rows = [&](size_t features) { return features < grouping.direct_size(); };
    const bool rows_expected =
        exact_ndarray(call.Z, call.np) &&
        py::reinterpret_borrow<py::array>(call.Z).ndim() == 2 &&
        through_rows(static_cast<size_t>(py::reinterpret_borrow<py::array>(call.Z).shape(1)));
    std::optional<NormalizedRows> normalized =
        normalized_rows_natively(call.np, call.Z, call.dtype, rows_expected);
    py::object rows = normalized ? py::object(normalized->rows)
                                 : normalized_rows(call.np, call.Z, call.dtype);
    std::optional<py::array> features = float_matrix(rows, call.np);
    labels_single = native_label_precision(call);
    if (features && labels_single && through_rows(static_cast<size_t>(features->shape(1)))) {
      grouping.single = is_float32(*features) && *labels_single;
      const auto d = static_cast<size_t>(features->shape(1));
      return with_elements(*features, [&](auto data) {
        auto scorer = without_gil([&] {
          const size_t n = grouping.n;
          RowTotals totals = normalized && normalized->totals
                                 ? std::move(*normalized->totals)
                                 : BlockTotals::of(data, n, d);
          return CosineScorer(grouping, data, d, std::move(totals));
        });
        RowExact exact(grouping, data, d);
        scorer.exact = &exact;
        scorer.window = exact_window(grouping, scorer.magnitudes(), scorer.roundings());
        return permutation_test_native(call, scorer, *generator);
      });
    }
    K = gram(rows);
  }

  if (generator && !labels_single) labels_single = native_label_precision(call);
  const bool native = generator && labels_single;
  std::optional<py::array> matrix;
  if (native) matrix = native_kernel(K, call.n, call.np);
  if (!matrix) return permutation_test_by_numpy(module, call, K);
  grouping.single = is_float32(*matrix) && *labels_single;
  return with_elements(*matrix, [&](auto data) {
    auto scorer = without_gil([&] { return KernelScorer(grouping, data); });
    // Near ties are decided on K's own entries, as the statistic takes them.
    using Entry = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    std::optional<KernelExact<Entry>> exact;
    if (std::isfinite(scorer.magnitudes)) {
      exact.emplace(grouping, data);
      scorer.exact = &*exact;
      scorer.window = exact_window(grouping, scorer.magnitudes, scorer.roundings());
    }
    return permutation_test_native(call, scorer, *generator);
  });
}

// ---------------------------------------------------------------------------
// twosample_test_with_effect_size

std::pair<py::object, py::object> unpack_pair(py::handle result) {
  PyObject* iterator = PyObject_GetIter(result.ptr());
  if (iterator == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " +
                               std::string(Py_TYPE(result.ptr())->tp_name) + " object");
  }
  py::object items = py::reinterpret_steal<py::object>(iterator);
  py::object values[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(items.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(PyExc_ValueError,
            "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    values[i] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(items.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {values[0], values[1]};
}

py::object test_with_effect_size(const py::module_& module, const Args& a) {
  py::object test = module.attr("permutation_test_twosample");
  PyObject* result = PyObject_Call(
      test.ptr(), py::make_tuple(a[kEffectParams("X")], a[kEffectParams("Y")]).ptr(),
      a[kEffectParams("kwargs")].ptr());
  if (result == nullptr) throw py::error_already_set();
  auto [effect_size, p_value] = unpack_pair(py::reinterpret_steal<py::object>(result));
  return py::make_tuple(effect_size, p_value);
}

constexpr const char* kCosineDoc = R"(Cosine similarity kernel.

Args:
    Z: (N, d) array of vectors, one per row.
    dtype: element type of the result (default float32).

Returns:
    (N, N) array K with K[i, j] the cosine similarity of rows i and j, in dtype.

Raises:
    ValueError: a row of Z has zero norm (its similarity is undefined).)";

constexpr const char* kSquaredDoc = R"(Unbiased squared MMD from a kernel matrix and group labels.

Args:
    K: (N, N) kernel matrix.
    lab_x: length-N vector, 1.0 for rows of the first group, else 0.0.
    n_x: size of the first group.
    lab_y: length-N vector, 1.0 - lab_x.
    n_y: size of the second group.

Returns:
    The estimate clamped at 0: a NumPy scalar of the promoted type of K and the
    labels, or the float 0.0 when clamped or when no term applies.)";

constexpr const char* kTestDoc = R"(Kernel two-sample permutation test (maximum mean discrepancy).

Steps:
    1. Optionally subsample each sample to at most `subsample` rows.
    2. Stack X on Y.
    3. Build the kernel matrix once.
    4. Compute the observed statistic from the original labels.
    5. Score `n_permutations` label permutations with the same matrix (the
       matrix-vector products of K with the label vectors).

Args:
    X: (n_x, d) array, the first sample.
    Y: (n_y, d) array, the second sample.
    kernel: "cosine", or a callable taking the stacked (N, d) matrix and
        returning an (N, N) kernel matrix.
    n_permutations: number of label permutations.
    random_state: seed for numpy.random (None keeps the current state).
    subsample: largest number of rows kept from each sample, or None.
    dtype: element type of the cosine kernel and the labels; float32 is the
        smaller and faster kernel precision.

Returns:
    (statistic, p_value): the MMD (square root of the squared estimate) and
    (count + 1) / (n_permutations + 1), where count is the number of
    permutations whose statistic is at least the observed one.)";

constexpr const char* kEffectDoc = R"(Permutation test returning the MMD as effect size.

Args:
    X: (n_x, d) array, the first sample.
    Y: (n_y, d) array, the second sample.
    **kwargs: passed to permutation_test_twosample unchanged.

Returns:
    (effect_size, p_value), the effect size being the observed statistic.)";

}  // namespace

QUORVEL_MODULE(twosample, m) {
  using quorvel::Args;
  using quorvel::define_function;
  m.doc() = "Kernel two-sample permutation test on the maximum mean discrepancy.";
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  py::object float32 = numpy.attr("float32");

  py::module_ module = m;
  py::object cosine = define_function(
      m, "cosine_kernel", kCosineParams.params({{"dtype", float32}}), kCosineDoc,
      [module](const Args& a) {
        return cosine_kernel(module.attr("np"), a[kCosineParams("Z")], a[kCosineParams("dtype")]);
      });
  py::object squared = define_function(
      m, "twosample_sq_from_labels", kSquaredParams.params(), kSquaredDoc, [module](const Args& a) {
        return squared_statistic(module.attr("np"), a[kSquaredParams("K")],
                                 a[kSquaredParams("lab_x")], a[kSquaredParams("n_x")],
                                 a[kSquaredParams("lab_y")], a[kSquaredParams("n_y")]);
      });
  define_function(m, "permutation_test_twosample",
                  kTestParams.params({{"kernel", py::str("cosine")},
                                      {"n_permutations", py::int_(1000)},
                                      {"random_state", py::none()},
                                      {"subsample", py::none()},
                                      {"dtype", float32}}),
                  kTestDoc, [module, cosine, squared](const Args& a) {
                    return permutation_test(module, cosine, squared, a);
                  });
  define_function(m, "twosample_test_with_effect_size", kEffectParams.params(), kEffectDoc,
                  [module](const Args& a) { return test_with_effect_size(module, a); });
}
