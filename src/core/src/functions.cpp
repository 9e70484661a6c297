#include "quorvel/functions.hpp"

#include <cxxabi.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "quorvel/errors.hpp"

namespace quorvel {
namespace {

struct Signature {
  PyMethodDef definition{};
  std::string name;
  std::string qualified_name;
  std::string doc;
  std::vector<Param> params;
  std::vector<PyObject*> interned;  // parameter names, owned
  Py_ssize_t positional = 0;        // parameters fillable by position
  Py_ssize_t var_positional = -1;
  Py_ssize_t var_keyword = -1;
  Body body;

  ~Signature() {
    for (PyObject* n : interned) Py_XDECREF(n);
  }
};

[[noreturn]] void call_error(const Signature& s, const std::string& what) {
  raise(PyExc_TypeError, s.qualified_name + "() " + what);
}

Py_ssize_t find_parameter(const Signature& s, PyObject* keyword) {
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (s.interned[i] == keyword) return static_cast<Py_ssize_t>(i);
  }
  for (size_t i = 0; i < s.params.size(); ++i) {
    int equal = PyUnicode_Compare(s.interned[i], keyword);
    if (equal == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (equal == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// Binds the vectorcall arguments to the declared parameters. `slots` gets
// borrowed references; *args and **kwargs are created in `collected`.
void bind_arguments(const Signature& s, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots, py::object collected[2]) {
  const size_t count = s.params.size();
  for (size_t i = 0; i < count; ++i) slots[i] = nullptr;
  Py_ssize_t taken = nargs < s.positional ? nargs : s.positional;
  for (Py_ssize_t i = 0; i < taken; ++i) slots[i] = args[i];
  if (nargs > s.positional) {
    if (s.var_positional < 0) {
      call_error(s, "takes " + std::to_string(s.positional) + " positional argument" +
                        (s.positional == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                        " were given");
    }
    py::tuple rest(nargs - s.positional);
    for (Py_ssize_t i = s.positional; i < nargs; ++i) {
      rest[static_cast<size_t>(i - s.positional)] = py::reinterpret_borrow<py::object>(args[i]);
    }
    collected[0] = rest;
    slots[s.var_positional] = rest.ptr();
  }
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      Py_ssize_t index = find_parameter(s, keyword);
      bool bindable = index >= 0 && s.params[static_cast<size_t>(index)].kind !=
                                        Param::Kind::var_positional &&
                      s.params[static_cast<size_t>(index)].kind != Param::Kind::var_keyword;
      if (!bindable) {
        if (s.var_keyword < 0) {
          call_error(s, "got an unexpected keyword argument '" +
                            py::str(keyword).cast<std::string>() + "'");
        }
        if (!collected[1]) collected[1] = py::dict();
        if (PyDict_SetItem(collected[1].ptr(), keyword, value) != 0) throw py::error_already_set();
        continue;
      }
      if (slots[index] != nullptr) {
        call_error(s, "got multiple values for argument '" +
                          std::string(s.params[static_cast<size_t>(index)].name) + "'");
      }
      slots[index] = value;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (slots[i] != nullptr) continue;
    const Param& p = s.params[i];
    if (p.kind == Param::Kind::var_positional) {
      collected[0] = py::tuple();
      slots[i] = collected[0].ptr();
    } else if (p.kind == Param::Kind::var_keyword) {
      if (!collected[1]) collected[1] = py::dict();
      slots[i] = collected[1].ptr();
    } else if (p.default_value) {
      slots[i] = p.default_value.ptr();
    } else {
      call_error(s, std::string("missing required argument '") + p.name + "'");
    }
  }
}

PyObject* dispatch(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* s = static_cast<Signature*>(PyCapsule_GetPointer(capsule, nullptr));
  if (s == nullptr) return nullptr;
  try {
    // Every parameter given by position: the arguments are the slots.
    if (kwnames == nullptr && nargs == s->positional && s->var_positional < 0 &&
        s->var_keyword < 0) {
      return s->body(Args(args)).release().ptr();
    }
    constexpr size_t kInline = 16;
    PyObject* inline_slots[kInline];
    std::vector<PyObject*> heap_slots;
    PyObject** slots = inline_slots;
    if (s->params.size() > kInline) {
      heap_slots.resize(s->params.size());
      slots = heap_slots.data();
    }
    py::object collected[2];
    bind_arguments(*s, args, nargs, kwnames, slots, collected);
    return s->body(Args(slots)).release().ptr();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // a daemon thread ended by interpreter shutdown unwinds to its end
#endif
  } catch (...) {
    python_error(std::current_exception()).restore();
    return nullptr;
  }
}

std::string text_signature(const Signature& s) {
  std::string text = s.name + "(";
  bool first = true;
  bool keyword_marker = false;
  for (size_t i = 0; i < s.params.size(); ++i) {
    const Param& p = s.params[i];
    if (!first) text += ", ";
    first = false;
    switch (p.kind) {
      case Param::Kind::var_positional:
        text += std::string("*") + p.name;
        keyword_marker = true;
        break;
      case Param::Kind::var_keyword:
        text += std::string("**") + p.name;
        break;
      case Param::Kind::keyword_only:
        if (!keyword_marker) {
          text += "*, ";
          keyword_marker = true;
        }
        [[fallthrough]];
      case Param::Kind::positional_or_keyword:
        text += p.name;
        if (p.default_value) text += "=" + py::repr(p.default_value).cast<std::string>();
        break;
    }
  }
  return text + ")";
}

}  // namespace

Param Param::keyword(const char* name, py::object default_value) {
  Param p(name, std::move(default_value));
  p.kind = Kind::keyword_only;
  return p;
}

Param Param::var_args(const char* name) {
  Param p(name);
  p.kind = Kind::var_positional;
  return p;
}

Param Param::var_kwargs(const char* name) {
  Param p(name);
  p.kind = Kind::var_keyword;
  return p;
}

std::vector<Param> make_params(const char* const* entries, size_t count,
                               std::initializer_list<Default> defaults) {
  std::vector<Param> params;
  bool keyword_only = false;
  for (size_t i = 0; i < count; ++i) {
    std::string_view entry(entries[i]);
    if (entry == "*") {
      keyword_only = true;
    } else if (entry.rfind("**", 0) == 0) {
      params.push_back(Param::var_kwargs(entries[i] + 2));
    } else if (entry.rfind("*", 0) == 0) {
      params.push_back(Param::var_args(entries[i] + 1));
      keyword_only = true;
    } else if (keyword_only) {
      params.push_back(Param::keyword(entries[i]));
    } else {
      params.emplace_back(entries[i]);
    }
  }
  for (const Default& given : defaults) {
    Param* found = nullptr;
    for (Param& p : params) {
      if (std::string_view(p.name) == given.name) found = &p;
    }
    if (found == nullptr || found->kind == Param::Kind::var_positional ||
        found->kind == Param::Kind::var_keyword || found->default_value) {
      throw std::invalid_argument(std::string("no parameter to take the default of '") +
                                  given.name + "'");
    }
    found->default_value = given.value;
  }
  return params;
}

py::object native_function(const std::string& name, const std::string& qualified_name,
                           std::vector<Param> params, const std::string& doc, Body body,
                           py::handle module_name) {
  auto signature = std::make_unique<Signature>();
  Signature& s = *signature;
  s.name = name;
  s.qualified_name = qualified_name;
  s.params = std::move(params);
  s.body = std::move(body);
  for (size_t i = 0; i < s.params.size(); ++i) {
    const Param& p = s.params[i];
    PyObject* interned = PyUnicode_InternFromString(p.name);
    if (interned == nullptr) throw py::error_already_set();
    s.interned.push_back(interned);
    if (p.kind == Param::Kind::positional_or_keyword) {
      if (s.var_positional >= 0 || s.positional != static_cast<Py_ssize_t>(i)) {
        throw std::invalid_argument(qualified_name + ": positional parameters come first");
      }
      ++s.positional;
    } else if (p.kind == Param::Kind::var_positional) {
      s.var_positional = static_cast<Py_ssize_t>(i);
    } else if (p.kind == Param::Kind::var_keyword) {
      s.var_keyword = static_cast<Py_ssize_t>(i);
    }
  }
  // "name(sig)\n--\n\n" makes the signature visible to inspect.signature.
  s.doc = text_signature(s) + "\n--\n\n" + doc;
  s.definition.ml_name = s.name.c_str();
  s.definition.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch));
  s.definition.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  s.definition.ml_doc = s.doc.c_str();

  PyObject* capsule = PyCapsule_New(signature.get(), nullptr, [](PyObject* c) {
    delete static_cast<Signature*>(PyCapsule_GetPointer(c, nullptr));
  });
  if (capsule == nullptr) throw py::error_already_set();
  Signature* owned = signature.release();
  py::object holder = py::reinterpret_steal<py::object>(capsule);
  PyObject* function = PyCFunction_NewEx(&owned->definition, capsule, module_name.ptr());
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

}  // namespace quorvel
