// Bounded metric history that keeps one uniform step stride over the whole run.
#include <quorvel/core.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

// add drops an entry whose step is off the current stride, appends the others, and calls
// _downsample once the list has outgrown max_size. _downsample multiplies the stride by a whole
// ratio, so the new stride is a multiple of the old one and no entry dropped earlier would be
// needed now. All state sits in the Python attributes `max_size`, `skip_factor` and `logs`, which
// are read afresh on each call, so changes made from Python take effect at once.
constexpr const char* kClassDoc = R"(Bounded history of metric log entries at one uniform step resolution.

Logs are managed with a maximum capacity ``max_size``. ``skip_factor`` starts
at 1, so every entry is stored. When the logs exceed ``max_size``, a ratio is
computed as the ceiling of the count divided by ``max_size``; ``skip_factor``
is multiplied by it and all existing logs are re-sampled to those whose step is
a multiple of ``skip_factor``. Later entries are stored only when their step is
a multiple of ``skip_factor``, so the entire buffer stays at a single, uniform
resolution. An entry without "step" counts as step 0.

The buffer keeps the entry objects it is given and hands out its own list;
each thinning replaces that list with a new one.)";

// Interned attribute and key names; they live as long as the process.
struct Names {
  PyObject* step = intern("step");
  PyObject* logs = intern("logs");
  PyObject* skip_factor = intern("skip_factor");
  PyObject* max_size = intern("max_size");
  PyObject* downsample = intern("_downsample");
  PyObject* get = intern("get");
};

const Names& names() {
  // Built once, on first use; later calls only return the reference.
  static const Names* interned = new Names();
  return *interned;
}

// The entry's "step", or 0 when the key is absent.
py::object step_of(py::handle entry) {
  // The direct lookup is limited to exact dicts, since a subclass may define its own `get`; those
  // take the method call below.
  if (PyDict_CheckExact(entry.ptr())) {
    PyObject* step = PyDict_GetItemWithError(entry.ptr(), names().step);
    // The lookup returns a borrowed reference, so a new one must be taken here; stealing it would
    // release the dict's own.
    if (step != nullptr) return py::reinterpret_borrow<py::object>(step);
    // Null means either a missing key or a lookup that failed, and only the error flag tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::int_(0);
  }
  return entry.attr(py::handle(names().get))(py::handle(names().step), 0);
}

// Reads an exact Python int that fits a long long into `out`. For other types, bool included, and
// for larger values it returns false, and the callers fall back on Python's own operators.
bool small_int(PyObject* value, long long& out) {
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is also a valid value, so it signals failure only together with a set error.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0;
}

// Whether `step` is a multiple of `stride`, with Python's % semantics (4.0 is a
// multiple of 4, 2.5 of nothing; None raises TypeError).
bool on_stride(py::handle step, py::handle stride) {
  long long step_value = 0;
  long long stride_value = 0;
  // With a positive stride, C++ and Python agree on when a remainder is zero, even for negative
  // steps: -6 % 4 is -2 in C++ and 2 in Python, both nonzero. A stride of 0 would be undefined in
  // C++, so it is left to Python, which raises.
  if (small_int(step.ptr(), step_value) && small_int(stride.ptr(), stride_value) &&
      stride_value > 0) {
    return step_value % stride_value == 0;
  }
  PyObject* remainder = PyNumber_Remainder(step.ptr(), stride.ptr());
  if (remainder == nullptr) throw py::error_already_set();
  return !truth(py::reinterpret_steal<py::object>(remainder));
}

