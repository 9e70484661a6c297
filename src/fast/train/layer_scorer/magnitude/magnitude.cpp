// Parameter-magnitude layer scoring: the Euclidean norm and the mean absolute
// value of all parameters of each selected layer, without running the model.
#include <cmath>
#include <string>

#include <quorvel/core.hpp>
#include <quorvel/hook_frame.hpp>
#include <quorvel/tensor_memory.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

// Scores are read straight from the parameters: compute_scores resolves each selected layer, lets
// add_parameter sum the squares and magnitudes of its parameters, and turns the totals into a norm
// and a mean. It depends on nothing that process_data or the hook methods do, so it can be called
// right after construction. Nothing is cached between calls, so each call reflects the parameter
// values of that moment.
constexpr const char* kModuleName = "quorvel_sdk.fast.train.layer_scorer.magnitude";

constexpr const char* kClassDoc = R"(Scores layers by the size of their own parameters.

``compute_scores`` reads every parameter of each selected layer (its own and
its descendants', each shared tensor once) and gives
{layer path: {"l2_norm", "mean_abs"}} over all their elements together.
``register_hooks`` and ``remove_hooks`` do nothing; ``process_data`` only draws
the batches, so the class offers the layer scorer interface.)";

constexpr ParamList kInit("self", "model", "selected_layers", "batch_size", "eps");
constexpr ParamList kProcess("self", "batch_feed", "num_samples");
constexpr ParamList kSelfOnly("self");

// Every argument check comes before the first attribute is set, so a rejected argument leaves no
// half-filled object behind.
void init(const Args& a) {
  const double eps = as_number(a[kInit("eps")], "eps");
  expect_list(a[kInit("selected_layers")], "selected_layers");
  expect_int(a[kInit("batch_size")], "batch_size");
  py::handle self = a[kInit("self")];
  self.attr("model") = a[kInit("model")];
  self.attr("selected_layers") = a[kInit("selected_layers")];
  self.attr("batch_size") = a[kInit("batch_size")];
  self.attr("eps") = eps;
  self.attr("param_stats") = py::dict();
}

// Sums of squares and of magnitudes of one parameter's elements, in double,
// added to `totals`; their number is added to `elements`. Each element is
// taken as stored, widened exactly; a parameter whose memory cannot be read
// directly (on an accelerator, or of another dtype) is converted to float32
// and summed by torch in double.
void add_parameter(py::handle torch, py::handle parameter, SquareAbsSums& totals,
                   long long& elements) {
  // detach shares the parameter's storage without its autograd history, so the sums below are not
  // recorded in a graph.
  py::object detached = parameter.attr("detach")();
  SquareAbsSums sums;
  if (auto memory = host_float_tensor(torch, detached)) {
    const HostFloatTensor& view = *memory;
    // The loop touches no Python object and can run without the GIL; `memory` outlives it and
    // keeps the view valid.
    sums = without_gil([&] { return square_and_abs_sums(view); });
    elements += view.numel;
  } else {
    // double comes before the squaring: 1e20 fits float32, but its square, 1e40, is beyond the
    // float32 maximum of about 3.4e38.
    py::object wide = detached.attr("float")().attr("flatten")().attr("double")();
    sums.squares = wide.attr("square")().attr("sum")().attr("item")().cast<double>();
    sums.magnitudes = wide.attr("abs")().attr("sum")().attr("item")().cast<double>();
    elements += wide.attr("numel")().cast<long long>();
  }
  totals.squares += sums.squares;
  totals.magnitudes += sums.magnitudes;
}

// Treats all parameters of a layer as one long vector: a weight [3, -4] and a bias [0, 0] give an
// l2_norm of 5 and a mean_abs of 7 / 4 = 1.75.
py::object compute_scores(const py::module_& module, py::handle self) {
  py::object torch = module.attr("torch");
  py::object logger = module.attr("logger");
  py::dict scores;
  for (py::handle layer_name : self.attr("selected_layers")) {
    // An exception from the lookup ends the whole call, so no partial score map is returned.
    py::object layer = self.attr("_get_module")(layer_name);
    SquareAbsSums totals;
    long long elements = 0;
    bool any = false;
    // A parameter counts once within a layer, but when one selected layer contains another, it
    // counts in the scores of both.
    for (py::handle parameter : layer.attr("parameters")()) {
      add_parameter(torch, parameter, totals, elements);
      any = true;
    }
    double l2_norm = 0.0;
    double mean_abs = 0.0;
    // Tests for parameters and not for elements: a layer without parameters, such as an
    // activation, gets zeros with no warning, while one that has only empty parameters gives 0 /
    // 0, which finite_or_zero handles.
    if (any) {
      const std::string path = py::str(layer_name).cast<std::string>();
      // The root is taken once, over the total, because norms of separate parameters do not add
      // up: parts with norms 3 and 4 combine to 5, not 7.
      l2_norm = finite_or_zero(std::sqrt(totals.squares), logger,
                               "Infinite or NaN l2_norm for " + path + ". Using zero.");
      mean_abs = finite_or_zero(totals.magnitudes / static_cast<double>(elements), logger,
                                "Infinite or NaN mean_abs for " + path + ". Using zero.");
    }
    py::dict score;
    score["l2_norm"] = l2_norm;
    score["mean_abs"] = mean_abs;
    // The path is the key, so a path listed twice in `selected_layers` gives one entry.
    scores[layer_name] = score;
  }
  return std::move(scores);
}

}  // namespace

QUORVEL_MODULE(magnitude, m) {
  using quorvel::Args;
  m.doc() = "Layer scoring by the magnitudes of each layer's parameters.";
  m.attr("torch") = py::module_::import("torch");
  quorvel::bind_progress_names(m);
  m.attr("logger") = quorvel::get_logger(kModuleName);

  // An owning copy for the method bodies, which use the module after this function has returned.
  py::module_ module = m;
  quorvel::ClassBuilder builder(m, "LayerScorerParamMagnitude", kClassDoc);
  builder.method("__init__", kInit.params({{"batch_size", py::int_(1)}, {"eps", py::float_(1e-8)}}),
                 nullptr, [](const Args& a) { init(a); });
  quorvel::add_layer_lookup(builder);
  builder
      .method("register_hooks", kSelfOnly.params(), "Does nothing: this scorer needs no hooks.",
              [](const Args&) {})
      .method("remove_hooks", kSelfOnly.params(), "Does nothing: this scorer needs no hooks.",
              [](const Args&) {})
      .method("process_data", kProcess.params(),
              "Draw at most `num_samples` batches (one more from a longer source) under a progress "
              "task; neither the model nor the batches are touched.",
              [module](const Args& a) {
                quorvel::expect_int(a[kProcess("num_samples")], "num_samples");
                // The empty body drops each batch as soon as it is drawn, so only the progress
                // display advances.
                quorvel::run_counted_items(
                    module, "[cyan]Processing (param-based, no actual forward pass)...",
                    a[kProcess("batch_feed")], a[kProcess("num_samples")], [](py::handle) {});
              })
      .method("compute_scores", kSelfOnly.params(),
              "The layer score map: {layer path: {\"l2_norm\", \"mean_abs\"}} over all parameters "
              "of each layer.",
              [module](const Args& a) { return compute_scores(module, a[kSelfOnly("self")]); })
      .finish();
}
