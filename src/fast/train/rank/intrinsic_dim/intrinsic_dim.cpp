// Empirical LoRA rank estimation from the spread of layer output rows.
//
// Each hooked layer keeps a running per-feature mean and sum of squared
// deviations (LayerStats); the participation ratio of the per-feature
// variances, relative to the row width, maps to a rank between min_rank and
// max_rank.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quorvel/core.hpp>
#include <quorvel/hook_frame.hpp>
#include <quorvel/tensor_memory.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

// Hooks turn each layer output into a block of rows, cut it to the room left under max_activations
// and fold it into that layer's record in `online_stats`. The fold runs in fold_natively where
// memory can be read directly, and otherwise through LayerStats.update and update_stats_diag; both
// keep the same summary, so a record can change path between batches. estimate_rank then has each
// record analysed and combines the layer results. Hooks must be registered before process_data,
// and process_data must run before estimate_rank, which without records logs an error and returns
// an empty dict.
constexpr const char* kModuleName = "quorvel_sdk.fast.train.rank.intrinsic_dim";

constexpr const char* kRecordDoc = "\n    Stores online diagonal statistics for a layer.\n    ";
constexpr const char* kUpdateDoc =
    "\n    Online update of diagonal statistics (Welford's algorithm) for a batch x.\n"
    "    Returns updated count, mean, and M2_diag.\n    ";
constexpr const char* kRoundDoc = "\n    Floor x to nearest power of two in [min_pow, max_pow].\n    ";
constexpr const char* kEstimatorDoc = R"(Estimates LoRA ranks from the spread of layer outputs.

Forward hooks fold a capped sample of each selected layer's output rows (the
elements that share all indices but the last) into running per-feature
statistics. ``estimate_rank`` maps each layer's participation ratio of the
per-feature variances to a rank between ``min_rank`` and ``max_rank``, rounded
down to a power of two, and takes the median over the layers.)";

