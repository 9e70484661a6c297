// Trainer callback that keeps a run's metrics in bounded, self-thinning
// histories and drives the process's progress display.
#include <chrono>
#include <cmath>
#include <string>

#include <quorvel/core.hpp>

#include "../checkpoint_upload.hpp"

namespace py = pybind11;

namespace {
using namespace quorvel;

constexpr const char* kCallbackDoc = R"(Collects training, evaluation, GPU usage and (optionally) layer statistics.

Entries are kept in adaptive log buffers that thin themselves to one uniform
step stride, so a long run stays bounded without losing its start. A progress
bar shows the training progress and the current loss. All timestamps are UTC
POSIX seconds. Every event acts only in the world's main process.)";

constexpr const char* kCheckpointDoc = R"(Saves and uploads a checkpoint when the host asks.

``save_and_upload`` writes the adapter, the metric tables of the statistics
callback (Parquet, in "_quorvel/metrics") and the status file "meta.json" into
``output_dir`` and uploads the whole directory (names beginning with "."
excepted) as a new revision of the adapter, which depends on the recipe. The
class handles no Trainer event; ``trigger_final_upload_on_error`` saves a
failed run with the state "failed".)";

// Both descriptions are rich markup: the text column built in the constructor inserts them as
// task.description, and the leading tag sets the colour.
constexpr const char* kTrainingDescription = "[green]Training";
constexpr const char* kEvaluationDescription = "[yellow]Evaluating";

// Interned names of the hot paths; they live as long as the process.
struct Names {
  // The world flag gates every event handler; the local one is asked in addition before an
  // evaluation task is made.
  PyObject* is_world_process_zero = intern("is_world_process_zero");
  PyObject* is_local_process_zero = intern("is_local_process_zero");
  PyObject* global_step = intern("global_step");
  PyObject* total_flos = intern("total_flos");
  PyObject* max_steps = intern("max_steps");
  PyObject* progress = intern("progress");
  PyObject* train_task = intern("train_task");
  PyObject* eval_task = intern("eval_task");
  PyObject* current_step = intern("current_step");
  PyObject* train_logs = intern("train_logs");
  PyObject* eval_logs = intern("eval_logs");
  PyObject* gpu_logs = intern("gpu_logs");
  PyObject* layer_logs = intern("layer_logs");
  PyObject* log_gpu_every = intern("log_gpu_every");
  PyObject* console = intern("console");
  PyObject* should_skip = intern("_should_skip_log_entry");
  PyObject* should_log = intern("_should_log_entry_in_buffer");
  PyObject* update = intern("update");
  PyObject* add = intern("add");
  PyObject* add_task = intern("add_task");
  PyObject* remove_task = intern("remove_task");
  PyObject* to_list = intern("to_list");
  PyObject* get = intern("get");
  PyObject* items = intern("items");
  PyObject* step = intern("step");
  PyObject* loss = intern("loss");
  PyObject* epoch = intern("epoch");
  PyObject* learning_rate = intern("learning_rate");
  PyObject* flos = intern("flos");
  PyObject* timestamp = intern("timestamp");
  PyObject* eval_loss = intern("eval_loss");
  PyObject* eval_runtime = intern("eval_runtime");
  PyObject* eval_samples_per_second = intern("eval_samples_per_second");
  PyObject* eval_steps_per_second = intern("eval_steps_per_second");
  // Keyword names in the form vectorcall takes them: the values stand at the end of the argument
  // array, in the order of the tuple, and only the names travel separately.
  PyObject* completed_keyword = keywords("completed");
  PyObject* current_loss_keyword = keywords("current_loss");
  PyObject* advance_keyword = keywords("advance");
  PyObject* total_keyword = keywords("total");
  // Zero replaces a step missing from an entry. One is the bar total when no usable length is
  // known, and the advance per evaluation batch.
  PyObject* zero = PyLong_FromLong(0);
  PyObject* one = PyLong_FromLong(1);

