/*
 * Saves a training run's adapter into a checkpoint directory and sends that directory to the
 * service as a new revision, driving Python objects from C++. A save holds a lock of its callback
 * object while it writes the model, the metric tables and meta.json, then uploads what the
 * directory lists. It goes through the object's Python attributes for the status file and the
 * upload, and a thread-local chain of watches carries a failed status write back to the save that
 * caused it. The upload creates the revision first, sends the files one by one through the
 * hand-off, and marks first the revision and then the adapter ready, so an error on the way leaves
 * both unmarked at the service. The dependencies must be bound to the module before the rest runs,
 * because classes and Python modules are looked up there at each use.
 */
#include "checkpoint_upload.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

#include <quorvel/core.hpp>

#include "checkpoint_handoff.hpp"
#include "checkpoint_listing.hpp"

namespace quorvel::checkpoint {
namespace {

constexpr const char* kUploadDescription = "[green]Uploading";

// Looked up on the module at each call, so an `os` replaced there takes effect at once.
py::object os_path(const py::module_& module) { return module.attr("os").attr("path"); }

// Paths travel through the C++ code as raw bytes. On POSIX the file-system decoding turns bytes
// that are not valid text into surrogates instead of failing, so such a file name still reaches
// Python and can be encoded back to the same bytes.
py::object text_of(const std::string& fs_path) {
  return steal(PyUnicode_DecodeFSDefaultAndSize(fs_path.data(),
                                                static_cast<Py_ssize_t>(fs_path.size())));
}

// The C API call takes its number from errno, hence the assignment first, and it picks the
// matching subclass of OSError: ENOENT, for example, is raised as FileNotFoundError.
[[noreturn]] void raise_os_error(int error_number, const std::string& fs_path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text_of(fs_path).ptr());
  throw py::error_already_set();
}

// "".join(parts), each part in its str() form.
py::str joined(std::initializer_list<py::object> parts) {
  // Taking str() of each part lets an id be something other than a string: "adapters/" and the
  // number 7 give "adapters/7".
  py::list texts;
  for (const py::object& part : parts) texts.append(py::str(part));
  return py::str("").attr("join")(texts);
}

// A status-file write that failed during a save of `owner`; the save reads it
// after `_update_meta` returns. Saves may nest on one thread only through
// different objects, so each save watches for its own object.
struct StatusWatch {
  // Compared by address only and not counted as a reference; the running save keeps the object
  // alive for as long as its watch exists.
  PyObject* owner;
  // Stays empty unless the status write fails, which is how the save tells the two cases apart.
  std::optional<py::error_already_set> failure;
  // The watch that was innermost when this one was set, or null; WatchScope fills it in.
  StatusWatch* outer;
};
// Innermost watch of this thread. A status write on another thread sees that thread's own chain,
// so its failure cannot end up in a save running here.
thread_local StatusWatch* watching = nullptr;

// Links a watch into the chain for one block. The destructor unlinks it also when `_update_meta`
// throws; otherwise the chain would keep pointing at a stack variable that is gone. Scopes must
// end in the reverse order of their start, as nested blocks do.
class WatchScope {
 public:
  explicit WatchScope(StatusWatch& watch) : watch_(watch) {
    watch_.outer = watching;
    watching = &watch_;
  }
  ~WatchScope() { watching = watch_.outer; }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  StatusWatch& watch_;
};

// Whether a save of `owner` in progress on this thread took the failure.
bool report_status_failure(py::handle owner, const py::error_already_set& error) {
  // Searches from the innermost save outwards. If a save of A runs a save of B, the chain is B,
  // then A: a failed write for A passes over B's watch and is stored in A's.
  for (StatusWatch* watch = watching; watch != nullptr; watch = watch->outer) {
    if (watch->owner == owner.ptr()) {
      // Stored instead of thrown, so `_update_meta` returns normally and the save raises the
      // failure itself afterwards.
      watch->failure = error;
      return true;
    }
  }
  // No save of this object is running on this thread, as when `_update_meta` is called directly;
  // the caller then decides whether to log.
  return false;
}

// One re-entrant lock per object, so a save from another thread (the host's
// failure call) waits for a running one. The entry goes with the object.
py::object save_lock(py::handle self) {
  struct Entry {
    py::object reference;
    py::object lock;
  };
  // Allocated once and not destroyed at exit, since destroying it could drop Python references
  // after the interpreter has shut down.
  static auto* locks = new std::unordered_map<PyObject*, Entry>();
  auto found = locks->find(self.ptr());
  if (found != locks->end()) return found->second.lock;
  PyObject* key = self.ptr();
  // Captures the bare address: a counted reference would keep the object alive, and the callback
  // would not run. Erasing the entry when the object dies also matters because a later object may
  // get the same address and must not find the old lock.
  py::cpp_function forget([key](py::handle) { locks->erase(key); });
  Entry entry{py::module_::import("weakref").attr("ref")(self, forget),
              py::module_::import("threading").attr("RLock")()};
  // Making the entry ran Python code, which may have let another thread store
  // an entry for the same object meanwhile: that one wins, and this one is
  // dropped together with its weak reference (whose callback then never runs).
  return locks->try_emplace(key, std::move(entry)).first->second.lock;
}

// Creates "_quorvel/metrics" in the checkpoint directory and returns its
// path. A part that exists as a link out of the checkpoint directory is
// refused: the tables would land outside it, and the upload would not send them.
py::object make_metrics_directory(const py::module_& module, py::handle output_dir) {
  // The directory must exist before its real path is taken, because resolving a missing path
  // fails.
  make_directories(output_dir);
  std::string local_root = file_system_path(output_dir);
  // The comparison below is between resolved paths, so the checkpoint directory may itself be
  // reached through a link; only links underneath it are judged.
  std::optional<std::string> root = real_path(local_root);
  if (!root) raise_os_error(errno, local_root);
  py::object join = os_path(module).attr("join");
  py::object directory = py::reinterpret_borrow<py::object>(output_dir);
  for (const char* part : {"_quorvel", "metrics"}) {
    // Grows by one part per round, so "_quorvel" has been checked before "_quorvel/metrics" is
    // looked at through it.
    directory = join(directory, part);
    std::string local = file_system_path(directory);
    struct stat info {};
    // lstat looks at the entry itself and does not follow it. A part that is missing or is no link
    // passes here.
    if (lstat(local.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    std::optional<std::string> target = real_path(local);
    // A dangling link has no real path and is refused too. With the root /ck, a link to /ck/m
    // passes, while /ck-old/m does not, because the character after the root must be a slash; a
    // link to /ck itself is refused as well, as it is not below the root.
    if (!target || !lies_inside(*target, *root)) {
      py::str message = joined({py::str("refusing to write through "), directory,
                                py::str(", a link out of the checkpoint directory")});
      PyErr_SetObject(PyExc_OSError, message.ptr());
      throw py::error_already_set();
    }
  }
  // Missing parts are created only now, after both have been checked, so a refusal leaves nothing
  // new outside the directory.
  make_directories(directory);
  return directory;
}

// Parquet bytes from pandas, written whole (temporary file, then rename).
void write_table(const py::module_& module, py::handle directory, const char* name,
                 py::handle rows) {
  py::object frame = module.attr("pd").attr("DataFrame")(rows);
  // Without a target path pandas returns the file's content as bytes.
  py::object data = frame.attr("to_parquet")(py::none(), py::arg("index") = false);
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // Yields a pointer into `data`, not a copy, so `data` must live until the file is written.
  // Asking for the size as well allows zero bytes in the content, which Parquet has.
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
  py::object path = os_path(module).attr("join")(directory, name);
  write_file_whole(file_system_path(path), std::string_view(bytes, static_cast<size_t>(size)),
                   AtLink::kReplace);
}

// Every entry of every list of `groups` (key -> list), each given `column` =
// its key on the stored entry itself.
py::list tagged_rows(py::handle groups, const char* column) {
  // With the column "layer_name", {"h.0": [{"norm": 2}]} gives one row {"norm": 2, "layer_name":
  // "h.0"}. An entry that already has a value under that column gets it overwritten.
  py::list rows;
  py::str key_name(column);
  for (py::handle pair : groups.attr("items")()) {
    py::object key = pair[py::int_(0)];
    for (py::handle entry : pair[py::int_(1)]) {
      if (PyObject_SetItem(entry.ptr(), key_name.ptr(), key.ptr()) != 0) {
        throw py::error_already_set();
      }
      rows.append(entry);
    }
  }
  return rows;
}

// A group that is missing or empty writes no table. The train and eval groups may come back as
// none, which counts as false, while the layer and GPU groups need an empty dict as their default
// because their items are walked at once.
void write_metric_tables(const py::module_& module, py::handle snapshot, py::handle directory) {
  py::object get = snapshot.attr("get");
  py::object train = get("train");
  if (truth(train)) write_table(module, directory, "train_metrics.parquet", train);
  py::object eval = get("eval");
  if (truth(eval)) write_table(module, directory, "eval_metrics.parquet", eval);
  py::list layer_rows = tagged_rows(get("layers", py::dict()), "layer_name");
  if (truth(layer_rows)) write_table(module, directory, "layer_metrics.parquet", layer_rows);
  py::list gpu_rows = tagged_rows(get("gpu", py::dict()), "gpu_index");
  if (truth(gpu_rows)) write_table(module, directory, "gpu_metrics.parquet", gpu_rows);
}

// Does nothing when the display is not live, so it can be called both after a successful final
// save and on the way out of a failed one.
void stop_display_if_live(py::handle self) {
  py::object progress = self.attr("stats_callback").attr("progress");
  if (truth(progress.attr("live"))) progress.attr("stop")();
}

// One save from start to end. The upload sends what lies in the output directory, so the model,
// the tables and the status file have to be written before it.
void run_save(const py::module_& module, py::handle self, py::handle state, bool final_upload,
              bool failed_upload) {
  try {
    py::object stats = self.attr("stats_callback");
    py::object output_dir = self.attr("output_dir");
    stats.attr("model").attr("save_pretrained")(output_dir);
    py::object snapshot = stats.attr("get_all_metrics")();
    py::object metrics_dir = make_metrics_directory(module, output_dir);
    write_metric_tables(module, snapshot, metrics_dir);

    // A failed run takes precedence: with both flags set the state is "failed", and with neither
    // it is "training".
    const char* overall = failed_upload ? "failed" : final_upload ? "finished" : "training";
    StatusWatch watch{self.ptr(), std::nullopt, nullptr};
    {
      // The inner block ends the watch before its result is read, so a later status write during
      // the upload is no longer taken by this save.
      WatchScope scope(watch);
      self.attr("_update_meta")(state, overall);
    }
    // A revision is marked ready only with the status file of this save.
    if (watch.failure) throw *watch.failure;
    // Called through the Python attribute, as `_update_meta` is, so a subclass can override it.
    self.attr("_upload_to_quorvel")(py::arg("final_upload") = final_upload);
    // Reached only after the upload has returned; a failed save leaves the former time in place.
    self.attr("last_save") = utc_now(module);
    if (final_upload) stop_display_if_live(self);
  } catch (...) {
    // Taken before the display is stopped, because stopping it may fail too, and that second error
    // must not replace the one that ended the save.
    py::error_already_set error = python_error(std::current_exception());
    // The run is over either way: its display must not stay on the terminal.
    if (final_upload || failed_upload) {
      try {
        stop_display_if_live(self);
      } catch (...) {
        // Reported through Python's unraisable hook, so the save's own error is still the one
        // thrown below.
        python_error(std::current_exception()).discard_as_unraisable("stopping the display");
      }
    }
    throw error;
  }
}

// Says once per upload that files reach the client by a route other than
// their private link, and why.
void warn_fallback(const py::module_& module, const FileHandoff::Fallback& fallback) {
  // `through` is empty for listed paths, so that route needs wording of its own.
  std::string how = fallback.route == FileHandoff::Route::kListedPath
                        ? "by their listed paths"
                        : "through " + fallback.through;
  // The folder and the reason are both in file-system encoding, so the whole message is put
  // together as bytes and decoded once.
  log_warning(module, text_of("Handing the checkpoint files to the client " + how + ": " +
                              fallback.reason));
}

}  // namespace

// Puts the Python names the rest of this code uses on the module object. A failing import ends the
// binding with its Python error.
void bind_dependencies(py::module_& m) {
  py::module_ transformers = py::module_::import("transformers");
  for (const char* name : {"TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl"}) {
    m.attr(name) = transformers.attr(name);
  }
  py::module_ adapter_records = py::module_::import("quorvel_sdk.dto.adapter");
  m.attr("AdapterMeta") = adapter_records.attr("AdapterMeta");
  m.attr("AdapterRevision") = adapter_records.attr("AdapterRevision");
  py::module_ resource_records = py::module_::import("quorvel_sdk.dto.resource");
  for (const char* name : {"QuorvelMetaState", "QuorvelRevisionState", "QuorvelResourceRef"}) {
    m.attr(name) = resource_records.attr(name);
  }
  m.attr("pd") = py::module_::import("pandas");
  m.attr("json") = py::module_::import("json");
  py::module_ datetime = py::module_::import("datetime");
  m.attr("datetime") = datetime.attr("datetime");
  m.attr("timezone") = datetime.attr("timezone");
  for (const char* name : {"os", "glob", "logging"}) m.attr(name) = py::module_::import(name);
}

void initialize(const py::module_& module, py::handle self, py::handle client, py::handle adapter,
                py::handle recipe_id, py::handle recipe_revision, py::handle stats_callback,
                py::handle output_dir, py::handle upload_interval_minutes) {
  // Both checks come before the first change to the object, so a wrong argument type leaves it
  // without half of its attributes.
  expect_str(output_dir, "output_dir");
  expect_int(upload_interval_minutes, "upload_interval_minutes");
  module.attr("TrainerCallback").attr("__init__")(self);
  self.attr("client") = client;
  self.attr("adapter") = adapter;
  self.attr("stats_callback") = stats_callback;
  self.attr("output_dir") = output_dir;
  self.attr("upload_interval_minutes") = upload_interval_minutes;
  // Starts as the creation time, so the attribute holds a time even before the first save.
  self.attr("last_save") = utc_now(module);
  self.attr("recipe_id") = recipe_id;
  self.attr("recipe_revision") = recipe_revision;
}

// Gives a time that carries its zone, so its ISO text in meta.json ends in "+00:00".
py::object utc_now(const py::module_& module) {
  return module.attr("datetime").attr("now")(module.attr("timezone").attr("utc"));
}

py::object resource_ref(const py::module_& module, py::handle id, py::handle revision,
                        const char* type) {
  return module.attr("QuorvelResourceRef")(py::arg("id") = id, py::arg("revision") = revision,
                                           py::arg("type") = type);
}

// A state without the member raises here; the failure path below uses a more lenient check.
bool is_world_main_process(py::handle state) {
  return truth(state.attr("is_world_process_zero"));
}

namespace {

// A state record without the member (a host's simple record) counts as the
// main process's; a member that fails otherwise fails the call.
bool is_main_process_if_told(py::handle state) {
  // The C call is used so that a missing member can be told from one that fails with another
  // error.
  PyObject* member = PyObject_GetAttrString(state.ptr(), "is_world_process_zero");
  if (member == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The pending error must be cleared before returning normally, or it would surface in some
    // later, unrelated Python call.
    PyErr_Clear();
    return true;
  }
  return truth(steal(member));
}

}  // namespace

// Goes to the root logger with the exception's text but no traceback. The text is the only
// argument, and logging formats a message only when it has more, so a percent sign in it does no
// harm.
void log_failure(const py::module_& module, const char* prefix,
                 const py::error_already_set& error) {
  module.attr("logging").attr("getLogger")().attr("error")(py::str(prefix) + py::str(error.value()));
}

void log_warning(const py::module_& module, py::handle message) {
  module.attr("logging").attr("getLogger")().attr("warning")(message);
}

void update_meta(const py::module_& module, const Policy& policy, py::handle self,
                 py::handle state, py::handle overall_state, py::handle error) {
  expect_str(overall_state, "overall_state");
  expect_optional_str(error, "error");
  py::dict record;
  record["state"] = overall_state;
  record["timestamp"] = utc_now(module).attr("isoformat")();
  // Not guarded, unlike the total below: a state without `global_step` fails the call and no
  // status file is written.
  record["completed_steps"] = state.attr("global_step");
  // A member that is missing, none or cannot be read counts as unknown.
  py::object total = catch_ordinary([&]() -> py::object { return state.attr("max_steps"); },
                                    [](const py::error_already_set&) { return py::object(py::none()); });
  // Only none becomes "unknown"; a total of 0 or a negative one is written as it is.
  record["total_steps"] = total.is_none() ? py::str("unknown") : total;
  // The length macro needs a real string, which the check at the top has made sure of. Without a
  // non-empty text the key is left out altogether.
  if (!error.is_none() && PyUnicode_GET_LENGTH(error.ptr()) > 0) record["error"] = error;
  py::object path = os_path(module).attr("join")(self.attr("output_dir"), "meta.json");

  // Turning the record into JSON lies inside the guard too, so a value JSON cannot hold is handled
  // just like a failed write.
  catch_ordinary(
      [&] {
        write_text_whole(path, module.attr("json").attr("dumps")(record), AtLink::kReplace);
      },
      [&](const py::error_already_set& failure) {
        // A save raises the failure to its caller, which reports it once.
        if (report_status_failure(self, failure)) return;
        // Outside a save nothing is raised: depending on the policy the failure is logged or
        // passed over.
        if (policy.log_status_write_failure) {
          log_failure(module, "Failed to write meta.json: ", failure);
        }
      });
}

// Sends the output directory as one new revision. An error after the revision was created leaves
// it at the service without the ready mark, since that is set only behind the file loop.
void upload(const py::module_& module, py::handle self, py::handle dependencies) {
  py::object client = self.attr("client");
  py::object adapter = self.attr("adapter");
  py::str adapter_path = joined({py::str("adapters/"), adapter.attr("id")});
  py::object revision = client.attr("post")(joined({adapter_path, py::str("/revisions")}),
                                            py::dict(), py::arg("response_class") =
                                                            module.attr("AdapterRevision"));

  // Converted to a plain string first, because the listing runs without the GIL and must not touch
  // Python objects.
  std::string root = file_system_path(self.attr("output_dir"));
  CheckpointListing listing = without_gil([&] { return list_checkpoint_files(root); });
  // Set when the directory exists but cannot be read. A missing one gives an empty listing and no
  // error number.
  if (listing.error_number != 0) raise_os_error(listing.error_number, root);
  // A single entry that could not be read costs a warning, not the upload.
  for (const SkippedEntry& skipped : listing.skipped) {
    const char* what = skipped.unreadable_directory ? "Not uploading the unreadable checkpoint directory "
                                                    : "Not uploading the checkpoint entry ";
    log_warning(module, joined({py::str(what), text_of(skipped.local), py::str(": "),
                                module.attr("os").attr("strerror")(skipped.error_number)}));
  }
  // An empty listing has nothing to open. The private directory lies where
  // Python keeps temporary files (TMPDIR, tempfile.tempdir or their
  // fallbacks). The hand-off's file-system calls run without the GIL (slow on
  // network file systems), its clean-up too, whichever way the upload ends.
  struct HandoffScope {
    std::optional<FileHandoff> handoff;
    ~HandoffScope() { without_gil([&] { handoff.reset(); }); }
  } scope;
  std::optional<FileHandoff>& handoff = scope.handoff;
  if (!listing.files.empty()) {
    // Stays empty when Python finds no temporary folder; the hand-off then has to manage without a
    // private directory and passes the reason on in its fallback.
    std::optional<std::string> temporary_base;
    std::string no_base_reason;
    catch_ordinary(
        [&] {
          // Absolute, as Python's own temporary paths are: the client may
          // change the working directory between two files.
          temporary_base = file_system_path(os_path(module).attr("abspath")(
              py::module_::import("tempfile").attr("gettempdir")()));
        },
        [&](const py::error_already_set& error) {
          no_base_reason = "Python names no temporary folder: " + error_text(error);
        });
    without_gil([&] {
      // Takes the open directory and its path out of the listing; from here on only
      // `listing.files` may be used.
      handoff.emplace(std::move(listing.root), std::move(listing.real_root), temporary_base,
                      no_base_reason);
    });
  }

  py::object progress = self.attr("stats_callback").attr("progress");
  // The bar counts files, not bytes.
  py::object task = progress.attr("add_task")(kUploadDescription,
                                              py::arg("total") = py::int_(listing.files.size()));
  // From here on the task is on the display, so both ways out of this block have to remove it.
  try {
    py::str revision_path =
        joined({adapter_path, py::str("/revisions/"), revision.attr("id")});
    py::str files_path = joined({revision_path, py::str("/files/")});
    for (const CheckpointFile& file : listing.files) {
      // The hand-off exists whenever this loop has a file to visit, as both depend on the same
      // list.
      FileHandoff::Outcome outcome = without_gil([&] { return handoff->prepare(file); });
      // An error in opening ends the whole upload, whereas a file that merely changed since the
      // listing is passed over with a warning.
      if (outcome == FileHandoff::Outcome::kFailed) {
        raise_os_error(handoff->error_number(), handoff->error_path());
      }
      if (outcome == FileHandoff::Outcome::kReady) {
        if (std::optional<FileHandoff::Fallback> fallback = handoff->take_new_fallback()) {
          warn_fallback(module, *fallback);
        }
        // The service sees the name relative to the checkpoint, the client reads the path from the
        // hand-off. With adapter 7 and revision 3, "_quorvel/metrics/gpu_metrics.parquet" goes to
        // "adapters/7/revisions/3/files/_quorvel/metrics/gpu_metrics.parquet". That path holds
        // only until the file is released, so `upload_file` must have finished reading when it
        // returns.
        client.attr("upload_file")(joined({files_path, text_of(file.relative)}),
                                   text_of(handoff->path()), py::arg("progress") = progress);
        // What was read by a listed path may not be the listed file: the
        // revision must not be marked ready then.
        if (!without_gil([&] { return handoff->still_handed_out(); })) {
          py::str message = joined({py::str("the checkpoint file "), text_of(file.local),
                                    py::str(" was replaced while the client read it by its listed path")});
          PyErr_SetObject(PyExc_OSError, message.ptr());
          throw py::error_already_set();
        }
        // Must follow the check above, which asks about the file still handed out. If an error
        // skips this call, the scope's destructor cleans up.
        without_gil([&] { handoff->release(); });
      } else {
        log_warning(module, joined({py::str("Not uploading the checkpoint file "),
                                    text_of(file.local),
                                    py::str(", which changed after it was listed")}));
      }
      // Advances for passed-over files too, so the bar reaches its total.
      progress.attr("update")(task, py::arg("advance") = 1);
    }
    revision.attr("state") = module.attr("QuorvelRevisionState").attr("READY");
    revision.attr("fingerprints") = py::dict();
    revision.attr("dependencies") = dependencies;
    // The service's answer replaces the local record, and its id is the one the adapter gets
    // below.
    revision = client.attr("put")(revision_path, revision,
                                  py::arg("response_class") = module.attr("AdapterRevision"));
    adapter.attr("state") = module.attr("QuorvelMetaState").attr("READY");
    // Set only after the revision was accepted as ready, so the adapter is not pointed at a
    // revision whose update failed.
    adapter.attr("last_revision") = revision.attr("id");
    self.attr("adapter") = client.attr("put")(
        adapter_path, adapter, py::arg("response_class") = module.attr("AdapterMeta"));
  } catch (...) {
    // Kept first, because removing the task runs Python code that may fail as well; the upload's
    // own error is the one that goes on.
    py::error_already_set error = python_error(std::current_exception());
    try {
      progress.attr("remove_task")(task);
    } catch (...) {
      python_error(std::current_exception()).discard_as_unraisable("removing the upload task");
    }
    throw error;
  }
  progress.attr("remove_task")(task);
}

// The lock is re-entrant: a save started from within a save of the same object on the same thread
// goes ahead instead of waiting for itself, while other threads wait.
void save_and_upload(const py::module_& module, py::handle self, py::handle state,
                     bool final_upload, bool failed_upload) {
  with_context(save_lock(self), [&](py::handle) {
    run_save(module, self, state, final_upload, failed_upload);
  });
}

// The process check lies inside the guard as well, so a state whose member fails is logged and
// does not hide the error that ended the run. The save is called through the Python attribute, so
// an override is used.
void save_failed_run(const py::module_& module, py::handle self, py::handle state) {
  catch_ordinary(
      [&] {
        if (!is_main_process_if_told(state)) return;
        self.attr("save_and_upload")(state, py::arg("failed_upload") = true);
      },
      [&](const py::error_already_set& error) {
        log_failure(module, "Could not save failed training state: ", error);
      });
}

// Each list serves both the Python signature and the lookup of arguments by name, so a parameter
// renamed here must be renamed in the lambdas below too.
constexpr ParamList kUpdateMeta("self", "state_obj", "overall_state", "error");
constexpr ParamList kSave("self", "state", "final_upload", "failed_upload");
constexpr ParamList kTrigger("self", "state");

// The lambda holds the module and the policy by value, because it is called long after this
// function has returned.
ClassBuilder& add_update_meta(ClassBuilder& builder, const py::module_& module, Policy policy) {
  return builder.method(
      "_update_meta", kUpdateMeta.params({{"error", py::none()}}),
      "Write the status file meta.json (state, timestamp, completed and total steps, and a "
      "non-empty error text) whole into the checkpoint directory.",
      [module, policy](const Args& a) {
        update_meta(module, policy, a[kUpdateMeta("self")], a[kUpdateMeta("state_obj")],
                    a[kUpdateMeta("overall_state")], a[kUpdateMeta("error")]);
      });
}

ClassBuilder& add_save_and_upload(ClassBuilder& builder, const py::module_& module) {
  return builder.method(
      "save_and_upload",
      kSave.params({{"final_upload", py::bool_(false)}, {"failed_upload", py::bool_(false)}}),
      "Save the adapter, the metric tables and meta.json into the checkpoint directory and "
      "upload it as a new revision; after a final save the display is stopped.",
      [module](const Args& a) {
        // The flags are judged by truth value, so callers may pass something other than a bool.
        save_and_upload(module, a[kSave("self")], a[kSave("state")],
                        truth(a[kSave("final_upload")]), truth(a[kSave("failed_upload")]));
      });
}

// Takes no flags: the save it starts is marked as failed, not as final.
ClassBuilder& add_trigger(ClassBuilder& builder, const py::module_& module) {
  return builder.method(
      "trigger_final_upload_on_error", kTrigger.params(),
      "Save and upload the checkpoint of a failed run (main process only); a failure is "
      "logged, not raised.",
      [module](const Args& a) {
        save_failed_run(module, a[kTrigger("self")], a[kTrigger("state")]);
      });
}

}  // namespace quorvel::checkpoint
