/*
 * Reaches a RandomState's native generator through its Python attributes, then tries to view the
 * generator's state as a TwisterState, leaving that pointer null if a check fails.
 */
#include "legacy_generator.hpp"

#include <algorithm>

#include <pybind11/numpy.h>

namespace legacy_random {
namespace {

TwisterState* twister_state(py::handle bit_generator, bitgen_t* source) {
  py::object twister_type = py::module_::import("numpy.random").attr("MT19937");
  // The type must match exactly, so a subclass of MT19937 also gets null.
  if (!py::type::of(bit_generator).is(twister_type)) return nullptr;
  py::object reported = bit_generator.attr("state")["state"];
  auto key = py::array_t<uint32_t>::ensure(reported["key"]);
  if (!key || key.ndim() != 1 || key.shape(0) != kTwisterWords) return nullptr;
  auto* state = static_cast<TwisterState*>(source->state);
  // The cast from `void*` proves nothing about layout, so all 624 words and then the position must
  // equal what Python reports before the pointer is handed out.
  const bool same_key = std::equal(key.data(), key.data() + kTwisterWords, state->key);
  if (!same_key || py::int_(state->pos).not_equal(reported["pos"])) return nullptr;
  return state;
}

}  // namespace

LegacyGenerator legacy_generator_of(py::handle random_state) {
  py::object bit_generator = random_state.attr("_bit_generator");
  py::object capsule = bit_generator.attr("capsule");
  auto* source = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
  // PyCapsule_GetPointer has already set the Python error when it returns null, for instance on a
  // wrong capsule name.
  if (source == nullptr) throw py::error_already_set();
  return LegacyGenerator{bit_generator, bit_generator.attr("lock"), source,
                         twister_state(bit_generator, source)};
}

}  // namespace legacy_random
