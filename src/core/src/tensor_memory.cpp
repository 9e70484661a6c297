#include "quorvel/tensor_memory.hpp"

#include <algorithm>
#include <cmath>

#include "quorvel/arguments.hpp"

namespace quorvel {

bool is_standard_float_dtype(py::handle torch, py::handle dtype) {
  for (const char* name : {"float32", "float16", "bfloat16", "float64"}) {
    if (dtype.is(torch.attr(name))) return true;
  }
  return false;
}

py::object summation_dtype(py::handle torch, py::handle accum_dtype) {
  if (truth(accum_dtype.attr("is_floating_point")) &&
      accum_dtype.attr("itemsize").cast<long long>() >= 4) {
    return py::reinterpret_borrow<py::object>(accum_dtype);
  }
  return torch.attr("float32");
}

namespace {

template <class Loader>
QUORVEL_ALWAYS_INLINE SquareAbsSums sums_of(const void* data, int64_t count) {
  Double4 squares[2] = {};
  Double4 magnitudes[2] = {};
  int64_t index = 0;
  for (; index + 8 <= count; index += 8) {
    for (int half = 0; half < 2; ++half) {
      const int64_t at = index + 4 * half;
      const Double4 value = {Loader::load(data, at), Loader::load(data, at + 1),
                             Loader::load(data, at + 2), Loader::load(data, at + 3)};
      squares[half] += value * value;
      magnitudes[half] += reinterpret_cast<Double4>(reinterpret_cast<Bits4>(value) & kMagnitudeBits);
    }
  }
  SquareAbsSums sums;
  sums.squares = lane_sum(squares[0] + squares[1]);
  sums.magnitudes = lane_sum(magnitudes[0] + magnitudes[1]);
  for (; index < count; ++index) {
    const double value = Loader::load(data, index);
    sums.squares += value * value;
    sums.magnitudes += std::fabs(value);
  }
  return sums;
}

QUORVEL_SIMD_CLONES SquareAbsSums sums_float32(const void* data, int64_t count) {
  return sums_of<Float32Loader>(data, count);
}
QUORVEL_SIMD_CLONES SquareAbsSums sums_float16(const void* data, int64_t count) {
  return sums_of<Float16Loader>(data, count);
}
QUORVEL_SIMD_CLONES SquareAbsSums sums_bfloat16(const void* data, int64_t count) {
  return sums_of<BFloat16Loader>(data, count);
}

// The elements of `tensor` in memory that native code may read, with the
// tensor that holds them (kept alive while they are read), or nothing when
// they do not all lie in memory the tensor holds. A zero tensor has a storage
// without memory (autograd passes such zeros to some backward functions), and
// a view of one at an offset has a pointer that is the offset times the item
// size, not null; a storage may also have been shrunk after the view was
// taken. Such tensors are left to torch, which reads them as they are. A
// tensor made over a buffer at an odd offset lies at an address that is not a
// multiple of its item size, where the kernels cannot load whole items: it is
// copied to memory that is aligned.
struct ElementMemory {
  py::object tensor;
  const void* data;
};

std::optional<ElementMemory> element_memory(py::handle tensor, int64_t numel) {
  py::object contiguous = tensor.attr("contiguous")();
  if (truth(contiguous.attr("_is_zerotensor")())) return std::nullopt;
  auto address = contiguous.attr("data_ptr")().cast<uintptr_t>();
  if (address == 0) return std::nullopt;
  const auto item_size = contiguous.attr("element_size")().cast<int64_t>();
  if (address % static_cast<uintptr_t>(item_size) != 0) {
    contiguous = contiguous.attr("clone")();
    address = contiguous.attr("data_ptr")().cast<uintptr_t>();
  }
  const auto end = (contiguous.attr("storage_offset")().cast<int64_t>() + numel) * item_size;
  if (contiguous.attr("untyped_storage")().attr("nbytes")().cast<int64_t>() < end) {
    return std::nullopt;
  }
  return ElementMemory{std::move(contiguous), reinterpret_cast<const void*>(address)};
}

bool lazy_view(py::handle tensor) {
  return PyObject_IsTrue(tensor.attr("is_neg")().ptr()) ||
         PyObject_IsTrue(tensor.attr("is_conj")().ptr());
}

}  // namespace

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
  // A negated or conjugated view holds the unchanged values and only a flag
  // saying how to read them; contiguous() keeps the flag, so the memory lies.
  if (lazy_view(tensor)) return std::nullopt;
  HostFloatTensor view;
  view.numel = tensor.attr("numel")().cast<int64_t>();
  if (view.numel == 0) return std::nullopt;
  std::optional<ElementMemory> memory = element_memory(tensor, view.numel);
  if (!memory) return std::nullopt;
  view.tensor = std::move(memory->tensor);
  view.data = memory->data;
  view.format = format;
  return view;
}

std::optional<std::vector<double>> host_doubles(py::handle torch, py::handle tensor,
                                                int64_t expected) {
  if (Py_TYPE(tensor.ptr()) != reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr())) {
    return std::nullopt;
  }
  if (!PyObject_IsTrue(tensor.attr("is_cpu").ptr())) return std::nullopt;
  if (!tensor.attr("layout").is(torch.attr("strided"))) return std::nullopt;
  if (tensor.attr("numel")().cast<int64_t>() != expected) return std::nullopt;
  std::vector<double> values(static_cast<size_t>(expected));
  if (expected == 0) return values;
  py::object dtype = tensor.attr("dtype");
  if (dtype.is(torch.attr("float64"))) {
    if (lazy_view(tensor)) return std::nullopt;
    std::optional<ElementMemory> memory = element_memory(tensor, expected);
    if (!memory) return std::nullopt;
    const auto* data = static_cast<const double*>(memory->data);
    std::copy(data, data + expected, values.begin());
    return values;
  }
  auto memory = host_float_tensor(torch, tensor);
  if (!memory) return std::nullopt;
  with_loader(memory->format, [&](auto loader) {
    for (int64_t i = 0; i < expected; ++i) values[i] = decltype(loader)::load(memory->data, i);
  });
  return values;
}

SquareAbsSums square_and_abs_sums(const HostFloatTensor& view) {
  switch (view.format) {
    case FloatFormat::float16:
      return sums_float16(view.data, view.numel);
    case FloatFormat::bfloat16:
      return sums_bfloat16(view.data, view.numel);
    case FloatFormat::float32:
    default:
      return sums_float32(view.data, view.numel);
  }
}

py::object tensor_from_doubles(py::handle torch, const std::vector<double>& values,
                               py::handle dtype) {
  const auto count = static_cast<int64_t>(values.size());
  const bool single = dtype.is(torch.attr("float32"));
  py::object storage_dtype = single ? torch.attr("float32") : torch.attr("float64");
  py::object tensor = torch.attr("empty")(count, py::arg("dtype") = storage_dtype);
  const auto address = tensor.attr("data_ptr")().cast<uintptr_t>();
  if (single) {
    auto* data = reinterpret_cast<float*>(address);
    for (int64_t i = 0; i < count; ++i) data[i] = static_cast<float>(values[i]);
  } else {
    std::copy(values.begin(), values.end(), reinterpret_cast<double*>(address));
  }
  if (single || dtype.is(torch.attr("float64"))) return tensor;
  return tensor.attr("to")(dtype);
}

}  // namespace quorvel
