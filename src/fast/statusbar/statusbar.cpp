// A simpler progress wrapper for the host: one display element per task, its
// own tqdm bar or its own row of one rich display. Errors reach the caller.
#include <string>

#include <quorvel/core.hpp>
#include <quorvel/display.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

constexpr const char* kWrapperDoc = R"(One progress wrapper per process with a display element per task.

Every construction returns the same object; the first completed one fixes the
display mode from USE_TQDM ("1", "true" or "yes" select tqdm). In tqdm mode
each task has its own bar; in rich mode each task is a row of one rich
progress display.)";

using namespace wrapper_params;

// Reduces a rich-style description to plain text for a tqdm bar. For example "[bold]Load[/bold]
// {task.percentage}" first loses the placeholder, then both bracketed tags, and the final strip
// drops the space left at the end, giving "Load". Anything other than a str is refused before any
// work is done.
py::object cleaned(const py::module_& module, py::handle text) {
  expect_str(text, "text");
  py::object result = py::reinterpret_borrow<py::object>(text);
  for (const char* placeholder : {"{task.description}", "{task.percentage}", "{task.completed}",
                                  "{task.total}", "{task.fields[current_loss]}"}) {
    // The placeholders must go before the bracket patterns run: one of them contains
    // "[current_loss]", and with that part cut out first the remaining "{task.fields}" would no
    // longer match and would stay in the text.
    result = result.attr("replace")(placeholder, "");
  }
  py::object re = module.attr("re");
  // The match is non-greedy, so "[red]a[/red]" keeps its "a"; a greedy one would run from the
  // first "[" to the last "]".
  result = re.attr("sub")(R"(\[.*?\])", "", result);
  result = re.attr("sub")(R"(\[\/?[a-zA-Z]+\])", "", result);
  return result.attr("strip")();
}

// Python calls __init__ on each construction, even when __new__ hands back the existing object, so
// this must tolerate repeated calls. The mode and the progress object chosen here are what the
// other methods branch on.
void initialize(const py::module_& module, const Args& a) {
  py::handle self = a[kInit("self")];
  py::handle columns_given = a[kInit("progress_args")];
  py::handle console = a[kInit("console")];
  py::dict options = py::reinterpret_borrow<py::dict>(a[kInit("progress_kwargs")]);
  // Once setup has completed, later constructions leave here and their arguments have no effect; a
  // changed USE_TQDM is not read again either.
  if (truth(self.attr("_initialized"))) return;
  bool use_tqdm = tqdm_mode_requested(module.attr("os"));
  self.attr("use_tqdm") = py::bool_(use_tqdm);
  self.attr("tasks") = py::dict();
  self.attr("live") = py::bool_(false);
  if (use_tqdm) {
    self.attr("progress") = py::none();
  } else {
    // Popped rather than read, so that "columns" is not also passed on as a keyword to Progress,
    // which takes its columns positionally. Keyword columns come before positional ones:
    // ProgressWrapper(A, columns=[B]) builds Progress(B, A).
    py::object columns = options.attr("pop")("columns", py::list());
    py::list ordered;
    // An explicit columns=None ends up here too, and iterating over None would raise.
    if (truth(columns)) {
      for (py::handle column : columns) ordered.append(column);
    }
    for (py::handle column : columns_given) ordered.append(column);
    options["console"] =
        truth(console) ? py::reinterpret_borrow<py::object>(console) : module.attr("Console")();
    self.attr("progress") = module.attr("Progress")(*py::tuple(ordered), **options);
  }
  // Set last on purpose: if creating the Console or Progress raises, the flag stays false and the
  // next construction runs the setup again.
  self.attr("_initialized") = py::bool_(true);
}

