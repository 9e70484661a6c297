#include "quorvel/hook_frame.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "quorvel/arguments.hpp"
#include "quorvel/attributes.hpp"
#include "quorvel/errors.hpp"
#include "quorvel/runtime.hpp"

namespace quorvel {
namespace {

constexpr ParamList kScorerInit("self", "model", "selected_layers", "batch_size", "accum_dtype");
constexpr ParamList kLookup("self", "name");
constexpr ParamList kSelfOnly("self");

// The owner behind a weak reference, or None once it is gone.
py::object referent(py::handle weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* strong = nullptr;
  if (PyWeakref_GetRef(weak.ptr(), &strong) < 0) throw py::error_already_set();
  if (strong == nullptr) return py::none();
  return py::reinterpret_steal<py::object>(strong);
#else
  PyObject* borrowed = PyWeakref_GetObject(weak.ptr());
  if (borrowed == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(borrowed);
#endif
}

py::object first_parameter_device(py::handle model) {
  py::object parameters = steal(PyObject_GetIter(model.attr("parameters")().ptr()));
  PyObject* first = PyIter_Next(parameters.ptr());
  if (first == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(first).attr("device");
}

// Runs `body` with torch's gradient recording on; the mode it found is back
// afterwards, however `body` ends.
template <class Body>
void with_grad_enabled(py::handle torch, Body&& body) {
  with_context(torch.attr("enable_grad")(), [&](py::handle) { std::forward<Body>(body)(); });
}

}  // namespace

py::object resolve_dotted_path(py::handle root, py::handle dotted_path) {
  py::object current = py::reinterpret_borrow<py::object>(root);
  for (py::handle part : dotted_path.attr("split")(".")) current = current.attr(part);
  return current;
}

void bind_progress_names(py::module_ module) {
  py::module_ rich_progress = py::module_::import("rich.progress");
  for (const char* name :
       {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"}) {
    module.attr(name) = rich_progress.attr(name);
  }
}

void add_scorer_constructor(ClassBuilder& builder, py::handle torch,
                            std::function<void(py::handle self)> more) {
  builder.method(
      "__init__",
      kScorerInit.params({{"batch_size", py::int_(1)}, {"accum_dtype", torch.attr("float32")}}),
      nullptr, [more = std::move(more)](const Args& a) {
        expect_list(a[kScorerInit("selected_layers")], "selected_layers");
        expect_int(a[kScorerInit("batch_size")], "batch_size");
        py::handle self = a[kScorerInit("self")];
        self.attr("model") = a[kScorerInit("model")];
        self.attr("selected_layers") = a[kScorerInit("selected_layers")];
        self.attr("batch_size") = a[kScorerInit("batch_size")];
        self.attr("accum_dtype") = a[kScorerInit("accum_dtype")];
        more(self);
      });
}

void add_hook_registration(ClassBuilder& builder, py::module_ module, const char* register_method,
                           const char* prefix, PyObject* caught) {
  std::string method(register_method);
  std::string text(prefix);
  builder.method(
      "register_hooks", kSelfOnly.params(),
      "Hook every selected layer; a layer that cannot be hooked is logged and skipped.",
      [module, method, text, caught](const Args& a) {
        py::handle self = a[kSelfOnly("self")];
        hook_each_path(
            self.attr("selected_layers"), module.attr("logger"), text,
            [&](py::handle path) {
              py::object target = self.attr("_get_module")(path);
              self.attr(method.c_str())(target, path);
            },
            caught);
      });
}

void add_layer_lookup(ClassBuilder& builder) {
  builder.method("_get_module", kLookup.params(),
                 "The object reached from the model by the dotted layer path `name`.",
                 [](const Args& a) {
                   expect_str(a[kLookup("name")], "name");
                   return resolve_dotted_path(a[kLookup("self")].attr("model"), a[kLookup("name")]);
                 });
}

void add_hook_removal(ClassBuilder& builder) {
  builder.method("remove_hooks", kSelfOnly.params(), "Remove every registered hook.",
                 [](const Args& a) {
                   py::object handles = a[kSelfOnly("self")].attr("hooks");
                   for (py::handle handle : handles) handle.attr("remove")();
                   handles.attr("clear")();
                 });
}

py::object weakly_bound_hook(const std::string& name, const std::string& qualified_name,
                             std::vector<Param> params, py::handle owner, py::handle module_name,
                             HookBody body, HookCheck check) {
  py::object owner_ref = steal(PyWeakref_NewRef(owner.ptr(), nullptr));
  Body call = [owner_ref, body = std::move(body),
               check = std::move(check)](const Args& args) -> py::object {
    if (check) check(args);
    py::object live = referent(owner_ref);
    if (!live.is_none()) body(live, args);
    return py::none();
  };
  return native_function(name, qualified_name, std::move(params), "", std::move(call),
                         module_name);
}

void expect_hook_tuple(py::handle value, const char* function, const char* parameter) {
  if (PyTuple_CheckExact(value.ptr())) return;
  raise(PyExc_TypeError, std::string(function) + "() argument '" + parameter +
                             "' must be a tuple, not " + Py_TYPE(value.ptr())->tp_name);
}

void hook_each_path(py::handle paths, py::handle logger, const std::string& prefix,
                    const std::function<void(py::handle path)>& hook_one, PyObject* caught) {
  for (py::handle path : paths) {
    catch_ordinary([&] { hook_one(path); },
                   [&](py::error_already_set& error) {
                     if (!error.matches(caught)) throw error;
                     logger.attr("error")(prefix + py::str(path).cast<std::string>() + ": " +
                                          error_text(error));
                   });
  }
}

double finite_or_zero(double value, py::handle logger, const std::string& message) {
  if (std::isfinite(value)) return value;
  logger.attr("warning")(message);
  return 0.0;
}

void move_batch(py::handle torch, py::handle batch, py::handle device) {
  py::object tensor_type = torch.attr("Tensor");
  py::list entries(batch.attr("items")());
  for (py::handle entry : entries) {
    py::object key = entry[py::int_(0)];
    py::object value = entry[py::int_(1)];
    if (py::isinstance(value, tensor_type)) {
      batch[key] = value.attr("to")(device, py::arg("non_blocking") = true);
    }
  }
}

namespace {

py::object call_with_batch(py::handle model, py::handle batch) {
  py::dict keywords;
  if (PyDict_Merge(keywords.ptr(), batch.ptr(), 1) != 0) throw py::error_already_set();
  return steal(PyObject_Call(model.ptr(), py::tuple().ptr(), keywords.ptr()));
}

}  // namespace

void forward_without_grad(py::handle torch, py::handle model, py::handle batch) {
  with_context(torch.attr("no_grad")(), [&](py::handle) { call_with_batch(model, batch); });
}

namespace {

constexpr ParamList kInputRecorder("module", "args");
constexpr ParamList kOutputRecorder("module", "args", "output");

// The backward pass of the scorer's training batches.
//
// Full backward hooks (and backward pre-hooks) of a module fire inside the
// autograd nodes that torch puts around the module's call: at the node of its
// positional tensor inputs, or, when none of those needs a gradient, at the
// node of its outputs. A backward pass restricted to the gradient edges of
// those inputs and outputs (torch.autograd.grad) runs every node on the way
// from the loss to them, in the same order and with the same values as
// loss.backward(), so every such hook fires as it would there; it only leaves
// out the parameters' gradients, about half of the backward work of each
// linear layer, which the scorer would drop anyway.
//
// Forward hooks record the edges while the model runs: a pre-hook the inputs
// (after any other pre-hook, so the arguments that torch wraps), a hook the
// outputs (after any other hook, so the result that torch wraps). The full
// pass stays where a restricted one could differ or be refused: a loss that
// is no plain tensor, a batch in which no hooked module recorded an edge or
// one ran without gradient recording (reentrant activation checkpointing runs
// its first forward pass that way, and refuses restricted passes), a model
// with a module that checkpoints its activations (the `gradient_checkpointing`
// switch of transformers models), and module backward hooks installed for
// every module at once.
class BackwardPass {
 public:
  explicit BackwardPass(py::handle torch) : state_(std::make_shared<State>()) {
    state_->tensor_type = torch.attr("Tensor");
    state_->is_grad_enabled = torch.attr("is_grad_enabled");
    state_->gradient_edge =
        py::getattr(py::module_::import("torch.autograd.graph"), "get_gradient_edge", py::none());
    grad_ = torch.attr("autograd").attr("grad");
    py::module_ modules = py::module_::import("torch.nn.modules.module");
    state_->restricted =
        !state_->gradient_edge.is_none() &&
        !truth(py::getattr(modules, "_global_backward_hooks", py::none())) &&
        !truth(py::getattr(modules, "_global_backward_pre_hooks", py::none()));
  }

  // Hooks the recorders on every module of `model` that has backward hooks.
  void attach(py::handle model, py::handle module_name) {
    if (!state_->restricted) return;
    py::object listing = py::getattr(model, "modules", py::none());
    if (listing.is_none()) {
      state_->restricted = false;
      return;
    }
    py::list modules(listing());
    for (py::handle module : modules) {
      if (truth(py::getattr(module, "gradient_checkpointing", py::none()))) {
        state_->restricted = false;
        return;
      }
    }
    py::object record_inputs = native_function(
        "record_inputs", "process_data.<locals>.record_inputs", kInputRecorder.params(), "",
        make_body([state = state_](const Args& a) {
          if (!state->start_call()) return;
          for (py::handle value : a[kInputRecorder("args")]) state->note(value);
        }),
        module_name);
    py::object record_outputs = native_function(
        "record_outputs", "process_data.<locals>.record_outputs", kOutputRecorder.params(), "",
        make_body([state = state_](const Args& a) {
          if (!state->start_call()) return;
          py::handle output = a[kOutputRecorder("output")];
          if (PyTuple_Check(output.ptr()) || PyList_Check(output.ptr())) {
            for (py::handle value : output) state->note(value);
          } else {
            state->note(output);
          }
        }),
        module_name);
    for (py::handle module : modules) {
      if (!truth(py::getattr(module, "_backward_hooks", py::none())) &&
          !truth(py::getattr(module, "_backward_pre_hooks", py::none()))) {
        continue;
      }
      handles_.push_back(module.attr("register_forward_pre_hook")(record_inputs));
      handles_.push_back(module.attr("register_forward_hook")(record_outputs));
    }
  }

  // Removes the recorders.
  void detach() {
    for (const py::object& handle : handles_) handle.attr("remove")();
    handles_.clear();
  }

  // Runs `model(**batch)` with the recorders listening, then the backward
  // pass from its loss.
  void run(py::handle model, py::handle batch) {
    state_->edges.clear();
    state_->batch_restricted = state_->restricted;
    state_->recording = true;
    py::object outputs;
    try {
      outputs = call_with_batch(model, batch);
    } catch (...) {
      state_->recording = false;
      state_->edges.clear();
      throw;
    }
    state_->recording = false;
    py::object loss = py::hasattr(outputs, "loss") ? py::object(outputs.attr("loss"))
                                                   : py::object(outputs[py::int_(0)]);
    outputs = py::object();  // only the loss's graph is needed for the backward pass
    py::list targets(state_->edges.attr("values")());
    state_->edges.clear();
    const bool restricted = state_->batch_restricted && py::len(targets) > 0 &&
                            Py_TYPE(loss.ptr()) ==
                                reinterpret_cast<PyTypeObject*>(state_->tensor_type.ptr());
    if (restricted) {
      grad_(loss, targets, py::arg("allow_unused") = true);
    } else {
      targets = py::list();
      loss.attr("backward")();
    }
  }

 private:
  struct State {
    py::object tensor_type;
    py::object is_grad_enabled;
    py::object gradient_edge;  // torch.autograd.graph.get_gradient_edge
    py::dict edges;            // (node, output_nr) -> its gradient edge
    bool restricted = false;   // whether this model allows restricted passes at all
    bool batch_restricted = false;
    bool recording = false;

    // Whether a recorder call is to record; a module running without
    // gradient recording makes the batch take the full pass.
    bool start_call() {
      if (!recording || !batch_restricted) return false;
      if (!truth(is_grad_enabled())) {
        batch_restricted = false;
        return false;
      }
      return true;
    }

    void note(py::handle value) {
      if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tensor_type.ptr())) ||
          !truth(value.attr("requires_grad"))) {
        return;
      }
      py::object edge = gradient_edge(value);
      edges[py::make_tuple(edge[py::int_(0)], edge[py::int_(1)])] = edge;
    }
  };

  std::shared_ptr<State> state_;
  py::object grad_;
  std::vector<py::object> handles_;
};

}  // namespace

SetAsideGradients::SetAsideGradients(py::handle model) {
  for (py::handle parameter : model.attr("parameters")()) {
    parameters_.emplace_back(py::reinterpret_borrow<py::object>(parameter), parameter.attr("grad"));
  }
  try {
    drop_new();
  } catch (...) {
    py::error_already_set error = python_error(std::current_exception());
    restore();
    throw error;
  }
}

void SetAsideGradients::drop_new() const {
  for (const auto& entry : parameters_) {
    if (!py::object(entry.first.attr("grad")).is_none()) entry.first.attr("grad") = py::none();
  }
}

void SetAsideGradients::restore() const {
  for (const auto& entry : parameters_) entry.first.attr("grad") = entry.second;
}

void run_hooked_batches(py::handle owner, py::handle module, py::handle batch_feed,
                        py::handle num_samples, const BatchLoop& loop) {
  std::optional<SetAsideGradients> gradients;
  std::optional<BackwardPass> backward;
  // Takes off what the loop put on: the recorders, then the set-aside
  // gradients, then the owner's hooks; each step runs even when one before it
  // failed, and the first failure is raised afterwards.
  auto release = [&] {
    std::exception_ptr failure;
    auto attempt = [&](auto&& step) {
      try {
        step();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    attempt([&] {
      if (backward) backward->detach();
    });
    attempt([&] {
      if (gradients) gradients->restore();
    });
    attempt([&] { owner.attr("remove_hooks")(); });
    if (failure) std::rethrow_exception(failure);
  };
  try {
    owner.attr("register_hooks")();
    py::object torch = module.attr("torch");
    py::object model = owner.attr("model");
    py::object device = first_parameter_device(model);
    if (loop.with_gradients) {
      gradients.emplace(model);
      if (!loop.step) {
        backward.emplace(torch);
        backward->attach(model, module.attr("__name__"));
      }
    }
    auto step = [&](py::handle batch) {
      if (loop.step) {
        loop.step(batch, device);
      } else if (gradients) {
        move_batch(torch, batch, device);
        backward->run(model, batch);
        gradients->drop_new();
      } else {
        move_batch(torch, batch, device);
        forward_without_grad(torch, model, batch);
      }
    };
    auto drive = [&] {
      if (!loop.error_logger) return run_counted_items(module, loop.description, batch_feed, num_samples, step);
      catch_ordinary(
          [&] { run_counted_items(module, loop.description, batch_feed, num_samples, step); },
          [&](py::error_already_set& error) {
            loop.error_logger.attr("error")(loop.error_prefix + error_text(error));
            throw error;
          });
    };
    if (gradients) {
      with_grad_enabled(torch, drive);
    } else {
      drive();
    }
  } catch (...) {
    py::error_already_set error = python_error(std::current_exception());
    release();
    throw error;
  }
  release();
}

void run_counted_items(py::handle module, const std::string& description,
                       py::handle batch_feed, py::handle num_samples,
                       const std::function<void(py::handle item)>& each) {
  py::object progress = module.attr("Progress")(
      module.attr("TextColumn")("[progress.description]{task.description}"),
      module.attr("BarColumn")(), module.attr("TaskProgressColumn")(),
      module.attr("TimeRemainingColumn")());
  with_context(progress, [&](py::handle) {
    py::object task = progress.attr("add_task")(description, py::arg("total") = num_samples);
    const long long limit = saturated_int(num_samples);
    long long seen = 0;
    py::object items = steal(PyObject_GetIter(batch_feed.ptr()));
    while (true) {
      py::object item = py::reinterpret_steal<py::object>(PyIter_Next(items.ptr()));
      if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      // The bound is tested after the draw, so a longer source gives up one
      // extra item untouched.
      if (seen >= limit) break;
      each(item);
      ++seen;
      progress.attr("update")(task, py::arg("advance") = 1);
    }
  });
}

}  // namespace quorvel
