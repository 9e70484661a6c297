/*
 * Gives the handler's other code its console output, its error reports and its calls into Python.
 * A console line starts as a list of pieces; each becomes a Python string, outside values being
 * escaped on the way, and the joined line goes to the module's print. Error reports take the same
 * route and then print the traceback, keeping ordinary errors of either step from the caller. What
 * does the printing is looked up on the module at each call, so a replaced attribute takes effect
 * on the next line.
 */
#include "handler_support.hpp"

#include <vector>

namespace interceptor {
using quorvel::get_attr;
using quorvel::steal;

// The object is created on first use and not deleted, so the names stay valid for a worker thread
// still running while the process exits. The first call needs the GIL, because it creates Python
// objects.
const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

namespace {

// The piece's text; a shown value is formatted, then escaped by the module's `escape`.
py::object piece_text(py::handle module, const Piece& piece) {
  if (piece.markup != nullptr) return steal(PyUnicode_FromString(piece.markup));
  if (piece.counted) return steal(PyUnicode_FromFormat("%zd", piece.count));
  py::object text, escape;
  quorvel::AbandonedAtThreadEnd held(text, escape);
  text = steal(PyObject_Format(piece.value.ptr(), names().empty_text));
  // With rich's escape, a model named [red] prints as those five characters instead of switching
  // the colour.
  escape = get_attr(module, names().escape);
  return call_function(escape, {text});
}

void say(py::handle module, const Piece* pieces, size_t count) {
  py::object parts, piece, line, print;
  quorvel::AbandonedAtThreadEnd held(parts, piece, line, print);
  parts = steal(PyList_New(0));
  for (size_t i = 0; i < count; ++i) {
    piece = piece_text(module, pieces[i]);
    if (PyList_Append(parts.ptr(), piece.ptr()) != 0) throw py::error_already_set();
  }
  line = steal(PyUnicode_Join(names().empty_text, parts.ptr()));
  print = get_attr(module, names().print);
  call_function(print, {line});
}

// str(error), or the error type's name when str() itself fails.
py::object error_text(const py::error_already_set& error) {
  PyObject* text = PyObject_Str(error.value().ptr());
  if (text != nullptr) return steal(text);
  // The failure of str() is cleared first, since the next Python call must not start with an error
  // pending.
  PyErr_Clear();
  return steal(PyObject_GetAttrString(error.type().ptr(), "__name__"));
}

}  // namespace

void say(py::handle module, std::initializer_list<Piece> pieces) {
  say(module, pieces.begin(), pieces.size());
}

void report(py::handle module, std::initializer_list<Piece> prefix,
            const py::error_already_set& error) {
  py::object text, traceback, print_exception;
  quorvel::AbandonedAtThreadEnd held(text, traceback, print_exception);
  // Line and traceback are guarded separately, so a console that refuses the line still leaves the
  // traceback to be tried.
  quorvel::catch_ordinary(
      [&] {
        text = error_text(error);
        std::vector<Piece> pieces(prefix);
        pieces.emplace_back(Shown{text});
        say(module, pieces.data(), pieces.size());
      },
      [&](const py::error_already_set&) {
        // The console refused the line; a plain one still says what happened.
        PySys_WriteStderr("shift detection: an error could not be reported on the console\n");
      });
  quorvel::catch_ordinary(
      [&] {
        traceback = get_attr(module, names().traceback);
        print_exception = get_attr(traceback, names().print_exception);
        py::handle trace = error.trace() ? error.trace() : py::none();
        call_function(print_exception, {error.type(), error.value(), trace});
      },
      [](const py::error_already_set&) {});
}

bool take_pending_error(py::handle module, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
  // The pending error is taken off first, because the attribute lookup must not run with one set.
  // If that lookup fails, nothing matches, and putting the first error back replaces the lookup's
  // own.
  PyObject* error = PyErr_GetRaisedException();
  PyObject* kind = PyObject_GetAttr(module.ptr(), name);
  bool matches = kind != nullptr && PyErr_GivenExceptionMatches(error, kind);
  Py_XDECREF(kind);
  if (matches) {
    Py_DECREF(error);
  } else {
    PyErr_SetRaisedException(error);
  }
#else
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* kind = PyObject_GetAttr(module.ptr(), name);
  bool matches = kind != nullptr && PyErr_GivenExceptionMatches(type, kind);
  Py_XDECREF(kind);
  if (matches) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  } else {
    PyErr_Restore(type, value, trace);
  }
#endif
  return matches;
}

py::object lookup(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    // The result is borrowed, and null means either a missing key or a failed hash or comparison;
    // only the second leaves an error set.
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback.ptr());
  }
  PyObject* arguments[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
  return steal(PyObject_VectorcallMethod(names().get, arguments,
                                         3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool contains(py::handle mapping, py::handle key) {
  int found = PySequence_Contains(mapping.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::object call_method(py::handle owner, PyObject* method,
                       std::initializer_list<py::handle> arguments) {
  // The owner takes the first slot and counts as a positional argument, so two arguments give a
  // count of 3. Four slots are why callers must not pass more than three arguments.
  PyObject* stack[4] = {owner.ptr()};
  size_t count = 1;
  for (py::handle argument : arguments) stack[count++] = argument.ptr();
  return steal(PyObject_VectorcallMethod(method, stack, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

py::object call_function(py::handle callable, std::initializer_list<py::handle> arguments,
                         PyObject* keyword_names) {
  // One slot before the arguments lets the callee borrow it (a bound method does).
  PyObject* stack[5] = {nullptr};
  size_t count = 0;
  for (py::handle argument : arguments) stack[1 + count++] = argument.ptr();
  // Keyword values sit at the end of the stack but are not part of the positional count. Three
  // arguments with one keyword name fill stack[1] to stack[3] and give a positional count of 2.
  size_t positional = count - (keyword_names != nullptr ? PyTuple_GET_SIZE(keyword_names) : 0);
  return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                   positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

}  // namespace interceptor