// The names tqdm's constructor takes as keywords (its named parameters).
py::set tqdm_parameter_names(const py::module_& module) {
  py::object inspect = module.attr("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::set accepted;
  py::object signature = inspect.attr("signature")(module.attr("tqdm").attr("__init__"));
  for (py::handle entry : signature.attr("parameters").attr("values")()) {
    py::object kind = entry.attr("kind");
    // The name of a *args or **kwargs parameter is not itself a keyword, and a positional-only one
    // cannot be passed by name. Options that only a catch-all would receive are therefore missing
    // from the set, and add_task drops them.
    if (kind.equal(py::object(parameter.attr("VAR_POSITIONAL"))) || kind.equal(py::object(parameter.attr("VAR_KEYWORD"))) ||
        kind.equal(py::object(parameter.attr("POSITIONAL_ONLY")))) {
      continue;
    }
    accepted.add(entry.attr("name"));
  }
  return accepted;
}

// Creates the bar or row and files it in `tasks` under a string id, which the other methods take.
// The stored value differs by mode: the tqdm bar itself, or the id rich gave to the row. Both
// argument checks come before anything is created.
py::object add_task(const py::module_& module, const Args& a) {
  py::handle self = a[kAddTask("self")];
  py::handle description = a[kAddTask("description")];
  py::handle total = a[kAddTask("total")];
  py::dict extra = py::reinterpret_borrow<py::dict>(a[kAddTask("kwargs")]);
  expect_str(description, "description");
  expect_optional_float(total, "total");
  py::object tasks = self.attr("tasks");

  if (truth(self.attr("use_tqdm"))) {
    py::object text = cleaned(module, description);
    py::set accepted = tqdm_parameter_names(module);
    py::dict keywords;
    keywords["total"] = total;
    keywords["desc"] = text;
    for (auto option : extra) {
      if (!accepted.contains(option.first)) continue;
      // Here "total" and "desc" are already set, so add_task("Load", desc="x") raises as a
      // duplicate keyword would in Python, instead of silently replacing the cleaned description.
      // No bar exists yet at this point.
      if (keywords.contains(option.first)) {
        raise(PyExc_TypeError, "tqdm() got multiple values for keyword argument '" +
                                   py::str(option.first).cast<std::string>() + "'");
      }
      keywords[option.first] = option.second;
    }
    py::object bar = module.attr("tqdm")(**keywords);
    py::str task_id(std::to_string(py::len(tasks)));
    tasks[task_id] = bar;
    return std::move(task_id);
  }
  expect_markup(description);
  // Keywords that rich does not know become fields of the task, which is how a column can show
  // {task.fields[current_loss]}.
  py::object rich_task_id =
      self.attr("progress").attr("add_task")(description, py::arg("total") = total, **extra);
  // Callers get the id as text while the original is kept as the value, because rich looks its
  // tasks up by its own integer id: row 0 is stored as tasks["0"] = 0.
  py::str task_id(rich_task_id);
  tasks[task_id] = rich_task_id;
  return std::move(task_id);
}

void update(const py::module_& module, const Args& a) {
  py::handle self = a[kUpdate("self")];
  py::handle task_id = a[kUpdate("task_id")];
  py::handle advance = a[kUpdate("advance")];
  py::dict keywords = py::reinterpret_borrow<py::dict>(a[kUpdate("kwargs")]);
  expect_str(task_id, "task_id");
  expect_optional_float(advance, "advance");
  bool use_tqdm = truth(self.attr("use_tqdm"));
  // Checked ahead of the lookup, so bad markup raises even when the task id is unknown. In tqdm
  // mode the description is stripped of markup instead.
  if (!use_tqdm && keywords.contains("description")) expect_markup(keywords["description"]);
  py::object tasks = self.attr("tasks");
  // An unknown or already removed id is ignored, so late updates do no harm to the caller.
  if (!tasks.contains(task_id)) return;
  py::object held = tasks[task_id];

  if (use_tqdm) {
    if (!advance.is_none()) held.attr("update")(advance);
    // Applied after `advance`, so an absolute value wins: a bar at 10 given advance=5 and
    // completed=40 goes to 15 and ends at 40. Assigning `n` draws nothing by itself, hence the
    // refresh.
    if (keywords.contains("completed")) {
      held.attr("n") = keywords["completed"];
      held.attr("refresh")();
    }
    if (keywords.contains("description")) {
      held.attr("set_description")(cleaned(module, keywords["description"]));
    }
    if (keywords.contains("current_loss")) {
      held.attr("set_postfix")(py::arg("loss") = keywords["current_loss"]);
    }
    return;
  }
  py::dict options;
  if (!advance.is_none()) options["advance"] = advance;
  // Everything else is passed to rich as it came; keywords it has no parameter for, such as
  // current_loss, update the task's fields.
  for (auto option : keywords) options[option.first] = option.second;
  self.attr("progress").attr("update")(held, **options);
}

void remove_task(const Args& a) {
  py::handle self = a[kTaskId("self")];
  py::handle task_id = a[kTaskId("task_id")];
  expect_str(task_id, "task_id");
  py::object tasks = self.attr("tasks");
  if (!tasks.contains(task_id)) return;
  // Taken out of `tasks` before the display is touched, so the id is gone even if closing the bar
  // or removing the row raises.
  py::object held = tasks.attr("pop")(task_id);
  if (truth(self.attr("use_tqdm"))) {
    held.attr("close")();
  } else {
    self.attr("progress").attr("remove_task")(held);
  }
}

py::object task_progress(const Args& a) {
  py::handle self = a[kTaskId("self")];
  py::handle task_id = a[kTaskId("task_id")];
  expect_str(task_id, "task_id");
  py::object tasks = self.attr("tasks");
  if (!tasks.contains(task_id)) return py::none();
  py::object held = tasks[task_id];
  py::dict result;
  if (truth(self.attr("use_tqdm"))) {
    py::object completed = held.attr("n");
    py::object total = held.attr("total");
    result["completed"] = completed;
    result["total"] = total;
    // A missing or zero total reports 0 instead of dividing by it. Otherwise 25 of 200 gives 0.125
    // * 100 = 12.5.
    result["percentage"] = total.is_none() || !truth(total)
                               ? py::object(py::int_(0))
                               : (completed / total) * py::int_(100);
    return std::move(result);
  }
  // The row is found by comparing ids, since `tasks` holds only rich's id and not the task object.
  for (py::handle task : self.attr("progress").attr("tasks")) {
    if (!py::object(task.attr("id")).equal(held)) continue;
    result["completed"] = task.attr("completed");
    result["total"] = task.attr("total");
    result["percentage"] = task.attr("percentage");
    return std::move(result);
  }
  // Only direct use of `progress` can drop a task the wrapper still holds.
  return py::none();
}

void start(const Args& a) {
  py::handle self = a[kSelf("self")];
  // The `live` flag keeps a second start from starting the rich display again; stop clears it, so
  // the display can be started anew. In tqdm mode only the flag changes.
  if (!truth(self.attr("use_tqdm")) && !truth(self.attr("live"))) {
    self.attr("progress").attr("start")();
  }
  self.attr("live") = py::bool_(true);
}

void stop(const Args& a) {
  py::handle self = a[kSelf("self")];
  if (truth(self.attr("use_tqdm"))) {
    // Closed bars stay in `tasks`, so their progress can still be read and remove_task still finds
    // them.
    for (py::handle bar : self.attr("tasks").attr("values")()) {
      if (py::hasattr(bar, "close")) bar.attr("close")();
    }
  } else {
    self.attr("progress").attr("stop")();
  }
  self.attr("live") = py::bool_(false);
}

}  // namespace

