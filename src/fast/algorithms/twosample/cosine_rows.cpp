// The rows of Z normalised to unit length for the cosine kernel, natively
// for float32 and float64 rows and through NumPy for other types, and the
// kernel itself.
#include "cosine_rows.hpp"

#include <cmath>
#include <string>

#include <quorvel/core.hpp>

#include "arrays.hpp"
#include "normalize.hpp"

namespace twosample {
using quorvel::raise;
using quorvel::with_context;
using quorvel::without_gil;

namespace {

[[noreturn]] void refuse_row(const FaultyRow& faulty) {
  const std::string row = "cosine_kernel: row " + std::to_string(faulty.row) + " of Z ";
  if (faulty.fault == RowFault::not_finite) {
    raise(PyExc_ValueError, row + "holds NaN or infinity, so its cosine similarity is undefined");
  }
  raise(PyExc_ValueError, row + "has zero norm, so its cosine similarity is undefined");
}

// NumPy's Euclidean norms of Z's rows. Rows whose squares under- or overflow
// are scaled and normalised anew, and rows of NaN or infinity are refused, so
// NumPy's warnings about them are silenced.
py::object row_norms(py::handle np, py::handle Z) {
  py::dict axis_kept;
  axis_kept["axis"] = 1;
  axis_kept["keepdims"] = true;
  py::dict quiet;
  quiet["over"] = "ignore";
  quiet["under"] = "ignore";
  quiet["invalid"] = "ignore";
  py::object norms;
  with_context(np.attr("errstate")(**quiet),
               [&](py::handle) { norms = np.attr("linalg").attr("norm")(Z, **axis_kept); });
  return norms;
}

}  // namespace

// normalized_rows natively for a float32 or float64 Z and dtype; nothing for
// other types, which NumPy handles with its own errors and their order.
std::optional<NormalizedRows> normalized_rows_natively(py::handle np, py::handle Z,
                                                       py::handle dtype, bool with_totals) {
  std::optional<py::array> matrix = float_matrix(Z, np);
  if (!matrix) return std::nullopt;
  PyObject* resolved = PyObject_CallOneArg(np.attr("dtype").ptr(), dtype.ptr());
  if (resolved == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  py::object target = py::reinterpret_steal<py::object>(resolved);
  const bool single = target.equal(py::dtype::of<float>());
  if (!single && !target.equal(py::dtype::of<double>())) return std::nullopt;
  const auto n = static_cast<size_t>(matrix->shape(0));
  const auto d = static_cast<size_t>(matrix->shape(1));
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(d)};
  NormalizedRows result{single ? py::array(py::array_t<float>(shape))
                               : py::array(py::array_t<double>(shape)),
                        std::nullopt};
  std::optional<BlockTotals> totals;
  if (with_totals) totals.emplace(n, d);
  BlockTotals* sink = totals ? &*totals : nullptr;
  with_elements(*matrix, [&](auto data) {
    using In = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    const RowScan scan = without_gil([&] { return scan_rows(data, n, d); });
    if (scan.fault.fault != RowFault::none) refuse_row(scan.fault);
    // NumPy's norms, also of the scaled rows, so that a row and any
    // power-of-two multiple of it normalise alike.
    const py::array norms = c_ordered(row_norms(np, *matrix), np);
    py::array_t<In> scaled({static_cast<py::ssize_t>(scan.scaled_rows.size()),
                            static_cast<py::ssize_t>(d)});
    scale_rows(data, d, scan, scaled.mutable_data());
    const py::array scaled_norms = c_ordered(row_norms(np, scaled), np);
    const auto* row_norm = static_cast<const In*>(norms.data());
    const auto* scaled_norm = static_cast<const In*>(scaled_norms.data());
    without_gil([&] {
      if (single) {
        normalize_rows(data, row_norm, scan, scaled_norm, n, d,
                       static_cast<float*>(result.rows.mutable_data()), sink);
      } else {
        normalize_rows(data, row_norm, scan, scaled_norm, n, d,
                       static_cast<double*>(result.rows.mutable_data()), sink);
      }
    });
  });
  if (totals) result.totals = totals->combine();
  return result;
}

// Z's rows divided by their Euclidean norms in Z's own floating-point
// precision, then cast to `dtype`. Rows of real numbers whose squares would
// leave the normal range are scaled by a power of two first; rows of zeros,
// NaN or infinity are refused, since they have no cosine similarity.
py::object normalized_rows(py::handle np, py::handle Z, py::handle dtype) {
  if (std::optional<NormalizedRows> native = normalized_rows_natively(np, Z, dtype, false)) {
    return native->rows;
  }
  py::object norms = row_norms(np, Z);
  py::object array = np.attr("asarray")(Z);
  const auto kind = array.attr("dtype").attr("kind").cast<std::string>();
  // Complex rows are refused as real ones are, but never rescaled.
  const bool real = kind.size() == 1 && std::string("fiub").find(kind) != std::string::npos;
  if (!real && kind != "c") {
    py::object zero_rows = np.attr("flatnonzero")(norms.attr("__eq__")(0));
    if (py::len(zero_rows) > 0) refuse_row({zero_rows[py::int_(0)].cast<size_t>(), RowFault::zero});
    PyObject* divided = PyNumber_TrueDivide(Z.ptr(), norms.ptr());
    if (divided == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(divided).attr("astype")(dtype);
  }
  py::dict along_rows;
  along_rows["axis"] = 1;
  py::object finite = np.attr("isfinite")(array).attr("all")(**along_rows);
  along_rows["initial"] = 0;
  py::object largest = np.attr("abs")(array).attr("max")(**along_rows);
  py::object bad = np.attr("flatnonzero")(np.attr("logical_or")(
      np.attr("logical_not")(finite), largest.attr("__eq__")(0)));
  if (py::len(bad) > 0) {
    const auto row = bad[py::int_(0)].cast<size_t>();
    refuse_row({row, finite[py::int_(row)].cast<bool>() ? RowFault::zero : RowFault::not_finite});
  }
  PyObject* divided = PyNumber_TrueDivide(array.ptr(), norms.ptr());
  if (divided == nullptr) throw py::error_already_set();
  py::object normalized = py::reinterpret_steal<py::object>(divided);
  if (!real) return normalized.attr("astype")(dtype);
  py::object info = np.attr("finfo")(normalized.attr("dtype"));
  const auto digits = info.attr("nmant").cast<int>() + 1;
  const auto min_exponent = info.attr("minexp").cast<int>() + 1;
  const auto max_exponent = info.attr("maxexp").cast<int>();
  const auto d = array.attr("shape")[py::int_(1)].cast<double>();
  const int feature_bits = static_cast<int>(std::ceil(std::log2(d + 1)));
  py::object exponents = np.attr("frexp")(largest)[py::int_(1)];
  py::object outside = np.attr("logical_or")(
      exponents.attr("__lt__")((min_exponent + digits) / 2 + 1),
      exponents.attr("__gt__")((max_exponent - 2 - feature_bits) / 2));
  py::object rescaled = np.attr("flatnonzero")(outside);
  if (py::len(rescaled) > 0) {
    py::object column = exponents[rescaled].attr("reshape")(-1, 1);
    py::object scaled = np.attr("ldexp")(array[rescaled].attr("astype")(normalized.attr("dtype")),
                                         np.attr("negative")(column));
    PyObject* quotient = PyNumber_TrueDivide(scaled.ptr(), row_norms(np, scaled).ptr());
    if (quotient == nullptr) throw py::error_already_set();
    normalized[rescaled] = py::reinterpret_steal<py::object>(quotient);
  }
  return normalized.attr("astype")(dtype);
}

py::object gram(py::handle rows) { return matmul(rows, rows.attr("T")); }

py::object cosine_kernel(py::handle np, py::handle Z, py::handle dtype) {
  return gram(normalized_rows(np, Z, dtype));
}

}  // namespace twosample
