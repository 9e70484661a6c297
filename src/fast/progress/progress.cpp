// The one progress display of the process. It keeps any number of tasks but
// shows one of them, the active task, on a single element: the one row of a
// rich live display, or a single tqdm bar (USE_TQDM).
#include <array>
#include <string>
#include <string_view>

#include <quorvel/core.hpp>
#include <quorvel/display.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

constexpr const char* kWrapperDoc = R"(One progress display per process, shown on a rich live display or a tqdm bar.

Every construction returns the same object; only the first one that runs to
its end takes effect and fixes the display mode from USE_TQDM ("1", "true" or
"yes" select tqdm). Tasks are kept as records; the single display element
shows the active task, which is the task updated last.)";

// Defaults that apply when the constructor's keywords leave the matching format out. The
// description format goes through str.format with a `task` object, so "[bold]{task.description}"
// and "Epoch 1" give "[bold]Epoch 1".
constexpr const char* kDefaultDescriptionFormat = "[bold]{task.description}";
constexpr const char* kDefaultPercentageFormat = "[progress.percentage]{task.percentage:>3.0f}%";
constexpr const char* kDefaultLossFormat = "[bold red]Loss: {task.fields[current_loss]}";

// Rich placeholders that mean nothing on a plain bar, removed in this order.
constexpr std::array<std::string_view, 5> kPlaceholders = {
    "{task.description}", "{task.percentage}", "{task.completed}", "{task.total}",
    "{task.fields[current_loss]}"};

// Interned names of the hot paths; they live as long as the process.
struct Names {
  PyObject* initialized = intern("_initialized");
  PyObject* use_tqdm = intern("use_tqdm");
  PyObject* tasks_state = intern("tasks_state");
  PyObject* active_task_id = intern("active_task_id");
  PyObject* display_task_id = intern("display_task_id");
  PyObject* live = intern("live");
  PyObject* tqdm_instance = intern("tqdm_instance");
  PyObject* known_fields = intern("known_fields");
  PyObject* rich_formats = intern("rich_formats");
  PyObject* progress = intern("progress");
  PyObject* description = intern("description");
  PyObject* total = intern("total");
  PyObject* completed = intern("completed");
  PyObject* fields = intern("fields");
  PyObject* percentage = intern("percentage");
  PyObject* unit = intern("unit");
  PyObject* update = intern("update");
  PyObject* update_display = intern("_update_display");
  PyObject* recreate_tqdm = intern("_recreate_tqdm_if_needed");
  PyObject* format_description = intern("_format_description");
  PyObject* clean_markup = intern("_clean_rich_markup");
  PyObject* n = intern("n");
  PyObject* desc = intern("desc");
  PyObject* postfix = intern("postfix");
  PyObject* set_description = intern("set_description");
  PyObject* set_postfix = intern("set_postfix");
  PyObject* refresh = intern("refresh");
  PyObject* close = intern("close");
  PyObject* strip = intern("strip");
  // New references that are held for good, so code handing them out must borrow them;
  // percentage_of does this and leaves the held count intact.
  PyObject* hundred = PyLong_FromLong(100);
  PyObject* zero = PyLong_FromLong(0);
  PyObject* empty = intern("");
};

// Built on the first call, which must hold the GIL. The object is never deleted, so no destructor
// touches Python references at process exit.
const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

using namespace wrapper_params;
constexpr ParamList kTaskState("self", "task_state");


// PyObject_GetItem returns a new reference, so the result is stolen, not borrowed. An absent key
// raises; lookup is the variant for keys that may be missing.
py::object item(py::handle mapping, PyObject* key) {
  PyObject* value = PyObject_GetItem(mapping.ptr(), key);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle key) {
  int found = PySequence_Contains(container.ptr(), key.ptr());
  // The C API answers -1 on error, 0 or 1 otherwise, so the error must be split off before the
  // result is read as a bool.
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// mapping[key], or a null object when the key is absent.
py::object lookup(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    // A null here means either an absent key or a failed hash or comparison; only PyErr_Occurred
    // tells them apart. The value is a borrowed reference, hence reinterpret_borrow, which also
    // turns null into the null object callers test for.
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
  }
  if (!contains(mapping, key)) return py::object();
  return item(mapping, key.ptr());
}