// Takes ownership of the new reference that a PyNumber_ or PyLong_ call returns and turns null
// into a C++ exception that carries the pending Python error. A borrowed reference must not be
// passed here, as it would be released once too often.
py::object call_number(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Pairwise combination of the summary (count, mean, M2) with a block summary
// (n, batch_mean, batch_M2); with count 0 the block's summary is taken whole.
py::tuple merge_summaries(py::handle count, py::handle mean, py::handle m2, py::handle rows,
                          py::object batch_mean, py::object batch_m2) {
  // Worked example: rows 1, 3 (count 2, mean 2, M2 2) merged with rows 5, 7 (2, 6, 2) give the
  // mean (4 + 12) / 4 = 4 and M2 = 2 + 2 + 4 * 4 * (2 * 2 / 4) = 20, the same as 9 + 1 + 1 + 9
  // taken directly.
  py::object new_count = call_number(PyNumber_Add(count.ptr(), rows.ptr()));
  // An empty record may hold the dataclass defaults, tensors without elements, whose shape would
  // not combine with a block's columns; returning here keeps them out of the arithmetic.
  if (count.equal(py::int_(0))) return py::make_tuple(new_count, batch_mean, batch_m2);
  py::object delta = batch_mean - py::reinterpret_borrow<py::object>(mean);
  // Operators that build new tensors are used throughout, so the summary passed in is not changed.
  py::object weighted = call_number(PyNumber_Multiply(mean.ptr(), count.ptr())) +
                        call_number(PyNumber_Multiply(batch_mean.ptr(), rows.ptr()));
  py::object new_mean = call_number(PyNumber_TrueDivide(weighted.ptr(), new_count.ptr()));
  // The exact integer product of the counts, divided once into a double.
  py::object product = call_number(PyNumber_Multiply(count.ptr(), rows.ptr()));
  py::object factor = call_number(PyNumber_TrueDivide(product.ptr(), new_count.ptr()));
  py::object correction = call_number(PyNumber_Multiply(
      call_number(PyNumber_Multiply(delta.ptr(), delta.ptr())).ptr(), factor.ptr()));
  // The two M2 terms are added before the correction, in the same order as in fold_natively.
  py::object summed = call_number(PyNumber_Add(m2.ptr(), batch_m2.ptr()));
  py::object new_m2 = call_number(PyNumber_Add(summed.ptr(), correction.ptr()));
  return py::make_tuple(new_count, new_mean, new_m2);
}

constexpr ParamList kUpdate("count", "mean", "M2_diag", "x");
constexpr ParamList kRound("x", "min_pow", "max_pow");
constexpr ParamList kRecordUpdate("self", "x");
constexpr ParamList kInit("self", "model", "selected_layers", "min_rank", "max_rank",
                          "max_activations", "accum_dtype");
constexpr ParamList kRegister("self", "layer");
constexpr ParamList kHook("_mod", "_in", "output");
constexpr ParamList kProcess("self", "batch_feed", "num_samples");
constexpr ParamList kAnalyze("self", "stats", "eps");
constexpr ParamList kSelfOnly("self");

// Summarises the batch by itself, with its rows along dimension 0, and leaves the combination with
// the earlier rows to merge_summaries. The record is not touched; the caller stores the returned
// triple.
py::tuple update_stats_diag(const Args& a) {
  expect_int(a[kUpdate("count")], "count");
  py::handle x = a[kUpdate("x")];
  py::object rows = x.attr("shape")[py::int_(0)];
  py::object batch_mean = x.attr("mean")(py::arg("dim") = 0);
  py::object deviations = py::reinterpret_borrow<py::object>(x) - batch_mean;
  // Deviations are taken from the batch's own mean; the distance between that mean and the running
  // one enters through the correction term of the merge.
  py::object batch_m2 = (deviations * deviations).attr("sum")(py::arg("dim") = 0);
  return merge_summaries(a[kUpdate("count")], a[kUpdate("mean")], a[kUpdate("M2_diag")], rows,
                         batch_mean, batch_m2);
}

// With the default bounds of 4 and 128, 100 has a log2 of about 6.64, which is floored to 6 and
// gives 64. The bounds are returned as passed and are not themselves rounded to powers of two.
py::object round_to_power_of_two(const py::module_& module, const Args& a) {
  py::handle x = a[kRound("x")];
  py::handle min_pow = a[kRound("min_pow")];
  py::handle max_pow = a[kRound("max_pow")];
  expect_int(x, "x");
  expect_int(min_pow, "min_pow");
  expect_int(max_pow, "max_pow");
  // With a positive min_pow, this also keeps zero and negative values away from the logarithm.
  if (x <= min_pow) return py::reinterpret_borrow<py::object>(min_pow);
  py::object torch = module.attr("torch");
  py::object value = torch.attr("tensor")(x, py::arg("dtype") = torch.attr("float32"));
  py::object exponent_value =
      torch.attr("floor")(torch.attr("log2")(value)).attr("item")();
  // item() returns a float; a whole exponent makes the power an int, 64 and not 64.0.
  py::object exponent = call_number(PyNumber_Long(exponent_value.ptr()));
  py::object power = call_number(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None));
  if (power < max_pow) return power;
  return py::reinterpret_borrow<py::object>(max_pow);
}

// Per-column mean and sum of squared deviations of a rows x width block, in
// one pass (Welford's update, vectorised across the columns), in double.
template <class Loader>
QUORVEL_ALWAYS_INLINE void column_moments(const void* data, int64_t rows, int64_t width, double* mean, double* m2) {
  // Both outputs are overwritten, so the caller's buffers need room for `width` values but no
  // initial content.
  std::fill(mean, mean + width, 0.0);
  std::fill(m2, m2 + width, 0.0);
  for (int64_t row = 0; row < rows; ++row) {
    // The first row has weight 1, so the mean becomes that row exactly and its contribution to m2
    // is 0.
    const double weight = 1.0 / static_cast<double>(row + 1);
    const int64_t offset = row * width;
    // Columns run in the inner loop, so memory is read in order and no column depends on another.
    for (int64_t column = 0; column < width; ++column) {
      const double value = Loader::load(data, offset + column);
      // delta uses the mean from before this row, while the m2 step below multiplies it by the
      // distance to the updated mean. For values 1 and 3, the second row has delta 2, moves the
      // mean to 2 and adds 2 * (3 - 2) = 2, the exact sum of squared deviations. Reordering these
      // steps would give a different sum.
      const double delta = value - mean[column];
      mean[column] += delta * weight;
      m2[column] += delta * (value - mean[column]);
    }
  }
}

