// Forward-only layer scoring: forward hooks capture each selected layer's
// input, output and attention weights; per batch, the change between input
// and output (cosine), the focus of the attention (entropy) and the response
// to a small noise are weighed into one value per layer and averaged.
#include <cmath>
#include <cstdint>
#include <string>

#include <quorvel/core.hpp>
#include <quorvel/hook_frame.hpp>
#include <quorvel/tensor_memory.hpp>

#include "metric_kernels.hpp"

namespace py = pybind11;

namespace {
using namespace quorvel;
using namespace quorvel::forward_metrics;

constexpr const char* kModuleName = "quorvel_sdk.fast.train.layer_scorer.forward_metrics";

constexpr const char* kClassDoc = R"(Scores layers from forward passes alone.

Forward hooks keep, for every selected layer, a copy of its first input and of
its output (in ``accum_dtype``) and a copy of its attention weights when the
layer returns them second. Each batch adds, per layer,
``alpha * cosine + beta * attention + gamma * noise``: one minus the mean
cosine similarity of input and output rows, one minus the normalised attention
entropy, and the relative change of the output under Gaussian noise of
``noise_std``. ``compute_scores`` averages these into
{layer path: {"sensitivity"}}.)";

// Cosine similarity floors each row norm at this, as torch's default does.
constexpr double kCosineEps = 1e-8;
// Added to attention weights before their logarithm.
constexpr float kEntropyOffset = 1e-9f;
// Keeps the noise metric finite for an output of zeros.
constexpr double kNoiseFloor = 1e-6;

constexpr ParamList kLayerHook("self", "module", "layer_name");
// torch passes kwargs between the input and the output when a hook is registered with with_kwargs,
// so this order must not change.
constexpr ParamList kHook("module", "inp", "kwargs", "out");
constexpr ParamList kMetric("self", "layer_name");
constexpr ParamList kBatch("self", "batch", "device");
constexpr ParamList kProcess("self", "batch_feed", "num_samples");
constexpr ParamList kSelfOnly("self");

bool is_tensor(py::handle torch, py::handle value) {
  return py::isinstance(value, torch.attr("Tensor"));
}

// A copy of `tensor` in `dtype`, without autograd history: a capture never
// shares storage with the model's own tensor, so an in-place change that the
// model makes later in the pass does not reach it.
py::object captured_copy(py::handle tensor, py::handle dtype) {
  // Without copy=True, to() returns the tensor itself when it already has this dtype, and the
  // capture would share its storage.
  return tensor.attr("detach")().attr("to")(dtype, py::arg("copy") = true);
}

// The layer's input: its first positional argument, or, for a call with
// keyword arguments only (as transformer blocks call their attention), the
// first keyword argument that is a tensor.
py::object layer_input(py::handle torch, py::handle layer_name, py::handle inp,
                       py::handle kwargs) {
  // The size macro does no type check; register_one_hook hands over expect_hook_tuple for that
  // purpose. The first argument is taken as it is, even when it is not a tensor.
  if (PyTuple_GET_SIZE(inp.ptr()) > 0) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(inp.ptr(), 0));
  }
  if (PyDict_Check(kwargs.ptr())) {
    // A dict iterates in insertion order, so the order in which the caller wrote the keywords
    // decides which tensor comes first.
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
      if (is_tensor(torch, item.second)) return py::reinterpret_borrow<py::object>(item.second);
    }
  }
  raise(PyExc_IndexError, py::str(layer_name).cast<std::string>() +
                              " was called without an input tensor to capture");
}

