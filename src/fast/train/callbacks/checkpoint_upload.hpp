// The checkpoint save and the service upload, shared by the two
// checkpoint-and-upload classes: the Trainer callback of module `upload` and
// the simpler class of module `statistic`. Both modules compile this file.
//
// Every routine works on the object's attributes and reaches the object's own
// methods through it, so a subclass's `_update_meta` or `_upload_to_quorvel`
// serves. Dependencies (pandas, json, datetime, the SDK records) are looked up
// on the calling module at call time.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include <quorvel/classes.hpp>
#include <quorvel/functions.hpp>

namespace quorvel::checkpoint {
namespace py = pybind11;

constexpr ParamList kUploadParams("self", "final_upload");
constexpr const char* kUploadDoc =
    "Upload every regular file of the checkpoint directory as a new revision of the adapter, "
    "then mark the revision and the adapter ready.";

// What tells the two classes apart in the shared routines.
struct Policy {
  // Whether `_update_meta`, called outside a save, logs a status file it
  // could not write.
  bool log_status_write_failure;
};

// Binds in `m` at load what the classes look up at call time: transformers'
// TrainerCallback, TrainingArguments, TrainerState and TrainerControl, the SDK
// records, pandas as `pd`, json, datetime's `datetime` and `timezone`, os,
// glob and logging.
void bind_dependencies(py::module_& m);

// The constructor's shared part: checks `output_dir` and
// `upload_interval_minutes`, runs the base initialiser, then sets client,
// adapter, stats_callback, output_dir, upload_interval_minutes, last_save,
// recipe_id and recipe_revision, in this order.
void initialize(const py::module_& module, py::handle self, py::handle client, py::handle adapter,
                py::handle recipe_id, py::handle recipe_revision, py::handle stats_callback,
                py::handle output_dir, py::handle upload_interval_minutes);

// The current time-zone-aware UTC date-time, from the module's `datetime`.
py::object utc_now(const py::module_& module);

// `QuorvelResourceRef(id=..., revision=..., type=...)` of the module.
py::object resource_ref(const py::module_& module, py::handle id, py::handle revision,
                        const char* type);

// Writes the status file "meta.json" whole, replacing a link standing there.
// A failed write (or a value that JSON cannot encode) is swallowed: a save in
// progress takes it and stops before the upload; otherwise it is logged when
// the policy says so.
void update_meta(const py::module_& module, const Policy& policy, py::handle self,
                 py::handle state, py::handle overall_state, py::handle error);

// Uploads the checkpoint directory as a new revision of the adapter with
// `dependencies`, then marks revision and adapter ready; the upload task is
// removed on every way out.
void upload(const py::module_& module, py::handle self, py::handle dependencies);

// The save: adapter, metric tables, status file, upload, `last_save`, and the
// display stopped after a final save. Saves of one object never overlap.
void save_and_upload(const py::module_& module, py::handle self, py::handle state,
                     bool final_upload, bool failed_upload);

// `trigger_final_upload_on_error`: a save with the "failed" state, skipped
// when the state reports another process than the world's main one (a state
// without `is_world_process_zero` counts as the main one's); an ordinary
// error is logged, never raised.
void save_failed_run(const py::module_& module, py::handle self, py::handle state);

// The methods both classes define alike: `_update_meta`,
// `save_and_upload` and `trigger_final_upload_on_error`.
ClassBuilder& add_update_meta(ClassBuilder& builder, const py::module_& module, Policy policy);
ClassBuilder& add_save_and_upload(ClassBuilder& builder, const py::module_& module);
ClassBuilder& add_trigger(ClassBuilder& builder, const py::module_& module);

// One ERROR line on the root logger of the module's `logging`: prefix + the
// error's text.
void log_failure(const py::module_& module, const char* prefix,
                 const py::error_already_set& error);

// One WARNING line on the same logger.
void log_warning(const py::module_& module, py::handle message);

// Whether the Trainer state reports the world's main process.
bool is_world_main_process(py::handle state);

}  // namespace quorvel::checkpoint
