#include "quorvel/hook_frame.hpp"

#include <utility>

#include "quorvel/arguments.hpp"
#include "quorvel/errors.hpp"
#include "quorvel/runtime.hpp"

namespace quorvel {
namespace {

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
  py::object parameters = py::reinterpret_steal<py::object>(
      PyObject_GetIter(model.attr("parameters")().ptr()));
  if (!parameters) throw py::error_already_set();
  PyObject* first = PyIter_Next(parameters.ptr());
  if (first == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(first).attr("device");
}

// Replaces every tensor value of `batch` by its copy on `device`.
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

void drive_batches(py::handle module, py::handle torch, py::handle model, py::handle device,
                   py::handle batch_feed, py::handle num_samples, const BatchLoop& loop) {
  py::object progress = module.attr("Progress")(
      module.attr("TextColumn")("[progress.description]{task.description}"),
      module.attr("BarColumn")(), module.attr("TaskProgressColumn")(),
      module.attr("TimeRemainingColumn")());
  with_context(progress, [&](py::handle) {
    py::object task =
        progress.attr("add_task")(loop.description, py::arg("total") = num_samples);
    const long long limit = saturated_int(num_samples);
    long long seen = 0;
    py::object batches = py::reinterpret_steal<py::object>(PyObject_GetIter(batch_feed.ptr()));
    if (!batches) throw py::error_already_set();
    while (true) {
      py::object batch = py::reinterpret_steal<py::object>(PyIter_Next(batches.ptr()));
      if (!batch) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      // The bound is tested after the draw, so a longer source gives up one
      // extra batch untouched.
      if (seen >= limit) break;
      move_batch(torch, batch, device);
      if (loop.forward) {
        loop.forward(torch, model, batch);
      } else {
        forward_without_grad(torch, model, batch);
      }
      ++seen;
      progress.attr("update")(task, py::arg("advance") = 1);
    }
  });
}

}  // namespace

py::object resolve_dotted_path(py::handle root, py::handle dotted_path) {
  py::object current = py::reinterpret_borrow<py::object>(root);
  for (py::handle part : dotted_path.attr("split")(".")) current = current.attr(part);
  return current;
}

py::object weakly_bound_hook(const std::string& name, const std::string& qualified_name,
                             std::vector<Param> params, py::handle owner, py::handle module_name,
                             HookBody body, HookCheck check) {
  PyObject* weak = PyWeakref_NewRef(owner.ptr(), nullptr);
  if (weak == nullptr) throw py::error_already_set();
  py::object owner_ref = py::reinterpret_steal<py::object>(weak);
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

void hook_each_path(py::handle paths, py::handle logger, const std::string& prefix,
                    const std::function<void(py::handle path)>& hook_one) {
  for (py::handle path : paths) {
    catch_ordinary([&] { hook_one(path); },
                   [&](py::error_already_set& error) {
                     logger.attr("error")(prefix + py::str(path).cast<std::string>() + ": " +
                                          error_text(error));
                   });
  }
}

void remove_hook_handles(py::handle owner) {
  py::object handles = owner.attr("hooks");
  for (py::handle handle : handles) handle.attr("remove")();
  handles.attr("clear")();
}

void forward_without_grad(py::handle torch, py::handle model, py::handle batch) {
  py::dict keywords;
  if (PyDict_Merge(keywords.ptr(), batch.ptr(), 1) != 0) throw py::error_already_set();
  with_context(torch.attr("no_grad")(), [&](py::handle) {
    PyObject* result = PyObject_Call(model.ptr(), py::tuple().ptr(), keywords.ptr());
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
  });
}

void run_hooked_batches(py::handle owner, py::handle module, py::handle batch_feed,
                        py::handle num_samples, const BatchLoop& loop) {
  try {
    owner.attr("register_hooks")();
    py::object torch = module.attr("torch");
    py::object model = owner.attr("model");
    py::object device = first_parameter_device(model);
    auto drive = [&] { drive_batches(module, torch, model, device, batch_feed, num_samples, loop); };
    if (loop.error_logger) {
      catch_ordinary(drive, [&](py::error_already_set& error) {
        loop.error_logger.attr("error")("Error during forward processing: " + error_text(error));
        throw error;
      });
    } else {
      drive();
    }
  } catch (...) {
    py::error_already_set error = python_error(std::current_exception());
    owner.attr("remove_hooks")();
    throw error;
  }
  owner.attr("remove_hooks")();
}

}  // namespace quorvel