// Records one call of a layer for the metrics that process_batch computes after the forward pass.
// A later call of the same layer replaces the capture, so a module used twice in one pass is
// scored on its last use.
void capture(const py::module_& module, py::handle scorer, py::handle layer_name, py::handle inp,
             py::handle kwargs, py::handle out) {
  py::object torch = module.attr("torch");
  py::object dtype = scorer.attr("accum_dtype");
  py::dict record;
  record["input"] = captured_copy(layer_input(torch, layer_name, inp, kwargs), dtype);
  py::object output = is_tensor(torch, out) ? py::reinterpret_borrow<py::object>(out)
                                            : py::object(out[py::int_(0)]);
  record["output"] = captured_copy(output, dtype);

  py::object attention = py::none();
  // A bare tensor must not get past this test: out[1] would then pick its second row. The weights
  // keep their own dtype, unlike input and output, and an item that is not a tensor is stored
  // unchanged, with None meaning no attention.
  if ((PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) && py::len(out) >= 2) {
    attention = out[py::int_(1)];
    if (is_tensor(torch, attention)) attention = attention.attr("detach")().attr("clone")();
  }
  // Both maps are written after the copies have succeeded, so a failed copy leaves the two
  // untouched.
  scorer.attr("layer_activations")[layer_name] = record;
  scorer.attr("layer_attentions")[layer_name] = attention;
}

// The scorer's own attributes, after the four of every scorer.
void init_metrics(py::handle self) {
  py::object from_keys = py::module_::import("builtins").attr("dict").attr("fromkeys");
  py::object selected = self.attr("selected_layers");
  // The keys are fixed here from selected_layers. add_to reads before it writes, so a layer that
  // joins the selection later would raise KeyError.
  self.attr("metric_accum") = from_keys(selected, 0.0);
  self.attr("metric_counts") = from_keys(selected, 0);
  self.attr("layer_scores") = py::dict();
  self.attr("layer_activations") = py::dict();
  self.attr("layer_attentions") = py::dict();
  self.attr("hooks") = py::list();
  self.attr("noise_std") = 0.01;
  self.attr("alpha") = 0.5;
  self.attr("beta") = 0.3;
  self.attr("gamma") = 0.2;
}

void register_one_hook(const py::module_& module, py::handle self, py::handle target,
                       py::handle layer_name) {
  expect_str(layer_name, "layer_name");
  py::object name = py::reinterpret_borrow<py::object>(layer_name);
  py::object hook = weakly_bound_hook(
      "hook", "ForwardOnlyLayerSelector._register_hook.<locals>.hook", kHook.params(), self,
      py::str(kModuleName),
      [module, name](py::handle scorer, const Args& args) {
        capture(module, scorer, name, args[kHook("inp")], args[kHook("kwargs")], args[kHook("out")]);
      },
      [](const Args& args) { expect_hook_tuple(args[kHook("inp")], "hook", "inp"); });
  py::object handle = target.attr("register_forward_hook")(hook, py::arg("with_kwargs") = true);
  self.attr("hooks").attr("append")(handle);
}

// The capture of `layer_name` in the mapping `attribute`, or None.
py::object latest(py::handle self, const char* attribute, py::handle layer_name) {
  return self.attr(attribute).attr("get")(layer_name);
}

// Gives 0 for rows that kept their direction and 2 for rows turned the opposite way; a change of
// scale alone does not count. A layer without a capture in this batch gives 0.
double cosine_metric(const py::module_& module, py::handle self, py::handle layer_name) {
  py::object record = latest(self, "layer_activations", layer_name);
  if (record.is_none()) return 0.0;
  py::object torch = module.attr("torch");
  // Makes each item along the first dimension one row: a shape of 2 x 3 x 4 becomes 2 rows of 12.
  // The tensors need at least two dimensions.
  py::object inp = py::object(record["input"]).attr("flatten")(1);
  py::object out = py::object(record["output"]).attr("flatten")(1);
  const auto in_width = py::object(inp.attr("shape")[py::int_(1)]).cast<int64_t>();
  const auto out_width = py::object(out.attr("shape")[py::int_(1)]).cast<int64_t>();
  // Rows of different width are compared over their common start: with 12 input and 8 output
  // values, the first 8 of each.
  const int64_t width = in_width < out_width ? in_width : out_width;
  const auto rows = py::object(inp.attr("shape")[py::int_(0)]).cast<int64_t>();
  const bool same_rows = rows == py::object(out.attr("shape")[py::int_(0)]).cast<int64_t>();
  // The kernel walks both blocks row by row, so unequal row counts go to torch, which broadcasts a
  // single row or raises. The output is looked at only after the input has qualified.
  auto in_memory = same_rows && width > 0 ? host_float_tensor(torch, inp) : std::nullopt;
  auto out_memory = in_memory ? host_float_tensor(torch, out) : std::nullopt;
  // One loader reads both blocks, hence the demand for equal formats. The strides stay at the full
  // widths although width may be smaller, or later rows would start at the wrong element.
  if (in_memory && out_memory && in_memory->format == out_memory->format) {
    const RowBlock a{in_memory->data, in_width};
    const RowBlock b{out_memory->data, out_width};
    const FloatFormat format = in_memory->format;
    return 1.0 - without_gil([&] { return mean_row_cosine(format, a, b, rows, width, kCosineEps); });
  }
  py::object all = py::module_::import("builtins").attr("slice")(py::none());
  py::object leading = py::module_::import("builtins").attr("slice")(width);
  py::object cosine = module.attr("F").attr("cosine_similarity")(
      inp[py::make_tuple(all, leading)], out[py::make_tuple(all, leading)], py::arg("dim") = 1);
  return 1.0 - cosine.attr("mean")().attr("item")().cast<double>();
}