// The limit is inclusive: with a maximum of 2000, the 2001st entry is the first to exceed it.
bool exceeds(Py_ssize_t count, py::handle maximum) {
  long long limit = 0;
  if (small_int(maximum.ptr(), limit)) return count > limit;
  int result = PyObject_RichCompareBool(py::int_(count).ptr(), maximum.ptr(), Py_GT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

void init(py::handle self, py::handle max_size) {
  expect_int(max_size, "max_size");
  // A lower bound of 1 also keeps thinning_ratio from dividing by zero.
  if (max_size < py::int_(1)) {
    raise(PyExc_ValueError,
          "max_size must be at least 1, got " + py::str(max_size).cast<std::string>());
  }
  set_attr(self, names().max_size, max_size);
  set_attr(self, names().logs, py::list());
  set_attr(self, names().skip_factor, py::int_(1));
}

// With max_size 3 and steps 0, 1, 2, 3, the fourth entry makes the count 4, the ratio ceil(4 / 3)
// = 2 and the stride 2, which leaves steps 0 and 2. A later step 5 is then dropped.
void add(py::handle self, py::handle log_entry) {
  expect_dict(log_entry, "log_entry");
  py::object step = step_of(log_entry);
  if (!on_stride(step, get_attr(self, names().skip_factor))) return;
  py::object logs = get_attr(self, names().logs);
  if (PyList_CheckExact(logs.ptr())) {
    if (PyList_Append(logs.ptr(), log_entry.ptr()) != 0) throw py::error_already_set();
  } else {
    logs.attr("append")(log_entry);
  }
  // Called through the attribute, so an override in a Python subclass takes effect.
  if (exceeds(py::len(logs), get_attr(self, names().max_size))) {
    get_attr(self, names().downsample)();
  }
}

py::object to_list(py::handle self) { return get_attr(self, names().logs); }

// ceil(count / maximum), exact for integers.
py::object thinning_ratio(Py_ssize_t count, py::handle maximum, py::handle math) {
  // Negating before and after turns floor division into a ceiling: 2001 entries with a maximum of
  // 2000 give -(-2001 // 2000) = 2.
  if (PyLong_CheckExact(maximum.ptr())) {
    py::int_ negated(-static_cast<long long>(count));
    PyObject* quotient = PyNumber_FloorDivide(negated.ptr(), maximum.ptr());
    if (quotient == nullptr) throw py::error_already_set();
    PyObject* ratio = PyNumber_Negative(quotient);
    Py_DECREF(quotient);
    if (ratio == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ratio);
  }
  PyObject* quotient = PyNumber_TrueDivide(py::int_(count).ptr(), maximum.ptr());
  if (quotient == nullptr) throw py::error_already_set();
  return math.attr("ceil")(py::reinterpret_steal<py::object>(quotient));
}

void downsample(py::handle self, const py::module_& module) {
  py::object logs = get_attr(self, names().logs);
  // When add makes the call, the count is above max_size, so the ratio is at least 2 and each
  // thinning at least doubles the stride.
  py::object ratio =
      thinning_ratio(py::len(logs), get_attr(self, names().max_size), module.attr("math"));
  PyObject* product = PyNumber_Multiply(get_attr(self, names().skip_factor).ptr(), ratio.ptr());
  if (product == nullptr) throw py::error_already_set();
  py::object stride = py::reinterpret_steal<py::object>(product);
  set_attr(self, names().skip_factor, stride);

  // Entries keep their order, and the old list is not changed while it is walked.
  py::list kept;
  for (py::handle entry : logs) {
    if (on_stride(step_of(entry), stride)) kept.append(entry);
  }
  set_attr(self, names().logs, kept);
}

constexpr quorvel::ParamList kInit("self", "max_size");
constexpr quorvel::ParamList kAdd("self", "log_entry");
constexpr quorvel::ParamList kSelfOnly("self");

}  // namespace

QUORVEL_MODULE(metric_history, m) {
  using quorvel::Args;
  m.doc() = "Bounded, self-thinning histories of metric log entries.";
  // thinning_ratio gets this through the module when max_size is not an exact int.
  m.attr("math") = py::module_::import("math");

  py::module_ module = m;
  quorvel::ClassBuilder(m, "AdaptiveLogBuffer", kClassDoc)
      .method("__init__", kInit.params({{"max_size", py::int_(2000)}}), nullptr,
              [](const Args& a) { init(a[kInit("self")], a[kInit("max_size")]); })
      .method("add", kAdd.params(),
              "Store the entry when its step is on the current stride; thin once when the "
              "count then exceeds max_size.",
              [](const Args& a) { add(a[kAdd("self")], a[kAdd("log_entry")]); })
      .method("to_list", kSelfOnly.params(), "The buffer's own list of entries (not a copy).",
              [](const Args& a) { return to_list(a[kSelfOnly("self")]); })
      .method("_downsample", kSelfOnly.params(),
              "Raise the stride by ceil(count / max_size) and keep the entries on it.",
              [module](const Args& a) { downsample(a[kSelfOnly("self")], module); })
      .finish();
}
