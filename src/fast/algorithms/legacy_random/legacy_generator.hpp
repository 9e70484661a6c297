// The native side of a NumPy legacy RandomState, found through Python: its
// bit generator (bitgen_t, from the "BitGenerator" capsule), the lock NumPy
// takes around its draws, and, for NumPy's MT19937 with the expected state
// layout, that state itself.
#pragma once

#include <pybind11/pybind11.h>

#include "legacy_random.hpp"

namespace legacy_random {
namespace py = pybind11;

struct LegacyGenerator {
  py::object bit_generator;  // keeps `source` alive
  py::object lock;
  bitgen_t* source = nullptr;
  // Set when the bit generator is NumPy's MT19937 and its state is laid out
  // as TwisterState (checked against the state it reports); null otherwise.
  TwisterState* twister = nullptr;
};

// The generator of `random_state`, an instance of numpy.random.RandomState.
LegacyGenerator legacy_generator_of(py::handle random_state);

}  // namespace legacy_random