  static PyObject* keywords(const char* name) { return PyTuple_Pack(1, intern(name)); }
};

// Built on the first call and not at library load, because interning needs a running interpreter.
// The object is never deleted, so the returned reference stays valid for the whole process.
const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

bool flag(py::handle owner, PyObject* name) { return truth(get_attr(owner, name)); }

// mapping.get(key) through the mapping's own lookup; a plain dict directly.
py::object get_value(py::handle mapping, PyObject* key, PyObject* fallback = Py_None) {
  // Only an exact dict takes the shortcut. A subclass may override `get`, so it goes through the
  // method call below.
  if (PyDict_CheckExact(mapping.ptr())) {
    // The lookup gives a borrowed reference, and null both for a missing key and for a failed hash
    // or comparison; only the error indicator tells the two apart. The borrow below then takes a
    // reference of its own.
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback);
  }
  // Slot 0 is the receiver and counts as an argument. With a None fallback only two are passed and
  // the mapping's own default applies; any other fallback is passed as the third.
  PyObject* arguments[] = {mapping.ptr(), key, fallback};
  return steal(PyObject_VectorcallMethod(names().get, arguments,
                                         (fallback == Py_None ? 2 : 3), nullptr));
}

// method(self, *positional, **{keyword_names: values}) by vectorcall.
py::object call(py::handle self, PyObject* method, std::initializer_list<PyObject*> values,
                PyObject* keyword_names = nullptr) {
  // Room for the receiver and three values; a caller that needs more must enlarge the array first.
  PyObject* arguments[4] = {self.ptr()};
  size_t count = 1;
  for (PyObject* value : values) arguments[count++] = value;
  // The positional count includes the receiver and leaves out keyword values. For `update(task,
  // completed=step)` count is 3 with one keyword name, so positional is 2 and the last slot is
  // matched with "completed".
  size_t positional = count - (keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0);
  return steal(PyObject_VectorcallMethod(method, arguments, positional, keyword_names));
}

// Fractional seconds of the wall clock, which can step back when the system time is set. The order
// of stored entries therefore rests on their step, not on this value.
double utc_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

// Looks only at Python floats and their subclasses. None, integers and strings are not NaN here,
// nor is a NaN held in another type such as a tensor.
bool is_nan_float(PyObject* value) {
  return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value));
}

// ---------------------------------------------------------------------------
// Parameter lists

constexpr ParamList kInit("self", "model", "track_layer_stats", "log_layer_stats_every",
                          "log_gpu_every", "max_train_logs", "max_eval_logs", "max_layer_logs",
                          "max_gpu_logs", "console");
constexpr ParamList kSkip("self", "log_entry");
constexpr ParamList kGate("self", "log_entry", "buffer");
// The Trainer hands each event further keywords, such as the model; the catch-all takes them so
// that they do not fail the call.
constexpr ParamList kEvent("self", "args", "state", "control", "**kwargs");
constexpr ParamList kLog("self", "args", "state", "control", "logs", "**kwargs");
constexpr ParamList kEvaluate("self", "args", "state", "control", "metrics", "**kwargs");
constexpr ParamList kPrediction("self", "args", "state", "control", "eval_dataloader", "**kwargs");
constexpr ParamList kSelf("self");
constexpr ParamList kCheckpointInit("self", "client", "adapter", "recipe_id", "recipe_revision",
                                    "stats_callback", "output_dir", "upload_interval_minutes");
constexpr auto& kUpload = checkpoint::kUploadParams;

// The status file of the simpler checkpoint class is written without a log
// line on failure; its save then fails with the write's error.
constexpr checkpoint::Policy kCheckpointPolicy{/*log_status_write_failure=*/false};

// ---------------------------------------------------------------------------
// Construction