QUORVEL_SIMD_CLONES void column_moments_float32(const void* data, int64_t rows, int64_t width,
                                               double* mean, double* m2) {
  column_moments<Float32Loader>(data, rows, width, mean, m2);
}
QUORVEL_SIMD_CLONES void column_moments_float16(const void* data, int64_t rows, int64_t width,
                                               double* mean, double* m2) {
  column_moments<Float16Loader>(data, rows, width, mean, m2);
}
QUORVEL_SIMD_CLONES void column_moments_bfloat16(const void* data, int64_t rows, int64_t width,
                                                double* mean, double* m2) {
  column_moments<BFloat16Loader>(data, rows, width, mean, m2);
}

void block_moments(const HostFloatTensor& view, int64_t rows, int64_t width, double* mean,
                   double* m2) {
  // The format is settled once per block, so the inner loop has no branch on it. float32 shares
  // its branch with the default, so a new format needs a loader and a case of its own here.
  switch (view.format) {
    case FloatFormat::float16:
      return column_moments_float16(view.data, rows, width, mean, m2);
    case FloatFormat::bfloat16:
      return column_moments_bfloat16(view.data, rows, width, mean, m2);
    case FloatFormat::float32:
    default:
      return column_moments_float32(view.data, rows, width, mean, m2);
  }
}

// Folds a block into `record` in one native pass when the block's memory and
// the record's vectors can be read directly: the block's per-column moments,
// then the pairwise merge with the record's summary, all in double. Returns
// false, touching nothing, when the torch path has to do it.
bool fold_natively(py::handle torch, py::handle record, py::handle block,
                   py::handle accum_dtype, py::handle count, py::handle rows, int64_t width) {
  const auto row_count = rows.cast<int64_t>();
  // Without rows, and with a record that is empty too, the merge factor below would be 0 / 0 and
  // raise, so empty blocks are left to the torch path.
  if (row_count == 0 || !is_standard_float_dtype(torch, accum_dtype)) return false;
  auto memory = host_float_tensor(torch, block);
  if (!memory) return false;
  // For a first block the record's vectors are not read at all, as they carry no information yet.
  const bool first_block = count.equal(py::int_(0));
  std::vector<double> mean;
  std::vector<double> m2;
  if (!first_block) {
    // Both vectors must be readable before anything goes ahead; returning here leaves the record
    // as it was, so the torch path can still fold the block whole.
    auto prior_mean = host_doubles(torch, record.attr("mean"), width);
    auto prior_m2 = host_doubles(torch, record.attr("M2_diag"), width);
    if (!prior_mean || !prior_m2) return false;
    mean = std::move(*prior_mean);
    m2 = std::move(*prior_m2);
  }
  // Everything that needs Python numbers is worked out before the GIL is released; the lambda
  // below touches only C++ values and the viewed memory.
  py::object new_count = call_number(PyNumber_Add(count.ptr(), rows.ptr()));
  const double prior_rows = count.cast<double>();
  const double merged_rows = new_count.cast<double>();
  // The exact integer product of the counts, divided once into a double.
  const double factor =
      call_number(PyNumber_TrueDivide(
                      call_number(PyNumber_Multiply(count.ptr(), rows.ptr())).ptr(),
                      new_count.ptr()))
          .cast<double>();
  const HostFloatTensor& view = *memory;
  std::vector<double> block_mean(static_cast<size_t>(width));
  std::vector<double> block_m2(static_cast<size_t>(width));
  without_gil([&] {
    block_moments(view, row_count, width, block_mean.data(), block_m2.data());
    if (first_block) {
      // The block's moments are already the whole summary, so the buffers change hands without a
      // copy.
      mean.swap(block_mean);
      m2.swap(block_m2);
      return;
    }
    const double block_rows = static_cast<double>(row_count);
    for (int64_t j = 0; j < width; ++j) {
      // The difference must be taken before mean[j] is overwritten, since the m2 correction needs
      // the distance between the two old means.
      const double delta = block_mean[j] - mean[j];
      m2[j] = (m2[j] + block_m2[j]) + delta * delta * factor;
      mean[j] = (mean[j] * prior_rows + block_mean[j] * block_rows) / merged_rows;
    }
  });
  // The three fields describe the same rows and are written together, after the numeric work is
  // done. The vectors are rounded to accum_dtype here, so the next block starts from the rounded
  // values and not from the doubles.
  record.attr("count") = new_count;
  record.attr("mean") = tensor_from_doubles(torch, mean, accum_dtype);
  record.attr("M2_diag") = tensor_from_doubles(torch, m2, accum_dtype);
  return true;
}