QUORVEL_MODULE(statusbar, m) {
  using quorvel::Args;
  m.doc() = "A simpler progress wrapper with one bar (or rich row) per task.";
  // The imports are kept as module attributes, and the functions above look them up at call time,
  // so replacing one on the module takes effect at the next call that reads it.
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("inspect") = py::module_::import("inspect");
  py::module_ rich_progress = py::module_::import("rich.progress");
  m.attr("Progress") = rich_progress.attr("Progress");
  for (const char* column : {"TextColumn", "SpinnerColumn", "BarColumn", "TaskProgressColumn",
                             "TimeElapsedColumn", "TimeRemainingColumn"}) {
    m.attr(column) = rich_progress.attr(column);
  }
  m.attr("Console") = py::module_::import("rich.console").attr("Console");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");

  // The lambdas below outlive this function, so those that need the module capture this handle by
  // value, which holds its own reference.
  py::module_ module = m;
  quorvel::ClassBuilder(m, "ProgressWrapper", kWrapperDoc)
      .attribute("_instance", py::none())
      .static_method("__new__", kNew.params(), nullptr,
                     [](const Args& a) { return quorvel::single_instance(a[kNew("cls")]); })
      .method("__init__", kInit.params({{"console", py::none()}}), nullptr,
              [module](const Args& a) { initialize(module, a); })
      .method("start", kSelf.params(), "Start the rich display; tqdm bars show from their creation.",
              [](const Args& a) { start(a); })
      .method("stop", kSelf.params(), "Stop the rich display, or close every bar (their ids stay).",
              [](const Args& a) { stop(a); })
      .method("add_task", kAddTask.params({{"total", py::float_(100.0)}}),
              "Add a task with its own bar or rich row; returns its id.",
              [module](const Args& a) { return add_task(module, a); })
      .method("update", kUpdate.params({{"advance", py::none()}}),
              "Advance or change a task's bar or row.",
              [module](const Args& a) { update(module, a); })
      .method("remove_task", kTaskId.params(), "Close the task's bar or remove its row.",
              [](const Args& a) { remove_task(a); })
      .method("get_task_progress", kTaskId.params(),
              "completed, total and percentage of the task, or None.",
              [](const Args& a) { return task_progress(a); })
      .static_method("_clean_rich_markup", kText.params(),
                     "Remove Rich formatting tags while preserving the actual text content.",
                     [module](const Args& a) { return cleaned(module, a[kText("text")]); })
      .finish();
  // Needs TextColumn, which the loop above has already copied onto the module.
  quorvel::define_loss_column(m, m.attr("TextColumn"));
}