// Looks the method up by name on the object, so an override in a Python subclass is what runs.
py::object call_method(py::handle self, PyObject* name, py::handle argument) {
  PyObject* result = PyObject_CallMethodOneArg(self.ptr(), name, argument.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object call_method(py::handle self, PyObject* name) {
  PyObject* result = PyObject_CallMethodNoArgs(self.ptr(), name);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool equal(py::handle a, py::handle b) {
  // Identity counts as equality and skips the comparison. For other pairs the comparison may run
  // Python code and raise, for instance when its result has no single truth value.
  if (a.ptr() == b.ptr()) return true;
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

void log_error(const py::module_& module, const std::string& message) {
  // The logger is reached through the module's `logging` attribute at call time, and getLogger
  // without a name gives the root logger.
  module.attr("logging").attr("getLogger")().attr("error")(message);
}

// ---------------------------------------------------------------------------
// Markup cleaning: the placeholders, then every "[...]" group up to its first
// closing bracket (line breaks included), in one left-to-right pass.

std::string remove_all(std::string text, std::string_view pattern) {
  // Copies the stretches between matches, always searching the original text, so a pattern that
  // only forms by joining two kept pieces stays. With "a{task.total}b{task.total}" the result is
  // "ab". The pattern must not be empty, or `from` would never advance.
  std::string kept;
  size_t from = 0;
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from)) {
    kept.append(text, from, at - from);
    from = at + pattern.size();
  }
  // After a match `from` is at least the pattern's length, so zero means there was no match and
  // the text can go back unchanged.
  if (from == 0) return text;
  kept.append(text, from, std::string::npos);
  return kept;
}

// Brackets do not nest: a group ends at the first "]" after its "[". "[bold]a[b[c]d" loses
// "[bold]" and "[b[c]" and gives "ad". A "]" with no opening bracket before it is ordinary text.
std::string remove_bracket_groups(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '[') {
      size_t closing = text.find(']', at + 1);
      if (closing == std::string::npos) {
        // If no "]" follows this "[", none follows a later one either, so the whole rest is kept
        // as text, opening bracket included.
        kept.append(text, at, std::string::npos);
        break;
      }
      at = closing + 1;
    } else {
      kept.push_back(text[at++]);
    }
  }
  return kept;
}

// Works on UTF-8 bytes and hands the result to Python's strip. "[bold red]Loss:
// {task.fields[current_loss]}" first loses the placeholder, then "[bold red]", and the remaining
// "Loss: " is stripped to "Loss:".
py::object clean_rich_markup(py::handle text) {
  expect_str(text, "text");
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::str("");
  Py_ssize_t size = 0;
  // Brackets are ASCII, so the UTF-8 bytes can be cut without splitting a
  // character; lone surrogates cannot be encoded and take the "surrogatepass" route.
  py::bytes encoded = py::reinterpret_steal<py::bytes>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!encoded) throw py::error_already_set();
  char* data = nullptr;
  // `data` points into `encoded`, which must stay alive until the copy below is made. Passing a
  // size pointer also lets the text contain null characters, which would otherwise be an error.
  if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) throw py::error_already_set();
  std::string cleaned(data, static_cast<size_t>(size));
  // Placeholders must go before the bracket groups: one of them contains "[current_loss]", and
  // cutting that first would leave "{task.fields}" behind, which no pattern matches.
  for (std::string_view placeholder : kPlaceholders) cleaned = remove_all(std::move(cleaned), placeholder);
  cleaned = remove_bracket_groups(cleaned);
  PyObject* decoded = PyUnicode_DecodeUTF8(cleaned.data(), static_cast<Py_ssize_t>(cleaned.size()),
                                           "surrogatepass");
  if (decoded == nullptr) throw py::error_already_set();
  // Stripping happens in Python, after decoding, so Unicode whitespace is trimmed too, including
  // what removed tags leave at the ends.
  return call_method(py::reinterpret_steal<py::object>(decoded), names().strip);
}

// ---------------------------------------------------------------------------
// Construction, start and stop

