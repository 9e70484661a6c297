#include "quorvel/tensor_memory.hpp"

namespace quorvel {

bool is_standard_float_dtype(py::handle torch, py::handle dtype) {
  for (const char* name : {"float32", "float16", "bfloat16", "float64"}) {
    if (dtype.is(torch.attr(name))) return true;
  }
  return false;
}

std::optional<HostFloatTensor> host_float_tensor(py::handle torch, py::handle tensor) {
  // Subclasses may redefine what their data means; they take the torch path.
  if (Py_TYPE(tensor.ptr()) != reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr())) {
    return std::nullopt;
  }
  py::object dtype = tensor.attr("dtype");
  FloatFormat format;
  if (dtype.is(torch.attr("float32"))) {
    format = FloatFormat::float32;
  } else if (dtype.is(torch.attr("float16"))) {
    format = FloatFormat::float16;
  } else if (dtype.is(torch.attr("bfloat16"))) {
    format = FloatFormat::bfloat16;
  } else {
    return std::nullopt;
  }
  if (!PyObject_IsTrue(tensor.attr("is_cpu").ptr())) return std::nullopt;
  if (!tensor.attr("layout").is(torch.attr("strided"))) return std::nullopt;
  HostFloatTensor view;
  view.numel = tensor.attr("numel")().cast<int64_t>();
  if (view.numel == 0) return std::nullopt;
  view.tensor = tensor.attr("contiguous")();
  view.data = reinterpret_cast<const void*>(view.tensor.attr("data_ptr")().cast<uintptr_t>());
  view.format = format;
  return view;
}

}  // namespace quorvel
