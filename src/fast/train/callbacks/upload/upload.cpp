// Trainer callback that saves a checkpoint at train begin, at every
// evaluation and at train end, and uploads each save as a new adapter revision.
#include <quorvel/core.hpp>

#include "../checkpoint_upload.hpp"

namespace py = pybind11;

namespace {
using namespace quorvel;
namespace checkpoint = quorvel::checkpoint;

constexpr const char* kCallbackDoc = R"(Saves and uploads checkpoints of a training run.

At train begin, at every evaluation and at train end the adapter, the metric
tables of the statistics callback (Parquet, in "_quorvel/metrics") and the
status file "meta.json" are written into ``output_dir``, and the whole
directory (names beginning with "." excepted) is uploaded as a new revision of
the adapter, which depends on the base model and the recipe. Once more than
``upload_interval_minutes`` have passed since the last save or request, a step
end asks the Trainer for an evaluation, and so for a save. Every event acts
only in the world's main process; ``trigger_final_upload_on_error`` saves a
failed run with the state "failed".)";

// Handed to checkpoint::add_update_meta when the class is built, and read nowhere else in this
// module.
constexpr checkpoint::Policy kPolicy{/*log_status_write_failure=*/true};

// These spellings are also the lookup keys: initialize finds each value through a[kInit("name")],
// so a name changed here must change there and in the defaults given at binding.
constexpr ParamList kInit("self", "client", "adapter", "recipe_id", "recipe_revision", "model_id",
                          "model_revision", "stats_callback", "output_dir",
                          "upload_interval_minutes");
constexpr ParamList kEvent("self", "args", "state", "control", "**kwargs");
constexpr ParamList kEvaluate("self", "args", "state", "control", "metrics", "**kwargs");
constexpr auto& kUpload = checkpoint::kUploadParams;

// The shared checkpoint::initialize gets everything except the model. The two model attributes are
// set here because dependencies() reads them from self at each upload.
void initialize(const py::module_& module, const Args& a) {
  checkpoint::initialize(module, a[kInit("self")], a[kInit("client")], a[kInit("adapter")],
                         a[kInit("recipe_id")], a[kInit("recipe_revision")],
                         a[kInit("stats_callback")], a[kInit("output_dir")],
                         a[kInit("upload_interval_minutes")]);
  py::handle self = a[kInit("self")];
  self.attr("model_id") = a[kInit("model_id")];
  self.attr("model_revision") = a[kInit("model_revision")];
}

// Asks for an evaluation once more than the interval has passed since the
// last save or request.
void on_step_end(const py::module_& module, py::handle self, py::handle state,
                 py::handle control) {
  // Other processes leave before the clock is read, so neither control nor last_save changes in
  // them.
  if (!checkpoint::is_world_main_process(state)) return;
  // The subtraction is Python's, so last_save must be a datetime of the same kind, aware or naive,
  // as utc_now returns; mixing the two raises a TypeError.
  py::object elapsed =
      (checkpoint::utc_now(module) - self.attr("last_save")).attr("total_seconds")();
  // Multiplying as Python objects keeps fractional intervals: 5 minutes give 300 seconds and 0.5
  // gives 30.0.
  py::object limit = py::object(self.attr("upload_interval_minutes")) * py::int_(60);
  // The test is strict: with 5 minutes, 300.0 elapsed seconds ask for nothing and 300.1 do. A
  // result of -1 means that the comparison itself raised a Python error.
  int over = PyObject_RichCompareBool(elapsed.ptr(), limit.ptr(), Py_GT);
  if (over < 0) throw py::error_already_set();
  if (over == 0) return;
  control.attr("should_evaluate") = true;
  // Restarting the clock at the request keeps the next steps from asking again, even if the save
  // that follows fails.
  self.attr("last_save") = checkpoint::utc_now(module);
}

// Runs an event's save; an ordinary error is logged with `prefix`, then
// raised again when `raise_again`.
template <class Save>
void guarded_save(const py::module_& module, Save&& save, const char* prefix, bool raise_again) {
  catch_ordinary(std::forward<Save>(save), [&](const py::error_already_set& error) {
    checkpoint::log_failure(module, prefix, error);
    // The error arrives by const reference, so this throws a copy that carries the same Python
    // exception and traceback.
    if (raise_again) throw error;
  });
}

void on_train_begin(const py::module_& module, py::handle self, py::handle state) {
  if (!checkpoint::is_world_main_process(state)) return;
  // The save is looked up on self as a Python attribute, so an override in a subclass is used. A
  // failure reaches the caller because raise_again is true.
  guarded_save(module, [&] { self.attr("save_and_upload")(state); },
               "Could not save initial training state: ", true);
}