void initialize(const py::module_& module, const Args& a) {
  py::handle self = a[kInit("self")];
  struct IntegerSetting {
    const char* name;
    py::handle value;
    bool at_least_one;
  };
  // A zero interval would fail every log event and a size below 1 every store,
  // so both are refused before anything is made; the layer interval governs
  // nothing and is only stored.
  const IntegerSetting integer_settings[] = {
      {"log_layer_stats_every", a[kInit("log_layer_stats_every")], false},
      {"log_gpu_every", a[kInit("log_gpu_every")], true},
      {"max_train_logs", a[kInit("max_train_logs")], true},
      {"max_eval_logs", a[kInit("max_eval_logs")], true},
      {"max_layer_logs", a[kInit("max_layer_logs")], true},
      {"max_gpu_logs", a[kInit("max_gpu_logs")], true}};
  // All types are checked before any range, so the loop below can view each value as a Python
  // integer without converting it.
  for (const IntegerSetting& setting : integer_settings) expect_int(setting.value, setting.name);
  for (const IntegerSetting& setting : integer_settings) {
    // Compared as Python integers, so a value too large for a C type is still judged rightly. 1
    // passes, 0 and -5 raise.
    if (setting.at_least_one && py::reinterpret_borrow<py::int_>(setting.value) < py::int_(1)) {
      raise(PyExc_ValueError, std::string(setting.name) + " must be at least 1, got " +
                                  py::str(setting.value).cast<std::string>());
    }
  }
  py::handle console_given = a[kInit("console")];
  // Runs after the checks, so a refused setting leaves the object without any of the attributes
  // below.
  module.attr("TrainerCallback").attr("__init__")(self);

  self.attr("model") = a[kInit("model")];
  self.attr("track_layer_stats") = a[kInit("track_layer_stats")];
  self.attr("log_layer_stats_every") = a[kInit("log_layer_stats_every")];
  self.attr("log_gpu_every") = a[kInit("log_gpu_every")];
  // A console that tests false counts as not given. The one chosen here is shared: the progress
  // display receives it and `on_evaluate` prints its panel to it.
  py::object console = truth(console_given) ? py::reinterpret_borrow<py::object>(console_given)
                                            : module.attr("Console")();
  self.attr("console") = console;

  py::object buffer = module.attr("AdaptiveLogBuffer");
  self.attr("train_logs") = buffer(py::arg("max_size") = a[kInit("max_train_logs")]);
  self.attr("eval_logs") = buffer(py::arg("max_size") = a[kInit("max_eval_logs")]);
  py::object partial = module.attr("functools").attr("partial");
  py::object defaultdict = module.attr("defaultdict");
  // Histories are made on demand: indexing with a new key calls the partial, which builds a buffer
  // for that key alone. The limit thus holds per key; with `max_gpu_logs` 2000 and four GPUs there
  // are four buffers of size 2000.
  self.attr("layer_logs") =
      defaultdict(partial(buffer, py::arg("max_size") = a[kInit("max_layer_logs")]));
  self.attr("gpu_logs") =
      defaultdict(partial(buffer, py::arg("max_size") = a[kInit("max_gpu_logs")]));

  // The columns stand left to right in this order. The braces in the templates are filled in by
  // rich for each task when it draws, so they must reach it unformatted. A bar width of None lets
  // the bar take the free space.
  py::tuple columns = py::make_tuple(
      module.attr("SpinnerColumn")(),
      module.attr("TextColumn")("[progress.description]{task.description}",
                                py::arg("justify") = "right", py::arg("style") = "bold green"),
      module.attr("BarColumn")(py::arg("bar_width") = py::none()),
      module.attr("TaskProgressColumn")(
          "[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}",
          py::arg("justify") = "right"),
      module.attr("CustomLossColumn")(), module.attr("TimeElapsedColumn")(),
      module.attr("TimeRemainingColumn")());
  self.attr("progress") =
      module.attr("ProgressWrapper")(*columns, py::arg("console") = console, py::arg("expand") = true);
  // None means that no task is held. The event handlers add tasks when they need them, and
  // `remove_held_task` puts None back.
  self.attr("train_task") = py::none();
  self.attr("eval_task") = py::none();
  // Follows the global step through `on_step_end`, so it stays 0 in processes other than the
  // world's main one.
  self.attr("current_step") = py::int_(0);
}

