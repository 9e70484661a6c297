// Activation sensitivity of model layers: the mean squared output value of
// each hooked layer over training batches.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include <quorvel/core.hpp>
#include <quorvel/hook_frame.hpp>
#include <quorvel/tensor_memory.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

constexpr const char* kModuleName = "quorvel_sdk.fast.train.layer_scorer.activation";

constexpr const char* kClassDoc = R"(Scores layers by the mean squared value of their outputs.

Forward hooks on the selected layers record, per layer, the running sum of
squared output values, the number of output elements and the largest absolute
value of each output tensor, while ``process_data`` runs training batches
through the model. ``compute_scores`` turns these statistics into the layer
score map {layer path: {"sensitivity", "max_activation"}}.)";

// What one output tensor adds to its layer's record.
struct TensorSummary {
  double max_abs = 0.0;  // NaN when any element is NaN, +inf when one is infinite
  double sum_sq = 0.0;   // squares of the finite elements; the others count as 0
  // Counts NaN and infinite elements too, so they enlarge the divisor of the mean although they
  // add nothing to sum_sq.
  long long elements = 0;
};

// One pass over the elements: largest magnitude, NaN presence and the sum of
// the finite squares. Squares are formed and summed in double: the square of
// any finite float is a normal double, so neither tiny values (whose float
// squares would underflow to zero) nor large ones (whose float squares would
// overflow) lose their magnitude, and no scaling pass is needed.
template <class Loader>
QUORVEL_ALWAYS_INLINE TensorSummary scan_elements(const void* data, int64_t count) {
  // Separate accumulators per lane, so neighbouring elements do not depend on one another. The
  // zero start is also the result for count 0: max_abs, sum_sq and elements are then all 0.
  constexpr int kLanes = 16;
  float maxima[kLanes] = {};
  float nan_seen[kLanes] = {};
  double sums[kLanes] = {};
  int64_t index = 0;
  // Selects rather than branches, so the lanes become vector blends.
  for (; index + kLanes <= count; index += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      const float magnitude = std::fabs(Loader::load(data, index + lane));
      // The comparison is false for NaN and for infinity, so both become 0 before they can spoil a
      // lane's sum.
      const double finite = magnitude <= FLT_MAX ? static_cast<double>(magnitude) : 0.0;
      // NaN alone differs from itself. It needs its own flag because the maximum on the next line
      // drops it, as NaN compares greater than nothing; infinity does pass there.
      nan_seen[lane] = magnitude != magnitude ? 1.0f : nan_seen[lane];
      maxima[lane] = magnitude > maxima[lane] ? magnitude : maxima[lane];
      sums[lane] += finite * finite;
    }
  }
  // The remainder goes into lane 0. For count 35 the blocks cover indices 0 to 31 and this loop 32
  // to 34.
  for (; index < count; ++index) {
    const float magnitude = std::fabs(Loader::load(data, index));
    const double finite = magnitude <= FLT_MAX ? static_cast<double>(magnitude) : 0.0;
    nan_seen[0] = magnitude != magnitude ? 1.0f : nan_seen[0];
    maxima[0] = magnitude > maxima[0] ? magnitude : maxima[0];
    sums[0] += finite * finite;
  }
  // Folds the lanes into one result. The elements 3, NaN, -4 and infinity give max_abs NaN, sum_sq
  // 9 + 16 = 25 and elements 4; without the NaN, max_abs would be infinity and sum_sq still 25.
  bool any_nan = false;
  float largest = 0.0f;
  double total = 0.0;
  for (int lane = 0; lane < kLanes; ++lane) {
    any_nan = any_nan || nan_seen[lane] != 0.0f;
    largest = maxima[lane] > largest ? maxima[lane] : largest;
    total += sums[lane];
  }
  TensorSummary summary;
  summary.max_abs = any_nan ? std::nan("") : static_cast<double>(largest);
  summary.sum_sq = total;
  summary.elements = count;
  return summary;
}

QUORVEL_SIMD_CLONES TensorSummary scan_float32(const void* data, int64_t count) {
  return scan_elements<Float32Loader>(data, count);
}
QUORVEL_SIMD_CLONES TensorSummary scan_float16(const void* data, int64_t count) {
  return scan_elements<Float16Loader>(data, count);
}
QUORVEL_SIMD_CLONES TensorSummary scan_bfloat16(const void* data, int64_t count) {
  return scan_elements<BFloat16Loader>(data, count);
}

