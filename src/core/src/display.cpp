#include "quorvel/display.hpp"

#include "quorvel/arguments.hpp"
#include "quorvel/classes.hpp"

namespace quorvel {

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

bool tqdm_mode_requested(py::handle os_module) {
  py::object value = os_module.attr("environ").attr("get")("USE_TQDM", "0").attr("lower")();
  return value.equal(py::str("1")) || value.equal(py::str("true")) || value.equal(py::str("yes"));
}

py::object define_loss_column(py::module_ scope, py::handle text_column) {
  py::object base = py::reinterpret_borrow<py::object>(text_column);
  return ClassBuilder(scope, "CustomLossColumn",
                      "Custom column for displaying loss values that works with both Rich and "
                      "tqdm.",
                      py::make_tuple(base))
      .method("__init__",
              {"self", {"text_format", py::str("[bold red]Loss: {task.fields[current_loss]}")}},
              nullptr,
              [base](const Args& a) {
                expect_str(a[1], "text_format");
                base.attr("__init__")(a[0], a[1]);
              })
      .method("render", {"self", "task"},
              "The formatted loss while the task has one, else empty text; the display reads "
              "the markup.",
              [](const Args& a) -> py::object {
                py::object fields = a[1].attr("fields");
                if (!fields.contains("current_loss") || fields["current_loss"].is_none()) {
                  return py::str("");
                }
                py::dict keywords;
                keywords["task"] = a[1];
                return a[0].attr("text_format").attr("format")(**keywords);
              })
      .finish();
}

}  // namespace quorvel
