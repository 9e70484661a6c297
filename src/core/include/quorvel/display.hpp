// What the two progress displays share: the one instance per process,
// the choice between the rich display and tqdm, and the loss column.
#pragma once

#include <pybind11/pybind11.h>

#include "quorvel/functions.hpp"

namespace quorvel {
namespace py = pybind11;

// The parameter lists of the methods both progress wrappers have.
namespace wrapper_params {
inline constexpr ParamList kNew("cls", "*args", "**kwargs");
inline constexpr ParamList kInit("self", "*progress_args", "console", "**progress_kwargs");
inline constexpr ParamList kSelf("self");
inline constexpr ParamList kAddTask("self", "description", "total", "**kwargs");
inline constexpr ParamList kUpdate("self", "task_id", "advance", "**kwargs");
inline constexpr ParamList kTaskId("self", "task_id");
inline constexpr ParamList kText("text");
}  // namespace wrapper_params

// `cls._instance`; the first call makes it, a bare object of `cls` whose
// `_initialized` is False. Construction arguments play no part.
py::object single_instance(py::handle cls);

// Whether USE_TQDM selects tqdm: "1", "true" or "yes" after lower-casing (no
// trimming); an unset variable counts as "0". Read through `os_module.environ`.
bool tqdm_mode_requested(py::handle os_module);

// Refuses, with rich's MarkupError, a task description that rich cannot read
// as markup (such as an unmatched closing tag "[/x]"): the display would fail
// at every refresh that shows it. The value is read as the display reads it,
// through format(value).
void expect_markup(py::handle description);

// Defines `CustomLossColumn` in `scope`: a subclass of rich's `text_column`
// class that shows the task field `current_loss` through its text format.
py::object define_loss_column(py::module_ scope, py::handle text_column);

}  // namespace quorvel