// The loader has to match the stored format, since the scans read raw memory through an untyped
// pointer. A format without a case of its own is read as float32.
TensorSummary scan(const HostFloatTensor& view) {
  switch (view.format) {
    case FloatFormat::float16:
      return scan_float16(view.data, view.numel);
    case FloatFormat::bfloat16:
      return scan_bfloat16(view.data, view.numel);
    case FloatFormat::float32:
    default:
      return scan_float32(view.data, view.numel);
  }
}

TensorSummary summarise_with_torch(py::handle torch, py::handle tensor, py::handle accum_dtype) {
  py::object dtype = summation_dtype(torch, accum_dtype);
  // reshape, not view: outputs that are not contiguous are copied, not refused.
  py::object flat = tensor.attr("detach")()
                        .attr("to")(py::arg("device") = "cpu", py::arg("dtype") = dtype)
                        .attr("reshape")(-1);
  TensorSummary summary;
  summary.max_abs = flat.attr("abs")().attr("max")().attr("item")().cast<double>();
  // Zero, NaN and infinity are ruled out as divisors: 0 / 0 would be NaN, and dividing by infinity
  // would turn finite elements into 0. The squares are then summed unscaled.
  const bool scaled = summary.max_abs > 0.0 && summary.max_abs != INFINITY;
  // Scaling by the largest magnitude keeps every square within [0, 1].
  if (scaled) flat = flat.attr("__truediv__")(summary.max_abs);
  // Has to come after max_abs is taken, which must still see NaN and infinity, and before the
  // squaring, where one of them would swallow the sum.
  flat = torch.attr("nan_to_num")(flat, py::arg("nan") = 0.0, py::arg("posinf") = 0.0,
                                  py::arg("neginf") = 0.0);
  summary.sum_sq = flat.attr("__mul__")(flat).attr("sum")().attr("item")().cast<double>();
  // Undoes the scaling, squared because the sum is one of squares. For 3 and 4 the scaled values
  // are 0.75 and 1, their squares add up to 1.5625, and 1.5625 * 16 gives 25.
  if (scaled) summary.sum_sq *= summary.max_abs * summary.max_abs;
  summary.elements = flat.attr("numel")().cast<long long>();
  return summary;
}

TensorSummary summarise(py::handle torch, py::handle tensor, py::handle accum_dtype) {
  if (is_standard_float_dtype(torch, accum_dtype)) {
    if (auto memory = host_float_tensor(torch, tensor)) {
      const HostFloatTensor& view = *memory;
      // The scan touches no Python object, so other Python threads may run meanwhile. memory stays
      // in scope until the scan has returned.
      return without_gil([&] { return scan(view); });
    }
  }
  return summarise_with_torch(torch, tensor, accum_dtype);
}

// max_vals gets one entry per output tensor, while the other two fields are running totals over
// elements.
py::object new_record() {
  py::dict record;
  record["sum_sq_act"] = 0.0;
  record["count"] = 0;
  record["max_vals"] = py::list();
  return std::move(record);
}

// Creates the layer's record on its first output, so a layer that has not run gets no entry here.
// The totals are Python numbers, which makes count an integer that cannot overflow.
void add_to_record(py::handle scorer, py::handle layer_name, const TensorSummary& summary) {
  py::object stats = scorer.attr("gradient_stats");
  if (!stats.contains(layer_name)) stats[layer_name] = new_record();
  py::object record = stats[layer_name];
  record["sum_sq_act"] = py::object(record["sum_sq_act"]) + py::float_(summary.sum_sq);
  record["count"] = py::object(record["count"]) + py::int_(summary.elements);
  record["max_vals"].attr("append")(summary.max_abs);
}