void on_evaluate(const py::module_& module, py::handle self, py::handle state) {
  if (!checkpoint::is_world_main_process(state)) return;
  // With raise_again false, an ordinary failure ends in the log and training goes on; the next
  // evaluation tries a new save.
  guarded_save(
      module, [&] { self.attr("save_and_upload")(state, py::arg("final_upload") = false); },
      "Could not save intermediate training state: ", false);
}

// The display is stopped after the save attempt on every way out.
void on_train_end(const py::module_& module, py::handle self, py::handle state) {
  if (!checkpoint::is_world_main_process(state)) return;
  // The attribute chain is resolved when the lambda is called, so it finds the progress object
  // that exists after the save attempt.
  auto stop_display = [&] { self.attr("stats_callback").attr("progress").attr("stop")(); };
  try {
    guarded_save(
        module, [&] { self.attr("save_and_upload")(state, py::arg("final_upload") = true); },
        "Could not save final training state: ", true);
  } catch (...) {
    // The error is taken into an object before stop_display runs more Python code, so that it can
    // be thrown again afterwards.
    py::error_already_set error = python_error(std::current_exception());
    stop_display();
    throw error;
  }
  // This call stands outside the try block, so an error from stopping the display goes straight to
  // the caller and does not trigger a second stop.
  stop_display();
}

// Reads ids and revisions from self at the time of the call, so all four attributes must be set
// before an upload. The model reference comes first, then the recipe.
py::list dependencies(const py::module_& module, py::handle self) {
  py::list references;
  references.append(checkpoint::resource_ref(module, self.attr("model_id"),
                                             self.attr("model_revision"), "model"));
  references.append(checkpoint::resource_ref(module, self.attr("recipe_id"),
                                             self.attr("recipe_revision"), "recipe"));
  return references;
}

}  // namespace

QUORVEL_MODULE(upload, m) {
  m.doc() = "Trainer callback that saves checkpoints and uploads them to the service.";
  // Must run before the class is built: the TrainerCallback base is read from the module below,
  // and no other statement here puts it there.
  checkpoint::bind_dependencies(m);
  m.attr("StatisticsCollectionCallback") =
      py::module_::import("quorvel_sdk.fast.train.callbacks.statistic")
          .attr("StatisticsCollectionCallback");

  // The lambdas below copy this handle, and each copy holds a reference that keeps the module
  // alive as long as the method.
  py::module_ module = m;
  ClassBuilder builder(m, "CheckpointAndUploadCallback", kCallbackDoc,
                       py::make_tuple(m.attr("TrainerCallback")));
  // Only output_dir and upload_interval_minutes have defaults. The default directory is relative,
  // so it depends on the working directory of the process.
  builder.method("__init__",
                 kInit.params({{"output_dir", py::str("./checkpoint")},
                               {"upload_interval_minutes", py::int_(5)}}),
                 nullptr, [module](const Args& a) { initialize(module, a); });
  checkpoint::add_update_meta(builder, module, kPolicy);
  builder
      .method("on_step_end", kEvent.params(),
              "Ask the Trainer for an evaluation once the upload interval has passed.",
              [module](const Args& a) {
                on_step_end(module, a[kEvent("self")], a[kEvent("state")], a[kEvent("control")]);
              })
      .method("on_evaluate", kEvaluate.params(), "Save and upload; a failure is logged.",
              [module](const Args& a) {
                on_evaluate(module, a[kEvaluate("self")], a[kEvaluate("state")]);
              })
      .method("on_train_end", kEvent.params(),
              "Save and upload the finished run, then stop the display; a failure is logged "
              "and raised again.",
              [module](const Args& a) {
                on_train_end(module, a[kEvent("self")], a[kEvent("state")]);
              })
      .method("on_train_begin", kEvent.params(),
              "Save and upload the initial state; a failure is logged and raised again.",
              [module](const Args& a) {
                on_train_begin(module, a[kEvent("self")], a[kEvent("state")]);
              });
  // The three event handlers that save call this method by its Python name, save_and_upload, so
  // the name must stay in step with them.
  checkpoint::add_save_and_upload(builder, module);
  builder.method("_upload_to_quorvel", kUpload.params({{"final_upload", py::bool_(false)}}),
                 checkpoint::kUploadDoc, [module](const Args& a) {
                   py::handle self = a[kUpload("self")];
                   // The dependency list is built afresh for each upload, so a model or recipe
                   // attribute changed between saves shows up in the next one.
                   checkpoint::upload(module, self, dependencies(module, self));
                 });
  checkpoint::add_trigger(builder, module);
  builder.finish();
}