// ---------------------------------------------------------------------------
// Entry gate

bool should_skip_log_entry(py::handle log_entry) {
  // Must come before the walk, because PyDict_Next works only on a real dict.
  expect_dict(log_entry, "log_entry");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // The walk uses borrowed references and stops at the first offending value. The key is compared
  // only once its value has proved to be NaN.
  while (PyDict_Next(log_entry.ptr(), &position, &key, &value)) {
    if (!is_nan_float(value)) continue;
    // The comparison can run Python code and fail, hence the check for a negative result. {"step":
    // 10, "loss": nan} is skipped, while {"step": nan, "loss": 0.5} and {"step": 10, "loss": None}
    // are not.
    int is_step = PyObject_RichCompareBool(key, names().step, Py_EQ);
    if (is_step < 0) throw py::error_already_set();
    if (is_step == 0) return true;
  }
  return false;
}

bool should_log_entry_in_buffer(py::handle self, py::handle log_entry, py::handle buffer) {
  expect_dict(log_entry, "log_entry");
  const Names& k = names();
  // Asked through the object, so a subclass's override decides. It comes before the buffer is
  // read, so a NaN entry is refused even when the buffer is empty.
  if (truth(call(self, k.should_skip, {log_entry.ptr()}))) return false;
  py::object held = call(buffer, k.to_list, {});
  Py_ssize_t count = PyObject_Length(held.ptr());
  if (count < 0) throw py::error_already_set();
  if (count == 0) return true;
  // The last item counts as the newest, which holds as long as entries enter the buffer in rising
  // step order, as this gate makes them.
  py::object newest = steal(PySequence_GetItem(held.ptr(), count - 1));
  py::object new_step = get_value(log_entry, k.step, k.zero);
  py::object newest_step = get_value(newest, k.step, k.zero);
  // The new step must be strictly later: with 100 as the newest, 100 is refused and 101 admitted.
  // A repeated event therefore adds no duplicate, and after a fall in the step count nothing is
  // stored until the old maximum is passed.
  int not_later = PyObject_RichCompareBool(new_step.ptr(), newest_step.ptr(), Py_LE);
  if (not_later < 0) throw py::error_already_set();
  return not_later == 0;
}

// The single way into the buffers for both event handlers that store entries. A refused entry is
// dropped without a sign to the caller, so code after this call must not assume it was stored.
void offer(py::handle self, py::handle entry, py::handle buffer) {
  const Names& k = names();
  if (truth(call(self, k.should_log, {entry.ptr(), buffer.ptr()}))) call(buffer, k.add, {entry.ptr()});
}

// ---------------------------------------------------------------------------
// Training events

void on_train_begin(py::handle self, py::handle state) {
  const Names& k = names();
  if (!flag(state, k.is_world_process_zero)) return;
  py::object progress = get_attr(self, k.progress);
  if (!flag(self, k.train_task)) {
    py::object max_steps = get_attr(state, k.max_steps);
    // A `max_steps` of 0 or None gives a total of 1, so that the bar always has a total to count
    // towards.
    py::object total = truth(max_steps) ? max_steps : py::reinterpret_borrow<py::object>(k.one);
    set_attr(self, k.train_task,
        call(progress, k.add_task, {py::str(kTrainingDescription).ptr(), total.ptr()},
             k.total_keyword));
  }
  // The task is added first, so the display opens with the bar in place. The start is requested on
  // each train begin, also when the task already exists.
  progress.attr("start")();
}