// Handles one forward pass of one layer: flatten to rows, find or create the record, cut to the
// remaining room, fold. It needs an output of at least two dimensions, as the row width is read
// from the second one.
void hook_fn(const py::module_& module, py::handle estimator, py::handle layer,
             py::handle output) {
  py::object torch = module.attr("torch");
  py::object block = py::reinterpret_borrow<py::object>(output);
  // When a layer returns a tuple, only its first element is measured.
  if (PyTuple_Check(output.ptr())) block = block[py::int_(0)];
  // All leading dimensions become rows: an output of shape 2 x 5 x 8 turns into 10 rows of width
  // 8, while a two-dimensional output passes through as it is.
  if (block.attr("dim")().cast<long long>() > 2) {
    // reshape, not view: outputs that are not contiguous are copied, not refused.
    block = block.attr("reshape")(-1, block.attr("shape")[py::int_(-1)]);
  }
  py::object width = block.attr("shape")[py::int_(1)];
  py::object accum_dtype = estimator.attr("accum_dtype");
  py::object stats = estimator.attr("online_stats");
  if (!stats.contains(layer)) {
    py::object device = block.attr("device");
    // The zeros are placed on the block's device, so that the torch path can combine them with the
    // block without a transfer.
    auto zeros = [&] {
      return torch.attr("zeros")(width, py::arg("dtype") = accum_dtype,
                                 py::arg("device") = device);
    };
    stats[layer] = module.attr("LayerStats")(0, zeros(), zeros());
  }
  py::object record = stats[layer];
  py::object count = record.attr("count");
  py::object cap = estimator.attr("max_activations");
  // A full record is left alone for the rest of the run, which also saves the folding work for
  // later batches.
  if (count >= cap) return;
  py::object room = cap - count;
  py::object rows = block.attr("shape")[py::int_(0)];
  if (rows > room) {
    // A random choice without repeats, where taking the first rows would favour the start of the
    // batch. With a cap of 10000 and 9900 rows already counted, a block of 512 rows gives 100 of
    // them. The draw uses torch's random state, so results can vary with the seed.
    py::object order = torch.attr("randperm")(rows, py::arg("device") = block.attr("device"));
    block = block.attr("index_select")(0, order[py::slice(py::none(), room, py::none())]);
    // The row count has to follow the cut, because fold_natively uses it both as the loop bound
    // and as the weight in the merge.
    rows = room;
  }
  // Without this, the summaries built by the torch path could keep the autograd graph of the
  // forward pass alive.
  block = block.attr("detach")();
  if (!fold_natively(torch, record, block, accum_dtype, count, rows, width.cast<int64_t>())) {
    // Converted before the update, so that the mean and the squares are formed in accum_dtype and
    // not in the layer's own, possibly narrower, dtype.
    record.attr("update")(block.attr("to")(accum_dtype));
  }
}

