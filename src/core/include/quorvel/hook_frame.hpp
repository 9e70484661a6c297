// The frame shared by the layer probes and scorers: dotted layer paths, hook
// registration and removal, and the batch loops that drive a model while the
// hooks collect (forward passes without gradients, or forward and backward
// passes that leave the parameters' gradients as they were).
//
// A scorer is a Python object with `model`, `selected_layers` and `hooks`
// attributes and `register_hooks` / `remove_hooks` methods; the frame reaches
// them through the object, so a subclass that overrides one changes the frame.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvel/classes.hpp"
#include "quorvel/functions.hpp"

namespace quorvel {
namespace py = pybind11;

// Follows `dotted_path` (a str) from `root`, one attribute per "."-separated
// part; empty parts count. Numeric parts are attribute names too, which is how
// module lists register their members. A missing part raises its
// AttributeError.
py::object resolve_dotted_path(py::handle root, py::handle dotted_path);

// Binds rich's Progress, TextColumn, BarColumn, TaskProgressColumn and
// TimeRemainingColumn in `module`, where the batch loops look them up.
void bind_progress_names(py::module_ module);

// Adds `__init__(self, model, selected_layers, batch_size=1,
// accum_dtype=torch.float32)`: `selected_layers` must be exactly a list and
// `batch_size` exactly an int; sets those four attributes in this order, then
// lets `more(self)` set the scorer's own.
void add_scorer_constructor(ClassBuilder& builder, py::handle torch,
                            std::function<void(py::handle self)> more);

// Adds `_get_module(self, name)`: `name` must be exactly a str; the object
// reached from `self.model` by that dotted path.
void add_layer_lookup(ClassBuilder& builder);

// Adds `register_hooks(self)`: for each path of `self.selected_layers`,
// `self.<register_method>(self._get_module(path), path)`; failures of the
// class `caught` are logged and skipped as hook_each_path does, through
// `module.logger`.
void add_hook_registration(ClassBuilder& builder, py::module_ module, const char* register_method,
                           const char* prefix, PyObject* caught = PyExc_Exception);

// Adds `remove_hooks(self)`: remove() on every handle of `self.hooks`, in
// order, then the list emptied in place. A failing remove() leaves the list
// as it was.
void add_hook_removal(ClassBuilder& builder);

// The body of a weakly bound hook: the live owner and the call's arguments.
using HookBody = std::function<void(py::handle owner, const Args& args)>;
// Argument checks of a hook, run on every call before the owner is looked up.
using HookCheck = std::function<void(const Args& args)>;

// A hook callable that holds `owner` weakly and does nothing once the owner is
// gone, so a hooked model never keeps its scorer, and through it itself,
// alive.
py::object weakly_bound_hook(const std::string& name, const std::string& qualified_name,
                             std::vector<Param> params, py::handle owner, py::handle module_name,
                             HookBody body, HookCheck check = HookCheck());

// Raises TypeError unless `value` is exactly a tuple: "<function>() argument
// '<parameter>' must be a tuple, not <type>".
void expect_hook_tuple(py::handle value, const char* function, const char* parameter);

// Calls `hook_one(path)` for each path of `paths` in order. An error of the
// class `caught` (Exception: every ordinary error) is logged at ERROR through
// `logger` as prefix + str(path) + ": " + its text, and the next path follows;
// other errors pass through.
void hook_each_path(py::handle paths, py::handle logger, const std::string& prefix,
                    const std::function<void(py::handle path)>& hook_one,
                    PyObject* caught = PyExc_Exception);

// `value` when it is finite; otherwise `message` is logged at WARNING through
// `logger` and the result is 0.0, so one layer's overflow or NaN never spreads
// into a score.
double finite_or_zero(double value, py::handle logger, const std::string& message);

// Replaces every tensor value of `batch` (through its items()) by its copy on
// `device`, moved with non_blocking=True; other values stay.
void move_batch(py::handle torch, py::handle batch, py::handle device);

// Runs `model(**batch)` inside torch.no_grad(); the result is dropped.
void forward_without_grad(py::handle torch, py::handle model, py::handle batch);

// The parameters of a model with the gradients they held, taken away for the
// span of a scorer's own backward passes and given back afterwards, so that
// no gradient of the scorer's reaches a later training step and none of the
// caller's is changed.
class SetAsideGradients {
 public:
  // Records every parameter of `model` and its `.grad`, then sets each
  // `.grad` to None.
  explicit SetAsideGradients(py::handle model);
  // Drops the gradients that the last backward pass left (`.grad` = None).
  void drop_new() const;
  // Gives every parameter back the `.grad` it had.
  void restore() const;

 private:
  std::vector<std::pair<py::object, py::object>> parameters_;
};

struct BatchLoop {
  // Text of the one progress task.
  std::string description;
  // When set, an ordinary error of the loop is logged at ERROR through it as
  // `error_prefix` + its text before it is raised again.
  py::object error_logger;
  std::string error_prefix = "Error during forward processing: ";
  // Forward and backward passes: the loop runs with gradient recording on,
  // and the parameters' gradients are set aside for it (SetAsideGradients);
  // grad mode and every `.grad` are given back on every way out.
  bool with_gradients = false;
  // One step on a batch as drawn, with the device of the model's first
  // parameter. By default its tensors are moved to the device (move_batch),
  // then forward_without_grad runs, or with gradients `model(**batch)` and a
  // backward pass from its loss (the outputs' `loss` attribute when they have
  // one, whatever its value, else their element 0), after which the new
  // gradients are dropped. That backward pass forms every gradient that the
  // model's module backward hooks receive, as loss.backward() would, but
  // leaves out the parameters' own gradients wherever the hooks do not need
  // them.
  std::function<void(py::handle batch, py::handle device)> step;
};

// The batch loop of `process_data`: owner.register_hooks(), the device of the
// model's first parameter, then at most `num_samples` batches of
// `batch_feed`, one step each, under a rich progress task. The bound is
// tested after each draw, so a longer source gives up one more batch,
// untouched. `owner.remove_hooks()` runs on every way out, also when
// registration or the device lookup fails, and an error leaves as the very
// object that was raised. `module` provides `torch` and rich's Progress,
// TextColumn, BarColumn, TaskProgressColumn and TimeRemainingColumn, looked up
// at call time.
void run_hooked_batches(py::handle owner, py::handle module, py::handle batch_feed,
                        py::handle num_samples, const BatchLoop& loop);

// The same loop without hooks, device or model: at most `num_samples` items
// of `batch_feed`, `each(item)` on every one, under a rich progress task with
// `description`. Errors pass through unlogged, after the display stopped.
void run_counted_items(py::handle module, const std::string& description,
                       py::handle batch_feed, py::handle num_samples,
                       const std::function<void(py::handle item)>& each);

}  // namespace quorvel