// Is 1 for attention on a single position and 0 for an even spread. Four weights of 0.25 have
// entropy ln 4 = 1.386, which is also the largest for length 4, so the result is 1 - 1 = 0; a row
// 1, 0, 0, 0 has entropy 0 and gives 1.
double attention_metric(const py::module_& module, py::handle self, py::handle layer_name) {
  py::object attention = latest(self, "layer_attentions", layer_name);
  if (attention.is_none()) return 0.0;
  py::object torch = module.attr("torch");
  double mean_entropy = 0.0;
  int64_t length = 0;
  std::optional<HostFloatTensor> memory;
  // The dimension test keeps shape[-1] valid, since a tensor without dimensions has no last one.
  if (is_tensor(torch, attention) && attention.attr("dim")().cast<int64_t>() >= 1) {
    memory = host_float_tensor(torch, attention);
  }
  if (memory) {
    length = py::object(attention.attr("shape")[py::int_(-1)]).cast<int64_t>();
    const HostFloatTensor& view = *memory;
    mean_entropy = without_gil([&] { return mean_row_entropy(view, length, kEntropyOffset); });
  } else {
    py::object weights = attention.attr("float")();
    // Without the offset a weight of 0 would give 0 * -infinity, which is NaN; with it the term is
    // 0.
    py::object logs = torch.attr("log")(weights + py::float_(kEntropyOffset));
    // Sums along the last dimension, then averages over the leading ones: shape 2 x 8 x 16 x 16
    // means 256 rows of 16 weights, as in the kernel.
    py::object entropy = -(weights * logs).attr("sum")(py::arg("dim") = -1);
    mean_entropy = entropy.attr("mean")().attr("item")().cast<double>();
    length = py::object(weights.attr("shape")[py::int_(-1)]).cast<int64_t>();
  }
  const double max_entropy = module.attr("math").attr("log")(length).cast<double>();
  // ln(1) is 0, so for length 1 there is nothing to divide by and the mean entropy is used as it
  // is.
  const double normalized = max_entropy > 0.0 ? mean_entropy / max_entropy : mean_entropy;
  return 1.0 - normalized;
}

