// The entry point of an extension module.
//
// QUORVEL_MODULE(name, m) { ... } defines the module as PYBIND11_MODULE does,
// except for how a failed load is reported: the error that the module's
// set-up raised reaches the importer as it was raised (a missing attribute
// stays an AttributeError, a missing dependency a ModuleNotFoundError),
// instead of being wrapped into an ImportError "initialization failed".
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// Runs `init` on the new module object once per interpreter; 0 on success,
// -1 with the raised error set.
int run_module_init(PyObject* module, void (*init)(py::module_&));

}  // namespace quorvel

#define QUORVEL_MODULE(name, variable)                                                \
  PYBIND11_MODULE_PYINIT(name)                                                        \
  static void PYBIND11_CONCAT(quorvel_init_, name)(::pybind11::module_&);             \
  int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * module) {                      \
    return ::quorvel::run_module_init(module, &PYBIND11_CONCAT(quorvel_init_, name)); \
  }                                                                                   \
  void PYBIND11_CONCAT(quorvel_init_, name)(::pybind11::module_ & (variable))