void initialize(const py::module_& module, const Args& a) {
  py::handle self = a[kInit("self")];
  py::handle columns_given = a[kInit("progress_args")];
  py::handle console = a[kInit("console")];
  py::dict options = py::reinterpret_borrow<py::dict>(a[kInit("progress_kwargs")]);
  const Names& k = names();
  // A repeated construction runs __init__ again on the same object. Returning here keeps the held
  // tasks and the running display, and ignores the new arguments.
  if (truth(get_attr(self, k.initialized))) return;

  bool use_tqdm = tqdm_mode_requested(module.attr("os"));
  set_attr(self, k.use_tqdm, py::bool_(use_tqdm));
  set_attr(self, k.tasks_state, py::dict());
  set_attr(self, k.active_task_id, py::none());
  set_attr(self, k.display_task_id, py::none());
  set_attr(self, k.live, py::bool_(false));
  set_attr(self, k.tqdm_instance, py::none());
  set_attr(self, k.known_fields, py::set());

  py::dict formats;
  // The three formats are popped, not read, because whatever remains in `options` is passed on to
  // the Progress constructor below.
  formats["description"] = options.attr("pop")("description_format", kDefaultDescriptionFormat);
  formats["percentage"] = options.attr("pop")("percentage_format", kDefaultPercentageFormat);
  formats["loss"] = options.attr("pop")("loss_format", kDefaultLossFormat);
  set_attr(self, k.rich_formats, formats);

  // `progress` is set in rich mode only, so code that reads it has to check use_tqdm first, as
  // start, stop, remove_task and update_display do.
  if (!use_tqdm) {
    py::object columns = options.attr("pop")("columns", py::list());
    py::list ordered;
    if (truth(columns)) {
      for (py::handle column : columns) ordered.append(column);
    }
    // Columns from the `columns` keyword come first, the positional ones after them; this is their
    // order on the row.
    for (py::handle column : columns_given) ordered.append(column);
    options["console"] = console.is_none() ? module.attr("Console")() : py::reinterpret_borrow<py::object>(console);
    set_attr(self, k.progress, module.attr("Progress")(*py::tuple(ordered), **options));
  }
  // Set last: if building the Progress object raises, the flag stays unset and the next
  // construction starts over with its own arguments.
  set_attr(self, k.initialized, py::bool_(true));
}

void start(py::handle self) {
  const Names& k = names();
  // In rich mode a start while already live adds no second row. In tqdm mode there is nothing to
  // open yet; the bar is made by the first drawing.
  if (!truth(get_attr(self, k.use_tqdm)) && !truth(get_attr(self, k.live))) {
    py::object display = get_attr(self, k.progress);
    display.attr("start")();
    // The id of the single row, reused for whichever task is active. The empty text and the total
    // of 100 stand only until a task is drawn.
    set_attr(self, k.display_task_id,
        display.attr("add_task")("", py::arg("total") = 100, py::arg("visible") = true));
  }
  // Raised only after the row exists, because update_display draws as soon as it sees the flag and
  // needs the row's id.
  set_attr(self, k.live, py::bool_(true));
}

void stop(const py::module_& module, py::handle self) {
  const Names& k = names();
  catch_ordinary(
      [&] {
        if (!truth(get_attr(self, k.use_tqdm))) {
          get_attr(self, k.progress).attr("stop")();
        } else {
          py::object bar = get_attr_or_none(self, k.tqdm_instance);
          if (!bar.is_none()) {
            call_method(bar, k.close);
            // Forgetting the closed bar makes the next drawing after a new start build a fresh
            // one.
            set_attr(self, k.tqdm_instance, py::none());
          }
        }
        set_attr(self, k.live, py::bool_(false));
      },
      [&](py::error_already_set& error) {
        // The flag is cleared on the failure path as well, so update_display stops drawing even
        // when the display could not be closed properly.
        set_attr(self, k.live, py::bool_(false));
        log_error(module, "Error stopping progress: " + error_text(error));
      });
}

// ---------------------------------------------------------------------------
// Tasks

// The smaller of `value` and `total` (the value itself when they are equal);
// no cap without a total.
py::object capped(py::handle value, py::handle total) {
  if (total.is_none()) return py::reinterpret_borrow<py::object>(value);
  // Asks whether total < value: with a total of 100, 120 becomes 100, while 100 and 40 pass
  // through as given. There is no lower bound, so a negative value is kept.
  int below = PyObject_RichCompareBool(total.ptr(), value.ptr(), Py_LT);
  if (below < 0) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(below == 1 ? total : value);
}

