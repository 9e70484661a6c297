// Python-callable native functions with named parameters.
//
// Every argument reaches the body as a Python object, because the modules
// apply the exact type rules of arguments.hpp themselves. Calls use CPython's
// vectorcall convention directly, which keeps the per-call overhead of hot
// methods (metric buffers, Trainer events) well below a Python function's.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// One declared parameter: required, with a default, keyword-only, *args or **kwargs.
struct Param {
  enum class Kind { positional_or_keyword, keyword_only, var_positional, var_keyword };

  Param(const char* parameter) : name(parameter) {}  // NOLINT: a bare name is a required parameter
  Param(const char* parameter, py::object value) : name(parameter), default_value(std::move(value)) {}

  static Param keyword(const char* name, py::object default_value = py::object());
  static Param var_args(const char* name);
  static Param var_kwargs(const char* name);

  const char* name;
  py::object default_value;  // null: required
  Kind kind = Kind::positional_or_keyword;
};

// A default value attached to a parameter of a `ParamList` by its name.
struct Default {
  const char* name;
  py::object value;
};

// The parameters that a ParamList's entries declare, with `defaults` attached.
std::vector<Param> make_params(const char* const* entries, size_t count,
                               std::initializer_list<Default> defaults);

// A parameter list declared once, spelt as in Python: "name", "*args",
// "**kwargs", and a bare "*" before keyword-only parameters. A body reads its
// arguments by name, `a[kParams("model")]`: the slot is found at compile time,
// so a name the list lacks does not compile. Defaults are attached by name when
// the function is defined: `kParams.params({{"console", py::none()}})`.
template <size_t N>
class ParamList {
 public:
  template <class... Entries>
  consteval explicit ParamList(Entries... entries) : entries_{entries...} {}

  // The slot of parameter `name` among the bound arguments.
  consteval size_t operator()(std::string_view name) const {
    size_t slot = 0;
    for (const char* entry : entries_) {
      std::string_view text(entry);
      if (text == "*") continue;
      while (!text.empty() && text.front() == '*') text.remove_prefix(1);
      if (text == name) return slot;
      ++slot;
    }
    throw "no parameter of this name";  // not a constant expression: a compile error
  }

  // The declared parameters with their defaults, for defining the function.
  std::vector<Param> params(std::initializer_list<Default> defaults = {}) const {
    return make_params(entries_.data(), N, defaults);
  }

 private:
  std::array<const char*, N> entries_;
};

template <class... Entries>
ParamList(Entries...) -> ParamList<sizeof...(Entries)>;

// The bound arguments of a call, one slot per declared parameter, in order.
// *args is a tuple and **kwargs a dict (possibly empty).
class Args {
 public:
  explicit Args(PyObject* const* values) : values_(values) {}
  py::handle operator[](size_t index) const { return values_[index]; }

 private:
  PyObject* const* values_;
};

using Body = std::function<py::object(const Args&)>;

// Adapts a body returning void or any pybind11 object to `Body`.
template <class Function>
Body make_body(Function&& function) {
  using Result = std::invoke_result_t<Function&, const Args&>;
  if constexpr (std::is_void_v<Result>) {
    return [f = std::forward<Function>(function)](const Args& args) -> py::object {
      f(args);
      return py::none();
    };
  } else {
    return [f = std::forward<Function>(function)](const Args& args) -> py::object {
      return py::object(f(args));
    };
  }
}

// A native function object: `name` and `qualified_name` are its __name__ and
// __qualname__ ("Class.method" for a method; also used in error messages),
// `module_name` its __module__. Looked up on an instance it binds to it, as a
// Python function does; it pickles by reference.
py::object native_function(const std::string& name, const std::string& qualified_name,
                           std::vector<Param> params, const std::string& doc, Body body,
                           py::handle module_name);

// Defines `name` in `module`.
template <class Function>
py::object define_function(py::module_ module, const char* name, std::vector<Param> params,
                           const char* doc, Function&& function) {
  py::object callable =
      native_function(name, name, std::move(params), doc ? doc : "",
                      make_body(std::forward<Function>(function)), module.attr("__name__"));
  module.attr(name) = callable;
  return callable;
}

}  // namespace quorvel