void on_step_end(py::handle self, py::handle state) {
  const Names& k = names();
  if (!flag(state, k.is_world_process_zero)) return;
  py::object step = get_attr(state, k.global_step);
  // Set before the task is looked at, so the attribute stays current even when there is no bar.
  set_attr(self, k.current_step, step);
  // Without a training task (callback added mid-run, or after train end)
  // there is nothing to advance.
  py::object task = get_attr(self, k.train_task);
  if (!truth(task)) return;
  // Passes the absolute step and not an increment, so a run resumed at step 500 shows 500 at once
  // and a missed event corrects itself at the next one.
  call(get_attr(self, k.progress), k.update, {task.ptr(), step.ptr()}, k.completed_keyword);
}

bool on_gpu_sampling_step(py::handle step, py::handle interval) {
  // Plain integers that fit a C long long are handled without making Python objects; subclasses
  // and larger values take the Python remainder below.
  if (PyLong_CheckExact(step.ptr()) && PyLong_CheckExact(interval.ptr())) {
    int overflow = 0;
    long long a = PyLong_AsLongLongAndOverflow(step.ptr(), &overflow);
    // The second conversion is skipped after an overflow, because it would reset the flag and hide
    // the failure of the first.
    long long b = overflow == 0 ? PyLong_AsLongLongAndOverflow(interval.ptr(), &overflow) : 0;
    // With interval 50, steps 0 and 100 sample and 120 does not. A zero interval, possible if the
    // attribute is changed after construction, must not reach the C remainder; Python's raises
    // ZeroDivisionError instead.
    if (overflow == 0 && b != 0) return a % b == 0;
  }
  return !truth(steal(PyNumber_Remainder(step.ptr(), interval.ptr())));
}

void on_log(const py::module_& module, py::handle self, py::handle state, py::handle logs) {
  const Names& k = names();
  if (!flag(state, k.is_world_process_zero)) return;
  // Ends the event for the default None as well, before any entry is built or GPU sampled.
  if (!PyDict_Check(logs.ptr())) return;

  py::object step = get_attr(state, k.global_step);
  py::object loss = get_value(logs, k.loss);
  // The entry has a fixed set of keys, so the stored rows share the same columns; other logged
  // values are not kept. A missing key becomes None, which the NaN gate lets through.
  py::dict entry;
  entry[py::handle(k.step)] = step;
  entry[py::handle(k.loss)] = loss;
  entry[py::handle(k.epoch)] = get_value(logs, k.epoch);
  entry[py::handle(k.learning_rate)] = get_value(logs, k.learning_rate);
  entry[py::handle(k.flos)] = get_attr(state, k.total_flos);
  entry[py::handle(k.timestamp)] = py::float_(utc_seconds());
  offer(self, entry, get_attr(self, k.train_logs));

  // Decided apart from the fate of the training entry: a NaN loss still leaves the GPU sample.
  // Sampling happens only at log events, so with logs every 20 steps and an interval of 50 it
  // falls on 100, 200, 300.
  if (on_gpu_sampling_step(step, get_attr(self, k.log_gpu_every))) {
    py::object sample = module.attr("log_gpu_utilization")(step);
    py::object per_gpu = get_attr(self, k.gpu_logs);
    for (py::handle pair : call(sample, k.items, {})) {
      py::object index = pair[py::int_(0)];
      py::object gpu_entry = pair[py::int_(1)];
      // Real indexing is needed here, since `get` would not run the defaultdict's factory. The
      // first sample of a GPU creates its buffer, and each GPU is gated against its own newest
      // step.
      offer(self, gpu_entry, steal(PyObject_GetItem(per_gpu.ptr(), index.ptr())));
    }
  }

  // Without a usable loss the bar is left alone and goes on showing the last one it was given.
  if (loss.is_none() || is_nan_float(loss.ptr())) return;
  py::object task = get_attr(self, k.train_task);
  if (!truth(task)) return;
  // The bar receives text, not a number: 0.123456 becomes "0.1235".
  py::object shown = steal(PyObject_Format(loss.ptr(), py::str(".4f").ptr()));
  call(get_attr(self, k.progress), k.update, {task.ptr(), shown.ptr()}, k.current_loss_keyword);
}

// ---------------------------------------------------------------------------
// Evaluation, train end and the snapshot