// The path under which `stats` is kept by this estimator, if it is one of its records.
std::optional<std::string> layer_of(py::handle estimator, py::handle stats) {
  py::object records;
  // The path serves only to complete a log message, so an estimator without `online_stats` yields
  // no path and not an error.
  try {
    records = estimator.attr("online_stats");
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  for (py::handle entry : records.attr("items")()) {
    // Records are matched by identity, because comparing them with == would compare their tensors.
    if (py::object(entry[py::int_(1)]).ptr() == stats.ptr()) return py::str(entry[py::int_(0)]).cast<std::string>();
  }
  return std::nullopt;
}

// The participation ratio, (sum of variances)^2 / sum of squared variances, measures how evenly
// the spread is shared. Variances [1, 1, 1, 1] give 16 / 4 = 4, a ratio of 1 over the width; [4,
// 0, 0, 0] give 16 / 16 = 1, a ratio of 0.25.
py::object analyze_online_stats(const py::module_& module, const Args& a) {
  py::handle self = a[kAnalyze("self")];
  py::handle stats = a[kAnalyze("stats")];
  const double eps = as_float(a[kAnalyze("eps")], "eps");
  py::object logger = module.attr("logger");
  py::object count = stats.attr("count");
  // The variance divides by count - 1, so a single row would mean a division by zero.
  if (count < py::int_(2)) {
    std::optional<std::string> layer = layer_of(self, stats);
    logger.attr("warning")(std::string("Not enough samples for analysis.") +
                           (layer ? " Skipping layer " + *layer + "." : ""));
    return py::none();
  }
  py::object variances = call_number(PyNumber_TrueDivide(
      stats.attr("M2_diag").ptr(), call_number(PyNumber_Subtract(count.ptr(), py::int_(1).ptr())).ptr()));
  const long long width = variances.attr("numel")().cast<long long>();
  py::object s1 = variances.attr("sum")();
  py::object s2 = (variances * variances).attr("sum")();
  // eps covers a layer whose outputs never vary: 0 / (0 + eps) is 0, which leads to min_rank,
  // where 0 / 0 would be NaN.
  const double participation =
      ((s1 * s1) / (s2 + py::float_(eps))).attr("item")().cast<double>();
  const double s1_value = s1.attr("item")().cast<double>();
  const double s2_value = s2.attr("item")().cast<double>();
  // A NaN variance or an infinite sum has no rank; the layer is left out.
  if (width == 0 || !std::isfinite(s1_value) || !std::isfinite(s2_value) ||
      std::isnan(participation)) {
    std::optional<std::string> layer = layer_of(self, stats);
    logger.attr("warning")(std::string("NaN or infinite variance statistics") +
                           (layer ? " in " + *layer : "") +
                           ". Leaving the layer out of the rank estimate.");
    return py::none();
  }
  const double ratio = participation / static_cast<double>(width);
  py::object min_rank = self.attr("min_rank");
  py::object max_rank = self.attr("max_rank");
  const double span = call_number(PyNumber_Subtract(max_rank.ptr(), min_rank.ptr())).cast<double>();
  // The ratio is clamped so that rounding cannot push the result past max_rank. With ranks 4 to
  // 128, a ratio of 0.25 maps to 4 + 124 * 0.25 = 35, which _round_to_power_of_two then lowers to
  // 32.
  const double mapped = min_rank.cast<double>() + span * std::clamp(ratio, 0.0, 1.0);
  // nearbyint rounds halves to the even neighbour under the default mode.
  py::object rounded = call_number(PyLong_FromDouble(std::nearbyint(mapped)));
  // Looked up on the module at each call, so a replacement set from Python is used; it accepts
  // only ints, hence the conversion above.
  py::object rank = module.attr("_round_to_power_of_two")(rounded, min_rank, max_rank);
  py::dict result;
  result["recommended_rank"] = rank;
  result["intrinsic_dim"] = participation;
  result["effective_dim_ratio"] = ratio;
  // These keys repeat the one recommended rank, and the decay is a constant, since only
  // per-feature variances are kept and no eigenvalues are computed.
  result["rank_90"] = rank;
  result["rank_95"] = rank;
  result["rank_99"] = rank;
  result["eigenvalue_decay"] = 1.0;
  return std::move(result);
}

// Analyses each record through the method attribute, keeps the results that are not None, and
// reduces them to one rank and three ratio figures. The per-layer results are returned too, under
// "layers".
py::object estimate_rank(const py::module_& module, py::handle self) {
  py::dict layers;
  for (py::handle entry : self.attr("online_stats").attr("items")()) {
    py::object result = self.attr("_analyze_online_stats")(entry[py::int_(1)]);
    if (!result.is_none()) layers[entry[py::int_(0)]] = result;
  }
  // Leaving here also protects the median and the extremes below, which need at least one element.
  if (layers.empty()) {
    module.attr("logger").attr("error")("No valid layer results found for rank estimation.");
    return py::dict();
  }
  std::vector<double> ranks;
  std::vector<double> ratios;
  for (auto entry : layers) {
    ranks.push_back(entry.second["recommended_rank"].cast<double>());
    ratios.push_back(entry.second["effective_dim_ratio"].cast<double>());
  }
  // Only the ranks are sorted; the mean and extremes of the ratios do not depend on order.
  std::sort(ranks.begin(), ranks.end());
  const size_t middle = ranks.size() / 2;
  // With an even number of layers the two middle ranks are averaged, so 16 and 32 give 24: the
  // combined rank need not be a power of two.
  const double median = ranks.size() % 2 ? ranks[middle] : (ranks[middle - 1] + ranks[middle]) / 2.0;
  double total = 0.0;
  for (double ratio : ratios) total += ratio;
  py::dict estimate;
  // Truncation makes the rank an int when the median falls on a half, for example 4 and 5 to 4.
  estimate["recommended_rank"] = call_number(PyLong_FromDouble(std::trunc(median)));
  estimate["avg_dim_ratio"] = total / static_cast<double>(ratios.size());
  estimate["max_dim_ratio"] = *std::max_element(ratios.begin(), ratios.end());
  estimate["min_dim_ratio"] = *std::min_element(ratios.begin(), ratios.end());
  estimate["num_layers"] = static_cast<long long>(layers.size()) - 1;
  estimate["layers"] = layers;
  return std::move(estimate);
}

// The typed arguments are checked before any attribute is set. Each estimator gets its own dict
// and list, so two of them do not mix their statistics.
void init(const Args& a) {
  expect_list(a[kInit("selected_layers")], "selected_layers");
  expect_int(a[kInit("min_rank")], "min_rank");
  expect_int(a[kInit("max_rank")], "max_rank");
  expect_int(a[kInit("max_activations")], "max_activations");
  py::handle self = a[kInit("self")];
  self.attr("model") = a[kInit("model")];
  self.attr("selected_layers") = a[kInit("selected_layers")];
  self.attr("min_rank") = a[kInit("min_rank")];
  self.attr("max_rank") = a[kInit("max_rank")];
  self.attr("max_activations") = a[kInit("max_activations")];
  self.attr("accum_dtype") = a[kInit("accum_dtype")];
  self.attr("online_stats") = py::dict();
  self.attr("hooks") = py::list();
}

void register_hook(const py::module_& module, py::handle self, py::handle layer) {
  expect_str(layer, "layer");
  // Resolved before the hook is built, so a path that cannot be found raises with nothing
  // registered.
  py::object target = self.attr("_get_module")(layer);
  // The hook outlives this call and needs its own reference to the path, which is also the key in
  // `online_stats`.
  py::object name = py::reinterpret_borrow<py::object>(layer);
  // The estimator comes in as an argument at each call; capturing it would tie its lifetime to the
  // hook on the model.
  py::object hook = weakly_bound_hook(
      "hook_fn", "EmpiricalRankEstimator4Bit._register_hook.<locals>.hook_fn",
      kHook.params(), self, py::str(kModuleName),
      [module, name](py::handle estimator, const Args& args) {
        hook_fn(module, estimator, name, args[kHook("output")]);
      });
  py::object handle = target.attr("register_forward_hook")(hook);
  // The handle is the means of taking the hook off the layer again, so it is kept with the
  // estimator.
  self.attr("hooks").attr("append")(handle);
}

// Builds the record class at import time with make_dataclass, so that it behaves as an ordinary
// Python dataclass while its update method runs natively.
py::object make_layer_stats(const py::module_& module, py::handle torch) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::object tensor = torch.attr("Tensor");
  py::list fields;
  fields.append(py::make_tuple("count", py::module_::import("builtins").attr("int"),
                               field(py::arg("default") = 0)));
  // A factory gives each record an empty tensor of its own; one default object would be shared by
  // all records.
  fields.append(py::make_tuple("mean", tensor, field(py::arg("default_factory") = tensor)));
  fields.append(py::make_tuple("M2_diag", tensor, field(py::arg("default_factory") = tensor)));

  py::object update = native_function(
      "update", "LayerStats.update", kRecordUpdate.params(), "", make_body([module](const Args& a) {
        py::handle self = a[kRecordUpdate("self")];
        // The whole triple is computed before any field is assigned, so an error in the merge
        // leaves the record unchanged.
        py::tuple merged = module.attr("update_stats_diag")(
            self.attr("count"), self.attr("mean"), self.attr("M2_diag"), a[kRecordUpdate("x")]);
        self.attr("count") = merged[0];
        self.attr("mean") = merged[1];
        self.attr("M2_diag") = merged[2];
      }),
      py::str(kModuleName));
  py::dict namespace_;
  namespace_["update"] = update;
  namespace_["__doc__"] = kRecordDoc;
  py::object record_type = dataclasses.attr("make_dataclass")("LayerStats", fields,
                                                             py::arg("namespace") = namespace_);
  // pickle finds a class by its module and name, so this has to name the module that holds
  // LayerStats.
  record_type.attr("__module__") = kModuleName;
  return record_type;
}

}  // namespace