// completed / total * 100, or 0 without a (non-zero) total.
py::object percentage_of(py::handle completed, py::handle total) {
  // The zero check avoids a division error, so a task with total 0 reports 0 percent. Otherwise 25
  // of 200 gives 0.125 and then 12.5.
  if (total.is_none() || !truth(total)) return py::reinterpret_borrow<py::object>(names().zero);
  PyObject* ratio = PyNumber_TrueDivide(completed.ptr(), total.ptr());
  if (ratio == nullptr) throw py::error_already_set();
  PyObject* percent = PyNumber_Multiply(ratio, names().hundred);
  // Released before the null check, so the ratio is freed whether or not the multiplication
  // succeeded.
  Py_DECREF(ratio);
  if (percent == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(percent);
}

py::object add_task(const Args& a) {
  py::handle self = a[kAddTask("self")];
  py::handle description = a[kAddTask("description")];
  py::handle total = a[kAddTask("total")];
  py::dict extra = py::reinterpret_borrow<py::dict>(a[kAddTask("kwargs")]);
  // All argument checks come before the first change of state, so a rejected call leaves neither a
  // record nor a new known field.
  expect_str(description, "description");
  expect_optional_int(total, "total");
  const Names& k = names();
  if (!truth(get_attr(self, k.use_tqdm))) expect_markup(description);

  py::object tasks = get_attr(self, k.tasks_state);
  py::str task_id(std::to_string(py::len(tasks)));
  py::object known = get_attr(self, k.known_fields);
  for (auto field : extra) known.attr("add")(field.first);

  py::dict fields;
  // The record starts with every known name as None, then the given values overwrite theirs. If
  // "loss" is known and the call passes lr=0.1, the fields become loss=None and lr=0.1.
  for (py::handle name : known) fields[name] = py::none();
  for (auto field : extra) fields[field.first] = field.second;
  py::dict record;
  record[py::handle(k.description)] = description;
  record[py::handle(k.total)] = total;
  record[py::handle(k.completed)] = py::handle(k.zero);
  record[py::handle(k.fields)] = fields;
  record[py::handle(k.percentage)] = py::handle(k.zero);
  set_item(tasks, task_id, record);

  // A new task becomes active only when no task is; otherwise it waits for its first update or for
  // a removal to promote it.
  if (get_attr(self, k.active_task_id).is_none()) {
    set_attr(self, k.active_task_id, task_id);
    // The row id is set by start in rich mode alone, so adding a task before start, or at any time
    // in tqdm mode, draws nothing.
    if (!get_attr(self, k.display_task_id).is_none()) call_method(self, k.update_display, task_id);
  }
  return std::move(task_id);
}

// A name seen for the first time becomes known and is given, as None, to
// every held record that lacks it.
void register_field(py::handle self, py::handle tasks, py::handle name) {
  const Names& k = names();
  py::object known = get_attr(self, k.known_fields);
  // Membership in the known set is the cheap test that spares the walk over all records on each
  // update with familiar names.
  if (contains(known, name)) return;
  known.attr("add")(name);
  for (py::handle record : tasks.attr("values")()) {
    py::object fields = item(record, k.fields);
    if (!contains(fields, name)) set_item(fields, name, py::none());
  }
}

void update(const Args& a) {
  py::handle self = a[kUpdate("self")];
  py::handle task_id = a[kUpdate("task_id")];
  py::handle advance = a[kUpdate("advance")];
  py::handle keywords = a[kUpdate("kwargs")];
  expect_str(task_id, "task_id");
  expect_optional_int(advance, "advance");
  const Names& k = names();
  // Done before the record is touched, so a description that fails the check changes nothing. A
  // plain bar skips it because its text has the markup cut out.
  if (!truth(get_attr(self, k.use_tqdm))) {
    PyObject* description = PyDict_GetItemWithError(keywords.ptr(), k.description);
    if (description == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (description != nullptr) expect_markup(description);
  }

  py::object tasks = get_attr(self, k.tasks_state);
  py::object record = lookup(tasks, task_id);
  // An unknown or already removed id is ignored without an error, but only after the arguments
  // have passed their checks.
  if (!record) return;

  // The advance is applied before the keywords, so an explicit `completed` wins: a task at 10
  // updated with advance=5 and completed=50 ends at 50, not 55.
  if (!advance.is_none()) {
    PyObject* sum = PyNumber_Add(item(record, k.completed).ptr(), advance.ptr());
    if (sum == nullptr) throw py::error_already_set();
    py::object advanced = py::reinterpret_steal<py::object>(sum);
    set_item(record, k.completed, capped(advanced, item(record, k.total)));
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // Keywords are applied in the order they were passed, and `completed` is capped by the total
  // held at that moment. PyDict_Next gives borrowed references and requires that `keywords` itself
  // does not change size inside the loop.
  while (PyDict_Next(keywords.ptr(), &position, &key, &value)) {
    if (PyUnicode_CompareWithASCIIString(key, "completed") == 0) {
      set_item(record, k.completed, capped(value, item(record, k.total)));
    } else if (PyUnicode_CompareWithASCIIString(key, "description") == 0 ||
               PyUnicode_CompareWithASCIIString(key, "total") == 0 ||
               PyUnicode_CompareWithASCIIString(key, "unit") == 0) {
      // These live on the record itself, not among its fields. `unit` is present only once an
      // update has given it, which is why the bar code reads it with lookup.
      set_item(record, key, value);
    } else {
      register_field(self, tasks, key);
      set_item(item(record, k.fields), key, value);
    }
  }
  // Computed after the loop, when both completed and total have their final values; earlier it
  // could combine a new count with an old total.
  set_item(record, k.percentage, percentage_of(item(record, k.completed), item(record, k.total)));
  // The task becomes active even when nothing is drawn because the display is not live.
  // remove_task later relies on this to tell which task the display belongs to.
  set_attr(self, k.active_task_id, task_id);
  call_method(self, k.update_display, task_id);
}

void remove_task(py::handle self, py::handle task_id) {
  expect_str(task_id, "task_id");
  const Names& k = names();
  py::object tasks = get_attr(self, k.tasks_state);
  if (!contains(tasks, task_id)) return;
  // Removing a task that is not active leaves the active id and the display as they are; the
  // promotion below is then skipped too.
  if (equal(get_attr(self, k.active_task_id), task_id)) {
    set_attr(self, k.active_task_id, py::none());
    py::object display_task = get_attr(self, k.display_task_id);
    if (!truth(get_attr(self, k.use_tqdm)) && !display_task.is_none()) {
      // The row stays in place and is blanked to 0 of 100 without text, so a removed last task is
      // no longer shown. If another task remains, its drawing below overwrites this.
      get_attr(self, k.progress)
          .attr("update")(display_task, py::arg("completed") = 0, py::arg("total") = 100,
                          py::arg("description") = "");
    }
  }
  // The deletion must come before the search for a successor, or the removed task could be picked
  // again as the newest.
  if (PyObject_DelItem(tasks.ptr(), task_id.ptr()) != 0) throw py::error_already_set();
  if (py::len(tasks) > 0 && get_attr(self, k.active_task_id).is_none()) {
    // Dicts keep insertion order, so the first key of the reversed iterator is the task added
    // last, not the one updated last. With "0", "1" and "2" held, removing an active "2" makes "1"
    // active.
    py::object last = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), tasks.ptr()));
    if (!last) throw py::error_already_set();
    py::object newest = py::reinterpret_steal<py::object>(PyIter_Next(last.ptr()));
    // The dict is known to be non-empty, so a null here can only mean that the iterator raised.
    if (!newest) throw py::error_already_set();
    set_attr(self, k.active_task_id, newest);
    call_method(self, k.update_display, newest);
  }
}

