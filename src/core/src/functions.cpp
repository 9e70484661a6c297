/*
 * Makes Python callables out of native bodies and binds call arguments to declared parameters.
 * native_function checks the parameter list, stores it with the names and the body in a Signature
 * owned by the new object, and points the object's vectorcall at call. There the arguments are
 * either handed to the body as they came or laid out by bind_arguments, one slot per parameter in
 * declared order. C++ exceptions derived from std::exception stop at that boundary and become
 * Python errors. make_params builds such a parameter list from short text entries.
 */
#include "quorvel/functions.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <structmember.h>

#include "quorvel/errors.hpp"

namespace quorvel {
namespace {

// What one function object needs for its calls and its Python attributes. `interned` runs parallel
// to `params`: the same index means the same parameter in both, and in the slots.
struct Signature {
  std::string name;
  std::string qualified_name;
  std::string doc;
  std::string text_signature;  // "(self, x, *, flag=False)", read by inspect.signature
  py::object module_name;
  std::vector<Param> params;
  std::vector<PyObject*> interned;  // parameter names, owned
  // These parameters take the first indices, so positional argument i belongs in slot i.
  Py_ssize_t positional = 0;        // parameters fillable by position
  // Index of the *args parameter, or -1 when there is none; var_keyword does the same for
  // **kwargs.
  Py_ssize_t var_positional = -1;
  Py_ssize_t var_keyword = -1;
  Body body;

  ~Signature() {
    // Releasing the names touches Python objects, so the GIL must be held here.
    for (PyObject* n : interned) Py_XDECREF(n);
  }
};

[[noreturn]] void call_error(const Signature& s, const std::string& what) {
  raise(PyExc_TypeError, s.qualified_name + "() " + what);
}

// Returns the parameter's index, or -1 when no name matches. The first pass compares pointers
// only, which suffices when the caller's keyword is interned too; the second compares text, for an
// equal string that is another object.
Py_ssize_t find_parameter(const Signature& s, PyObject* keyword) {
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (s.interned[i] == keyword) return static_cast<Py_ssize_t>(i);
  }
  for (size_t i = 0; i < s.params.size(); ++i) {
    int equal = PyUnicode_Compare(s.interned[i], keyword);
    // -1 also means "sorts before", so only a pending error makes it a failure.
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
  // A null slot means "not given yet"; the duplicate test and the filling of defaults below both
  // rely on it.
  for (size_t i = 0; i < count; ++i) slots[i] = nullptr;
  // For (a, b, *rest) called with 1, 2, 3, 4, `positional` is 2: slots 0 and 1 take 1 and 2, and
  // the tuple (3, 4) goes to `rest`.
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
    // `collected` owns the tuple, while the slot only borrows it.
    collected[0] = rest;
    slots[s.var_positional] = rest.ptr();
  }
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      // In a vectorcall the keyword values follow the positional ones in the same array, in the
      // order of `kwnames`.
      PyObject* value = args[nargs + k];
      Py_ssize_t index = find_parameter(s, keyword);
      // A keyword spelled like the *args or **kwargs parameter does not fill that parameter. It is
      // treated as an unknown name: gathered into **kwargs if there is one, else refused.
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
      // Calling f(1, a=2) where `a` is the first parameter ends here, since the position has
      // already filled its slot.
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
      // Extra keywords were gathered above without filling the slot, so the dict may already
      // exist; otherwise the call gets a new empty one.
      if (!collected[1]) collected[1] = py::dict();
      slots[i] = collected[1].ptr();
    } else if (p.default_value) {
      // Borrowed from the Signature, so the same default object serves each call; a body that
      // changes it would change later calls too.
      slots[i] = p.default_value.ptr();
    } else {
      call_error(s, std::string("missing required argument '") + p.name + "'");
    }
  }
}

// The function object: a callable of its own type rather than a builtin bound
// to a capsule, so that it can carry its qualified name ("Class.method") and
// bind to an instance as a Python function does.
struct NativeFunction {
  // Must stay the first member, because the code casts between PyObject* and NativeFunction*.
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Head of the weak reference list; release clears it before the memory goes.
  PyObject* weak_references;
  Signature* signature;
};

Signature& signature_of(PyObject* function) {
  return *reinterpret_cast<NativeFunction*>(function)->signature;
}

PyObject* call(PyObject* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Signature& s = signature_of(function);
  // `nargsf` may carry a flag bit beside the count, which this macro removes.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    // Every parameter given by position: the arguments are the slots.
    if (kwnames == nullptr && nargs == s.positional && s.var_positional < 0 && s.var_keyword < 0) {
      return s.body(Args(args)).release().ptr();
    }
    // Up to 16 parameters use an array on the stack; 17 or more need the vector, which allocates.
    constexpr size_t kInline = 16;
    PyObject* inline_slots[kInline];
    std::vector<PyObject*> heap_slots;
    PyObject** slots = inline_slots;
    if (s.params.size() > kInline) {
      heap_slots.resize(s.params.size());
      slots = heap_slots.data();
    }
    // Holds the *args tuple and **kwargs dict, which the slots only borrow, so it must live until
    // the body has returned.
    py::object collected[2];
    AbandonedAtThreadEnd held(collected[0], collected[1]);
    bind_arguments(s, args, nargs, kwnames, slots, collected);
    return s.body(Args(slots)).release().ptr();
  } catch (const std::exception&) {
    // Native code raises only errors of the standard family; the unwinding of
    // a thread that the interpreter ends passes (see thread_end.hpp).
    python_error(std::current_exception()).restore();
    // A null result tells the interpreter to look for the error that restore() has just set.
    return nullptr;
  }
}