void on_prediction_step(py::handle self, py::handle state, py::handle eval_dataloader) {
  const Names& k = names();
  if (!flag(state, k.is_world_process_zero)) return;
  py::object progress = get_attr(self, k.progress);
  // The task is made at the first batch of an evaluation and needs both process flags; later
  // batches find it held.
  if (!flag(self, k.eval_task) && flag(state, k.is_local_process_zero)) {
    // The total counts batches. A missing or empty loader tests false and gives 1.
    py::object total = truth(eval_dataloader) ? py::int_(py::len(eval_dataloader))
                                              : py::reinterpret_borrow<py::object>(k.one);
    set_attr(self, k.eval_task,
        call(progress, k.add_task, {py::str(kEvaluationDescription).ptr(), total.ptr()},
             k.total_keyword));
  }
  py::object task = get_attr(self, k.eval_task);
  // Runs for the batch that created the task too, so ten batches end at 10 of 10.
  if (truth(task)) call(progress, k.update, {task.ptr(), k.one}, k.advance_keyword);
}

// Every key and value is escaped, so a metric text such as "[/x]" shows as
// itself instead of being read as markup.
py::str panel_body(const py::module_& module, py::handle metrics) {
  // Only the key and value texts are escaped; the bold tags of the template must stay markup.
  py::object escape = module.attr("escape");
  py::list lines;
  for (py::handle pair : call(metrics, names().items, {})) {
    lines.append(py::str("[bold]{}[/bold]: {}")
                     .format(escape(py::str(pair[py::int_(0)])), escape(py::str(pair[py::int_(1)]))));
  }
  return py::str("\n").attr("join")(lines);
}

// Does nothing when no task is held, so callers need not check. The attribute is cleared only
// after the removal, so a removal that raises leaves the task still recorded.
void remove_held_task(py::handle self, PyObject* attribute) {
  py::object task = get_attr(self, attribute);
  if (!truth(task)) return;
  call(get_attr(self, names().progress), names().remove_task, {task.ptr()});
  set_attr(self, attribute, py::none());
}

void on_evaluate(const py::module_& module, py::handle self, py::handle state, py::handle metrics) {
  const Names& k = names();
  if (!flag(state, k.is_world_process_zero)) return;
  // Done before the panel is printed, and so that the next evaluation starts a new task with its
  // own total and a count from zero.
  remove_held_task(self, k.eval_task);

  py::dict entry;
  entry[py::handle(k.step)] = get_attr(state, k.global_step);
  for (PyObject* key : {k.eval_loss, k.eval_runtime, k.eval_samples_per_second,
                        k.eval_steps_per_second, k.epoch}) {
    // Asks the object's own `get` without a default, so a metric that was not computed is stored
    // as None and does not block the entry.
    entry[py::handle(key)] = call(metrics, k.get, {key});
  }
  entry[py::handle(k.timestamp)] = py::float_(utc_seconds());
  // A NaN metric or a second evaluation at the same step is not stored, yet its panel is still
  // printed below.
  offer(self, entry, get_attr(self, k.eval_logs));

  py::object console = get_attr(self, k.console);
  if (!truth(console)) return;
  py::str body = panel_body(module, metrics);
  py::str title = py::str("Evaluation Results (Step {})")
                      .format(module.attr("escape")(py::str(get_attr(state, k.global_step))));
  // Printing through the console that the progress display also received lets rich place the panel
  // above the live bars instead of breaking them.
  console.attr("print")(
      module.attr("Panel")(body, py::arg("title") = title, py::arg("border_style") = "yellow"));
}

void on_train_end(py::handle self, py::handle state) {
  if (!flag(state, names().is_world_process_zero)) return;
  // With the attribute back at None, later step and log events leave the display alone, and a new
  // train begin adds a fresh task. The evaluation task goes too, in case an evaluation was cut
  // short.
  remove_held_task(self, names().train_task);
  remove_held_task(self, names().eval_task);
}