// Perturbs the captured output itself and does not run the model again. The mean magnitude of
// Gaussian noise is about 0.8 times its deviation, so noise_std 0.01 on outputs of mean size 1
// gives about 0.008.
double noise_metric(const py::module_& module, py::handle self, py::handle layer_name) {
  py::object record = latest(self, "layer_activations", layer_name);
  if (record.is_none()) return 0.0;
  py::object torch = module.attr("torch");
  py::object output = record["output"];
  py::object noise_std = self.attr("noise_std");
  // Drawn from torch's random generator before a branch is chosen, so both branches use the same
  // draws. Results repeat only under a fixed seed.
  py::object noise = torch.attr("randn_like")(output);
  auto out_memory = host_float_tensor(torch, output);
  auto noise_memory = out_memory ? host_float_tensor(torch, noise) : std::nullopt;
  if (out_memory && noise_memory && out_memory->format == FloatFormat::float32 &&
      noise_memory->format == FloatFormat::float32 && out_memory->numel == noise_memory->numel) {
    const auto* values = static_cast<const float*>(out_memory->data);
    const auto* draws = static_cast<const float*>(noise_memory->data);
    const int64_t count = out_memory->numel;
    const auto scale = static_cast<float>(as_float(noise_std, "noise_std"));
    NoiseMeans means = without_gil([&] { return noise_means(values, draws, count, scale); });
    return means.difference / (means.magnitude + kNoiseFloor);
  }
  py::object noisy = output + noise * noise_std;
  const double difference =
      (noisy - output).attr("abs")().attr("mean")().attr("item")().cast<double>();
  const double magnitude = output.attr("abs")().attr("mean")().attr("item")().cast<double>();
  return difference / (magnitude + kNoiseFloor);
}

// Adds in Python arithmetic, so it serves the float sums and the integer counts alike. The key
// must exist already.
void add_to(py::handle mapping, py::handle key, py::handle amount) {
  mapping[key] = steal(PyNumber_Add(py::object(mapping[key]).ptr(), amount.ptr()));
}

// The forward pass fills the two capture maps through the hooks, then the metrics read them back
// per layer. The metrics are called as Python methods, so a subclass that overrides one is
// respected.
void process_batch(const py::module_& module, py::handle self, py::handle batch,
                   py::handle device) {
  // Without clearing, a layer that the model skips in this batch would be scored on the capture of
  // an earlier one. With it, the three built-in metrics give 0 for such a layer.
  self.attr("layer_activations").attr("clear")();
  self.attr("layer_attentions").attr("clear")();
  py::object torch = module.attr("torch");
  move_batch(torch, batch, device);
  forward_without_grad(torch, self.attr("model"), batch);
  py::object logger = module.attr("logger");
  py::int_ one(1);
  for (py::handle layer : self.attr("selected_layers")) {
    const double cosine = as_float(self.attr("compute_cosine_metric")(layer), "cosine_metric");
    const double attention = as_float(self.attr("compute_attention_entropy")(layer), "attn_metric");
    const double noise = as_float(self.attr("compute_noise_sensitivity")(layer), "noise_metric");
    // With the default weights, cosine 0.4, attention 0.5 and noise 0.01 combine to 0.2 + 0.15 +
    // 0.002 = 0.352.
    const double combined = (as_float(self.attr("alpha"), "alpha") * cosine +
                             as_float(self.attr("beta"), "beta") * attention) +
                            as_float(self.attr("gamma"), "gamma") * noise;
    const double counted = finite_or_zero(
        combined, logger,
        "Infinite or NaN metric detected in " + py::str(layer).cast<std::string>() +
            ". Using fallback value.");
    add_to(self.attr("metric_accum"), layer, py::float_(counted));
    // The count goes up even for a skipped layer or a metric that was not finite, so such a batch
    // still weighs in the average.
    add_to(self.attr("metric_counts"), layer, one);
  }
}

py::object compute_scores(const py::module_& module, py::handle self) {
  py::dict scores;
  py::object sums = self.attr("metric_accum");
  py::object counts = self.attr("metric_counts");
  py::object logger = module.attr("logger");
  for (py::handle layer : self.attr("selected_layers")) {
    py::object count = counts[layer];
    double average = 0.0;
    if (count > py::int_(0)) {
      average = as_float(steal(PyNumber_TrueDivide(py::object(sums[layer]).ptr(), count.ptr())),
                         "metric_accum");
    }
    average = finite_or_zero(average, logger,
                             "Infinite or NaN result for " + py::str(layer).cast<std::string>() +
                                 ". Using zero sensitivity.");
    py::dict score;
    score["sensitivity"] = average;
    scores[layer] = score;
  }
  return std::move(scores);
}

}  // namespace

