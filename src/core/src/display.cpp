/*
 * Builds a rich text column that shows a task's current loss, with helpers for single instances,
 * markup checks and the USE_TQDM switch. The class made by define_loss_column has native methods;
 * its render looks up the loss and formats either the task or, through with_escaped_fields, a
 * TaskView over it. The column's text_format stays markup, while text taken from the task's fields
 * is escaped first.
 */
#include "quorvel/display.hpp"

#include <string>

#include "quorvel/arguments.hpp"
#include "quorvel/classes.hpp"
#include "quorvel/errors.hpp"
#include "quorvel/functions.hpp"

namespace quorvel {
namespace {

constexpr ParamList kGetAttr("self", "name");
constexpr ParamList kLossInit("self", "text_format");
constexpr ParamList kRender("self", "task");

// A stand-in for a rich task whose `fields` hold escaped text and which hands
// every other attribute on to the task. Made once, kept for the process.
py::handle task_view_type() {
  // If building the type throws, the static stays unset and the next call tries again.
  static PyObject* type = [] {
    py::object forward = native_function(
        "__getattr__", "TaskView.__getattr__", kGetAttr.params(), "The task's own attribute.",
        make_body([](const Args& a) {
          return py::getattr(a[kGetAttr("self")].attr("_task"), a[kGetAttr("name")]);
        }),
        py::str("quorvel_sdk.fast"));
    py::dict members;
    // Python calls __getattr__ only when normal lookup fails. `fields` is therefore found in its
    // slot, and a name such as `description` is forwarded to the task.
    members["__slots__"] = py::make_tuple("_task", "fields");
    members["__getattr__"] = forward;
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "TaskView", py::make_tuple(object_type), members);
    // The reference is given up on purpose, so the type is never destroyed.
    return made.release().ptr();
  }();
  return type;
}

// The task itself, or a view of it whose text fields are escaped, so that a
// field such as "[/x]" shows as itself instead of being read as markup.
py::object with_escaped_fields(py::handle task, py::handle fields, py::handle escape) {
  py::dict escaped;
  bool changed = false;
  for (auto field : fields.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(field);
    py::object value = pair[1];
    // Other values keep their type, so a format such as {task.fields[x]:.2f} still works on a
    // float.
    if (PyUnicode_Check(value.ptr())) {
      py::object safe = escape(value);
      changed = changed || !safe.equal(value);
      value = safe;
    }
    escaped[pair[0]] = value;
  }
  // With nothing to escape, the task itself is used and no view is made. For a field "[/x]" the
  // escaped text differs, so a view is returned.
  if (!changed) return py::reinterpret_borrow<py::object>(task);
  py::object view = task_view_type()();
  // Set `_task` before any forwarded attribute is read, since __getattr__ itself reads `_task`.
  view.attr("_task") = task;
  view.attr("fields") = escaped;
  return view;
}

}  // namespace

// Returns the object kept in cls._instance, making it on first use. The class must already have
// `_instance`, set to None until then. The instance comes from object.__new__, so no __init__ runs
// here; `_initialized` starts as False to record that.
py::object single_instance(py::handle cls) {
  py::object instance = cls.attr("_instance");
  if (instance.is_none()) {
    instance = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
                   .attr("__new__")(cls);
    cls.attr("_instance") = instance;
    instance.attr("_initialized") = py::bool_(false);
  }
  return instance;
}

void expect_markup(py::handle description) {
  py::module_ markup = py::module_::import("rich.markup");
  // Formats with an empty specification, as format(description) does, so a description need not be
  // a str.
  PyObject* text = PyObject_Format(description.ptr(), nullptr);
  if (text == nullptr) throw py::error_already_set();
  py::object shown = py::reinterpret_steal<py::object>(text);
  try {
    markup.attr("render")(shown);
  } catch (py::error_already_set& error) {
    py::object refused = py::module_::import("rich.errors").attr("MarkupError");
    // Only a markup error is reworded; any other failure of render keeps its own type and message.
    if (!error.matches(refused)) throw;
    // Raises a new MarkupError that quotes the text, with the original error as its cause. This
    // only sets the Python error, so the throw below must follow.
    py::raise_from(error, refused.ptr(),
                   ("the task description " + py::repr(shown).cast<std::string>() +
                    " is not valid markup: " + error_text(error))
                       .c_str());
    throw py::error_already_set();
  }
}

bool tqdm_mode_requested(py::handle os_module) {
  // An unset variable counts as "0" and so as no. Lowering the case makes "TRUE" and "Yes" count
  // as yes.
  py::object value = os_module.attr("environ").attr("get")("USE_TQDM", "0").attr("lower")();
  return value.equal(py::str("1")) || value.equal(py::str("true")) || value.equal(py::str("yes"));
}

py::object define_loss_column(py::module_ scope, py::handle text_column) {
  py::object base = py::reinterpret_borrow<py::object>(text_column);
  py::object escape = py::module_::import("rich.markup").attr("escape");
  return ClassBuilder(scope, "CustomLossColumn",
                      "Custom column for displaying loss values that works with both Rich and "
                      "tqdm.",
                      py::make_tuple(base))
      .method("__init__",
              kLossInit.params(
                  {{"text_format", py::str("[bold red]Loss: {task.fields[current_loss]}")}}),
              nullptr,
              [base](const Args& a) {
                py::handle text_format = a[kLossInit("text_format")];
                expect_str(text_format, "text_format");
                // Called on the base class with self given explicitly, as the base is a run-time
                // Python object. render needs the `text_format` attribute, which is left to this
                // call to set.
                base.attr("__init__")(a[kLossInit("self")], text_format);
              })
      .method("render", kRender.params(),
              "The formatted loss while the task has one, else empty text; the display reads "
              "the markup, so text fields are escaped first.",
              [escape](const Args& a) -> py::object {
                py::handle task = a[kRender("task")];
                py::object fields = task.attr("fields");
                // A loss of 0 is still shown; only a missing or None loss gives empty text.
                if (!fields.contains("current_loss") || fields["current_loss"].is_none()) {
                  return py::str("");
                }
                py::dict keywords;
                keywords["task"] = with_escaped_fields(task, fields, escape);
                // The template names its argument `task`, so the keyword must be `task` too. With
                // a loss of 0.5 the default template gives "[bold red]Loss: 0.5".
                return a[kRender("self")].attr("text_format").attr("format")(**keywords);
              })
      .finish();
}

}  // namespace quorvel
