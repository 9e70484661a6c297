// The frame shared by the layer probes and scorers: dotted layer paths, hook
// registration and removal, and the batch loop that drives a model while the
// hooks collect.
//
// A scorer is a Python object with `model`, `selected_layers` and `hooks`
// attributes and `register_hooks` / `remove_hooks` methods; the frame reaches
// them through the object, so a subclass that overrides one changes the frame.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvel/functions.hpp"

namespace quorvel {
namespace py = pybind11;

// Follows `dotted_path` (a str) from `root`, one attribute per "."-separated
// part; empty parts count. Numeric parts are attribute names too, which is how
// module lists register their members. A missing part raises its
// AttributeError.
py::object resolve_dotted_path(py::handle root, py::handle dotted_path);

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

// Calls `hook_one(path)` for each path of `paths` in order. An ordinary error
// is logged at ERROR through `logger` as prefix + str(path) + ": " + its text,
// and the next path follows; other errors pass through.
void hook_each_path(py::handle paths, py::handle logger, const std::string& prefix,
                    const std::function<void(py::handle path)>& hook_one);

// remove() on every handle of `owner.hooks`, in order, then empties the list.
void remove_hook_handles(py::handle owner);

struct BatchLoop {
  // Text of the one progress task.
  std::string description;
  // When set, an ordinary error of the loop is logged at ERROR through it as
  // "Error during forward processing: " + its text before it is raised again.
  py::object error_logger;
  // One model call on a batch whose tensors are already on the device; by
  // default `model(**batch)` under torch.no_grad(), its result discarded.
  std::function<void(py::handle torch, py::handle model, py::handle batch)> forward;
};

// Runs `model(**batch)` inside torch.no_grad(); the result is dropped.
void forward_without_grad(py::handle torch, py::handle model, py::handle batch);

// The batch loop of `process_data`: owner.register_hooks(), the device of the
// model's first parameter, then at most `num_samples` batches of
// `batch_feed` (tensor values moved in place with non_blocking=True, one
// forward call each) under a rich progress task. `owner.remove_hooks()` runs
// on every way out, also when registration or the device lookup fails, and an
// error leaves as the very object that was raised. `module` provides `torch`
// and rich's Progress, TextColumn, BarColumn, TaskProgressColumn and
// TimeRemainingColumn, looked up at call time.
void run_hooked_batches(py::handle owner, py::handle module, py::handle batch_feed,
                        py::handle num_samples, const BatchLoop& loop);

}  // namespace quorvel