// Walks the existing items, so reading a snapshot never makes the defaultdict create a buffer. No
// buffers give an empty dict.
py::dict lists_of(py::handle buffers) {
  py::dict lists;
  for (py::handle pair : call(buffers, names().items, {})) {
    lists[pair[py::int_(0)]] = call(pair[py::int_(1)], names().to_list, {});
  }
  return lists;
}

py::dict get_all_metrics(py::handle self) {
  const Names& k = names();
  py::dict gpu = lists_of(get_attr(self, k.gpu_logs));
  py::dict layers = lists_of(get_attr(self, k.layer_logs));
  py::dict snapshot;
  // No copy is made here: each value is exactly what the buffer's `to_list` returns.
  snapshot["train"] = call(get_attr(self, k.train_logs), k.to_list, {});
  snapshot["eval"] = call(get_attr(self, k.eval_logs), k.to_list, {});
  snapshot["gpu"] = gpu;
  snapshot["layers"] = layers;
  return snapshot;
}

void initialize_checkpoint(const py::module_& module, const Args& a) {
  checkpoint::initialize(module, a[kCheckpointInit("self")], a[kCheckpointInit("client")],
                         a[kCheckpointInit("adapter")], a[kCheckpointInit("recipe_id")],
                         a[kCheckpointInit("recipe_revision")],
                         a[kCheckpointInit("stats_callback")], a[kCheckpointInit("output_dir")],
                         a[kCheckpointInit("upload_interval_minutes")]);
}

// Revisions of the simpler class depend on the recipe alone.
py::list recipe_dependency(const py::module_& module, py::handle self) {
  py::list references;
  // The recipe is read from the object at each upload, so a change to these attributes takes
  // effect with the next revision.
  references.append(checkpoint::resource_ref(module, self.attr("recipe_id"),
                                             self.attr("recipe_revision"), "recipe"));
  return references;
}

// The base class is read from the module at this point, so it must already be bound. Methods that
// need other names capture the module and look them up when called, so a replaced module attribute
// is seen by the next call.
void define_statistics_callback(const py::module_& module) {
  ClassBuilder(module, "StatisticsCollectionCallback", kCallbackDoc,
               py::make_tuple(module.attr("TrainerCallback")))
      .method("__init__",
              kInit.params({{"track_layer_stats", py::bool_(true)},
                            {"log_layer_stats_every", py::int_(200)},
                            {"log_gpu_every", py::int_(50)},
                            {"max_train_logs", py::int_(4000)},
                            {"max_eval_logs", py::int_(500)},
                            {"max_layer_logs", py::int_(500)},
                            {"max_gpu_logs", py::int_(2000)},
                            {"console", py::none()}}),
              nullptr, [module](const Args& a) { initialize(module, a); })
      .method("_should_skip_log_entry", kSkip.params(),
              "True when a value other than the step is a float NaN.",
              [](const Args& a) { return py::bool_(should_skip_log_entry(a[kSkip("log_entry")])); })
      .method("_should_log_entry_in_buffer", kGate.params(),
              "True when the entry is not skipped and its step is later than the newest entry "
              "of the buffer (an empty buffer admits any entry).",
              [](const Args& a) {
                return py::bool_(should_log_entry_in_buffer(a[kGate("self")], a[kGate("log_entry")],
                                                            a[kGate("buffer")]));
              })
      .method("on_train_begin", kEvent.params(),
              "Add the training task (once) and start the display.",
              [](const Args& a) { on_train_begin(a[kEvent("self")], a[kEvent("state")]); })
      .method("on_step_end", kEvent.params(), "Move the training task to the global step.",
              [](const Args& a) { on_step_end(a[kEvent("self")], a[kEvent("state")]); })
      .method("on_log", kLog.params({{"logs", py::none()}}),
              "Store a training entry (and GPU entries at sampling steps); show the loss.",
              [module](const Args& a) {
                on_log(module, a[kLog("self")], a[kLog("state")], a[kLog("logs")]);
              })
      .method("on_evaluate", kEvaluate.params(),
              "End the evaluation task, store the evaluation entry and print the results panel.",
              [module](const Args& a) {
                on_evaluate(module, a[kEvaluate("self")], a[kEvaluate("state")],
                            a[kEvaluate("metrics")]);
              })
      .method("on_prediction_step", kPrediction.params(),
              "Show the evaluation task and advance it by one batch.",
              [](const Args& a) {
                on_prediction_step(a[kPrediction("self")], a[kPrediction("state")],
                                   a[kPrediction("eval_dataloader")]);
              })
      .method("on_train_end", kEvent.params(),
              "Remove the training and evaluation tasks; the display keeps running.",
              [](const Args& a) { on_train_end(a[kEvent("self")], a[kEvent("state")]); })
      .method("get_all_metrics", kSelf.params(),
              "The buffers' own lists: train, eval, and per GPU and per layer.",
              [](const Args& a) { return get_all_metrics(a[kSelf("self")]); })
      .finish();
}