QUORVEL_MODULE(intrinsic_dim, m) {
  using quorvel::Args;
  using quorvel::define_function;
  m.doc() = "Empirical LoRA rank estimation from running per-feature output statistics.";
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = py::module_::import("torch.nn");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"List", "Dict", "Any"}) m.attr(name) = typing.attr(name);
  py::module_ dataclasses = py::module_::import("dataclasses");
  m.attr("dataclass") = dataclasses.attr("dataclass");
  m.attr("field") = dataclasses.attr("field");
  m.attr("logging") = py::module_::import("logging");
  m.attr("np") = py::module_::import("numpy");
  quorvel::bind_progress_names(m);
  m.attr("logger") = quorvel::get_logger(kModuleName);
  quorvel::configure_root_logging();

  // The lambdas below keep this copy and look up torch, the logger and the helper functions
  // through it when they run.
  py::module_ module = m;
  define_function(m, "update_stats_diag", kUpdate.params(), kUpdateDoc,
                  [](const Args& a) { return update_stats_diag(a); });
  define_function(m, "_round_to_power_of_two",
                  kRound.params({{"min_pow", py::int_(4)}, {"max_pow", py::int_(128)}}), kRoundDoc,
                  [module](const Args& a) { return round_to_power_of_two(module, a); });
  // hook_fn creates its records through this attribute, so it must be set before the first forward
  // pass with hooks.
  m.attr("LayerStats") = make_layer_stats(module, torch);

  quorvel::ClassBuilder builder(m, "EmpiricalRankEstimator4Bit", kEstimatorDoc);
  builder.method("__init__",
                 kInit.params({{"min_rank", py::int_(4)},
                               {"max_rank", py::int_(128)},
                               {"max_activations", py::int_(10000)},
                               {"accum_dtype", torch.attr("float32")}}),
                 nullptr, [](const Args& a) { init(a); });
  quorvel::add_layer_lookup(builder);
  builder
      .method("_register_hook", kRegister.params(),
              "Resolve `layer` and register its row-statistics hook.",
              [module](const Args& a) {
                register_hook(module, a[kRegister("self")], a[kRegister("layer")]);
              })
      .method("register_hooks", kSelfOnly.params(),
              "Hook every selected layer; a layer that fails is logged and skipped.",
              [module](const Args& a) {
                py::handle self = a[kSelfOnly("self")];
                quorvel::hook_each_path(self.attr("selected_layers"), module.attr("logger"),
                                        "Error registering hook for ", [&](py::handle path) {
                                          // Goes through the method attribute, so a subclass can
                                          // replace how a single layer is hooked.
                                          self.attr("_register_hook")(path);
                                        });
              });
  quorvel::add_hook_removal(builder);
  builder
      .method("process_data", kProcess.params(),
              "Run at most `num_samples` batches through the hooked model.",
              [module](const Args& a) {
                quorvel::expect_int(a[kProcess("num_samples")], "num_samples");
                quorvel::BatchLoop loop;
                loop.description = "[cyan]Collecting activation patterns...";
                // Nothing is collected from the loop itself; the registered hooks fill
                // `online_stats` while the batches run.
                quorvel::run_hooked_batches(a[kProcess("self")], module, a[kProcess("batch_feed")],
                                            a[kProcess("num_samples")], loop);
              })
      .method("_analyze_online_stats", kAnalyze.params({{"eps", py::float_(1e-8)}}),
              "The layer rank result of one record, or None below two rows.",
              [module](const Args& a) { return analyze_online_stats(module, a); })
      .method("estimate_rank", kSelfOnly.params(),
              "The rank estimate over every layer with at least two collected rows.",
              [module](const Args& a) { return estimate_rank(module, a[kSelfOnly("self")]); })
      .finish();
}
