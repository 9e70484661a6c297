// Defining Python classes whose methods are native functions.
//
// The class is an ordinary Python class made by its metaclass (type, or the
// base's metaclass such as ABCMeta), so instances keep their attributes in
// their __dict__, a Python subclass may override any method, and a base may be
// a Python class (transformers' TrainerCallback, rich's TextColumn). Methods
// receive the instance as their first argument and reach other methods
// through it (self.attr("name")), so that overrides take effect.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvel/functions.hpp"

namespace quorvel {
namespace py = pybind11;

class ClassBuilder {
 public:
  // `bases` may be empty (a plain class) or hold Python classes.
  ClassBuilder(py::module_ scope, const char* name, const char* doc,
               py::tuple bases = py::tuple());

  // Instance method; the first parameter is the instance ("self"). The native
  // function binds to an instance as a Python function does.
  template <class Function>
  ClassBuilder& method(const char* name, std::vector<Param> params, const char* doc,
                       Function&& function) {
    return add(name, native(name, std::move(params), doc,
                            make_body(std::forward<Function>(function))));
  }

  // Class method; the first parameter is the class ("cls").
  template <class Function>
  ClassBuilder& class_method(const char* name, std::vector<Param> params, const char* doc,
                             Function&& function) {
    return add(name, wrap(PyClassMethod_New, native(name, std::move(params), doc,
                                                    make_body(std::forward<Function>(function)))));
  }

  template <class Function>
  ClassBuilder& static_method(const char* name, std::vector<Param> params, const char* doc,
                              Function&& function) {
    return add(name, wrap(PyStaticMethod_New, native(name, std::move(params), doc,
                                                     make_body(std::forward<Function>(function)))));
  }

  // Read-only property computed from the instance.
  template <class Function>
  ClassBuilder& property(const char* name, const char* doc, Function&& function) {
    py::object getter =
        native(name, {"self"}, doc, make_body(std::forward<Function>(function)));
    return add(name, py::module_::import("builtins")
                         .attr("property")(getter, py::none(), py::none(),
                                           doc ? py::object(py::str(doc)) : py::none()));
  }

  // Class attribute.
  ClassBuilder& attribute(const char* name, py::object value);

  // Creates the class, binds it in the module and returns it.
  py::object finish();

 private:
  // The class's native function `name` ("Class.name").
  py::object native(const char* name, std::vector<Param> params, const char* doc, Body body);
  static py::object wrap(PyObject* (*descriptor)(PyObject*), const py::object& function);
  ClassBuilder& add(const char* name, py::object member);

  py::module_ scope_;
  std::string name_;
  py::tuple bases_;
  py::dict namespace_;
};

}  // namespace quorvel
