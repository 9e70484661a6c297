/*
 * Runs a module's init unless its spec name is already cached; exceptions become a Python error
 * and a -1 return.
 */
#include "quorvel/module.hpp"

#include <exception>

#include "quorvel/errors.hpp"

namespace quorvel {

int run_module_init(PyObject* module, void (*init)(py::module_&)) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
      init(m);
      // Skipped when init throws, so a later attempt runs init again.
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (...) {
    python_error(std::current_exception()).restore();
    return -1;
  }
}

}  // namespace quorvel