py::object get_task_progress(py::handle self, py::handle task_id) {
  expect_str(task_id, "task_id");
  py::object record = lookup(get_attr(self, names().tasks_state), task_id);
  return record ? record : py::none();
}

void ensure_all_fields_present(py::handle self, py::handle task_state) {
  expect_dict(task_state, "task_state");
  py::object fields = item(task_state, names().fields);
  for (py::handle name : get_attr(self, names().known_fields)) {
    if (!contains(fields, name)) set_item(fields, name, py::none());
  }
}

// ---------------------------------------------------------------------------
// Drawing

// The last rich description that was formatted; a refresh of an unchanged
// description (every step of a training run) reuses it. Plain references that
// live as long as the process.
struct DescriptionCache {
  PyObject* format = nullptr;
  PyObject* description = nullptr;
  PyObject* result = nullptr;

  PyObject* find(PyObject* wanted_format, PyObject* wanted_description) const {
    // No result means nothing has been kept yet; `format` and `description` are null too and must
    // not reach the comparisons below.
    if (result == nullptr) return nullptr;
    // Only exact str objects take part, since a subclass may format or compare in its own way;
    // anything else is formatted anew each time.
    if (!PyUnicode_CheckExact(wanted_format) || !PyUnicode_CheckExact(wanted_description)) {
      return nullptr;
    }
    if (PyUnicode_Compare(format, wanted_format) != 0) return nullptr;
    if (PyUnicode_Compare(description, wanted_description) != 0) return nullptr;
    return result;
  }

  void keep(PyObject* new_format, PyObject* new_description, PyObject* new_result) {
    if (!PyUnicode_CheckExact(new_format) || !PyUnicode_CheckExact(new_description) ||
        !PyUnicode_CheckExact(new_result)) {
      // Leaving early keeps the previous entry, which stays valid because its three references
      // still belong together.
      return;
    }
    // The new references are taken before the old ones are dropped, because the same object may be
    // both old and new and must not be freed in between.
    Py_INCREF(new_format);
    Py_INCREF(new_description);
    Py_INCREF(new_result);
    Py_XDECREF(format);
    Py_XDECREF(description);
    Py_XDECREF(result);
    format = new_format;
    description = new_description;
    result = new_result;
  }
};

DescriptionCache& description_cache() {
  static DescriptionCache* cache = new DescriptionCache();
  return *cache;
}