// As a Python function: looked up on an instance it is a method bound to it.
PyObject* bind(PyObject* function, PyObject* instance, PyObject*) {
  // Found on the class, there is no instance and the function itself is returned, so the caller
  // passes self explicitly.
  if (instance == nullptr || instance == Py_None) return Py_NewRef(function);
  return PyMethod_New(function, instance);
}

// The order matters. Weak references are cleared while the object is still whole, and the type is
// read before the memory is freed. The type's count drops last, because each instance of a heap
// type holds a reference to its type.
void release(PyObject* function) {
  auto* self = reinterpret_cast<NativeFunction*>(function);
  PyTypeObject* type = Py_TYPE(function);
  if (self->weak_references != nullptr) PyObject_ClearWeakRefs(function);
  delete self->signature;
  type->tp_free(function);
  Py_DECREF(type);
}

PyObject* to_str(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* get_name(PyObject* function, void*) { return to_str(signature_of(function).name); }
PyObject* get_qualified_name(PyObject* function, void*) {
  return to_str(signature_of(function).qualified_name);
}
PyObject* get_module(PyObject* function, void*) {
  return Py_NewRef(signature_of(function).module_name.ptr());
}
PyObject* get_doc(PyObject* function, void*) {
  const std::string& doc = signature_of(function).doc;
  // An empty text is shown as None, as for a Python function without a docstring.
  return doc.empty() ? Py_NewRef(Py_None) : to_str(doc);
}
PyObject* get_text_signature(PyObject* function, void*) {
  return to_str(signature_of(function).text_signature);
}

PyObject* represent(PyObject* function) {
  return PyUnicode_FromFormat("<native function %s>", signature_of(function).qualified_name.c_str());
}

// Pickled by reference, as a Python function is: its module and qualified name.
PyObject* reduce(PyObject* function, PyObject*) { return get_qualified_name(function, nullptr); }

// Creates the type on first use and keeps it for the process. The tables are static because the
// type goes on pointing into them after this code returns.
PyTypeObject* native_function_type() {
  static PyTypeObject* type = [] {
    static PyGetSetDef attributes[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_qualified_name, nullptr, nullptr, nullptr},
        {"__module__", get_module, nullptr, nullptr, nullptr},
        {"__doc__", get_doc, nullptr, nullptr, nullptr},
        {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    // PyType_FromSpec reads these two special members to learn where the vectorcall pointer and
    // the weak reference list lie in NativeFunction.
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY,
         nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFunction, weak_references), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    // PyVectorcall_Call turns a call made with a tuple and a dict into a vectorcall, so both ways
    // of calling reach call.
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&release)},
                                  {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(&bind)},
                                  {Py_tp_repr, reinterpret_cast<void*>(&represent)},
                                  {Py_tp_getset, attributes},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {0, nullptr}};
    // The method descriptor flag lets the interpreter call a method with self as first argument
    // without making a bound method. Instantiation from Python is disallowed because such an
    // object would have no Signature, which signature_of dereferences without a check.
    static PyType_Spec spec = {
        "quorvel_sdk.fast.native_function", sizeof(NativeFunction), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots};
    PyObject* made = PyType_FromSpec(&spec);
    if (made == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(made);
  }();
  return type;
}

// Writes the parameters as Python source would. For self, x and a keyword-only flag with default
// False, the bare "*" is added before the flag, giving "(self, x, *, flag=False)".
std::string signature_text(const Signature& s) {
  std::string text = "(";
  bool first = true;
  bool keyword_marker = false;
  for (size_t i = 0; i < s.params.size(); ++i) {
    const Param& p = s.params[i];
    if (!first) text += ", ";
    first = false;
    switch (p.kind) {
      case Param::Kind::var_positional:
        text += std::string("*") + p.name;
        // "*args" already makes what follows keyword-only, so no bare "*" may be added after it.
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

// Reads entries in the style of a Python signature: "self", "*", "flag" gives two parameters, the
// second keyword-only. The bare "*" only switches the mode and takes no index.
std::vector<Param> make_params(const char* const* entries, size_t count,
                               std::initializer_list<Default> defaults) {
  std::vector<Param> params;
  bool keyword_only = false;
  for (size_t i = 0; i < count; ++i) {
    std::string_view entry(entries[i]);
    // The order of these tests matters: the bare "*" and then "**" must come before "*", since a
    // test for a leading "*" matches all three.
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
    // Refuses a default for an unknown name, for *args or **kwargs, and for a parameter that
    // already has one, so naming a parameter twice in `defaults` fails.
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
  // Until release() below, the unique_ptr frees the Signature and the names interned so far if a
  // step throws.
  auto signature = std::make_unique<Signature>();
  Signature& s = *signature;
  s.name = name;
  s.qualified_name = qualified_name;
  s.doc = doc;
  s.module_name = py::reinterpret_borrow<py::object>(module_name);
  s.params = std::move(params);
  s.body = std::move(body);
  for (size_t i = 0; i < s.params.size(); ++i) {
    const Param& p = s.params[i];
    PyObject* interned = PyUnicode_InternFromString(p.name);
    if (interned == nullptr) throw py::error_already_set();
    s.interned.push_back(interned);
    if (p.kind == Param::Kind::positional_or_keyword) {
      // `positional` equals i only while each earlier parameter was positional too. In a list of
      // self, a keyword-only flag and x, x has i = 2 while `positional` is 1, so it is refused.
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
  s.text_signature = signature_text(s);

  PyTypeObject* type = native_function_type();
  // PyObject_New sets up only the object header, so the three fields are assigned before the
  // object is handed out.
  auto* function = PyObject_New(NativeFunction, type);
  if (function == nullptr) throw py::error_already_set();
  function->vectorcall = call;
  function->weak_references = nullptr;
  function->signature = signature.release();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
}

}  // namespace quorvel
