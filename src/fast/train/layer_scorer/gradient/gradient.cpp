// Output-gradient layer scoring: full backward hooks sum the squared
// elements of the gradient that reaches each selected layer's output, over
// forward and backward passes of training batches.
#include <cstdint>
#include <string>

#include <quorvel/core.hpp>
#include <quorvel/hook_frame.hpp>
#include <quorvel/tensor_memory.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

// Registration places one hook per layer path, and each backward pass then adds a gradient's sum
// of squares and its element count to the scorer's `gradient_stats` dict. compute_scores divides
// the one by the other, so it needs hooks to be registered and process_data to have run first.
// That dict is the only link between the hooks and the scores, and it starts empty at
// construction. A layer whose output received no gradient has no entry and therefore no score.
constexpr const char* kModuleName = "quorvel_sdk.fast.train.layer_scorer.gradient";

constexpr const char* kClassDoc = R"(Scores layers by the mean squared gradient of their outputs.

Full backward hooks on the selected layers add, per layer, the squares of the
elements of every gradient that reaches the layer's output and their number,
while ``process_data`` runs forward and backward passes over training batches.
Only output gradients are read, so layers without weight gradients (4-bit
quantised ones) are scored too. The parameters' own ``.grad`` are left as they
were. ``compute_scores`` gives {layer path: {"sensitivity"}}.)";

constexpr ParamList kLayerHook("self", "module", "layer_name");
constexpr ParamList kHook("module", "grad_input", "grad_output");
constexpr ParamList kProcess("self", "batch_feed", "num_samples");
constexpr ParamList kSelfOnly("self");

// What one gradient tensor contributes. Both fields are filled from the same tensor, so that the
// running totals stay a matching pair.
struct GradientSum {
  double squares = 0.0;
  long long elements = 0;
};

// Reads the gradient's memory directly when host_float_tensor yields a view, and otherwise lets
// torch convert and sum it. Both ways return the same pair, so the caller need not know which one
// ran.
GradientSum square_sum(py::handle torch, py::handle gradient, py::handle dtype) {
  py::object detached = gradient.attr("detach")();
  if (auto memory = host_float_tensor(torch, detached)) {
    const HostFloatTensor& view = *memory;
    // Only the native loop runs without the GIL. `memory` stays in scope until the loop has
    // finished, which keeps the view valid while it is read.
    return {without_gil([&] { return square_and_abs_sums(view).squares; }), view.numel};
  }
  GradientSum sum;
  with_context(torch.attr("no_grad")(), [&](py::handle) {
    // Conversion comes before squaring, because a narrow format can overflow on the square: 300
    // fits float16, but 90000 is beyond its largest value, 65504.
    py::object flat = detached.attr("to")(dtype).attr("reshape")(-1);
    sum.squares = flat.attr("square")().attr("sum")().attr("item")().cast<double>();
    sum.elements = flat.attr("numel")().cast<long long>();
  });
  return sum;
}

// Runs in each backward pass that reaches the layer and adds every gradient of the output tuple to
// one entry, so a layer with several outputs gets a single score over all of them.
void output_hook(const py::module_& module, py::handle scorer, py::handle layer_name,
                 py::handle grad_output) {
  py::object torch = module.attr("torch");
  py::object dtype = summation_dtype(torch, scorer.attr("accum_dtype"));
  py::object stats = scorer.attr("gradient_stats");
  for (py::handle gradient : grad_output) {
    // Torch passes None for an output that received no gradient; it adds neither squares nor
    // elements.
    if (gradient.is_none()) continue;
    GradientSum sum = square_sum(torch, gradient, dtype);
    // The check comes before the addition because a NaN or infinity in the running total could
    // never be removed again. The elements are still counted further down.
    sum.squares = finite_or_zero(sum.squares, module.attr("logger"),
                                 "Infinite or NaN sum detected in " +
                                     py::str(layer_name).cast<std::string>() +
                                     ". Using fallback value.");
    if (!stats.contains(layer_name)) {
      py::dict entry;
      // An empty shape makes a scalar tensor, so the total is kept in the summation dtype and not
      // as a Python float.
      entry["sum_sq_grad"] = torch.attr("zeros")(py::tuple(), py::arg("dtype") = dtype);
      entry["count"] = 0;
      stats[layer_name] = entry;
    }
    py::object entry = stats[layer_name];
    py::object total = entry["sum_sq_grad"];
    // add_ works in place and keeps the tensor's dtype, so each sum is rounded to that dtype as it
    // is added.
    total.attr("add_")(sum.squares);
    entry["sum_sq_grad"] = total;
    // The count is a Python integer, which cannot overflow however long the run is.
    entry["count"] = steal(PyNumber_Add(py::object(entry["count"]).ptr(),
                                        py::int_(sum.elements).ptr()));
  }
}