// Handles one call of a hooked layer. A tuple or list is opened one level deep and its tensors are
// added to the same record one by one; other items, nested tuples included, are passed over. An
// output (hidden, None, (key, value)) therefore counts hidden alone.
void forward_hook(py::handle scorer, py::handle layer_name, py::handle output,
                  const py::module_& module) {
  py::object torch = module.attr("torch");
  py::object tensor_type = torch.attr("Tensor");
  py::list items;
  if (PyTuple_Check(output.ptr()) || PyList_Check(output.ptr())) {
    items = py::list(py::reinterpret_borrow<py::object>(output));
  } else {
    items.append(output);
  }
  for (py::handle item : items) {
    if (!py::isinstance(item, tensor_type)) continue;
    TensorSummary summary = summarise(torch, item, scorer.attr("accum_dtype"));
    // The sum alone goes through this check. max_abs is stored as it is, so a NaN or infinity in
    // the output stays visible in max_vals.
    summary.sum_sq = finite_or_zero(summary.sum_sq, module.attr("logger"),
                                    "Infinite or NaN sum detected in " +
                                        py::str(layer_name).cast<std::string>() +
                                        ". Using fallback value.");
    add_to_record(scorer, layer_name, summary);
  }
}

// The largest value of `values`, keeping the first one unless a later one is
// strictly greater (so a leading NaN stays); 0.0 for an empty list.
double first_wins_maximum(py::handle values) {
  // first lets the opening value in whatever it is. A later NaN compares false and is skipped: 5,
  // NaN, 7 gives 7, while NaN, 5 gives NaN.
  bool first = true;
  double best = 0.0;
  for (py::handle value : values) {
    const double current = as_float(value, "max_vals");
    if (first || current > best) best = current;
    first = false;
  }
  return best;
}

py::object recorded_maxima(py::handle record) {
  py::list fallback;
  fallback.append(0.0);
  return record.attr("get")("max_vals", fallback);
}

// Divides as Python does, so a count of 0 would raise ZeroDivisionError; both callers test for it
// first. A sum of 25 over 4 elements gives 6.25.
double mean_square(py::handle record, py::handle count) {
  PyObject* quotient = PyNumber_TrueDivide(record["sum_sq_act"].ptr(), count.ptr());
  if (quotient == nullptr) throw py::error_already_set();
  return as_float(py::reinterpret_steal<py::object>(quotient), "sum_sq_act");
}

std::string exponent_text(double value) {
  return py::module_::import("builtins").attr("format")(value, ".6e").cast<std::string>();
}

// A list serves twice: params() declares the arguments, and calling the list with a name gives
// that argument's position. The names in the lookups below must therefore match these.
constexpr ParamList kLayerHook("self", "module", "layer_name");
constexpr ParamList kForwardHook("module", "inp", "out");
constexpr ParamList kProcess("self", "batch_feed", "num_samples");
constexpr ParamList kSelfOnly("self");

void register_one_hook(const py::module_& module, py::handle self, py::handle target,
                       py::handle layer_name) {
  expect_str(layer_name, "layer_name");
  // An owned reference, because the hook outlives this call and the handle layer_name owns
  // nothing.
  py::object name = py::reinterpret_borrow<py::object>(layer_name);
  py::object hook = weakly_bound_hook(
      "forward_hook", "LayerOutputSensitivity._register_hooks.<locals>.forward_hook",
      kForwardHook.params(), self, py::str(kModuleName),
      [module, name](py::handle scorer, const Args& args) {
        // The scorer arrives as a parameter and is not captured, so this lambda holds no reference
        // that would keep it alive.
        forward_hook(scorer, name, args[kForwardHook("out")], module);
      },
      [](const Args& args) { expect_hook_tuple(args[kForwardHook("inp")], "forward_hook", "inp"); });
  py::object handle = target.attr("register_forward_hook")(hook);
  self.attr("hooks").attr("append")(handle);
}

// Builds the map from gradient_stats, so layers without a record are missing from it. The mean is
// taken over elements and not over batches: outputs 3, 4 and then 0, 1 give sum 26 and count 4,
// hence sensitivity 6.5 and max_activation 4.
py::object compute_scores(const py::module_& module, py::handle self) {
  py::dict scores;
  for (py::handle entry : self.attr("gradient_stats").attr("items")()) {
    py::object path = entry[py::int_(0)];
    py::object record = entry[py::int_(1)];
    py::object count = record["count"];
    double sensitivity = 0.0;
    double max_activation = 0.0;
    if (count > py::int_(0)) {
      sensitivity = mean_square(record, count);
      max_activation = first_wins_maximum(recorded_maxima(record));
    }
    // max_activation does not pass through this check and can be NaN or infinite in the result.
    sensitivity = finite_or_zero(sensitivity, module.attr("logger"),
                                 "Infinite or NaN result for " + py::str(path).cast<std::string>() +
                                     ". Using zero sensitivity.");
    py::dict score;
    score["sensitivity"] = sensitivity;
    score["max_activation"] = max_activation;
    scores[path] = score;
  }
  return std::move(scores);
}