py::object format_description(py::handle self, py::handle task_state) {
  expect_dict(task_state, "task_state");
  const Names& k = names();
  py::object description = item(task_state, k.description);
  // The bar cannot show markup, so in tqdm mode the rich format and the cache play no part; the
  // text is just cleaned.
  if (truth(get_attr(self, k.use_tqdm))) return call_method(self, k.clean_markup, description);

  py::object format = item(get_attr(self, k.rich_formats), k.description);
  DescriptionCache& cache = description_cache();
  if (PyObject* known = cache.find(format.ptr(), description.ptr())) {
    return py::reinterpret_borrow<py::object>(known);
  }
  // A fresh, attribute-only type for each formatting, so a format reaches
  // nothing but the description.
  py::object task_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "Task", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
      py::dict());
  py::object task = task_type();
  set_attr(task, k.description, description);
  py::dict keywords;
  keywords["task"] = task;
  py::object result = format.attr("format")(**keywords);
  // The format is whatever object the caller supplied, and its format method need not give str.
  // None is let through, and `keep` then stores nothing.
  if (!result.is_none() && !PyUnicode_Check(result.ptr())) {
    raise(PyExc_TypeError, std::string("the description format must give str, not ") +
                               Py_TYPE(result.ptr())->tp_name);
  }
  cache.keep(format.ptr(), description.ptr(), result.ptr());
  return result;
}

// The bar's description without the ": " that tqdm's set_description appends,
// so that a bar showing the text it was given is kept.
py::object shown_description(py::handle bar) {
  py::object held = get_attr_or_none(bar, names().desc);
  if (held.is_none()) return py::str("");
  if (PyUnicode_Check(held.ptr())) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(held.ptr());
    py::str separator(": ");
    // Compares only the last two characters; the length test keeps the start index from going
    // negative. "Train: " gives "Train", while a new bar that still holds plain "Train" is
    // returned as it is.
    if (length >= 2 && PyUnicode_Tailmatch(held.ptr(), separator.ptr(), length - 2, length, 1) == 1) {
      return py::reinterpret_steal<py::object>(PyUnicode_Substring(held.ptr(), 0, length - 2));
    }
  }
  return held;
}