void register_one_hook(const py::module_& module, py::handle self, py::handle target,
                       py::handle layer_name) {
  expect_str(layer_name, "layer_name");
  // `layer_name` is only a borrowed handle; the hook needs a reference of its own because it runs
  // long after this call has ended.
  py::object name = py::reinterpret_borrow<py::object>(layer_name);
  // The scorer is handed to the body at each call and is not captured, since a strong reference in
  // the closure would keep it alive for as long as the hook stays on the layer.
  py::object hook = weakly_bound_hook(
      "output_hook", "LayerOutputSensitivity._register_hooks.<locals>.output_hook",
      kHook.params(), self, py::str(kModuleName),
      [module, name](py::handle scorer, const Args& args) {
        output_hook(module, scorer, name, args[kHook("grad_output")]);
      },
      [](const Args& args) {
        expect_hook_tuple(args[kHook("grad_input")], "output_hook", "grad_input");
        expect_hook_tuple(args[kHook("grad_output")], "output_hook", "grad_output");
      });
  py::object handle = target.attr("register_full_backward_hook")(hook);
  self.attr("hooks").attr("append")(handle);
}

// Weights every element equally, whatever gradient it came from: gradients [1, 2] and [3] give (1
// + 4 + 9) / 3, about 4.67, and not the mean of their two means.
py::object compute_scores(const py::module_& module, py::handle self) {
  py::dict scores;
  py::object logger = module.attr("logger");
  for (py::handle item : self.attr("gradient_stats").attr("items")()) {
    py::object path = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    py::object count = entry["count"];
    double score = 0.0;
    // An entry can exist with a count of 0 when all its gradients were empty tensors; its score
    // then stays 0.
    if (!count.equal(py::int_(0))) {
      score = as_float(
          steal(PyNumber_TrueDivide(py::object(entry["sum_sq_grad"]).ptr(), count.ptr())),
          "sum_sq_grad");
    }
    // Checked again here because a total of finite sums can still overflow the summation dtype.
    score = finite_or_zero(score, logger,
                           "Infinite or NaN result for " + py::str(path).cast<std::string>() +
                               ". Using zero sensitivity.");
    py::dict result;
    result["sensitivity"] = score;
    scores[path] = result;
  }
  return std::move(scores);
}

}  // namespace

QUORVEL_MODULE(gradient, m) {
  using quorvel::Args;
  m.doc() = "Layer scoring by the mean squared gradient of each layer's output.";
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = py::module_::import("torch.nn");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"List", "Dict", "Any"}) m.attr(name) = typing.attr(name);
  m.attr("logging") = py::module_::import("logging");
  quorvel::bind_progress_names(m);
  quorvel::configure_root_logging();
  m.attr("logger") = quorvel::get_logger(kModuleName);

  // The method bodies capture this owning copy, as they run after the initialiser has returned.
  py::module_ module = m;
  quorvel::ClassBuilder builder(m, "LayerOutputSensitivity", kClassDoc);
  quorvel::add_scorer_constructor(builder, torch, [](py::handle self) {
    self.attr("gradient_stats") = py::dict();
    self.attr("hooks") = py::list();
  });
  quorvel::add_layer_lookup(builder);
  builder.method("_register_hooks", kLayerHook.params(),
                 "Register the output-gradient hook for `layer_name` on `module`.",
                 [module](const Args& a) {
                   register_one_hook(module, a[kLayerHook("self")], a[kLayerHook("module")],
                                     a[kLayerHook("layer_name")]);
                 });
  quorvel::add_hook_registration(builder, module, "_register_hooks", "Error registering hook for ",
                                 PyExc_AttributeError);
  quorvel::add_hook_removal(builder);
  builder
      .method("process_data", kProcess.params(),
              "Run forward and backward passes of at most `num_samples` batches through the "
              "hooked model.",
              [module](const Args& a) {
                // Checked before the loop is set up, so a wrong type raises before any batch is
                // run.
                quorvel::expect_int(a[kProcess("num_samples")], "num_samples");
                quorvel::BatchLoop loop;
                loop.description = "[cyan]Computing output sensitivities...";
                loop.error_logger = module.attr("logger");
                loop.error_prefix = "Error during processing: ";
                // The hooks fire only during a backward pass; with forward passes alone
                // `gradient_stats` would stay empty.
                loop.with_gradients = true;
                quorvel::run_hooked_batches(a[kProcess("self")], module, a[kProcess("batch_feed")],
                                            a[kProcess("num_samples")], loop);
              })
      .method("compute_scores", kSelfOnly.params(),
              "The layer score map: {layer path: {\"sensitivity\"}}, the mean squared output "
              "gradient of every layer that received one.",
              [module](const Args& a) { return compute_scores(module, a[kSelfOnly("self")]); })
      .finish();
}