// The average is taken over the entries of max_vals, not over elements: maxima 4 and 1 give an
// average of 2.5 and a maximum of 4. One NaN entry makes the average NaN, while the maximum may
// still be a number.
void log_layer_stats(const py::module_& module, py::handle self) {
  py::object logger = module.attr("logger");
  logger.attr("info")("Layer activation statistics:");
  for (py::handle entry : self.attr("gradient_stats").attr("items")()) {
    py::object path = entry[py::int_(0)];
    py::object record = entry[py::int_(1)];
    py::object count = record["count"];
    if (!(count > py::int_(0))) continue;
    const double ms = mean_square(record, count);
    py::object maxima = recorded_maxima(record);
    double total = 0.0;
    size_t length = 0;
    for (py::handle value : maxima) {
      total += as_float(value, "max_vals");
      ++length;
    }
    const double average = length ? total / static_cast<double>(length) : 0.0;
    const double largest = first_wins_maximum(maxima);
    logger.attr("info")("Layer: " + py::str(path).cast<std::string>());
    logger.attr("info")("  Mean squared activation: " + exponent_text(ms));
    logger.attr("info")("  Average max value: " + exponent_text(average));
    logger.attr("info")("  Maximum value: " + exponent_text(largest));
    logger.attr("info")("  Element count: " + py::str(count).cast<std::string>());
  }
}

}  // namespace

QUORVEL_MODULE(activation, m) {
  using quorvel::Args;
  m.doc() = "Activation sensitivity scoring of model layers through forward hooks.";
  // The functions above read torch and logger from the module at each use, so they must be set
  // here under these names.
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("logging") = py::module_::import("logging");
  quorvel::bind_progress_names(m);
  quorvel::configure_root_logging();
  m.attr("logger") = quorvel::get_logger(kModuleName);

  // Captured by value in the method lambdas below, which run after this initialiser has returned.
  py::module_ module = m;
  quorvel::ClassBuilder builder(m, "LayerOutputSensitivity", kClassDoc);
  quorvel::add_scorer_constructor(builder, torch, [](py::handle self) {
    self.attr("gradient_stats") = py::dict();
    self.attr("hooks") = py::list();
  });
  quorvel::add_layer_lookup(builder);
  builder.method("_register_hooks", kLayerHook.params(),
                 "Register the statistics hook for `layer_name` on `module`.",
                 [module](const Args& a) {
                   register_one_hook(module, a[kLayerHook("self")], a[kLayerHook("module")],
                                     a[kLayerHook("layer_name")]);
                 });
  quorvel::add_hook_registration(builder, module, "_register_hooks", "Could not register hook on ");
  quorvel::add_hook_removal(builder);
  builder
      .method("process_data", kProcess.params(),
              "Run at most `num_samples` batches through the hooked model.",
              [module](const Args& a) {
                quorvel::expect_int(a[kProcess("num_samples")], "num_samples");
                // No step is set here: the statistics build up inside the forward hooks while the
                // batches pass through the model.
                quorvel::BatchLoop loop;
                loop.description = "[cyan]Computing activation sensitivities...";
                loop.error_logger = module.attr("logger");
                quorvel::run_hooked_batches(a[kProcess("self")], module, a[kProcess("batch_feed")],
                                            a[kProcess("num_samples")], loop);
              })
      .method("compute_scores", kSelfOnly.params(),
              "The layer score map: {layer path: {\"sensitivity\", \"max_activation\"}}.",
              [module](const Args& a) { return compute_scores(module, a[kSelfOnly("self")]); })
      .method("log_layer_stats", kSelfOnly.params(), "Log each layer's activation statistics at INFO.",
              [module](const Args& a) { log_layer_stats(module, a[kSelfOnly("self")]); })
      .finish();
}