void recreate_tqdm_if_needed(const py::module_& module, py::handle self, py::handle task_state) {
  expect_dict(task_state, "task_state");
  const Names& k = names();
  py::object bar = get_attr_or_none(self, k.tqdm_instance);
  py::object total = item(task_state, k.total);
  py::object description;
  // The bar is replaced when there is none, when the total differs, or when the cleaned
  // description differs. Otherwise it is kept, because a new tqdm bar restarts its elapsed time
  // and rate.
  bool recreate = bar.is_none();
  if (!recreate) {
    int differs = PyObject_RichCompareBool(get_attr(bar, k.total).ptr(), total.ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    recreate = differs == 1;
  }
  if (!recreate) {
    description = call_method(self, k.clean_markup, item(task_state, k.description));
    recreate = !equal(shown_description(bar), description);
  }
  if (!recreate) return;
  // The old bar is closed before the new one opens, since both use position 0. With leave=True its
  // last state stays on the screen.
  if (!bar.is_none()) call_method(bar, k.close);
  // Still null when the bar was missing or its total differed, as the comparison above was then
  // skipped.
  if (!description) description = call_method(self, k.clean_markup, item(task_state, k.description));
  py::object unit = lookup(task_state, py::handle(k.unit));
  set_attr(self, k.tqdm_instance,
      module.attr("tqdm")(py::arg("total") = total, py::arg("desc") = description,
                          py::arg("unit") = unit ? unit : py::str(""), py::arg("position") = 0,
                          py::arg("leave") = true));
}

// What the bar was last given by set_postfix and what it then held, so that a
// drawing with the same fields skips a call that would only redraw the bar.
struct PostfixCache {
  // The cache owns a reference to the bar. While it does, no other bar can take the same address,
  // so comparing pointers in `holds` is enough to recognise it.
  PyObject* bar = nullptr;
  PyObject* fields = nullptr;
  PyObject* shown = nullptr;

  // Only plain texts are compared: other values can be equal yet display
  // differently (1 and 1.0), change in place, or refuse a truth value (arrays).
  bool holds(py::handle current_bar, py::handle wanted) const {
    if (bar != current_bar.ptr() || fields == nullptr) return false;
    // `wanted` must be a dict. With lr="1e-3" drawn twice on one bar the second call can be
    // skipped; with a float such as loss=0.5 set_postfix runs each time.
    for (auto value : py::reinterpret_borrow<py::dict>(wanted)) {
      if (!PyUnicode_CheckExact(value.second.ptr())) return false;
    }
    // The second comparison notices when the bar's postfix was changed by something other than
    // this cache, in which case it has to be set again.
    return equal(py::handle(fields), wanted) && equal(py::handle(shown), get_attr_or_none(current_bar, names().postfix));
  }

  void keep(py::handle current_bar, py::handle given) {
    // Reads back the text tqdm built from the fields, so this must be called after set_postfix.
    // The given dict is kept without a copy and must not be changed later; draw_tqdm builds a new
    // one for each drawing.
    py::object held = get_attr_or_none(current_bar, names().postfix);
    Py_INCREF(current_bar.ptr());
    Py_INCREF(given.ptr());
    Py_INCREF(held.ptr());
    Py_XDECREF(bar);
    Py_XDECREF(fields);
    Py_XDECREF(shown);
    bar = current_bar.ptr();
    fields = given.ptr();
    shown = held.ptr();
  }
};

PostfixCache& postfix_cache() {
  static PostfixCache* cache = new PostfixCache();
  return *cache;
}

// Whether the bar already holds the description as set_description would store it.
bool shows_description(py::handle bar, py::handle text) {
  if (!PyUnicode_CheckExact(text.ptr())) return false;
  py::object held = get_attr_or_none(bar, names().desc);
  if (!PyUnicode_Check(held.ptr())) return false;
  // tqdm stores an empty description without the separator, so it must not be compared with ": ".
  // For "Train" the stored form is "Train: ", which a newly built bar lacks, so its first drawing
  // still calls set_description.
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return PyUnicode_GET_LENGTH(held.ptr()) == 0;
  py::object stored = py::reinterpret_steal<py::object>(PyUnicode_Concat(text.ptr(), py::str(": ").ptr()));
  if (!stored) throw py::error_already_set();
  return equal(held, stored);
}

// set_description and set_postfix each redraw the bar; the closing refresh
// draws it anyway, so a call that would change nothing is left out.
void draw_tqdm(py::handle self, py::handle record) {
  const Names& k = names();
  // Must run first, as it may replace the bar; the instance is therefore read from self only
  // afterwards.
  call_method(self, k.recreate_tqdm, record);
  py::object bar = get_attr(self, k.tqdm_instance);
  // The count is assigned directly instead of through tqdm's update, so it can also go down. The
  // assignment draws nothing by itself; the refresh at the end does.
  set_attr(bar, k.n, item(record, k.completed));
  set_attr(bar, k.total, item(record, k.total));
  py::object description = call_method(self, k.format_description, record);
  if (!shows_description(bar, description)) call_method(bar, k.set_description, description);
  py::dict postfix;
  for (auto field : item(record, k.fields).attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(field);
    // None marks a known field this task has no value for, so it is left off the bar.
    if (!pair[1].is_none()) postfix[pair[0]] = pair[1];
  }
  PostfixCache& cache = postfix_cache();
  if (py::len(postfix) > 0 && !cache.holds(bar, postfix)) {
    PyObject* result = PyObject_Call(get_attr(bar, k.set_postfix).ptr(), py::tuple().ptr(), postfix.ptr());
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
    cache.keep(bar, postfix);
  }
  call_method(bar, k.refresh);
}

void draw_rich(py::handle self, py::handle record) {
  const Names& k = names();
  py::dict keywords;
  keywords[py::handle(k.completed)] = item(record, k.completed);
  keywords[py::handle(k.total)] = item(record, k.total);
  keywords[py::handle(k.description)] = call_method(self, k.format_description, record);
  for (auto field : item(record, k.fields).attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(field);
    // The first three keywords come from the record, and a field of the same name would silently
    // replace one. Such a field can come from add_task, which stores every extra keyword as a
    // field, for example completed=5.
    if (contains(keywords, pair[0])) {
      raise(PyExc_TypeError, "update() got multiple values for keyword argument '" +
                                 py::str(pair[0]).cast<std::string>() + "'");
    }
    // Unlike on the bar, None values are passed on, so a column format that reads task.fields by
    // name finds the key.
    keywords[pair[0]] = pair[1];
  }
  py::object display_update = get_attr(get_attr(self, k.progress), k.update);
  // The update goes to the display's single row, whichever task the record belongs to.
  py::tuple positional = py::make_tuple(get_attr(self, k.display_task_id));
  PyObject* result = PyObject_Call(display_update.ptr(), positional.ptr(), keywords.ptr());
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

void update_display(const py::module_& module, py::handle self, py::handle task_id) {
  expect_str(task_id, "task_id");
  const Names& k = names();
  // Before start and after stop the records still change, but nothing is drawn; the next drawing
  // while live picks up their current values.
  if (!truth(get_attr(self, k.live))) return;
  py::object record = lookup(get_attr(self, k.tasks_state), task_id);
  if (!record) return;
  // Covers the drawing only: a wrong id type still raises to the caller, while a failure inside
  // either drawing function goes to the log and the task's record keeps its update.
  catch_ordinary(
      [&] {
        if (truth(get_attr(self, k.use_tqdm))) {
          draw_tqdm(self, record);
        } else {
          draw_rich(self, record);
        }
      },
      [&](py::error_already_set& error) {
        log_error(module, "Error updating progress: " + error_text(error));
      });
}

}  // namespace

QUORVEL_MODULE(progress, m) {
  using quorvel::Args;
  m.doc() = "The process's progress display: a rich live display or a tqdm bar.";
  // Both rich and tqdm are imported when the module loads, so both must be installed whichever
  // mode is used later.
  py::module_ rich_progress = py::module_::import("rich.progress");
  m.attr("Progress") = rich_progress.attr("Progress");
  m.attr("TextColumn") = rich_progress.attr("TextColumn");
  m.attr("Console") = py::module_::import("rich.console").attr("Console");
  // These attributes are read again at each use, so a replacement assigned on the module takes
  // effect for displays and bars built afterwards.
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("logging") = py::module_::import("logging");
  m.attr("os") = py::module_::import("os");

  // The lambdas below outlive this function, so they capture this handle by value, not a reference
  // to the parameter.
  py::module_ module = m;
  // The underscore methods are registered because the C++ code calls them by name on self, which
  // lets a Python override take part. Their names here must match the strings in Names.
  quorvel::ClassBuilder(m, "ProgressWrapper", kWrapperDoc)
      .attribute("_instance", py::none())
      .static_method("__new__", kNew.params(), nullptr,
                     [](const Args& a) { return quorvel::single_instance(a[kNew("cls")]); })
      .method("__init__", kInit.params({{"console", py::none()}}), nullptr,
              [module](const Args& a) { initialize(module, a); })
      .method("start", kSelf.params(), "Start the display (rich mode: the live display and its row).",
              [](const Args& a) { start(a[kSelf("self")]); })
      .method("stop", kSelf.params(), "Stop the display; errors are logged, never raised.",
              [module](const Args& a) { stop(module, a[kSelf("self")]); })
      .method("add_task", kAddTask.params({{"total", py::int_(100)}}),
              "Add a task; extra keywords are its fields. Returns its id.",
              [](const Args& a) { return add_task(a); })
      .method("update", kUpdate.params({{"advance", py::none()}}),
              "Change a task, make it the active one and draw it.",
              [](const Args& a) { update(a); })
      .method("remove_task", kTaskId.params(),
              "Drop a task; the display passes to the newest remaining task.",
              [](const Args& a) { remove_task(a[kTaskId("self")], a[kTaskId("task_id")]); })
      .method("get_task_progress", kTaskId.params(), "The task's own record, or None.",
              [](const Args& a) {
                return get_task_progress(a[kTaskId("self")], a[kTaskId("task_id")]);
              })
      .method("_ensure_all_fields_present", kTaskState.params(),
              "Give the record every known field it lacks, as None.",
              [](const Args& a) {
                ensure_all_fields_present(a[kTaskState("self")], a[kTaskState("task_state")]);
              })
      .method("_update_display", kTaskId.params(),
              "Update progress display with improved attribute handling.",
              [module](const Args& a) {
                update_display(module, a[kTaskId("self")], a[kTaskId("task_id")]);
              })
      .method("_recreate_tqdm_if_needed", kTaskState.params(),
              "Recreate tqdm instance if significant attributes have changed.",
              [module](const Args& a) {
                recreate_tqdm_if_needed(module, a[kTaskState("self")], a[kTaskState("task_state")]);
              })
      .method("_format_description", kTaskState.params(),
              "Format the description string based on the current progress mode.",
              [](const Args& a) {
                return format_description(a[kTaskState("self")], a[kTaskState("task_state")]);
              })
      .static_method("_clean_rich_markup", kText.params(),
                     "Remove Rich formatting tags while preserving the actual text content.",
                     [](const Args& a) { return clean_rich_markup(a[kText("text")]); })
      .finish();
  // Needs the TextColumn attribute, so it has to come after the imports above.
  quorvel::define_loss_column(m, m.attr("TextColumn"));
}