// Handles no Trainer event: it saves only when the host calls it.
void define_checkpoint_class(const py::module_& module) {
  // The builder stays open while the shared routines add their methods to it, so `finish` comes
  // last.
  ClassBuilder builder(module, "CheckpointAndUploadCallback", kCheckpointDoc,
                       py::make_tuple(module.attr("TrainerCallback")));
  builder.method("__init__",
                 kCheckpointInit.params({{"output_dir", py::str("./checkpoint")},
                                         {"upload_interval_minutes", py::int_(5)}}),
                 nullptr, [module](const Args& a) { initialize_checkpoint(module, a); });
  checkpoint::add_update_meta(builder, module, kCheckpointPolicy);
  builder.method("_upload_to_quorvel", kUpload.params({{"final_upload", py::bool_(false)}}),
                 checkpoint::kUploadDoc, [module](const Args& a) {
                   py::handle self = a[kUpload("self")];
                   // The dependency list is what this class adds to the shared upload; it is built
                   // anew for each call.
                   checkpoint::upload(module, self, recipe_dependency(module, self));
                 });
  checkpoint::add_save_and_upload(builder, module);
  checkpoint::add_trigger(builder, module);
  builder.finish();
}

}  // namespace

QUORVEL_MODULE(statistic, m) {
  m.doc() = "Trainer callbacks that collect training statistics, and a checkpoint-and-upload "
            "class that the host calls.";
  // All names are bound before the two classes are defined, because both definitions read
  // TrainerCallback from the module at once. The others are first needed when an object is
  // constructed or an event arrives.
  checkpoint::bind_dependencies(m);
  m.attr("Console") = py::module_::import("rich.console").attr("Console");
  m.attr("Panel") = py::module_::import("rich.panel").attr("Panel");
  m.attr("escape") = py::module_::import("rich.markup").attr("escape");
  py::module_ rich_progress = py::module_::import("rich.progress");
  // Bound under their own names, since the constructor fetches each column class from this module
  // by that name.
  for (const char* column : {"SpinnerColumn", "TextColumn", "BarColumn", "TaskProgressColumn",
                             "TimeElapsedColumn", "TimeRemainingColumn"}) {
    m.attr(column) = rich_progress.attr(column);
  }
  py::module_ progress = py::module_::import("quorvel_sdk.fast.progress");
  m.attr("ProgressWrapper") = progress.attr("ProgressWrapper");
  m.attr("CustomLossColumn") = progress.attr("CustomLossColumn");
  m.attr("AdaptiveLogBuffer") =
      py::module_::import("quorvel_sdk.fast.train.metric_history").attr("AdaptiveLogBuffer");
  m.attr("log_gpu_utilization") =
      py::module_::import("quorvel_sdk.utils.trainlogs").attr("log_gpu_utilization");
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
  m.attr("functools") = py::module_::import("functools");
  m.attr("math") = py::module_::import("math");

  define_statistics_callback(m);
  define_checkpoint_class(m);
}
