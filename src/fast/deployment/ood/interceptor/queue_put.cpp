// put_nowait on the request path. The server pays for every message it hands
// over, and the standard queue's put is most of that price: on a plain
// queue.Queue whose methods are the standard library's own, the same steps
// (under the queue's mutex: the size check, the append, the task count, a
// wake-up only when a consumer waits) are done here without re-entering the
// interpreter. Any other queue is asked through its own put_nowait.
#include <array>
#include <utility>

#include <pybind11/gil_safe_call_once.h>

#include "handler_support.hpp"

namespace interceptor {
namespace {
using quorvel::get_attr;
using quorvel::intern;
using quorvel::steal;

struct StandardQueue {
  PyObject* type;
  // The methods the fast path stands for, as the class had them at load.
  std::array<std::pair<PyObject*, PyObject*>, 5> methods;
  PyObject* mutex = intern("mutex");
  PyObject* maxsize = intern("maxsize");
  PyObject* items = intern("queue");
  PyObject* unfinished = intern("unfinished_tasks");
  PyObject* not_empty = intern("not_empty");
  PyObject* waiters = intern("_waiters");
  PyObject* is_shutdown = intern("is_shutdown");
  PyObject* acquire = intern("acquire");
  PyObject* release = intern("release");
  PyObject* append = intern("append");
  PyObject* notify = intern("notify");
  PyObject* one = PyLong_FromLong(1);
  bool can_shut_down;  // queues have shutdown() (Python 3.13 and later)

  StandardQueue() {
    py::object cls = py::module_::import("queue").attr("Queue");
    can_shut_down = py::hasattr(cls(), "is_shutdown");
    type = cls.release().ptr();
    size_t slot = 0;
    for (const char* name : {"put", "put_nowait", "_put", "_qsize", "__init__"}) {
      PyObject* key = intern(name);
      methods[slot++] = {key, PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(type)->tp_dict, key)};
    }
  }

  // A queue.Queue whose class still has the standard methods and that is not
  // shut down (Python 3.13 and later; its own put then refuses).
  bool is_plain(py::handle queue) const {
    if (Py_TYPE(queue.ptr()) != reinterpret_cast<PyTypeObject*>(type)) return false;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    for (const auto& [key, original] : methods) {
      if (PyDict_GetItemWithError(dict, key) != original) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
    }
    return !can_shut_down || !quorvel::truth(get_attr(queue, is_shutdown));
  }
};

// Prepared by the first put of the process. Building it runs Python code,
// which can hand the interpreter to other request threads; they wait for it
// with the GIL released, so none of them can hold up the thread preparing it.
const StandardQueue& standard_queue() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<StandardQueue> made;
  return made.call_once_and_store_result([] { return StandardQueue(); }).get_stored();
}

// The put itself, with the mutex held.
Offer put_holding_mutex(const StandardQueue& q, py::handle queue, py::handle item,
                        WhenExiting when_exiting) {
  if (when_exiting == WhenExiting::refuse && stop_requested()) return Offer::refused;
  py::object items = get_attr(queue, q.items);
  py::object maxsize = get_attr(queue, q.maxsize);
  int bounded = PyObject_RichCompareBool(maxsize.ptr(), py::int_(0).ptr(), Py_GT);
  if (bounded < 0) throw py::error_already_set();
  if (bounded == 1) {
    int full = PyObject_RichCompareBool(py::int_(py::len(items)).ptr(), maxsize.ptr(), Py_GE);
    if (full < 0) throw py::error_already_set();
    if (full == 1) return Offer::full;
  }
  call_method(items, q.append, {item});
  py::object count = get_attr(queue, q.unfinished);
  quorvel::set_attr(queue, q.unfinished, steal(PyNumber_Add(count.ptr(), q.one)));
  // Condition.notify wakes the first waiter; with none waiting it does nothing.
  py::object not_empty = get_attr(queue, q.not_empty);
  if (quorvel::truth(get_attr(not_empty, q.waiters))) call_method(not_empty, q.notify);
  return Offer::queued;
}

}  // namespace

Offer put_without_waiting(py::handle module, py::handle queue, py::handle item,
                          WhenExiting when_exiting) {
  const StandardQueue& q = standard_queue();
  if (!q.is_plain(queue)) {
    // Another queue's mutex is its own business: checked before its put.
    if (when_exiting == WhenExiting::refuse && stop_requested()) return Offer::refused;
    PyObject* stack[] = {queue.ptr(), item.ptr()};
    PyObject* result = PyObject_VectorcallMethod(names().put_nowait, stack,
                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result != nullptr) {
      Py_DECREF(result);
      return Offer::queued;
    }
    if (take_pending_error(module, names().full)) return Offer::full;
    throw py::error_already_set();
  }
  py::object mutex = get_attr(queue, q.mutex);
  quorvel::AbandonedAtThreadEnd held(mutex);
  call_method(mutex, q.acquire);
  Offer offer = Offer::full;
  try {
    offer = put_holding_mutex(q, queue, item, when_exiting);
  } catch (const std::exception&) {
    call_method(mutex, q.release);
    throw;
  }
  call_method(mutex, q.release);
  return offer;
}

}  // namespace interceptor