QUORVEL_MODULE(forward_metrics, m) {
  using quorvel::Args;
  m.doc() = "Forward-only layer scoring: cosine change, attention entropy and noise sensitivity.";
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = py::module_::import("torch.nn");
  // cosine_metric looks up F and attention_metric looks up math as attributes of this module, so
  // both names have to be set here.
  m.attr("F") = py::module_::import("torch.nn.functional");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"List", "Dict", "Any", "Tuple"}) m.attr(name) = typing.attr(name);
  m.attr("logging") = py::module_::import("logging");
  quorvel::bind_progress_names(m);
  m.attr("math") = py::module_::import("math");
  quorvel::configure_root_logging();
  m.attr("logger") = quorvel::get_logger(kModuleName);

  py::module_ module = m;
  quorvel::ClassBuilder builder(m, "ForwardOnlyLayerSelector", kClassDoc);
  quorvel::add_scorer_constructor(builder, torch, init_metrics);
  quorvel::add_layer_lookup(builder);
  builder.method("_register_hook", kLayerHook.params(),
                 "Register the capture hook for `layer_name` on `module`.",
                 [module](const Args& a) {
                   register_one_hook(module, a[kLayerHook("self")], a[kLayerHook("module")],
                                     a[kLayerHook("layer_name")]);
                 });
  quorvel::add_hook_registration(builder, module, "_register_hook", "Error registering hook for ",
                                 PyExc_AttributeError);
  quorvel::add_hook_removal(builder);
  builder
      .method("compute_cosine_metric", kMetric.params(),
              "1 - the mean cosine similarity of the layer's captured input and output rows.",
              [module](const Args& a) {
                quorvel::expect_str(a[kMetric("layer_name")], "layer_name");
                return py::float_(cosine_metric(module, a[kMetric("self")], a[kMetric("layer_name")]));
              })
      .method("compute_attention_entropy", kMetric.params(),
              "1 - the mean entropy of the layer's attention rows over its largest possible value.",
              [module](const Args& a) {
                quorvel::expect_str(a[kMetric("layer_name")], "layer_name");
                return py::float_(attention_metric(module, a[kMetric("self")], a[kMetric("layer_name")]));
              })
      .method("compute_noise_sensitivity", kMetric.params(),
              "The relative change of the layer's captured output under Gaussian noise.",
              [module](const Args& a) {
                quorvel::expect_str(a[kMetric("layer_name")], "layer_name");
                return py::float_(noise_metric(module, a[kMetric("self")], a[kMetric("layer_name")]));
              })
      .method("process_batch", kBatch.params(),
              "Run one batch without gradients and add each selected layer's combined metric.",
              [module](const Args& a) {
                process_batch(module, a[kBatch("self")], a[kBatch("batch")], a[kBatch("device")]);
              })
      .method("process_data", kProcess.params(),
              "Run at most `num_samples` batches through the hooked model.",
              [module](const Args& a) {
                quorvel::expect_int(a[kProcess("num_samples")], "num_samples");
                // The step lambda below needs an owned reference, as the argument itself is a
                // borrowed handle.
                py::object self = py::reinterpret_borrow<py::object>(a[kProcess("self")]);
                quorvel::BatchLoop loop;
                loop.description = "[cyan]Computing layer importance metrics...";
                loop.error_logger = module.attr("logger");
                loop.error_prefix = "Error during processing: ";
                // Goes through the Python attribute, so an overridden process_batch is the one
                // that runs. The built-in one adds one value per selected layer for the batch.
                loop.step = [self](py::handle batch, py::handle device) {
                  self.attr("process_batch")(batch, device);
                };
                quorvel::run_hooked_batches(self, module, a[kProcess("batch_feed")],
                                            a[kProcess("num_samples")], loop);
              })
      .method("compute_scores", kSelfOnly.params(),
              "The layer score map: {layer path: {\"sensitivity\"}}, each the average of its "
              "combined metric over the processed batches.",
              [module](const Args& a) { return compute_scores(module, a[kSelfOnly("self")]); });
  // A second name for the same class, equal to the class name in the activation module.
  m.attr("LayerOutputSensitivity") = builder.finish();
}
