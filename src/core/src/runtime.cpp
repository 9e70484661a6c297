/*
 * Builds Python classes from C++ and wraps a few logging, console and GPU memory calls. A
 * ClassBuilder gathers members in its own namespace; finish() then copies them into a class made
 * by the metaclass and sets it on the scope module, so members added later do not reach that
 * class.
 */
#include "quorvel/runtime.hpp"

#include "quorvel/classes.hpp"

namespace quorvel {

ClassBuilder::ClassBuilder(py::module_ scope, const char* name, const char* doc, py::tuple bases)
    : scope_(std::move(scope)), name_(name), bases_(std::move(bases)) {
  namespace_["__module__"] = scope_.attr("__name__");
  namespace_["__qualname__"] = py::str(name_);
  if (doc != nullptr) namespace_["__doc__"] = py::str(doc);
}

ClassBuilder& ClassBuilder::attribute(const char* name, py::object value) {
  return add(name, std::move(value));
}

// The qualified name joins class and method, so `run` in class `Scorer` becomes `Scorer.run`.
py::object ClassBuilder::native(const char* name, std::vector<Param> params, const char* doc,
                               Body body) {
  return native_function(name, name_ + "." + name, std::move(params), doc ? doc : "",
                         std::move(body), scope_.attr("__name__"));
}

// `descriptor` must return a new reference, which is taken over here, or null with a Python error
// set.
py::object ClassBuilder::wrap(PyObject* (*descriptor)(PyObject*), const py::object& function) {
  PyObject* wrapped = descriptor(function.ptr());
  if (wrapped == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(wrapped);
}

ClassBuilder& ClassBuilder::add(const char* name, py::object member) {
  namespace_[name] = std::move(member);
  return *this;
}

py::object ClassBuilder::finish() {
  // types.prepare_class picks the most derived metaclass of the bases, so a
  // Python base with its own metaclass (ABCMeta) works like type does.
  py::object types = py::module_::import("types");
  py::tuple resolved = types.attr("resolve_bases")(bases_);
  py::str name(name_);
  py::tuple prepared = types.attr("prepare_class")(name, resolved);
  py::object metaclass = prepared[0];
  py::object class_namespace = prepared[1];
  // Filled on top of what the metaclass prepared, whose entries survive unless a member has the
  // same name.
  for (auto item : namespace_) class_namespace[item.first] = item.second;
  py::object cls = metaclass(name, resolved, class_namespace);
  scope_.attr(name) = cls;
  return cls;
}

py::object get_logger(const std::string& name) {
  return py::module_::import("logging").attr("getLogger")(name);
}

void configure_root_logging() {
  py::object logging = py::module_::import("logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
}

py::object new_console() { return py::module_::import("rich.console").attr("Console")(); }

// Collecting first frees tensors held in reference cycles, so that empty_cache can release their
// blocks too; without CUDA only the collection runs.
void free_gpu_memory(py::handle gc_module, py::handle torch_module) {
  gc_module.attr("collect")();
  py::object cuda = torch_module.attr("cuda");
  if (truth(cuda.attr("is_available")())) {
    cuda.attr("empty_cache")();
    cuda.attr("synchronize")();
  }
}

}  // namespace quorvel
